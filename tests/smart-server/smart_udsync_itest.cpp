// User-data synchronisation end to end: the real mavosmartd in the sandbox (alice's home under
// the service home), beside the stand-in node service (which records the "User Data Sync"
// event) and the stand-in console; the library's sync client in the device namespace over TLS,
// in a child process whose working directory is the documents directory. The device's tree is
// read from the test through the namespace holder's root.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>

#include "../libpelorpro/svc_test_util.h"
#include "device_ns.h"
#include "fake_mc.h"
#include "log_capture.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/smart_client.h"
#include "mavo/smart_udsync.h"
#include "mavo/vuser.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using MAVO::Smart::Mode;
using MAVO::Smart::Msg;
namespace UD = MAVO::Smart::User_data;

namespace {

const std::string smartd_log = "/var/log/mavo/1/mavosmartd.txt";
const std::string password = "Tst-pw-9x!";
const std::string rules = "exclude|*|*.tmp;~*|*||exclude|*|*|>100M";

// Counts what a run reports and may stop it: after `cancel_after` transferred documents it
// answers false, after `exit_after` it ends the process as a kill would.
class Observer : public MAVO::Download_observer {
public:
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        events << kind << ":" << value << " ";
        // The first progress report carries the total; the loop's own begin with a 0.
        if (kind == MAVO::DL_PROGRESS && value == 0)
            in_loop = true;
        if (kind == MAVO::DL_PROGRESS && value > 0 && in_loop) {
            ++files;
            if (on_file)
                on_file(files);
            if (files == exit_after)
                _exit(0);
            if (files == cancel_after)
                return false;
        }
        return true;
    }
    std::ostringstream events;
    int files = 0;
    int cancel_after = -1;
    int exit_after = -1;
    bool in_loop = false;
    std::function<void(int)> on_file;
};

// What one run did, as the device saw it.
struct Outcome {
    int status = -1;
    int sent = 0;
    int got = 0;
    std::string text;  // the run's own lines of interest
};

class SmartUdsync : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=INFO\n");
        unlink(smartd_log.c_str());
        std::string ca = m_dir / "ca";
        std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        ASSERT_EQ(system(("sh " + script + " " + ca + " '' IP:10.99.0.1 >/dev/null 2>&1").c_str()), 0);
        m_ca = ca + "/ca.pem";
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem",
                               pelor_test::read_file(ca + "/server-bundle.pem"), 0600);
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", pelor_test::read_file(ca + "/dh2048.pem"));
        pelor_test::install_fake("mavo-util");
        ASSERT_TRUE(m_mc.ready());
        m_mc.add_user("alice", password);
        pelor_test::write_mc_address("127.0.0.1");
        pelor_test::write_file("/usr/lib/mavo/etc/test-mc-ca.pem", pelor_test::read_file(pelor_test::Fake_mc::ca_file()));
        setenv("PELOR_HTTPS_CA_FILE", "/usr/lib/mavo/etc/test-mc-ca.pem", 1);
        setenv("PELOR_TOMCAT_PORT", m_mc.port_text().c_str(), 1);
        setenv("PELOR_MAVOSMART_TIMEOUT", "20", 1);
        setenv("PELOR_TEVO_SYNC_FILTER", rules.c_str(), 1);
        mkdir((m_dir / "cm").c_str(), 0755);
        pelor_test::write_file(m_dir / "cm/get_organization_info.reply", "org_id: org-0\n");
        m_events = m_dir / "events.txt";
        m_svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0), std::vector<std::string>{"-cm-fixture", m_dir / "cm", "-events", m_events},
            m_dir / "svc.txt");
        ASSERT_TRUE(m_svc->ready());
        start();

        MAVO::Composite_user alice("alice", false);
        m_home = alice.home();
        MAVO::Sys::rmdir(m_home);  // another test of this process may have left her documents
        m_server_docs = m_home + "/Shares";
        m_device_docs = "/proc/" + std::to_string(m_device.holder()) + "/root" + m_home + "/Shares";
        struct passwd* pw = getpwnam(pelor_test::service_user().c_str());
        ASSERT_NE(pw, nullptr);
        m_svc_uid = pw->pw_uid;
        m_svc_gid = pw->pw_gid;
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            if (!pelor_test::wait_until([&] { return waitpid(m_pid, &st, WNOHANG) == m_pid; }, 20s, 20ms)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        for (const char* k : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "PELOR_MAVOSMART_TIMEOUT",
                              "PELOR_TEVO_SYNC_FILTER"})
            unsetenv(k);
    }
    void start()
    {
        std::string err = m_dir / "stderr";
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 2);
            std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/smart-server/mavosmartd";
            execl(bin.c_str(), bin.c_str(), (char*)nullptr);
            _exit(79);
        }
        ASSERT_TRUE(pelor_test::wait_until([&] { return log().find("Document location: ") != std::string::npos; },
                                           30s, 20ms))
            << log();
    }
    std::string log() { return pelor_test::try_read_file(smartd_log).value_or(""); }

    // fn on the device, logged in as alice over TLS with its working directory her documents
    // directory; its text comes back.
    std::string on_device(const std::function<std::string(MAVO::Smart::Client&, MAVO::User&)>& fn)
    {
        std::string out = m_dir / "device.out";
        unlink(out.c_str());
        std::string ca = m_ca;
        int st = m_device.run([&] {
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            pelor_test::write_service_settings();
            MAVO::Smart::Socket::set_timeout_interval();
            MAVO::Composite_user u("alice", false);
            MAVO::mkdir_p_helper(u.home(), false, nullptr);
            MAVO::Smart::Client c;
            c.set("10.99.0.1", u, password, "");
            Msg reply;
            int rv = c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", &reply, false, "pc", false, {});
            std::string docdir;
            if (rv == 0)
                rv = UD::Client::chdir_docdir(u, docdir, false, nullptr);
            pelor_test::write_file(out, rv != 0 ? "login " + std::to_string(rv) : fn(c, u));
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        return pelor_test::try_read_file(out).value_or("<no result>");
    }
    // One sync run on the device.
    Outcome sync(int cancel_after = -1, int exit_after = -1, int detailed_logs = 5,
                 std::function<void(int)> on_file = nullptr)
    {
        std::string text = on_device([&](MAVO::Smart::Client& c, MAVO::User& u) {
            pelor_test::Log_capture log;
            Observer observer;
            observer.cancel_after = cancel_after;
            observer.exit_after = exit_after;
            observer.on_file = on_file;
            UD::Sync status;
            std::string docdir = u.home() + "/Shares";
            {
                UD::Client client(*c.get_sock(), c, observer, status, docdir, rules, u, 2, detailed_logs);
                client.run();
            }
            std::ostringstream out;
            out << status.get_state() << "\n" << log.count(PELOR_LOG_NOTE, "Sent to server: ") << "\n"
                << log.count(PELOR_LOG_NOTE, "Got from server: ") << "\n";
            for (auto& [level, line] : log.lines)
                if (level <= PELOR_LOG_WARN || line.find("Not deleting") != std::string::npos)
                    out << line << "\n";
            out << "events " << observer.events.str() << "\n";
            return out.str();
        });
        Outcome r;
        std::istringstream in(text);
        in >> r.status >> r.sent >> r.got;
        r.text = text;
        return r;
    }
    // Files written as root into the server's tree belong to the service account, as its own.
    void server_file(const std::string& rel, const std::string& content)
    {
        std::string path = m_server_docs + "/" + rel;
        pelor_test::write_file(path, content);
        EXPECT_EQ(chown(path.c_str(), m_svc_uid, m_svc_gid), 0);
    }
    // Waits until the clock is in a later second than now, so that a change made afterwards
    // has a change time strictly after every time stamp taken so far.
    static void next_second()
    {
        time_t now = time(nullptr);
        ASSERT_TRUE(pelor_test::wait_until([&] { return time(nullptr) > now; }, 5s, 10ms));
    }
    // The server's connection processes (the daemon forks one per connection).
    std::string connections() { return pelor_test::try_read_file("/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(m_pid) + "/children").value_or(""); }
    bool connections_ended()
    {
        return pelor_test::wait_until([&] { return connections().find_first_not_of(" \n") == std::string::npos; }, 30s, 10ms);
    }
    std::string manifest() { return pelor_test::try_read_file(m_home + "/mavosmart-manifest/manifest.dev-1").value_or(""); }
    int diff(const std::string& extra = "")
    {
        return system(("diff -r -x RECYCLER -x '$RECYCLE.BIN' -x '*.tmp' -x '~*' -x big.bin -x linked " + extra + " " +
                       m_device_docs + " " + m_server_docs + " >&2")
                          .c_str());
    }

    pelor_test::Temp_dir m_dir{"smart-udsync"};
    pelor_test::Device_ns m_device;
    pelor_test::Fake_mc m_mc;
    std::unique_ptr<svc_test::Fake_service> m_svc;
    std::string m_ca, m_events, m_home, m_server_docs, m_device_docs;
    uid_t m_svc_uid = 0;
    gid_t m_svc_gid = 0;
    pid_t m_pid = -1;
};

// Requests on one socket, each result appended to `o` as "<rv> <sync_error>|".
auto asker(MAVO::Smart::Socket& s, std::ostringstream& o)
{
    return [&s, &o](const std::string& text, const std::string& payload = "") {
        Msg m(text);
        MAVO::Smart::Payload_out_data data(payload.data(), payload.size());
        int rv = m.send_recv(s, payload.empty() ? nullptr : &data);
        o << rv << " " << m["sync_error"] << "|";
    };
}

TEST_F(SmartUdsync, TreeSyncConflictsGenerationsAndDeletions)
{
    // The device's tree, made from inside its namespace.
    ASSERT_EQ(m_device.run([] {
        MAVO::Composite_user u("alice", false);
        std::string d = u.home() + "/Shares";
        MAVO::mkdir_p_helper(d + "/a/b/$RECYCLE.BIN", false, nullptr);
        MAVO::mkdir_p_helper(d + "/RECYCLER", false, nullptr);
        MAVO::mkdir_p_helper(d + "/deep/er/est", false, nullptr);
        MAVO::mkdir_p_helper(u.home() + "/elsewhere", false, nullptr);
        pelor_test::write_file(u.home() + "/elsewhere/hidden.doc", "not mine to send");
        if (symlink((u.home() + "/elsewhere").c_str(), (d + "/linked").c_str()) != 0)
            return 1;
        pelor_test::write_file(d + "/top.doc", "top");
        pelor_test::write_file(d + "/a/one.doc", "one");
        pelor_test::write_file(d + "/a/b/two.doc", "two");
        pelor_test::write_file(d + "/a/b/$RECYCLE.BIN/gone.doc", "bin");
        pelor_test::write_file(d + "/RECYCLER/gone.doc", "bin");
        pelor_test::write_file(d + "/deep/er/est/three.doc", std::string(70000, 'x'));
        pelor_test::write_file(d + "/~x", "lock");
        pelor_test::write_file(d + "/a/scratch.tmp", "tmp");
        pelor_test::write_file(d + "/empty.doc", "");
        for (const char* f : {"r.doc", "c1.doc", "c2.doc", "del.doc"})
            pelor_test::write_file(d + "/" + f, std::string("v0 ") + f);
        int fd = open((d + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || ftruncate(fd, 150L << 20) != 0)
            return 2;
        close(fd);
        return 0;
    }), 0);

    // First run: the server's tree is the filtered device tree.
    Outcome r = sync();
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_EQ(r.sent, 9) << r.text;
    EXPECT_EQ(diff(), 0);
    EXPECT_EQ(access((m_server_docs + "/linked").c_str(), F_OK), -1);
    EXPECT_EQ(access((m_server_docs + "/big.bin").c_str(), F_OK), -1);
    std::string m = manifest();
    EXPECT_EQ(m.find("client_ts="), 0u) << m;
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 10) << m;
    EXPECT_TRUE(pelor_test::wait_until([&] {
        return pelor_test::try_read_file(m_events).value_or("").find("User Data Sync") != std::string::npos;
    }));
    std::string ev = pelor_test::read_file(m_events);
    EXPECT_NE(ev.find("user=alice|user_org=|peer_uuid=dev-1"), std::string::npos) << ev;

    // The server's detailed log holds both sides' sections in order, readable by the group only.
    std::string slog_path = m_home + "/mavosmart-logs/mavo-udsync.dev-1.txt";
    std::string slog = pelor_test::read_file(slog_path);
    size_t at = 0;
    for (const char* section :
         {"******* User data sync for alice started at ", "----------------------- FILTERS ---",
          "Exclude | * | *.tmp;~* | any size ||", "Server enumerates local files:", "--- SERVER CONTEXT ---",
          "Server/client file exchanges:", "* adding C ", "Finalizing user data sync:", "user data sync done",
          "                       CLIENT LOG\n\n******* User data sync for alice", "Client loading server's analysis:",
          "----------------------- FILTERS ---", "Client enumerates local files:", "* exclude .///big.bin size=157286400",
          "* considering    mtime=", "--- CLIENT CONTEXT ---", "Modified:", "Client/server file exchanges:"}) {
        size_t next = slog.find(section, at);
        EXPECT_NE(next, std::string::npos) << section << "\n" << slog;
        if (next != std::string::npos)
            at = next;
    }
    struct stat st;
    ASSERT_EQ(stat(slog_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Second run: nothing to move.
    r = sync();
    EXPECT_EQ(r.sent + r.got, 0) << r.text;

    // Both sides change: the later change wins, the other copy goes aside on its own side. A
    // document deleted on the device stays on the server. r.doc is replaced three times.
    next_second();
    server_file("c1.doc", "server c1");
    ASSERT_EQ(m_device.run([] {
        MAVO::Composite_user u("alice", false);
        unlink((u.home() + "/Shares/del.doc").c_str());
        pelor_test::write_file(u.home() + "/Shares/c2.doc", "device c2");
        pelor_test::write_file(u.home() + "/Shares/r.doc", "v1");
        return 0;
    }), 0);
    // Three seconds apart, so that no clock offset between the two runs can make a tie.
    for (int i = 0; i < 3; i++)
        next_second();
    server_file("c2.doc", "server c2");
    ASSERT_EQ(m_device.run([] {
        MAVO::Composite_user u("alice", false);
        pelor_test::write_file(u.home() + "/Shares/c1.doc", "device c1");
        return 0;
    }), 0);
    r = sync();
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_EQ(r.sent, 2) << r.text;  // c1, r
    EXPECT_EQ(r.got, 1) << r.text;   // c2
    EXPECT_EQ(pelor_test::read_file(m_server_docs + "/c1.doc"), "device c1");
    EXPECT_EQ(pelor_test::read_file(m_home + "/Sync.conflict/c1.doc"), "server c1");
    EXPECT_EQ(pelor_test::read_file(m_device_docs + "/c2.doc"), "server c2");
    {
        // A downloaded document is its owner's alone, the owner of the documents beside it.
        struct stat doc, docs;
        ASSERT_EQ(stat((m_device_docs + "/c2.doc").c_str(), &doc), 0);
        ASSERT_EQ(stat(m_device_docs.c_str(), &docs), 0);
        EXPECT_EQ(doc.st_mode & 0777, 0600u);
        EXPECT_EQ(doc.st_uid, docs.st_uid);
    }
    EXPECT_EQ(pelor_test::read_file(m_device_docs + "/../Sync.conflict/c2.doc"), "device c2");
    EXPECT_EQ(access((m_device_docs + "/../Sync.1").c_str(), F_OK), -1);  // no generations on the device
    EXPECT_EQ(pelor_test::read_file(m_server_docs + "/del.doc"), "v0 del.doc");
    EXPECT_NE(log().find("Not deleting del.doc"), std::string::npos);

    for (const char* v : {"v2", "v3"}) {
        next_second();
        ASSERT_EQ(m_device.run([v] {
            MAVO::Composite_user u("alice", false);
            pelor_test::write_file(u.home() + "/Shares/r.doc", v);
            return 0;
        }), 0);
        r = sync();
        EXPECT_GE(r.sent, 1) << r.text;
    }
    EXPECT_EQ(pelor_test::read_file(m_server_docs + "/r.doc"), "v3");
    EXPECT_EQ(pelor_test::read_file(m_home + "/Sync.1/r.doc"), "v2");
    EXPECT_EQ(pelor_test::read_file(m_home + "/Sync.2/r.doc"), "v1");
    EXPECT_EQ(access((m_home + "/Sync.3/r.doc").c_str(), F_OK), -1);
    // Still deleted on the device, still kept on the server.
    EXPECT_EQ(pelor_test::read_file(m_server_docs + "/del.doc"), "v0 del.doc");
}

// Makes the device's documents: n small files <prefix>0.doc ... on the device.
void device_files(const pelor_test::Device_ns& device, int n, const std::string& prefix)
{
    ASSERT_EQ(device.run([&] {
        MAVO::Composite_user u("alice", false);
        std::string d = u.home() + "/Shares";
        MAVO::mkdir_p_helper(d, false, nullptr);
        for (int i = 0; i < n; i++)
            pelor_test::write_file(d + "/" + prefix + std::to_string(i) + ".doc", "content of " + prefix);
        return 0;
    }), 0);
}

TEST_F(SmartUdsync, BrokenAndCancelledRunsLoseNothing)
{
    // A completed run first, so that the manifest has a first line worth keeping.
    device_files(m_device, 1, "base");
    ASSERT_EQ(sync().sent, 1);
    std::string first_line = manifest().substr(0, manifest().find('\n') + 1);
    ASSERT_NE(first_line, "client_ts=0 server_ts=0\n");

    // Killed after two uploads, with the rest of its documents already on the wire: the old
    // first line stays, and every document the server recorded (those two at least) is not sent
    // again; the next run sends only the rest.
    next_second();
    device_files(m_device, 6, "killed");
    Outcome r = sync(-1, 2);
    ASSERT_TRUE(connections_ended());
    std::string m = manifest();
    EXPECT_EQ(m.substr(0, first_line.size()), first_line) << m;
    const int recorded = int(std::count(m.begin(), m.end(), 'C')) - 1;
    EXPECT_GE(recorded, 2) << m;
    EXPECT_LE(recorded, 6) << m;
    r = sync();
    EXPECT_EQ(r.sent, 6 - recorded) << r.text;
    EXPECT_EQ(r.status, UD::Sync::IDLE);
    EXPECT_EQ(diff(), 0);

    // An observer that refuses after the first document: what was already on the wire completes,
    // the status ends idle, and the next run brings every other change across.
    next_second();
    device_files(m_device, 6, "cancelled");
    r = sync(1);
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_GE(r.sent, 1) << r.text;
    const int cancelled_sent = r.sent;
    r = sync();
    EXPECT_EQ(r.sent, 6 - cancelled_sent) << r.text;
    EXPECT_EQ(diff(), 0);

    // A document the server cannot store is sent again in the next run.
    next_second();
    ASSERT_EQ(m_device.run([] {
        MAVO::Composite_user u("alice", false);
        MAVO::mkdir_p_helper(u.home() + "/Shares/ro", false, nullptr);
        pelor_test::write_file(u.home() + "/Shares/ro/x.doc", "x");
        return 0;
    }), 0);
    ASSERT_EQ(mkdir((m_server_docs + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(chown((m_server_docs + "/ro").c_str(), m_svc_uid, m_svc_gid), 0);
    r = sync();
    EXPECT_EQ(r.sent, 1);
    EXPECT_NE(r.text.find("ro/x.doc: Failed to write server file"), std::string::npos) << r.text;
    ASSERT_EQ(chmod((m_server_docs + "/ro").c_str(), 0755), 0);
    r = sync();
    EXPECT_EQ(r.sent, 1) << r.text;
    EXPECT_EQ(pelor_test::read_file(m_server_docs + "/ro/x.doc"), "x");

    // Detailed logs off: no device log file.
    ASSERT_EQ(m_device.run([] {
        MAVO::Composite_user u("alice", false);
        return system(("rm -rf " + u.home() + "/mavosmart-logs").c_str());
    }), 0);
    sync(-1, -1, 0);
    EXPECT_EQ(access(("/proc/" + std::to_string(m_device.holder()) + "/root" + m_home + "/mavosmart-logs/mavo-udsync.txt")
                         .c_str(),
                     F_OK),
              -1);
}

// A change in the second of the last run's stamps, after the stamps were taken, is newer than
// them: the next run brings it across, from either side, and the runs after it move nothing.
// The manifest's first line is set to the change's second, as a run that began in that second
// just before the change leaves it (both sides read the one clock of this machine).
TEST_F(SmartUdsync, ChangeInTheSecondOfTheLastStampsIsSynced)
{
    device_files(m_device, 1, "base");
    ASSERT_EQ(sync().sent, 1);
    for (bool on_device : {true, false}) {
        const std::string name = on_device ? "device.doc" : "server.doc";
        SCOPED_TRACE(name);
        next_second();
        if (on_device)
            ASSERT_EQ(m_device.run([&] {
                MAVO::Composite_user u("alice", false);
                pelor_test::write_file(u.home() + "/Shares/" + name, "changed on the device");
                return 0;
            }), 0);
        else
            server_file(name, "changed on the server");
        struct stat st;
        ASSERT_EQ(stat(((on_device ? m_device_docs : m_server_docs) + "/" + name).c_str(), &st), 0);
        const long t = std::max<long>(st.st_mtime, st.st_ctime);
        std::string m = manifest();
        m = "client_ts=" + std::to_string(t) + " server_ts=" + std::to_string(t) + m.substr(m.find('\n'));
        pelor_test::write_file(m_home + "/mavosmart-manifest/manifest.dev-1", m);

        Outcome r = sync();
        EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
        EXPECT_EQ(on_device ? r.sent : r.got, 1) << r.text;
        EXPECT_EQ(r.sent + r.got, 1) << r.text;
        EXPECT_EQ(diff(), 0);
        // What that run wrote is not a change of either side: no re-send, no conflict.
        for (int i = 0; i < 2; i++) {
            r = sync();
            EXPECT_EQ(r.sent + r.got, 0) << r.text;
        }
    }
    EXPECT_EQ(access((m_home + "/Sync.conflict").c_str(), F_OK), -1);
    EXPECT_EQ(access((m_device_docs + "/../Sync.conflict").c_str(), F_OK), -1);
}

// Copies the sync stored from the device, one changed again on the server within the second of
// its record (the record's server time set to the copies' change times, as when store, change
// and record share one second): the changed one is sent back, the untouched one is not; so is
// not a copy whose upload failed (its record's client time 0), whatever its modification time.
TEST_F(SmartUdsync, ServerChangeInTheSecondItsCopyWasStoredIsSynced)
{
    device_files(m_device, 3, "stored");
    ASSERT_EQ(sync().sent, 3);
    next_second();
    server_file("stored0.doc", "changed on the server in the same second");
    // An earlier copy the failed upload left in place: written on the server, sub-second time.
    const std::string failed = m_server_docs + "/stored2.doc";
    struct stat st;
    ASSERT_EQ(stat(failed.c_str(), &st), 0);
    const timespec sub_second[2] = {{0, UTIME_OMIT}, {st.st_mtime, 500000000}};
    for (const std::string& path : {m_server_docs + "/stored0.doc", failed})
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), sub_second, 0), 0);
    std::istringstream in(manifest());
    std::string line, m;
    std::getline(in, line);
    m = line + "\n";
    while (std::getline(in, line)) {
        char kind = 0;
        long a = 0, b = 0;
        int used = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%c %ld %ld %n", &kind, &a, &b, &used), 3) << line;
        const std::string path = line.substr(size_t(used));
        ASSERT_EQ(stat((m_server_docs + "/" + path).c_str(), &st), 0);
        const long t = std::max<long>(st.st_mtime, st.st_ctime);
        m += std::string(1, kind) + " " + std::to_string(path == "stored2.doc" ? 0 : a) + " " + std::to_string(t) +
             " " + path + "\n";
    }
    pelor_test::write_file(m_home + "/mavosmart-manifest/manifest.dev-1", m);

    Outcome r = sync();
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_EQ(r.got, 1) << r.text;
    EXPECT_EQ(r.sent, 1) << r.text;  // the failed upload, again
    EXPECT_EQ(diff(), 0);
    EXPECT_EQ(pelor_test::read_file(m_device_docs + "/stored0.doc"), "changed on the server in the same second");
    EXPECT_EQ(access((m_home + "/Sync.conflict").c_str(), F_OK), -1);
    EXPECT_EQ(access((m_device_docs + "/../Sync.conflict").c_str(), F_OK), -1);
    r = sync();
    EXPECT_EQ(r.sent + r.got, 0) << r.text;
}

// The paths of the manifest's records after its first line, in order, each with its kind.
std::vector<std::string> manifest_records(const std::string& m)
{
    std::vector<std::string> out;
    std::istringstream in(m);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        char kind = 0;
        long a = 0, b = 0;
        int used = 0;
        if (sscanf(line.c_str(), "%c %ld %ld %n", &kind, &a, &b, &used) == 3)
            out.push_back(std::string(1, kind) + " " + line.substr(size_t(used)));
    }
    return out;
}

// The paths named by lines of `text` that begin with `lead`, in order.
std::vector<std::string> lines_after(const std::string& text, const std::string& lead)
{
    std::vector<std::string> out;
    for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
        size_t from = at + lead.size();
        out.push_back(text.substr(from, text.find_first_of(",\n", from) - from));
    }
    return out;
}

TEST_F(SmartUdsync, ManyDocumentsInFlightKeepTheOrderOfOneAfterTheOther)
{
    // More documents each way than go out at once, each with its own content and (downloads)
    // its own modification time, and one failure each way among them: an upload into a
    // directory the server cannot write, a download the server cannot read.
    const int n = 150;
    ASSERT_EQ(m_device.run([&] {
        MAVO::Composite_user u("alice", false);
        std::string d = u.home() + "/Shares";
        MAVO::mkdir_p_helper(d + "/up", false, nullptr);
        MAVO::mkdir_p_helper(d + "/ro", false, nullptr);
        for (int i = 0; i < n; i++)
            pelor_test::write_file(d + "/up/c" + std::to_string(1000 + i) + ".doc", "device " + std::to_string(i));
        pelor_test::write_file(d + "/ro/x.doc", "x");
        return 0;
    }), 0);
    MAVO::mkdir_p_helper(m_server_docs + "/down", false, nullptr);
    for (const std::string& d : {m_home, m_server_docs})
        ASSERT_EQ(chown(d.c_str(), m_svc_uid, m_svc_gid), 0);
    ASSERT_EQ(chown((m_server_docs + "/down").c_str(), m_svc_uid, m_svc_gid), 0);
    for (int i = 0; i < n; i++) {
        std::string rel = "down/s" + std::to_string(1000 + i) + ".doc";
        server_file(rel, "server " + std::to_string(i) + std::string(size_t(i), 's'));
        struct utimbuf t{1600000000 + i * 100, 1600000000 + i * 100};
        ASSERT_EQ(utime((m_server_docs + "/" + rel).c_str(), &t), 0);
    }
    server_file("down/unreadable.doc", "secret");
    ASSERT_EQ(chmod((m_server_docs + "/down/unreadable.doc").c_str(), 0), 0);
    ASSERT_EQ(mkdir((m_server_docs + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(chown((m_server_docs + "/ro").c_str(), m_svc_uid, m_svc_gid), 0);

    Outcome r = sync();
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text << log();
    EXPECT_EQ(r.sent, n + 1) << r.text;
    EXPECT_EQ(r.got, n) << r.text;
    EXPECT_NE(r.text.find("ro/x.doc: Failed to write server file"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("down/unreadable.doc: Failed to read server file"), std::string::npos) << r.text;
    EXPECT_EQ(access((m_device_docs + "/down/unreadable.doc").c_str(), F_OK), -1);

    // Every answer landed on its own document: content and modification time.
    for (int i = 0; i < n; i++) {
        std::string rel = "down/s" + std::to_string(1000 + i) + ".doc";
        EXPECT_EQ(pelor_test::try_read_file(m_device_docs + "/" + rel).value_or("<none>"),
                  "server " + std::to_string(i) + std::string(size_t(i), 's'));
        struct stat st;
        ASSERT_EQ(stat((m_device_docs + "/" + rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1600000000 + i * 100) << rel;
        EXPECT_EQ(pelor_test::try_read_file(m_server_docs + "/up/c" + std::to_string(1000 + i) + ".doc").value_or(""),
                  "device " + std::to_string(i));
    }

    // The records and the logs are those of one exchange after the other in path order: every
    // upload and download, the failed ones too, one record each.
    std::vector<std::string> expected;
    for (int i = 0; i < n; i++)
        expected.push_back("S down/s" + std::to_string(1000 + i) + ".doc");
    expected.push_back("S down/unreadable.doc");
    expected.push_back("C ro/x.doc");
    for (int i = 0; i < n; i++)
        expected.push_back("C up/c" + std::to_string(1000 + i) + ".doc");
    std::vector<std::string> records = manifest_records(manifest());
    expected.erase(std::remove(expected.begin(), expected.end(), "S down/unreadable.doc"), expected.end());
    EXPECT_EQ(records, expected);

    std::string slog = pelor_test::read_file(m_home + "/mavosmart-logs/mavo-udsync.dev-1.txt");
    size_t client_part = slog.find("CLIENT LOG");
    ASSERT_NE(client_part, std::string::npos);
    std::string server_part = slog.substr(0, client_part), device_part = slog.substr(client_part);
    std::vector<std::string> moved;
    for (const std::string& line : lines_after(device_part, "] N "))
        if (line.rfind("Sent to server: ", 0) == 0 || line.rfind("Got from server: ", 0) == 0)
            moved.push_back(line.substr(line.find(": ") + 2));
    std::vector<std::string> in_order;
    for (const std::string& e : expected)
        in_order.push_back(e.substr(2));
    EXPECT_EQ(moved, in_order) << device_part;
    std::vector<std::string> adds = lines_after(server_part, "* adding ");
    std::vector<std::string> add_paths;
    for (const std::string& a : adds) {
        char kind = 0;
        long x = 0, y = 0;
        int used = 0;
        if (sscanf(a.c_str(), "%c %ld %ld %n", &kind, &x, &y, &used) == 3)
            add_paths.push_back(std::string(1, kind) + " " + a.substr(size_t(used)));
    }
    EXPECT_EQ(add_paths, expected);
}

TEST_F(SmartUdsync, CancelSendsNothingMoreAndLetsTheSentFinish)
{
    // More documents than go out at once; the observer refuses after the first.
    const int n = 1000;
    device_files(m_device, n, "w");
    Outcome r = sync(1);
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_GE(r.sent, 1);
    EXPECT_LT(r.sent, n);
    const int finished = r.sent;
    // Every document the server got, this end finished: none went out after the refusal.
    ASSERT_TRUE(connections_ended());
    EXPECT_EQ(int(manifest_records(manifest()).size()), finished);
    // The cancelled run closed nothing, so the next one sends exactly the rest.
    r = sync();
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_EQ(r.sent, n - finished) << r.text;
    EXPECT_EQ(diff(), 0);
}

TEST_F(SmartUdsync, ServerGoneWithDocumentsInFlightEndsTheRunAsConnectionLost)
{
    const int n = 200;
    device_files(m_device, n, "g");
    // After the first document the server's connection process is killed, the rest of the
    // window still unanswered.
    pid_t daemon = m_pid;
    Outcome r = sync(-1, -1, 5, [daemon](int files) {
        if (files != 1)
            return;
        std::string kids = pelor_test::try_read_file("/proc/" + std::to_string(daemon) + "/task/" +
                                                     std::to_string(daemon) + "/children")
                               .value_or("");
        std::istringstream in(kids);
        for (pid_t p; in >> p;)
            kill(p, SIGKILL);
    });
    EXPECT_EQ(r.status, UD::Sync::CONNECTION_LOST) << r.text;
    EXPECT_LT(r.sent, n) << r.text;
    EXPECT_NE(r.text.find(" to server"), std::string::npos) << r.text;  // "failed to send <path> to server"
    // Nothing is lost: the next run brings the rest.
    r = sync();
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_EQ(diff(), 0);
}

TEST_F(SmartUdsync, LargeDownloadBesideLargeUploadsDoesNotStall)
{
    // A document larger than both sockets' buffers comes down while uploads larger than them go
    // up: were they all on the wire at once, each end would wait for the other to read.
    ASSERT_EQ(m_device.run([] {
        MAVO::Composite_user u("alice", false);
        std::string d = u.home() + "/Shares/b";
        MAVO::mkdir_p_helper(d, false, nullptr);
        for (int i = 0; i < 64; i++)
            pelor_test::write_file(d + "/u" + std::to_string(i) + ".doc", std::string(256 << 10, char('a' + i % 26)));
        return 0;
    }), 0);
    MAVO::mkdir_p_helper(m_server_docs + "/a", false, nullptr);
    for (const std::string& d : {m_home, m_server_docs, m_server_docs + "/a"})
        ASSERT_EQ(chown(d.c_str(), m_svc_uid, m_svc_gid), 0);
    server_file("a/large.doc", std::string(24 << 20, 'L'));
    Outcome r = sync();
    EXPECT_EQ(r.status, UD::Sync::IDLE) << r.text;
    EXPECT_EQ(r.sent, 64) << r.text;
    EXPECT_EQ(r.got, 1) << r.text;
    EXPECT_EQ(diff(), 0);
}

TEST_F(SmartUdsync, BadRequestsAndRunOrder)
{
    std::string out = on_device([&](MAVO::Smart::Client& c, MAVO::User&) {
        MAVO::Smart::Socket& s = *c.get_sock();
        std::ostringstream o;
        auto ask = asker(s, o);
        // No run opened yet.
        ask("mavo_cmd: user_file_from_client\npath: a.doc\nts: 1\n", "x");
        return o.str();
    });
    EXPECT_EQ(out, "-85 |");

    for (const char* d : {"/Shares", "/outside"}) {
        MAVO::mkdir_p_helper(m_home + d, false, nullptr);
        ASSERT_EQ(chown((m_home + d).c_str(), m_svc_uid, m_svc_gid), 0);
    }
    ASSERT_EQ(symlink((m_home + "/outside").c_str(), (m_home + "/Shares/lnk").c_str()), 0);
    out = on_device([&](MAVO::Smart::Client& c, MAVO::User&) {
        MAVO::Smart::Socket& s = *c.get_sock();
        std::ostringstream o;
        auto ask = asker(s, o);
        ask("mavo_cmd: user_data_sync\nts: 5000000000\n");
        ask("mavo_cmd: user_file_from_client\npath: lnk/x.doc\nts: 1\n", "x");
        ask("mavo_cmd: user_file_to_client\npath: lnk/secret\n");
        ask("mavo_cmd: user_file_from_client\npath: " + std::string(4096, 'p') + "\nts: 1\n", "x");
        ask("mavo_cmd: user_file_to_client\npath: missing.doc\n");
        ask("mavo_cmd: user_data_sync\nts: 1\n");  // a second run on one connection
        return o.str();
    });
    EXPECT_EQ(out, "0 |0 SERVER_PATH_CREATE|0 SERVER_READ|0 SERVER_WRITE|0 SERVER_READ|-85 |");
    EXPECT_EQ(access((m_home + "/outside/x.doc").c_str(), F_OK), -1);
    std::string m = manifest();
    EXPECT_EQ(m.find(std::string(4096, 'p')), std::string::npos) << m.size();

    // Unsafe paths end the connection.
    for (const std::string req : {"mavo_cmd: user_file_from_client\npath: /etc/x\nts: 1\n",
                                   "mavo_cmd: user_file_from_client\npath: a/../../x\nts: 1\n",
                                   "mavo_cmd: user_file_to_client\npath: ../mavosmart-manifest/manifest.dev-1\n"}) {
        out = on_device([&](MAVO::Smart::Client& c, MAVO::User&) {
            MAVO::Smart::Socket& s = *c.get_sock();
            Msg open("mavo_cmd: user_data_sync\nts: 1\n");
            int a = open.send_recv(s);
            Msg bad(req);
            std::string payload = "evil";
            MAVO::Smart::Payload_out_data data(payload.data(), payload.size());
            int b = bad.send_recv(s, req.find("from_client") != std::string::npos ? &data : nullptr);
            return std::to_string(a) + " " + std::to_string(b < 0) + " " + std::to_string(s.is_connected());
        });
        EXPECT_EQ(out, "0 1 0") << req;
    }
    EXPECT_EQ(access("/etc/x", F_OK), -1);
    EXPECT_EQ(access((m_home + "/x").c_str(), F_OK), -1);

    // A manifest time stamp beyond 32 bits comes back whole in the analysis.
    std::string mpath = m_home + "/mavosmart-manifest/manifest.dev-1";
    pelor_test::write_file(mpath, "client_ts=5000000000 server_ts=5000000001\n");
    ASSERT_EQ(chown(mpath.c_str(), m_svc_uid, m_svc_gid), 0);
    out = on_device([&](MAVO::Smart::Client& c, MAVO::User&) {
        Msg open("mavo_cmd: user_data_sync\nts: 1\n");
        open.send_recv(*c.get_sock());
        return open["client_ts"] + " " + open["server_ts"];
    });
    EXPECT_EQ(out, "5000000000 5000000001");
}

// A document that does not fit on the server's disk is answered SERVER_WRITE and leaves nothing
// behind: no scratch file, no document; it is recorded with client time 0 so that the next run
// sends it again, and the next upload of the run is stored.
TEST_F(SmartUdsync, UploadThatDoesNotFitIsRefusedAndLeavesNothing)
{
    MAVO::mkdir_p_helper(m_home, false, nullptr);
    const std::string opts = "size=256k,mode=0755,uid=" + std::to_string(m_svc_uid) + ",gid=" + std::to_string(m_svc_gid);
    ASSERT_EQ(mount("tmpfs", m_home.c_str(), "tmpfs", 0, opts.c_str()), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{m_home};

    std::string out = on_device([&](MAVO::Smart::Client& c, MAVO::User&) {
        MAVO::Smart::Socket& s = *c.get_sock();
        std::ostringstream o;
        auto ask = asker(s, o);
        ask("mavo_cmd: user_data_sync\nts: 1\n");
        ask("mavo_cmd: user_file_from_client\npath: big.doc\nmtime: 1234567890\nts: 4\n", std::string(1 << 20, 'b'));
        ask("mavo_cmd: user_file_from_client\npath: small.doc\nmtime: 1234567890\nts: 5\n", "fits");
        return o.str();
    });
    // The server records an upload in the manifest after its answer: the connection's end is
    // when the last one is surely there.
    ASSERT_TRUE(connections_ended());
    EXPECT_EQ(out, "0 |0 SERVER_WRITE|0 |");
    EXPECT_EQ(access((m_server_docs + "/big.doc").c_str(), F_OK), -1);
    EXPECT_EQ(pelor_test::try_read_file(m_server_docs + "/small.doc").value_or("<none>"), "fits");
    std::string left;
    if (DIR* d = opendir(m_home.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("upl.", 0) == 0)
                left += std::string(e->d_name) + " ";
        closedir(d);
    }
    EXPECT_EQ(left, "");
    std::string m = manifest();
    EXPECT_NE(m.find("\nC 0 "), std::string::npos) << m;
    EXPECT_NE(m.find(" big.doc\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nC 5 "), std::string::npos) << m;
    std::string l = log();
    EXPECT_NE(l.find("fwrite ../upl."), std::string::npos) << l;
    EXPECT_NE(l.find(" failed: " + std::string(strerror(ENOSPC))), std::string::npos) << l;
    EXPECT_EQ(l.find("Got from client: big.doc"), std::string::npos) << l;
}

// The device's side against a scripted server: an analysis that names a path outside the
// documents directory ends the run as connection lost and writes nothing.
TEST(UdsyncClient, AnalysisNamingAPathOutsideEndsTheRun)
{
    pelor_test::write_service_settings();
    pelor_test::Temp_dir dir{"udsync-client"};
    MAVO::Sys::Save_current_directory cwd;
    ASSERT_EQ(mkdir((dir / "home").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "home/Shares").c_str(), 0755), 0);
    ASSERT_EQ(chdir((dir / "home/Shares").c_str()), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t server = fork();
    if (server == 0) {
        close(sv[0]);
        MAVO::Smart::Socket s;
        s.tcp().assign(boost::asio::ip::tcp::v4(), sv[1]);
        s.set_connected(true);
        Msg req;
        if (req.recv_inner(s, nullptr) != 0 || req["mavo_cmd"] != "user_data_sync")
            _exit(1);
        Msg reply("server_ts: 10\nclient_ts: 10\n__DATA__\n__SPLIT__0\npath: ../etc/passwd\nsize: 4\nmtime: 20\n"
                  "mode: modified\n");
        reply.send(s);
        // Anything further is a fault: the client must not ask for it nor close the run.
        Msg next;
        MAVO::Smart::Payload_in_vec any;
        int rv = next.recv_inner(s, &any);
        _exit(rv == 0 && next["mavo_cmd"] != "user_data_sync_log" ? 2 : 0);
    }
    close(sv[1]);
    auto s = std::make_unique<MAVO::Smart::Socket>();
    s->tcp().assign(boost::asio::ip::tcp::v4(), sv[0]);
    s->set_connected(true);
    MAVO::Smart::Client session;
    MAVO::Composite_user user("alice", false);
    Observer observer;
    UD::Sync status;
    std::string docdir = dir / "home/Shares";
    {
        UD::Client client(*s, session, observer, status, docdir, "", user, 2, 0);
        client.run();
        EXPECT_TRUE(client.failed());
    }
    s.reset();
    int st;
    ASSERT_EQ(waitpid(server, &st, 0), server);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(status.get_state(), UD::Sync::CONNECTION_LOST);
    EXPECT_EQ(access((dir / "home/etc").c_str(), F_OK), -1);
    EXPECT_EQ(observer.events.str(), "1:0 3:4 3:0 5:0 ");
}

}  // namespace
