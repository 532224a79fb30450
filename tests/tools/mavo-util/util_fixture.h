// The administration utility as a real child process in the sandbox: standard input given,
// standard output and error captured, run as root or as the service account; the product
// scripts and the election daemon replaced by recording stand-ins in the product tree.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace util_test {

using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

struct Util_run {
    int status = -1;  // exit status, or -1 when the tool did not exit
    std::string out, err;
};

inline std::string tool_path() { return std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/mavo-util/mavo-util"; }

// Runs the tool with `args`, `input` on its standard input; as the service account unless as_root.
inline Util_run util(const std::vector<std::string>& args, bool as_root = true, const std::string& input = "")
{
    pelor_test::Temp_dir dir("mavo-util-run");
    const std::string in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
    write_file(in_path, input);
    chmod(dir.path().c_str(), 0777);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!as_root) {
            gid_t gid = pelor_test::service_gid();
            if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(pelor_test::service_uid()) != 0)
                _exit(78);
            setenv("HOME", pelor_test::service_home().c_str(), 1);
        }
        std::vector<std::string> all = {tool_path()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(79);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Util_run r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = try_read_file(out_path).value_or("");
    r.err = try_read_file(err_path).value_or("");
    return r;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the recording stand-ins write: one line per run, "<name> <arguments>".
inline const char* record_log() { return "/var/log/mavo/fake/scripts.log"; }
inline std::string records() { return try_read_file(record_log()).value_or(""); }

// A product script that records its arguments and exits with the number in
// /var/lib/mavo/fake/<name>.exit (0 without it).
inline void install_script(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    write_file(path,
               "#!/bin/sh\n"
               "echo \"" + name + " $*\" >> " + record_log() + "\n"
               "plan=/var/lib/mavo/fake/" + name + ".exit\n"
               "s=0\n"
               "if [ -f $plan ]; then s=$(cat $plan); fi\n"
               "exit $s\n",
               0755);
}

// Sets the exit status of a stand-in (script or the election daemon) for the next runs.
inline void plan_exit(const std::string& name, int status)
{
    write_file("/var/lib/mavo/fake/" + name + ".exit", std::to_string(status) + "\n");
}

// Sets a file's modification (and access) time `seconds_ago` seconds in the past.
inline void age_file(const std::string& path, int seconds_ago)
{
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// A pid file owned by the service account (the account that the role commands run as),
// last written `seconds_ago` seconds ago (negative: in the future).
inline void write_pid_file(const std::string& path, pid_t pid, int seconds_ago)
{
    write_file(path, std::to_string(pid) + "\n");
    ASSERT_EQ(chown(path.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    age_file(path, seconds_ago);
}

// The cluster-master address file of the shared service account.
inline std::string dbaddress() { return pelor_test::service_home() + "/.mavo-local/dbaddress"; }

// Node settings with the log at NOTE, so that the tool's NOTE lines show; the product scripts
// and the election daemon as stand-ins; an empty record.
class Util_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\nMAVO_SERVER_UUID=node-uuid-1\n" + m_extra);
        mkdir("/var/log/mavo/fake", 0777);
        chmod("/var/log/mavo/fake", 0777);
        mkdir("/var/lib/mavo/fake", 0777);
        unlink(record_log());
        unlink("/var/log/mavo/fake/mavo-dbmond.log");
        for (const char* n : {"mavo-self-heal.sh", "mavo-hsqldb.sh", "mavo-common-cli.sh", "mavo-dbmond"})
            unlink((std::string("/var/lib/mavo/fake/") + n + ".exit").c_str());
        install_script("/usr/lib/mavo/bin/mavo-self-heal.sh");
        install_script("/usr/lib/mavo/bin/mavo-common-cli.sh");
        install_script("/usr/lib/mavo/etc/hsqldb/mavo-hsqldb.sh");
        pelor_test::install_fake("dbmond-standin", "mavo-dbmond");
        // The role commands run as the service account and remove stale pid files here.
        chmod("/var/run/mavo", 01777);
        for (const char* pid : {"/var/run/mavo/noVNC.pid", "/var/run/mavo/heketi.pid", "/var/run/mavo/mavousersyncd.pid"})
            unlink(pid);
    }
    std::string m_extra;
};

}  // namespace util_test
