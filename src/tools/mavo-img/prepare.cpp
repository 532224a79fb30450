#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo_img.h"

static MAVO::Log_func flog("", "");

namespace {

const char SESSION_INFO[] = "# Created by mavo-img prepare\nPELOR_SI_TYPE=\"7020\"\n";

int fail(const std::string& text)
{
    flog.ss << text;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SYSTEM;
}

std::string error_text() { return strerror(errno); }

// tar with its listing on standard error: the tool's standard output belongs to its callers.
int run_tar(const std::vector<std::string>& args)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The archive holds a gold's layers and its settings (which may hold passwords): its
        // maker's alone, as the golds themselves are.
        umask(077);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        dup2(2, 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Builds the archive's members in the scratch directory (the working directory) and runs tar.
int pack(MAVO::Session& desktop, const std::string& output)
{
    const std::string name = desktop.get_dt().str();
    if (MAVO::mkdir(name, 0755) != 0)
        return fail("mkdir " + name + " failed: " + error_text());
    if (chdir(name.c_str()) != 0)
        return fail("chdir " + name + " failed: " + error_text());

    const std::string dir = desktop.dir();
    MAVO::Disk_image image(desktop.imgdir(), dir);
    if (!image.valid()) {
        // Nothing to pack is a failure: a caller must not take the missing archive for made.
        flog.ss << dir << " is not a valid disk image directory";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    const bool raz3 = image.type() == "raz3";
    const int version = image.version();
    std::vector<std::string> args = {"/bin/tar", "chzvf", output};
    auto link = [&](const std::string& target, const std::string& link_name) {
        if (symlink(target.c_str(), link_name.c_str()) != 0)
            return fail("symlink " + target + ", " + link_name + " failed:" + error_text());
        args.push_back(name + "/" + link_name);
        return 0;
    };
    for (int n = 1; n < version; ++n)
        if (int r = link(dir + "/" + MAVO::Disk_image::layer_name(n), MAVO::Disk_image::layer_name(n)))
            return r;
    const std::string head = MAVO::Disk_image::layer_name(version);
    if (int r = link(dir + "/" + head, raz3 ? head + ".dl" : head))
        return r;
    if (raz3) {
        FILE* f = fopen(".session-info", "w");
        if (!f)
            return fail("fopen(.session-info, w) failed: " + error_text());
        bool ok = fputs(SESSION_INFO, f) >= 0;
        if (fclose(f) != 0 || !ok)
            return fail("write .session-info failed: " + error_text());
        if (int r = link(dir + "/settings.local", "settings.local"))
            return r;
        args.push_back(name + "/.session-info");
    } else if (int r = link(dir + "/mavo.gold", "mavo.gold")) {
        return r;
    }
    if (chdir("..") != 0)
        return fail("chdir " + name + " failed: " + error_text());
    return run_tar(args) == 0 ? 0 : -PELOR_ERR_SYSTEM;
}

}  // namespace

int Mavo_img::prepare()
{
    if (m_output.empty())
        return print_error("operation requires --output");
    if (m_output[0] != '/')
        return fail("output file must be specified as an absolute path");
    if (int r = check_desktop(*m_session, CHECK_NOT_RUNNING))
        return r;

    char scratch[] = "/tmp/mavo-img.XXXXXX";
    if (!mkdtemp(scratch))
        return fail(std::string("mkdtemp(/tmp/mavo-img.XXXXXX) failed: ") + error_text());
    int r;
    if (chmod(scratch, 0755) != 0 || chdir(scratch) != 0)
        r = fail(std::string("chdir ") + scratch + " failed: " + error_text());
    else
        r = pack(*m_session, m_output);
    // Every end leaves the process where a good run does, and no scratch directory behind.
    if (chdir("/tmp") != 0 && r == 0)
        r = fail("failed to chdir to /tmp");
    MAVO::Sys::rmdir(scratch);
    return r;
}
