// The device's own operations: what the node service is told, the device image's version, the
// runtime's signals and the shutdown watch (a forked child plays the runtime, its pid in the
// desktop's state record), reverts and deletes, the launch through the stand-in launcher, and
// the peer-to-peer distributor's socket through its stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "mavo/aes.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/session_list.h"
#include "mavo/unix.h"
#include "mavotevod.h"
#include "qemu_img.h"
#include "sandbox.h"
#include "tevod_fixture.h"

namespace {

using tevod_test::svc_dir;

const std::string p2p_dir = "/var/lib/mavo/fake/p2p";
const std::string launcher_log = "/var/log/mavo/fake/pelor.log";

// The launcher stand-in of a log waits for SIGTERM; the daemon never collects it itself.
void end_launcher(const std::string& log)
{
    size_t at = log.find("start pid=");
    if (at == std::string::npos)
        return;
    pid_t pid = atoi(log.c_str() + at + 10);
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// A child that plays a desktop runtime: SIGUSR2 writes "U" to a pipe; with `stubborn` it
// ignores SIGTERM and SIGUSR2 (only SIGKILL ends it).
struct Runtime {
    explicit Runtime(bool stubborn)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            static int out;
            out = p[1];
            if (stubborn) {
                signal(SIGTERM, SIG_IGN);
                signal(SIGUSR2, SIG_IGN);
            } else {
                signal(SIGUSR2, [](int) { (void)!write(out, "U", 1); });
            }
            (void)!write(out, "R", 1);
            for (;;)
                pause();
        }
        close(p[1]);
        fd = p[0];
        char c = 0;
        EXPECT_EQ(read(fd, &c, 1), 1);  // its handlers are in place
    }
    ~Runtime()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(fd);
    }
    // The wait status once it ended (within the deadline), else -1.
    int ended()
    {
        int st = -1;
        if (!pelor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(20)))
            return -1;
        pid = -1;
        return st;
    }
    pid_t pid = -1;
    int fd = -1;
};

std::string self_program()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string s(buf, n > 0 ? size_t(n) : 0);
    return s.substr(s.rfind('/') + 1);
}

class Ops : public tevod_test::Device {
protected:
    void SetUp() override
    {
        tevod_test::Device::SetUp();
        g_runtime_program = self_program();
    }
    void TearDown() override
    {
        stop_p2p();
        tevod_test::Device::TearDown();
    }
    void start_p2p()
    {
        MAVO::Sys::rmdir(p2p_dir);
        MAVO::mkdir_p(p2p_dir, nullptr);
        p2p = fork();
        if (p2p == 0) {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-p2pclient";
            execl(bin.c_str(), bin.c_str(), "-dir", p2p_dir.c_str(), (char*)nullptr);
            _exit(79);
        }
        ASSERT_TRUE(pelor_test::wait_until(
            [] { return pelor_unix_connect("/var/lib/mavo/p2pclient-socket", true) == 0; }));
    }
    void stop_p2p()
    {
        if (p2p > 0) {
            kill(p2p, SIGKILL);
            waitpid(p2p, nullptr, 0);
            p2p = -1;
        }
        unlink("/var/lib/mavo/p2pclient-socket");
    }
    std::vector<std::string> p2p_requests()
    {
        std::vector<std::string> names, out;
        if (DIR* dir = opendir(p2p_dir.c_str())) {
            while (dirent* e = readdir(dir))
                if (strstr(e->d_name, "-q"))
                    names.push_back(e->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(pelor_test::read_file(p2p_dir + "/" + n));
        return out;
    }
    Desktop& refreshed(const std::string& name)
    {
        int n;
        EXPECT_EQ(d->refresh_local_desktop_list(&n), 0);
        return d->desktops().at(name);
    }

    pid_t p2p = -1;
};

TEST_F(Ops, NodeServiceIsToldTheUserAndTheConnection)
{
    d->remote_user().set_password("pw");
    tevo_update_t update{"http://srv/repo", "5.1"};
    d->notify_pelorprod(true, false, &update);
    EXPECT_EQ(d->lost_connection_time(), 0);
    d->notify_pelorprod(false, true, nullptr);
    EXPECT_GT(d->lost_connection_time(), 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return received("set_tevo_info").size() == 2; }));
    std::string encrypted;
    ASSERT_EQ(MAVO::Util::encrypt("pw", encrypted), 0);
    std::vector<std::string> sent = received("set_tevo_info");
    EXPECT_NE(sent[0].find("mavo_cmd: set_tevo_info\nconnected: true\nusername: alice\nupn_suffix: \npassword: " +
                           encrypted + "\nurl: http://srv/repo\nversion: 5.1\n"),
              std::string::npos)
        << sent[0];
    EXPECT_NE(sent[1].find("connected: false\n"), std::string::npos);
    EXPECT_EQ(sent[1].find("url:"), std::string::npos);

    // Nobody logged in: no user lines at all.
    d.reset();
    d = std::make_unique<Mavotevod>();
    d->notify_pelorprod(false, false, nullptr);
    ASSERT_TRUE(pelor_test::wait_until([&] { return received("set_tevo_info").size() == 3; }));
    std::string third = received("set_tevo_info")[2];
    EXPECT_EQ(third.find("username"), std::string::npos);
    EXPECT_EQ(third.find("upn_suffix"), std::string::npos);
    EXPECT_EQ(third.find("password"), std::string::npos);
}

TEST_F(Ops, ImageVersionFromTheFirstLine)
{
    struct Case {
        const char* text;  // nullptr: no file
        const char* version;
        const char* log;
    } cases[] = {
        {"cpe:/o:sotren_marun:TEVO:5.2.1\nsecond\n", "5.2.1", nullptr},
        {"cpe:/o:other:linux:12\n", "", "TEVO: not found in"},
        {"cpe:/o:sotren_marun:TEVO:5.2.1", "", "Failed to read tevo version from"},
        {nullptr, "", "Failed to read tevo version from"},
    };
    const std::string path = "/var/lib/mavo/system-release-cpe";
    for (const Case& c : cases) {
        d.reset();
        d = std::make_unique<Mavotevod>();
        ::unlink(path.c_str());
        if (c.text)
            pelor_test::write_file(path, c.text);
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        d->load_tevo_image_version(path.c_str());
        EXPECT_EQ(d->tevo_version(), c.version) << (c.text ? c.text : "none");
        if (c.log) {
            EXPECT_TRUE(log.has(std::string(c.log))) << (c.text ? c.text : "none");
        }
    }
}

TEST_F(Ops, SignalsReachOnlyTheDesktopRuntime)
{
    // A recycled pid: some other program now.
    pid_t other = fork();
    if (other == 0) {
        execl("/bin/sleep", "sleep", "60", (char*)nullptr);
        _exit(79);
    }
    ASSERT_TRUE(pelor_test::wait_until([&] {
        char b[256];
        ssize_t n = readlink(("/proc/" + std::to_string(other) + "/exe").c_str(), b, sizeof b);
        return n > 0 && std::string(b, size_t(n)).find("sleep") != std::string::npos;
    }));
    EXPECT_EQ(signal_runtime(false, other), -1);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);  // still there
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    Runtime gentle(false);
    EXPECT_EQ(signal_runtime(true, gentle.pid), 0);
    char c = 0;
    EXPECT_EQ(read(gentle.fd, &c, 1), 1);
    EXPECT_EQ(c, 'U');
    EXPECT_EQ(signal_runtime(false, gentle.pid), 0);
    int st = gentle.ended();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);

    Runtime stubborn(true);
    EXPECT_EQ(signal_runtime(false, stubborn.pid), 0);
    st = stubborn.ended();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST_F(Ops, ShutdownWatchAbortsARuntimeThatIgnoresTheRequestAfter40Ticks)
{
    local("win", true);
    local("lin", true);
    Runtime stubborn(true);
    Runtime quick(false);
    running("win", stubborn.pid);
    running("lin", quick.pid);
    for (const char* name : {"win", "lin"}) {
        MAVO::Session_rt s(d->remote_user(), name, true);
        ASSERT_EQ(s.load(), 0);
        ASSERT_EQ(d->tevo_operation(s, TEVO_OP_SHUTDOWN), 0);
        refreshed(name).initiate_shutdown_countdown();
    }
    d->set_monitor_shutdowns(true);
    // lin stops at once: its countdown ends, win's goes on.
    ::unlink((svc_dir + "/sessions/lin").c_str());
    for (int tick = 1; tick < 40; ++tick) {
        d->monitor_shutdowns();
        ASSERT_TRUE(d->monitoring_shutdowns()) << tick;
    }
    EXPECT_EQ(d->desktops().at("lin").get_abort_countdown(), -1);
    EXPECT_EQ(waitpid(stubborn.pid, nullptr, WNOHANG), 0);
    pelor_test::Log_capture log;
    d->monitor_shutdowns();
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "win refused to shut down, aborting it"));
    EXPECT_FALSE(d->monitoring_shutdowns());
    int st = stubborn.ended();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST_F(Ops, OperationsWithoutAPidAndTheAdministratorsRevert)
{
    local("win", true);
    MAVO::Session_rt s(d->remote_user(), "win", true);
    ASSERT_EQ(s.load(), 0);
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_SHUTDOWN), -1);
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_ABORT), -1);
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_INFO), -1);

    // The administrator's own layer 2 above the server's version 1 goes; version 1 never.
    d->remote_user().set_mc_master_admin(true);
    Desktop& rec = refreshed("win");
    const std::string dir = home + "/win";
    pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=2\ndetails=10-10\n");
    pelor_test::write_file(dir + "/GUEST-2.IMG", "top");
    ASSERT_EQ(rec.get_local_img().from_disk(dir, dir), 0);
    MAVO::Util::Map remote;
    remote.parse("type: qcow2\nversion: 2\n");
    ASSERT_EQ(rec.get_remote_img().deserialize(remote), 0);
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_REVERT), 0);
    EXPECT_TRUE(log.has("nothing to revert"));
    EXPECT_TRUE(MAVO::file_exists(dir + "/GUEST-2.IMG"));
    remote.parse("type: qcow2\nversion: 1\n");
    ASSERT_EQ(rec.get_remote_img().deserialize(remote), 0);
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_REVERT), 0);
    EXPECT_FALSE(MAVO::file_exists(dir + "/GUEST-2.IMG"));
    EXPECT_TRUE(MAVO::file_exists(dir + "/GUEST.IMG"));
    EXPECT_TRUE(log.has(dir + "/GUEST-2.IMG deleted"));
}

TEST_F(Ops, DeleteWithItsSystemImageNeedsTheDistributor)
{
    local("win", true);
    Desktop& rec = refreshed("win");
    rec.set_delete_sysimg(true);
    MAVO::Session_rt s(d->remote_user(), "win", true);
    ASSERT_EQ(s.load(), 0);
    pelor_test::Log_capture log;
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_DELETE), -1);
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "failed to connect to p2p"));
    EXPECT_TRUE(MAVO::file_exists(home + "/win/.session-info"));

    start_p2p();
    EXPECT_EQ(d->tevo_operation(s, TEVO_OP_DELETE), 0);
    ASSERT_EQ(p2p_requests().size(), 1u);
    EXPECT_EQ(p2p_requests()[0], "querytype:3\nimgname:win\nusername:alice\n");
    EXPECT_FALSE(MAVO::file_exists(home + "/win/GUEST.IMG"));  // the image went with it
}

TEST_F(Ops, DistributorExchanges)
{
    start_p2p();
    struct Case {
        const char* mode;    // of query type 9 (pause)
        const char* reply;   // its reply body
        int result;
        const char* log;
    } cases[] = {
        {nullptr, "result:success\n", 0, "success send cmd to p2p server"},
        {nullptr, "result:failed\nreason:not find\n", -1, "failed to send cmd pause to p2p server"},
        {nullptr, "seeding 100.0%\n", 0, nullptr},  // neither: not failed
        {"short-header", "result:success\n", -1, " read 20 header bytes, expecting 32,"},
        {"short-body", "result:success and more\n", -1, " body byte/s, expecting 24,"},
        {"close", "", -1, "failed to recv from p2p"},
    };
    for (const Case& c : cases) {
        ::unlink((p2p_dir + "/9.mode").c_str());
        if (c.mode)
            pelor_test::write_file(p2p_dir + "/9.mode", c.mode);
        pelor_test::write_file(p2p_dir + "/9.reply", c.reply);
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        EXPECT_EQ(d->p2p_pause_torrent("win", "alice"), c.result) << c.reply;
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.reply;
        }
        if (c.mode && std::string(c.mode) == "close") {
            EXPECT_FALSE(log.has("header bytes"));
        }
    }
    EXPECT_EQ(p2p_requests().back(), "querytype:9\nimgname:win\nusername:alice\n");
    EXPECT_EQ(d->p2p_resume_torrent("win", "alice"), 0);
    EXPECT_EQ(p2p_requests().back(), "querytype:10\nimgname:win\nusername:alice\n");

    // The raw frame: a 32-byte header for the body, the body scrambled with the path's key.
    int fd;
    uint32_t key;
    ASSERT_GT(d->init_p2p_socket(fd, key), 0);
    EXPECT_EQ(key, MAVO::Svc::make_key("/var/lib/mavo/p2pclient-socket"));
    ASSERT_EQ(d->send_to_p2p(fd, key, "querytype:0\nimgname:win\nusername:alice\n"), 0);
    std::string reply;
    ASSERT_EQ(d->recv_from_p2p(reply, fd, key), 0);
    close(fd);
    EXPECT_EQ(reply, "result:success\n");
    EXPECT_TRUE(p2p_reply_succeeded(reply));
    EXPECT_FALSE(p2p_reply_failed("seeding 100.0%"));
}

TEST_F(Ops, Launch)
{
    pelor_test::install_fake("pelor");
    MAVO::mkdir_p("/var/lib/mavo/fake", nullptr);
    MAVO::mkdir_p("/var/log/mavo/fake", nullptr);
    local("win", true);
    Desktop& rec = refreshed("win");
    MAVO::log.set_level(PELOR_LOG_NOTE);
    char err[4096];
    ssize_t n = readlink("/proc/self/fd/2", err, sizeof err - 1);
    const std::string my_stderr(err, n > 0 ? size_t(n) : 0);

    struct Case {
        bool nofull, admin;
        const char* url;
        const char* args;
    } cases[] = {
        {false, false, "", "-fullscreen -tevo -1 -log-level NOTE alice win"},
        {true, false, "", "-tevo -1 -log-level NOTE alice win"},
        {false, true, "rud://drv", "-fullscreen -tevo -1 -log-level NOTE alice win -E rud://drv"},
        {false, true, "", "-fullscreen -tevo -1 -log-level NOTE alice win"},
    };
    for (const Case& c : cases) {
        ::unlink(launcher_log.c_str());
        d->remote_user().set_mc_master_admin(c.admin);
        rec.set_rud_driver_url(c.url);
        std::ostringstream out;
        EXPECT_EQ(d->desktop_launch("win", rec, out, c.nofull), 0) << c.args;
        EXPECT_EQ(out.str(), "Will launch [win] using [/usr/lib/mavo/bin/pelor]\n");
        std::string log = pelor_test::read_file(launcher_log);
        EXPECT_NE(log.find(std::string("args=") + c.args + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("fds 0=/dev/null 1=" + my_stderr + " 2=" + my_stderr + " open=0\n"), std::string::npos)
            << log;
        end_launcher(log);
    }
    d->remote_user().set_mc_master_admin(false);

    // A launcher that ends at once is a failed launch.
    pelor_test::write_file("/var/lib/mavo/fake/pelor.tevo", "exit\n");
    std::ostringstream out;
    EXPECT_EQ(d->desktop_launch("win", rec, out, false), -PELOR_ERR_SESS_START);
    ::unlink("/var/lib/mavo/fake/pelor.tevo");

    // No image of the provisioned version.
    rec.set_provisioned_version(3);
    std::ostringstream none;
    EXPECT_EQ(d->desktop_launch("win", rec, none, false), -PELOR_ERR_SESS_FILE_MISSING);
    EXPECT_EQ(none.str(), "no local image to launch\n");
    rec.set_provisioned_version(0);
}

TEST_F(Ops, LaunchAfterTheConnectionWasLost)
{
    pelor_test::install_fake("pelor");
    MAVO::mkdir_p("/var/log/mavo/fake", nullptr);
    // Lost 31 days ago: the daemon reads the record when it starts.
    pelor_test::write_file(MAVO::Mc_user::get().home() + "/tevo-last-connection",
                           std::to_string(time(nullptr) - 31 * 86400) + "\n");
    d.reset();
    d = std::make_unique<Mavotevod>();
    d->remote_user().reset("alice", "srv", "");
    local("win", true);
    std::ostringstream out;
    EXPECT_EQ(d->desktop_launch("win", refreshed("win"), out, false), -PELOR_ERR_SESS_LAUNCH_EXPIRED);
    pelor_test::write_file(home + "/win/settings.local", "PELOR_DISCONNECTED_USE_LIMIT=\"40\"\n");
    ::unlink(launcher_log.c_str());
    EXPECT_EQ(d->desktop_launch("win", refreshed("win"), out, false), 0);
    end_launcher(pelor_test::read_file(launcher_log));
}

}  // namespace

namespace {

// An administrator's desktop of two versions whose head is a qcow2 layer over `backing`.
class Links : public Ops {
protected:
    void admin_desktop(const std::string& backing)
    {
        d->remote_user().set_mc_master_admin(true);
        local("win", true);
        const std::string dir = home + "/win";
        pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=2\ndetails=10-10\n");
        MAVO::mk_basedir_p(backing);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", backing, "1M"}), 0);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", "-F", "qcow2", "-b", backing, dir + "/GUEST-2.IMG"}),
                  0);
    }
};

TEST_F(Links, LayersMoveBesideTheBackingFileInTheGoldArea)
{
    const std::string gold = MAVO::Mc_user::get().home() + "/mavo-orgs/org-0/gold/win";
    admin_desktop(gold + "/GUEST.IMG.base");
    Desktop& rec = refreshed("win");
    EXPECT_EQ(d->create_image_link(rec), 0);
    EXPECT_FALSE(MAVO::file_exists(home + "/win/GUEST.IMG"));
    EXPECT_TRUE(MAVO::file_exists(gold + "/GUEST.IMG"));

    MAVO::Session_rt s(d->remote_user(), "win", true);
    ASSERT_EQ(s.load(), 0);
    EXPECT_EQ(d->delete_image_link(s), 0);
    EXPECT_FALSE(MAVO::file_exists(gold));
    EXPECT_FALSE(MAVO::file_exists(home + "/win/GUEST-2.IMG"));
}

TEST_F(Links, ABackingFileOutsideTheGoldAreaMovesAndRemovesNothing)
{
    const std::string elsewhere = "/var/lib/mavo/elsewhere";
    admin_desktop(elsewhere + "/base.img");
    Desktop& rec = refreshed("win");
    EXPECT_EQ(d->create_image_link(rec), -1);
    EXPECT_TRUE(MAVO::file_exists(home + "/win/GUEST.IMG"));
    EXPECT_FALSE(MAVO::file_exists(elsewhere + "/GUEST.IMG"));

    MAVO::Session_rt s(d->remote_user(), "win", true);
    ASSERT_EQ(s.load(), 0);
    EXPECT_EQ(d->delete_image_link(s), -1);
    EXPECT_TRUE(MAVO::file_exists(elsewhere + "/base.img"));
    EXPECT_TRUE(MAVO::file_exists(home + "/win/GUEST-2.IMG"));
}

// The user's desktop directories are the service account's: the desktop's directory swapped
// for a link to a copy of it in root's directory moves none of root's files into the gold area,
// nor removes one.
TEST_F(Links, ADesktopDirectorySwappedForALinkMovesAndRemovesNoFile)
{
    const std::string gold = MAVO::Mc_user::get().home() + "/mavo-orgs/org-0/gold/win";
    admin_desktop(gold + "/GUEST.IMG.base");
    Desktop& rec = refreshed("win");
    MAVO::Session_rt s(d->remote_user(), "win", true);
    ASSERT_EQ(s.load(), 0);
    ASSERT_EQ(chown(home.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    // Root's directory on the gold area's file system, where a rename could reach it.
    const std::string root_dir = MAVO::Mc_user::get().home() + "/root-dir";
    for (const char* f : {"mavo.gold", "GUEST-2.IMG"})
        pelor_test::write_file(root_dir + "/" + f, pelor_test::read_file(home + "/win/" + f), 0600);
    pelor_test::write_file(root_dir + "/GUEST.IMG", "root only\n", 0600);
    MAVO::Sys::rmdir(home + "/win", false);
    ASSERT_EQ(symlink(root_dir.c_str(), (home + "/win").c_str()), 0);
    ASSERT_EQ(lchown((home + "/win").c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    EXPECT_EQ(d->create_image_link(rec), -1);
    EXPECT_EQ(pelor_test::try_read_file(root_dir + "/GUEST.IMG").value_or("<gone>"), "root only\n");
    EXPECT_FALSE(MAVO::file_exists(gold + "/GUEST.IMG"));
    d->delete_image_link(s);
    EXPECT_TRUE(MAVO::file_exists(root_dir + "/GUEST-2.IMG"));
    ::unlink((home + "/win").c_str());
    MAVO::Sys::rmdir(root_dir, false);
}

// ---- Downloads handed to the distributor ----

TEST_F(Ops, NonAdministratorDownloadAsksTheDistributorFirst)
{
    start_p2p();
    d->remote_user().login();
    connect();
    local("win", true);
    ASSERT_EQ(merge(record("win", "10")), 0);
    Desktop& dt = d->desktops().at("win");
    ASSERT_NE(dt.get_update_state(), CURRENT);
    dt.set_user_requested_p2p_download(true);

    pelor_test::write_file(p2p_dir + "/2.reply", "result:failed\nreason:no seed\n");
    EXPECT_EQ(d->desktop_download(dt), -1);
    EXPECT_FALSE(d->worker_running());
    EXPECT_EQ(p2p_requests(), std::vector<std::string>{"querytype:2\nimgname:win\nusername:alice\n"});

    // An update request goes first; a reply without a result is accepted and clears it.
    dt.set_user_requested_p2p_update(true);
    pelor_test::write_file(p2p_dir + "/4.reply", "state:queued\n");
    EXPECT_EQ(d->desktop_download(dt), 0);
    EXPECT_TRUE(d->worker_running());
    EXPECT_FALSE(dt.get_user_requested_p2p_update());
    EXPECT_EQ(p2p_requests().back(), "querytype:4\nimgname:win\nusername:alice\n");
    EXPECT_FALSE(d->downloader().get_require_image_download()) << "only the desktop's files from the server";
    EXPECT_EQ(d->desktop_download(dt), -89) << "one job at a time";
    // Stop requests reach the transfer through its next progress report.
    std::ostringstream out;
    EXPECT_TRUE(d->post_download_progress(MAVO::DL_PROGRESS, 1));
    EXPECT_EQ(d->configure("user_data_sync=disable", out), 0);
    EXPECT_FALSE(d->download_canceled()) << "a desktop job stays when only the sync goes off";
    EXPECT_EQ(d->configure("gold_update=off", out), 0);
    EXPECT_TRUE(d->download_canceled());
    EXPECT_FALSE(d->post_download_progress(MAVO::DL_PROGRESS, 1));
    EXPECT_NE(pelor_test::read_file(MAVO::Mc_user::get().home() + "/settings.tevo").find("gold_update=disable"),
              std::string::npos);

    // The worker cannot log in here ("srv" is nobody): it ends without marking the job aborted.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        d->check_worker();
        return !d->worker_running();
    }, std::chrono::seconds(60)));
    EXPECT_FALSE(d->get_aborted());
    EXPECT_EQ(d->dl_monitor(), nullptr);

    dt.set_update_state(CURRENT);
    size_t asked = p2p_requests().size();
    EXPECT_EQ(d->desktop_download(dt), 0);
    EXPECT_FALSE(d->worker_running());
    EXPECT_EQ(p2p_requests().size(), asked) << "an up-to-date desktop asks nobody";
}

}  // namespace

namespace {

// The notices get no answer (one would be read as the answer of the next request), and the
// service's view of the device follows them.
TEST_F(Ops, TheNodeServiceKeepsTheDevicesConnectionState)
{
    auto state = [] {
        MAVO::Svc::Request r;
        r << "mavo_cmd: check_tevo_connection_state\nusername: alice\n";
        EXPECT_EQ(r.send_recv(), 0);
        return r["connected"];
    };
    d->notify_pelorprod(true, false, nullptr);
    d->tevo_debugging_setup(true);
    EXPECT_EQ(state(), "true");
    d->notify_pelorprod(false, true, nullptr);
    EXPECT_EQ(state(), "false");
    EXPECT_FALSE(MAVO::Svc::client.disconnected());  // nothing left waiting on the connection
}

}  // namespace
