// Stand-in for the run-as tool: mavo-mc-runas USER COMMAND [ARG...]
//
// Runs COMMAND, when it is one of the allowed administrative commands, as USER with the
// caller's standard descriptors, and ends with the command's status (it replaces itself with
// the command). An unknown user ends it with 21, a command that is not allowed with 82.
// The command is looked up in the product's program directory first, then in PATH; "pstack"
// falls back to gdb when no pstack program exists. The marker /var/lib/mavo/.log-mavo-mc-runas
// switches on a log in /var/log/mavo/1/mavo-mc-runas.txt.
//
// Record-and-sleep mode, for callers that cancel what they started: while the file
// /var/lib/mavo/fake-runas-record names a record file, every run appends its arguments there
// as one line (each followed by a blank) and then sleeps until it is signalled (ten minutes at
// most), running nothing.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mavo/sys.h"

namespace {

const char* const allowed[] = {"mavo-util", "pstack"};

bool is_executable(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_program(const std::string& name)
{
    std::string in_bin = std::string(BINPATH) + "/" + name;
    if (is_executable(in_bin))
        return in_bin;
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string candidate = dirs.substr(pos, colon - pos) + "/" + name;
        if (colon > pos && is_executable(candidate))
            return candidate;
        pos = colon + 1;
    }
    return "";
}

void log_line(const std::string& text)
{
    if (access("/var/lib/mavo/.log-mavo-mc-runas", F_OK) != 0)
        return;
    if (FILE* f = fopen("/var/log/mavo/1/mavo-mc-runas.txt", "a")) {
        fprintf(f, "[%d] %s\n", (int)getpid(), text.c_str());
        fclose(f);
    }
}

// The record-and-sleep mode; returns only when it is off.
void record_and_sleep(int argc, char** argv)
{
    std::string record;
    if (FILE* f = fopen("/var/lib/mavo/fake-runas-record", "r")) {
        char line[1024];
        if (fgets(line, sizeof(line), f))
            record = line;
        fclose(f);
    }
    while (!record.empty() && (record.back() == '\n' || record.back() == ' '))
        record.pop_back();
    if (record.empty())
        return;
    std::string text;
    for (int i = 1; i < argc; i++)
        text += std::string(argv[i]) + " ";
    if (FILE* f = fopen(record.c_str(), "a")) {
        fprintf(f, "%s\n", text.c_str());
        fclose(f);
    }
    for (int i = 0; i < 600; i++)
        sleep(1);
    exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    record_and_sleep(argc, argv);
    pelor_set_paths();
    if (argc < 3) {
        fprintf(stderr, "usage: %s user command [argument...]\n", argv[0]);
        return 20;
    }
    const char* user = argv[1];
    const std::string command = argv[2];
    struct passwd* pw = getpwnam(user);
    if (!pw) {
        log_line(std::string("unknown user ") + user);
        return 21;
    }
    bool ok = false;
    for (const char* a : allowed)
        ok = ok || command == a;
    if (!ok) {
        log_line("command not allowed: " + command);
        return 82;
    }

    std::vector<std::string> args;
    std::string program = find_program(command);
    if (program.empty() && command == "pstack" && argc == 4) {
        program = find_program("gdb");
        args = {program, "-batch", "-p", argv[3], "-ex", "thread apply all bt"};
    } else {
        args.push_back(program);
        for (int i = 3; i < argc; i++)
            args.push_back(argv[i]);
    }
    if (program.empty()) {
        log_line(command + " not found");
        return 127;
    }

    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (geteuid() != uid) {
        if (geteuid() != 0 || setgid(gid) != 0 || initgroups(pw->pw_name, gid) != 0 || setuid(uid) != 0) {
            log_line(std::string("cannot run as ") + user);
            return 78;
        }
    }
    setenv("HOME", pw->pw_dir, 1);
    setenv("USER", pw->pw_name, 1);

    std::string text = "running as " + std::string(user) + ":";
    for (const auto& a : args)
        text += " " + a;
    log_line(text);

    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    log_line("exec " + program + " failed: " + strerror(errno));
    return 79;
}
