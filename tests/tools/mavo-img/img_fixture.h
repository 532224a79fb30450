// The image tool as a real child process, run as the sandbox's service account (or as root),
// against the stand-in node service on the node's own socket, over desktops written into the
// service account's tree.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../libpelorpro/svc_test_util.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace img_test {

using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

struct Img_run {
    int status = -1;  // exit status, or -1 when the tool did not exit
    std::string err;  // standard error
    std::string out;  // standard output
};

inline std::string tool_path() { return std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/mavo-img/mavo-img"; }

// Runs the tool with `args`; as the service account unless as_root.
inline Img_run img(const std::vector<std::string>& args, bool as_root = false)
{
    int err_pipe[2], out_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0)
        throw std::runtime_error("pipe");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (!as_root) {
            gid_t gid = pelor_test::service_gid();
            if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(pelor_test::service_uid()) != 0)
                _exit(98);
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
    close(out_pipe[1]);
    close(err_pipe[1]);
    Img_run r;
    // Both pipes at once: a dump or a screenshot fills a pipe long before the tool ends.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int open_pipes = 2; open_pipes > 0;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string golden_path(const std::string& name)
{
    return std::string(PELOR_TEST_DATA_DIR) + "/mavo-img/" + name;
}

// `text` against tests/data/mavo-img/`name` (rewritten when PELOR_UPDATE_GOLDEN is set).
inline void expect_golden(const std::string& name, const std::string& text)
{
    if (getenv("PELOR_UPDATE_GOLDEN"))
        write_file(golden_path(name), text);
    EXPECT_EQ(text, read_file(golden_path(name))) << "golden " << name;
}

inline bool exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Every path below `dir` (files and directories, relative), sorted; with the content of files.
inline std::vector<std::string> tree(const std::string& dir)
{
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir))
        return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string rel = e.path().string().substr(dir.size());
        if (e.is_regular_file())
            rel += "=" + read_file(e.path().string());
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline void chown_tree(const std::string& path)
{
    if (!std::filesystem::exists(path))
        return;
    lchown(path.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
    for (auto& e : std::filesystem::recursive_directory_iterator(path))
        lchown(e.path().c_str(), pelor_test::service_uid(), pelor_test::service_gid());
}

class Img_env : public ::testing::Test {
protected:
    std::string H = pelor_test::service_home();
    std::string svc_name = pelor_test::service_user();
    pelor_test::Temp_dir tmp{"mavo-img"};
    std::unique_ptr<svc_test::Fake_service> svc;

    void SetUp() override
    {
        pelor_test::write_service_settings();
        write_file("/etc/hosts", "127.0.0.1 localhost pelor-test\n127.0.0.2 managenode1\n");
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-users", "/.mavo-pools"})
            ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        chmod(tmp.path().c_str(), 0777);
        for (const char* d : {"record", "sessions", "cm"})
            std::filesystem::create_directories(tmp / d);
    }
    void TearDown() override
    {
        svc.reset();
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-users", "/.mavo-pools", "/torrent", "/.mavo-local"})
            std::filesystem::remove_all(H + d);
        for (auto& e : std::filesystem::directory_iterator(H))
            if (e.path().filename().string()[0] == ',')
                std::filesystem::remove_all(e.path());
    }

    void start_service()
    {
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-record", tmp / "record", "-events", tmp / "events", "-sessions",
                                     tmp / "sessions", "-cm-fixture", tmp / "cm", "-level", "DBG"},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
    }
    // The desktop runs as far as the node service knows.
    void set_running(const std::string& user, const std::string& desktop)
    {
        write_file(tmp / ("sessions/" + user + "-" + desktop), "username: " + user + "\ndesktop: " + desktop + "\n");
    }
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        std::string text = try_read_file(tmp / "events").value_or("");
        size_t start = 0;
        // Whole lines only: the stand-in may be writing the last one.
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    // Names of the messages the stand-in received, in order.
    std::vector<std::string> recorded() const
    {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tmp / "record"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string recorded_text(const std::string& cmd) const
    {
        for (const auto& n : recorded())
            if (n.find("-" + cmd + ".txt") != std::string::npos)
                return read_file(tmp / ("record/" + n));
        return "";
    }

    // A desktop directory written by hand: flags in hex, optional storage location, a guest
    // image and settings; owned by the service account.
    std::string make_desktop(MAVO::User& owner, const std::string& name, unsigned flags,
                             const std::string& storage = "", const std::string& uuid = "")
    {
        MAVO::Session probe(owner, name, false);
        const std::string dir = probe.dir();
        char hex[16];
        snprintf(hex, sizeof hex, "%x", flags);
        std::string info = std::string("PELOR_SI_TYPE=") + hex + "\n";
        if (!storage.empty())
            info += "PELOR_STORAGE_LOCATION=\"" + storage + "\"\n";
        write_file(dir + "/.session-info", info);
        write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\n");
        write_file(dir + "/settings.local", uuid.empty() ? "PELOR_TITLE=\"t\"\n" : "MAVO_SESSION_UUID=\"" + uuid + "\"\n");
        {
            // Constructed after ".session-info" exists, the desktop knows where its images lie.
            MAVO::Session placed(owner, name, false);
            write_file(placed.imgdir() + "/GUEST.IMG", "guest");
        }
        MAVO::Session loaded(owner, name, false);
        EXPECT_TRUE(loaded.exists()) << name;
        chown_tree(H);
        if (!storage.empty())
            chown_tree(storage);
        return dir;
    }
};

}  // namespace img_test
