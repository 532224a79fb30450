// The sandbox every test program runs in (tests/support/sandbox.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_ports.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using namespace pelor_test;

namespace {

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The source and build trees as they lie, the one inside the other named once.
std::vector<std::string> trees()
{
    std::vector<std::string> out;
    for (const char* tree : {PELOR_TEST_SOURCE_DIR, PELOR_TEST_BINARY_DIR}) {
        const std::string path = fs::canonical(tree).string();
        bool inside = false;
        for (const auto& t : out)
            inside = inside || path == t || path.rfind(t + "/", 0) == 0;
        if (!inside)
            out.push_back(path);
    }
    return out;
}

// The entries of dir on the way to the trees that lie under it, which the sandbox brings back
// where its mounts hide them (a checkout under /home).
std::set<std::string> tree_entries(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& tree : trees())
        if (tree.rfind(dir + "/", 0) == 0)
            out.insert(tree.substr(dir.size() + 1, tree.find('/', dir.size() + 1) - dir.size() - 1));
    return out;
}

std::set<std::string> with_trees(const std::string& dir, std::set<std::string> content)
{
    content.merge(tree_entries(dir));
    return content;
}

// The parent pid of `pid` as the machine sees it (through its own /proc); 0 when unknown.
pid_t host_ppid(const std::string& pid)
{
    int fd = openat(host_root_fd(), ("proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char* rp = strrchr(buf, ')');
    int ppid = 0;
    char state = 0;
    if (!rp || sscanf(rp + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return ppid;
}

}  // namespace

TEST(Sandbox, ProductDirectoriesArePrivateEmptyTmpfs)
{
    struct Case {
        const char* dir;
        std::set<std::string> content;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"/var/run/mavo",     {}},
        {"/var/lib/mavo",     {}},
        {"/var/log/mavo",     {"1"}},
        {"/usr/lib/mavo",     {"GPL", "bin", "doc", "etc"}},
        {"/usr/lib/mavo/GPL", {"bin"}},
        {"/home",             {service_user()}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        struct statfs sfs;
        ASSERT_EQ(statfs(c.dir, &sfs), 0) << strerror(errno);
        EXPECT_EQ(sfs.f_type, static_cast<decltype(sfs.f_type)>(TMPFS_MAGIC));
        EXPECT_EQ(entries(c.dir), with_trees(c.dir, c.content));
    }
}

TEST(Sandbox, MachineCopiesAreNotTouched)
{
    const int host = host_root_fd();
    ASSERT_GE(host, 0);
    write_file("/var/log/mavo/1/sandbox-marker.txt", "x\n");
    write_file("/usr/lib/mavo/etc/sandbox-marker.txt", "x\n");
    struct stat st;
    EXPECT_NE(fstatat(host, "var/log/mavo/1/sandbox-marker.txt", &st, 0), 0);
    EXPECT_NE(fstatat(host, "usr/lib/mavo/etc/sandbox-marker.txt", &st, 0), 0);

    // The machine's account files do not get the sandbox's account line.
    int fd = openat(host, "etc/passwd", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string host_passwd(1 << 20, '\0');
    ssize_t n = read(fd, host_passwd.data(), host_passwd.size());
    close(fd);
    ASSERT_GT(n, 0);
    host_passwd.resize(static_cast<size_t>(n));
    const std::string line = service_user() + ":x:" + std::to_string(service_uid()) + ":";
    EXPECT_NE(read_file("/etc/passwd").find(line), std::string::npos);
    EXPECT_EQ(host_passwd.find(line + std::to_string(service_gid()) + ":mavo service:"),
              std::string::npos);

    fs::remove("/var/log/mavo/1/sandbox-marker.txt");
    fs::remove("/usr/lib/mavo/etc/sandbox-marker.txt");
}

TEST(Sandbox, ServiceAccountResolves)
{
    const std::string name = service_user();
    const char* env = std::getenv("PELOR_MC_USER");
    EXPECT_EQ(name, env && *env ? env : "marun-mavo");

    struct passwd* pw = getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, service_uid());
    EXPECT_EQ(pw->pw_gid, service_gid());
    EXPECT_STREQ(pw->pw_dir, ("/home/" + name).c_str());
    EXPECT_NE(pw->pw_uid, 0u);

    struct passwd* by_uid = getpwuid(service_uid());
    ASSERT_NE(by_uid, nullptr);
    EXPECT_EQ(by_uid->pw_name, name);

    struct group* gr = getgrnam(name.c_str());
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(gr->gr_gid, service_gid());
    struct group* by_gid = getgrgid(service_gid());
    ASSERT_NE(by_gid, nullptr);
    EXPECT_EQ(by_gid->gr_name, name);

    struct stat st;
    ASSERT_EQ(stat(service_home().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, service_uid());
    EXPECT_EQ(st.st_gid, service_gid());

    // The account can really use its home: a child that drops to it writes there.
    int status = run_in_child([&] {
        if (setgid(service_gid()) != 0 || setuid(service_uid()) != 0)
            return 2;
        int fd = open((service_home() + "/probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return 3;
        close(fd);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove(service_home() + "/probe");
}

TEST(Sandbox, NamespacesDifferFromTheMachine)
{
    // Whoever started the test program (the parent of the outer sandbox process, which is the
    // parent of our init) is still in the machine's namespaces.
    ASSERT_GE(host_root_fd(), 0);
    pid_t init = host_ppid("self");
    ASSERT_GT(init, 0);
    pid_t outer = host_ppid(std::to_string(init));
    ASSERT_GT(outer, 0);
    pid_t launcher = host_ppid(std::to_string(outer));
    ASSERT_GT(launcher, 0);
    for (const char* ns : {"mnt", "net", "uts", "pid"}) {
        SCOPED_TRACE(ns);
        struct stat outside, inside;
        const std::string there = "proc/" + std::to_string(launcher) + "/ns/" + ns;
        ASSERT_EQ(fstatat(host_root_fd(), there.c_str(), &outside, 0), 0) << strerror(errno);
        ASSERT_EQ(stat((std::string("/proc/self/ns/") + ns).c_str(), &inside), 0);
        EXPECT_NE(outside.st_ino, inside.st_ino);
    }
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_STREQ(u.nodename, "pelor-test");
    // ... and it resolves without a name server.
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo("pelor-test", nullptr, &hints, &res), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr,
              htonl(INADDR_LOOPBACK));
    freeaddrinfo(res);

    // A fresh /proc of the new PID namespace: our init is pid 1 and our parent.
    EXPECT_EQ(getppid(), 1);
    EXPECT_EQ(fs::read_symlink("/proc/1/exe"), fs::read_symlink("/proc/self/exe"));
}

TEST(Sandbox, OnlyLoopbackAndItIsUp)
{
    std::vector<std::string> names;
    struct if_nameindex* ifs = if_nameindex();
    ASSERT_NE(ifs, nullptr);
    for (auto* i = ifs; i->if_index != 0; ++i)
        names.push_back(i->if_name);
    if_freenameindex(ifs);
    EXPECT_EQ(names, std::vector<std::string>{"lo"});

    // A fixed well-known port: free here even when other test programs use it side by side.
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(srv, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(48616);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(srv, 1), 0);
    int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    int conn = accept(srv, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(write(cli, "p", 1), 1);
    char c = 0;
    ASSERT_EQ(read(conn, &c, 1), 1);
    EXPECT_EQ(c, 'p');
    close(conn);
    close(cli);
    close(srv);
}

// The kernel picks the source ports of connections, and bind(0)'s ports, above every fixed
// port: a connection to a fixed port nobody listens on yet is refused, never met by itself, and
// no connection holds a port a daemon is about to listen on. unused_port() picks above that.
TEST(Sandbox, AutomaticPortsStayOffTheFixedAndThePickedOnes)
{
    EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"),
              std::to_string(automatic_ports_first) + "\t" + std::to_string(automatic_ports_last) + "\n");
    EXPECT_LT(49609, automatic_ports_first) << "the broker's test instances";
    EXPECT_LT(automatic_ports_last, picked_ports_first);

    // With the kernel's default band this meets itself within a few ten thousand tries.
    sockaddr_in broker{};
    broker.sin_family = AF_INET;
    broker.sin_port = htons(49602);
    broker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int met = 0, refused = 0;
    for (int i = 0; i < 60000 && met == 0; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&broker), sizeof broker) == 0)
            ++met;
        else if (errno == ECONNREFUSED)
            ++refused;
        close(s);
    }
    EXPECT_EQ(met, 0) << "a connection to a closed port met itself";
    EXPECT_EQ(refused, 60000);

    // Picked ports: distinct, in their band; a held one is passed by until it is let go, and a
    // listener with SO_REUSEADDR still takes it.
    int held = -1;
    const int a = unused_port(&held);
    const int b = unused_port();
    ASSERT_GE(held, 0);
    for (int p : {a, b}) {
        EXPECT_GE(p, picked_ports_first);
        EXPECT_LE(p, picked_ports_last);
    }
    EXPECT_NE(a, b);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(a));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(bind(plain, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "held port " << a;
    close(plain);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
    EXPECT_EQ(listen(listener, 1), 0) << strerror(errno);
    close(listener);
    close(held);
}

TEST(Sandbox, InitReapsOrphans)
{
    int up[2], hold[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(hold), 0);
    // The child leaves a grandchild behind that waits on `hold`; it is re-parented to our init.
    int status = run_in_child([&] {
        pid_t g = fork();
        if (g == 0) {
            close(hold[1]);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        if (write(up[1], &g, sizeof g) != sizeof g)
            return 1;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    pid_t orphan = 0;
    ASSERT_EQ(read(up[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    close(up[0]);
    close(up[1]);
    close(hold[0]);

    const std::string stat_path = "/proc/" + std::to_string(orphan) + "/stat";
    std::string st = read_file(stat_path);
    // "pid (comm) state ppid ..."
    auto rp = st.rfind(')');
    ASSERT_NE(rp, std::string::npos);
    int ppid = -1;
    char state = 0;
    ASSERT_EQ(sscanf(st.c_str() + rp + 1, " %c %d", &state, &ppid), 2);
    EXPECT_EQ(ppid, 1);

    close(hold[1]);  // lets the orphan end; a reaped process has no /proc entry (a zombie has)
    EXPECT_TRUE(wait_until([&] { return !exists(stat_path); }));
}

// Run by UnixPathsDoNotClash as two nested copies of this program at once: each binds the same
// socket path under /var/run/mavo, and keeps it until both have bound theirs.
TEST(Sandbox, DISABLED_HoldUnixPath)
{
    const char* dir = std::getenv("PELOR_TEST_CLASH_DIR");
    const char* id = std::getenv("PELOR_TEST_CLASH_ID");
    ASSERT_TRUE(dir && id);
    const std::string path = "/var/run/mavo/clash.sock";
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(srv, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(srv, 1), 0);
    write_file(std::string(dir) + "/" + id + ".bound", "");
    ASSERT_TRUE(wait_until(
        [&] {
            return exists(std::string(dir) + "/a.bound") && exists(std::string(dir) + "/b.bound");
        },
        std::chrono::seconds(60)));
    // The path still leads to our own listener.
    int cli = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    int conn = accept(srv, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(write(cli, id, 1), 1);
    char c = 0;
    ASSERT_EQ(read(conn, &c, 1), 1);
    EXPECT_EQ(c, id[0]);
    close(conn);
    close(cli);
    close(srv);
}

TEST(Sandbox, UnixPathsDoNotClash)
{
    Temp_dir tmp;
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<pid_t> kids;
    for (const char* id : {"a", "b"}) {
        std::fflush(nullptr);
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            setenv("PELOR_TEST_CLASH_DIR", tmp.path().c_str(), 1);
            setenv("PELOR_TEST_CLASH_ID", id, 1);
            execl(self.c_str(), self.c_str(), "--gtest_filter=Sandbox.DISABLED_HoldUnixPath",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            _exit(127);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_TRUE(exists(tmp / "a.bound"));
    EXPECT_TRUE(exists(tmp / "b.bound"));
    // The nested sandboxes' sockets never appeared in ours.
    EXPECT_FALSE(exists("/var/run/mavo/clash.sock"));
}

// Run by OtherAccountsReachTheTreesUnderAClosedDirectory in a sandbox of its own: the service
// account runs a program of the build tree (the qemu-img stand-in), which reads a fixture of
// the checkout; what it prints is passed on. Once as the whole account, once with its uid alone
// (root's group kept, as the children of many tests have it).
TEST(Sandbox, DISABLED_ServiceAccountRunsABuiltProgram)
{
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the whole account" : "its uid alone");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (whole && (setgroups(0, nullptr) != 0 || setgid(service_gid()) != 0))
                _exit(126);
            if (setuid(service_uid()) != 0)
                _exit(126);
            const std::string program = std::string(PELOR_TEST_FAKES_BIN) + "/qemu-img";
            const std::string fixture = std::string(PELOR_TEST_DATA_DIR) + "/image/create_new_mavo_gold.qcow2";
            execl(program.c_str(), "qemu-img", "info", fixture.c_str(), static_cast<char*>(nullptr));
            std::fprintf(stderr, "cannot run %s as %s: %s\n", program.c_str(), service_user().c_str(), strerror(errno));
            _exit(127);
        }
        close(out[1]);
        const std::string text = read_to_end(out[0]);
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::printf("%s", text.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    }
}

// A checkout in a home of mode 0700 (root's, where most who work as root clone): the sandbox,
// in either form, still lets the service account run the build's programs and read the
// checkout's fixtures. The trees are put under such a directory here, wherever they lie.
TEST(Sandbox, OtherAccountsReachTheTreesUnderAClosedDirectory)
{
    const std::vector<std::string> kept = trees();
    std::vector<std::string> closed;
    for (const auto& tree : kept) {
        const std::string parent = fs::path(tree).parent_path().string();
        if (parent == "/")
            GTEST_SKIP() << tree << " lies at the top of the file system: there is no directory above it to close";
        if (std::find(closed.begin(), closed.end(), parent) == closed.end())
            closed.push_back(parent);
    }
    const std::string fixture = std::string(PELOR_TEST_DATA_DIR) + "/image/create_new_mavo_gold.qcow2";
    const std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/sandbox.sh";
    const std::string self = fs::read_symlink("/proc/self/exe");
    const std::string user = service_user();
    const std::string program = std::string(PELOR_TEST_FAKES_BIN) + "/qemu-img";
    const std::vector<std::pair<const char*, std::vector<std::string>>> forms = {
        {"C++", {self, "--gtest_filter=Sandbox.DISABLED_ServiceAccountRunsABuiltProgram",
                 "--gtest_also_run_disabled_tests"}},
        // setpriv keeps root's capabilities up to its own exec: env runs the program without them.
        {"shell", {"/bin/bash", script, "setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--",
                   "/usr/bin/env", program, "info", fixture}},
    };
    for (const auto& [name, argv] : forms) {
        SCOPED_TRACE(name);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(2);
            std::vector<int> fds;
            for (const auto& tree : kept)
                fds.push_back(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            for (const auto& dir : closed)
                if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
                    _exit(3);
            for (size_t i = 0; i < kept.size(); ++i) {
                std::error_code ec;
                fs::create_directories(kept[i], ec);
                const std::string source = "/proc/self/fd/" + std::to_string(fds[i]);
                if (fds[i] < 0 || ec || mount(source.c_str(), kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                    _exit(4);
            }
            // Closed indeed: here the account cannot even reach the fixture.
            const int reach = run_in_child([&] {
                if (setgid(service_gid()) != 0 || setuid(service_uid()) != 0)
                    return 2;
                return access(fixture.c_str(), R_OK) == 0 ? 0 : errno == EACCES ? 1 : 3;
            });
            if (!WIFEXITED(reach) || WEXITSTATUS(reach) != 1)
                _exit(5);
            if (chdir(PELOR_TEST_BINARY_DIR) != 0)
                _exit(6);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[1]);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        const std::string text = read_to_end(out[0]);
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << text;
        EXPECT_EQ(WEXITSTATUS(status), 0) << text;
        EXPECT_NE(text.find("image: " + fixture + "\n"), std::string::npos) << text;
    }
}

TEST(SandboxHelpers, ProgramsRunFromTheProductDirectory)
{
    write_file("/usr/lib/mavo/bin/probe.sh", "#!/bin/sh\nexit 7\n", 0755);
    int status = run_in_child([] {
        execl("/usr/lib/mavo/bin/probe.sh", "probe.sh", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    fs::remove("/usr/lib/mavo/bin/probe.sh");

    EXPECT_THROW(install_fake("no-such-stand-in"), std::runtime_error);
    EXPECT_FALSE(exists("/usr/lib/mavo/bin/no-such-stand-in"));
}

TEST(SandboxHelpers, FilesChildrenAndTempDirs)
{
    std::string kept;
    {
        Temp_dir tmp;
        kept = tmp.path();
        write_file(tmp / "a/b/c.txt", std::string("x\0y", 3), 0600);
        EXPECT_EQ(read_file(tmp / "a/b/c.txt"), std::string("x\0y", 3));
        struct stat st;
        ASSERT_EQ(stat((tmp / "a/b/c.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(try_read_file(tmp / "missing").has_value());
        EXPECT_THROW(read_file(tmp / "missing"), std::runtime_error);
    }
    EXPECT_FALSE(exists(kept));

    struct Case {
        std::function<int()> fn;
        bool exited;
        int code;  // exit status or signal
    };
    const std::vector<Case> cases = {
        {[] { return 0; }, true, 0},
        {[] { return 42; }, true, 42},
        {[]() -> int { throw std::runtime_error("boom"); }, true, 99},
        {[]() -> int {
             raise(SIGKILL);
             return 0;
         },
         false, SIGKILL},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        int st = run_in_child(cases[i].fn);
        ASSERT_EQ(WIFEXITED(st), cases[i].exited);
        EXPECT_EQ(cases[i].exited ? WEXITSTATUS(st) : WTERMSIG(st), cases[i].code);
    }

    int n = 0;
    EXPECT_TRUE(wait_until([&] { return ++n == 3; }, std::chrono::seconds(5)));
    EXPECT_FALSE(wait_until([] { return false; }, std::chrono::milliseconds(30)));
}

// The shell form of the sandbox, for shell tests and commands.
TEST(SandboxScript, RunsTheCommandInTheSameSandbox)
{
    const std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/sandbox.sh";
    const std::string probe =
        "set -e; echo \"host=$(cat /proc/sys/kernel/hostname)\"; echo \"ppid=$PPID\";"
        "for d in /var/run/mavo /var/lib/mavo /var/log/mavo /usr/lib/mavo /home; do"
        "  echo \"$d $(stat -f -c %T $d) $(ls $d | tr '\\n' ' ')\"; done;"
        "getent passwd \"${PELOR_MC_USER:-marun-mavo}\" | cut -d: -f6;"
        "stat -c %U /home/\"${PELOR_MC_USER:-marun-mavo}\";"
        "ip -o link show up | cut -d: -f2 | tr -d ' ';"
        "getent hosts pelor-test | cut -d' ' -f1;"
        "cat /proc/sys/net/ipv4/ip_local_port_range;"
        "touch /var/log/mavo/1/from-script; exit 5";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::fflush(nullptr);
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/bin/bash", "bash", script.c_str(), "/bin/sh", "-c", probe.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);  // the command's own status

    // The script is pid 1 of a new PID namespace and the parent of the command.
    const std::string user = service_user();
    std::string home;
    for (const auto& e : with_trees("/home", {user}))
        home += e + " ";
    // clang-format off
    const std::string expected = "host=pelor-test\n"
                                 "ppid=1\n"
                                 "/var/run/mavo tmpfs \n"
                                 "/var/lib/mavo tmpfs \n"
                                 "/var/log/mavo tmpfs 1 \n"
                                 "/usr/lib/mavo tmpfs GPL bin doc etc \n"
                                 "/home tmpfs " + home + "\n"
                                 "/home/" + user + "\n"
                                 + user + "\n"
                                 "lo\n"
                                 "127.0.0.1\n"
                                 + std::to_string(automatic_ports_first) + "\t" +
                                 std::to_string(automatic_ports_last) + "\n";
    // clang-format on
    EXPECT_EQ(text, expected);
    // Its own tmpfs, not ours.
    EXPECT_FALSE(exists("/var/log/mavo/1/from-script"));
}

// A private /tmp keeps a tree that lies under the real one (a checkout in /tmp) reachable at
// its own path, in the C++ helper and in the shell script alike, and hides everything else.
TEST(SandboxHelpers, PrivateTmpKeepsTheTreesBelowIt)
{
    char templ[] = "/tmp/pelor-keep-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string base = templ, tree = base + "/tree";
    write_file(tree + "/marker", "kept\n");
    write_file(base + "/other", "hidden\n");
    const std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/private-tmp.sh";
    const std::vector<std::pair<const char*, std::function<void()>>> forms = {
        {"C++", [&] { mount_private_tmp({tree}); }},
        {"shell", [&] {
             const pid_t pid = fork();
             if (pid == 0) {
                 // The script keeps what it is given: the trees, as the scripts that use it pass their own.
                 execl(script.c_str(), script.c_str(), tree.c_str(), PELOR_TEST_SOURCE_DIR, PELOR_TEST_BINARY_DIR,
                       static_cast<char*>(nullptr));
                 _exit(127);
             }
             int status = -1;
             waitpid(pid, &status, 0);
             if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                 throw std::runtime_error("private-tmp.sh failed");
         }},
    };
    for (const auto& [name, mount_it] : forms) {
        SCOPED_TRACE(name);
        const int status = run_in_child([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 2;
            mount_it();
            struct stat st;
            if (stat("/tmp", &st) != 0 || (st.st_mode & 07777) != 01777)
                return 3;
            if (try_read_file(tree + "/marker") != "kept\n")
                return 4;
            if (exists(base + "/other"))
                return 5;
            return exists(std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/sandbox.h") &&
                           exists(std::string(PELOR_TEST_BINARY_DIR) + "/CMakeCache.txt")
                       ? 0
                       : 6;
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The machine's /tmp never saw the private one.
    EXPECT_TRUE(exists(base + "/other"));
    fs::remove_all(base);
}
