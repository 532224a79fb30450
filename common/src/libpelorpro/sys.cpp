// Program directories, becoming a daemon, shell command output and the fork signal mask.
#include "mavo/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mavo/debug.h"

static MAVO::Log_func flog("", "");

char* PRODPATH = nullptr;
char* BINPATH = nullptr;
char* ETCPATH = nullptr;
char* DOCPATH = nullptr;

namespace {

const char* const default_prefix = "/usr/lib/mavo";

char* dup_path(const std::string& s)
{
    // Allocated once per process and never freed: other units keep the pointers.
    return strdup(s.c_str());
}

bool is_file(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void pelor_set_paths()
{
    std::string prefix = default_prefix;
    // A set-uid root program started by a user must not be redirected by that user.
    bool setuid_by_user = geteuid() == 0 && getuid() != 0;
    if (!setuid_by_user) {
        const char* dev = getenv("PELOR_PREFIX_DEV");
        if (dev && *dev)
            prefix = dev;
    }
    if (prefix.size() > 4096)
        prefix.resize(4096);

    // Earlier values are never freed: other units may hold the pointers.
    if (!PRODPATH || prefix != PRODPATH) {
        PRODPATH = dup_path(prefix);
        BINPATH = dup_path(prefix + "/bin");
        ETCPATH = dup_path(prefix + "/etc");
        DOCPATH = dup_path(prefix + "/doc");
    }

    std::string libs = std::string(ETCPATH) + "/libs:" + prefix + "/GPL/etc/libs";
    if (libs.size() > 4096)
        libs.resize(4096);
    const char* old = getenv("LD_LIBRARY_PATH");
    if (old && strstr(old, libs.c_str()))
        return;
    std::string value = old ? std::string(old) + ":" + libs : libs;
    // "LD_LIBRARY_PATH=" + value must fit in 4095 characters.
    const size_t room = 4095 - strlen("LD_LIBRARY_PATH=");
    if (value.size() > room)
        value.resize(room);
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
}

void pelor_set_binfile(char* buffer, const char* filename)
{
    const char* prod = PRODPATH ? PRODPATH : default_prefix;
    std::string path = std::string(prod) + "/GPL/bin/" + filename;
    if (!is_file(path)) {
        path = std::string(prod) + "/bin/" + filename;
        if (!is_file(path))
            MAVO::log.fatal("void pelor_set_binfile(char*, const char*)",
                            std::string(filename) + " not found in " + prod + "/{GPL/,}bin");
    }
    size_t n = std::min<size_t>(path.size(), 4096);
    memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
}

std::string program_path(const std::string& name)
{
    if (!PRODPATH)
        pelor_set_paths();
    std::string gpl = std::string(PRODPATH) + "/GPL/bin/" + name;
    if (access(gpl.c_str(), F_OK) == 0)
        return gpl;
    return std::string(BINPATH) + "/" + name;
}

namespace {

// Standard error is the file the log was bound to (not merely a log that was bound once).
bool stderr_is_log_file()
{
    const std::string& path = MAVO::log.log_file();
    struct stat err {}, log {};
    return !path.empty() && fstat(2, &err) == 0 && ::stat(path.c_str(), &log) == 0 && err.st_dev == log.st_dev &&
           err.st_ino == log.st_ino;
}

}  // namespace

void pelor_sys_daemonize(const char* logfile)
{
    pid_t pid = fork();
    if (pid < 0)
        MAVO::log.fatal("void pelor_sys_daemonize(const char*)", std::string("cannot daemonize, fork failed: ") + strerror(errno));
    if (pid > 0)
        _exit(0);

    setsid();
    umask(022);
    if (::chdir("/") != 0) {
        flog.ss << "chdir / failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
    }
    // A detached daemon keeps none of its caller's descriptors: whoever started it through a
    // pipe (a watchdog reading `mavo-util --promote`, an ssh session) must see the end of the
    // output once the foreground exits. Standard error stays only when it already is the log
    // file that the caller bound before detaching.
    fflush(stdout);
    fflush(stderr);
    int fd = open("/dev/null", O_RDWR);
    // Where this account may not open /dev/null (its mode lost on the machine), a read-only
    // descriptor of "/" takes the caller's places all the same: writes to it fail, nothing stays
    // connected to the caller.
    if (fd < 0)
        fd = open("/", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        if (!logfile && !stderr_is_log_file())
            dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    if (logfile)
        MAVO::log.to_file(logfile, true);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
}

// Process-wide, unlocked: children are started from one thread at a time.
int ___pelor_sigs_masked = 0;
sigset_t ___pelor_nset;
sigset_t ___pelor_oset;

void mask_sigs()
{
    if (___pelor_sigs_masked++ == 0) {
        sigfillset(&___pelor_nset);
        sigdelset(&___pelor_nset, SIGINT);
        sigprocmask(SIG_BLOCK, &___pelor_nset, &___pelor_oset);
    }
}

void unmask_sigs()
{
    if (___pelor_sigs_masked > 0 && --___pelor_sigs_masked == 0)
        sigprocmask(SIG_SETMASK, &___pelor_oset, nullptr);
}

namespace MAVO {
namespace Sys {

int exec_to_array(const std::string& command, std::vector<std::string>& lines)
{
    lines.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        flog.ss << "popen " << command << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // One element per line, then skip all white space (blank lines and the next line's
    // leading blanks). An empty first line therefore ends the reading.
    char buf[1024];
    for (;;) {
        if (fscanf(pipe, "%1023[^\n]", buf) != 1)
            break;
        lines.emplace_back(buf);
        int c;
        // The rest of an over-long line is dropped with its newline.
        while ((c = fgetc(pipe)) != EOF && c != '\n') {
        }
        if (c == EOF)
            break;
        while ((c = fgetc(pipe)) != EOF && isspace(c)) {
        }
        if (c == EOF)
            break;
        ungetc(c, pipe);
    }
    pclose(pipe);
    return 0;
}

}  // namespace Sys
}  // namespace MAVO
