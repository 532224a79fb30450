// mavobranchd end to end: the real mavosmartd of the data centre in the sandbox (TLS with a test
// CA, the stand-in node service recording what the server relays to the cluster master), and
// the daemon itself in the device namespace across the veth pair, beside its own stand-in node
// service (cluster-master mode on).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/deploy_fixture.h"
#include "../smart-server/raz3_test_util.h"
#include "../smart-server/smart_itest_fixture.h"
#include "../smart/smart_test_util.h"
#include "../tools/mavo-util/util_fixture.h"
#include "mavo/raz3.h"
#include "mavo/session.h"
#include "mavo/aes.h"
#include "branch_test_util.h"
#include "branchd.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/vuser.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using namespace smart_itest;

const std::string cluster_uuid = "5e1f-b7a2";

class Branchd_itest : public Smart_session_itest {
protected:
    void TearDown() override
    {
        stop(m_daemon);
        stop(m_branch_svc);
        Smart_session_itest::TearDown();
    }
    static void stop(pid_t& pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int st;
        if (!pelor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20s, 20ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // The branch's node service, then the daemon with these settings ("" for none).
    void start_branch(const std::string& settings_branch, const std::vector<std::string>& home_files = {})
    {
        std::string pidfile = m_dir / "branch-svc.pid";
        std::string rec = m_dir / "branch-record";
        std::string svc_log = m_dir / "branch-svc.txt";
        // The branch's running desktops: one state text a file.
        std::string sessions = m_dir / "branch-sessions";
        mkdir(rec.c_str(), 0777);
        mkdir(sessions.c_str(), 0777);
        // The file of a service started before would let the daemon start ahead of this one,
        // and a daemon that finds no service ends.
        ::unlink(pidfile.c_str());
        m_branch_svc = m_device.spawn([=] {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod";
            execl(bin.c_str(), bin.c_str(), "-cm-enabled", "-record", rec.c_str(), "-pidfile", pidfile.c_str(),
                  "-log", svc_log.c_str(), "-sessions", sessions.c_str(), (char*)nullptr);
            return 79;
        });
        ASSERT_TRUE(pelor_test::wait_until([&] { return access(pidfile.c_str(), F_OK) == 0; }, 30s, 20ms));
        start_daemon(settings_branch, home_files);
    }
    void start_daemon(const std::string& settings_branch, const std::vector<std::string>& home_files = {})
    {
        std::string err = m_dir / "branchd.err";
        std::string ca = m_ca;
        std::function<void()> setup = m_device_setup;
        m_daemon = m_device.spawn([=] {
            pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\n");
            std::string home = pelor_test::service_home();
            if (!settings_branch.empty())
                pelor_test::write_file(home + "/.mavo-local/settings.branch", settings_branch);
            for (const std::string& f : home_files) {
                MAVO::mkdir_p(home + "/" + f.substr(0, f.rfind('/')), nullptr);
                pelor_test::write_file(home + "/" + f, "");
            }
            // The daemon runs as the service account and replaces its settings directory as a
            // whole; the test wrote it as root.
            const std::string mavo = home + "/.mavo";
            (void)!chown(mavo.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
            for (const auto& e : std::filesystem::recursive_directory_iterator(mavo))
                (void)!lchown(e.path().c_str(), pelor_test::service_uid(), pelor_test::service_gid());
            // The daemon runs as the service account, which cannot read the test's directory.
            pelor_test::write_file("/var/lib/mavo/branch-test-ca.pem", pelor_test::read_file(ca));
            setenv("SSL_CERT_FILE", "/var/lib/mavo/branch-test-ca.pem", 1);
            setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
            if (setup)
                setup();
            int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
            dup2(fd, 2);
            dup2(fd, 1);
            std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/branch/mavobranchd";
            execl(bin.c_str(), bin.c_str(), "-noredirect", (char*)nullptr);
            return 79;
        });
    }
    std::string settings(const std::string& password, const std::string& extra = "", const std::string& user = "admin")
    {
        std::string enc;
        EXPECT_EQ(MAVO::Util::encrypt(password, enc), 0);
        return "CLOUD_ADDR=10.99.0.1\nCLOUD_USERNAME=" + user + "\nCLOUD_PASSWORD=" + enc + "\n" + extra;
    }
    std::string branch_log() { return pelor_test::try_read_file(m_dir / "branchd.err").value_or(""); }
    // The requests the data centre's server relayed to its node service, oldest first.
    std::vector<std::string> relayed(const std::string& cmd)
    {
        std::vector<std::string> names, out;
        if (DIR* d = opendir((m_dir / "record").c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).find("-" + cmd + ".txt") != std::string::npos)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            out.push_back(pelor_test::read_file(m_dir / ("record/" + n)));
        return out;
    }
    std::string report(const std::string& url_start)
    {
        for (const std::string& r : relayed("mc_request"))
            if (r.find("url: " + url_start) != std::string::npos)
                return r;
        return "";
    }
    int exit_status()
    {
        int st = 0;
        if (!pelor_test::wait_until([&] { return waitpid(m_daemon, &st, WNOHANG) == m_daemon; }, 60s, 20ms))
            return -1;
        m_daemon = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }

    // A daemon of this process (made once MAVO_CLUSTER_UUID is set: it takes its cluster from
    // there), logged in at the data centre with these settings; false if any step failed.
    static bool connect_branchd(Branch::Branchd& d, const std::string& conf,
                                const std::string& home = pelor_test::service_home())
    {
        d.set_home(home);
        pelor_test::write_file(d.local_dir + "/settings.branch", conf);
        return d.set_locations() == 0 && d.load_smart_connection_info(true) == 0 && d.smart_connect() == 0;
    }
    // An update "mavo-dir.<name>" whose image table puts gold g1 in the branch's home, with these
    // new global settings; returns g1's staging directory.
    static std::string stage_update(Branch::Branchd& d, const std::string& name, const std::string& global_mc)
    {
        d.update_dir = d.staging_location + "/mavo-dir." + name;
        MAVO::mkdir_p(d.update_dir, nullptr);
        pelor_test::write_file(d.update_dir + "/settings.global.mc", global_mc);
        pelor_test::write_file(d.update_dir + "/imagetab", "g1=\"" + d.home + "\"\n");
        return d.staging_dir("g1", true);
    }
    // The settings a gold's staging directory brings along.
    static void write_gold_settings(const std::string& staging, bool session_info)
    {
        pelor_test::write_file(staging + "/settings.local", "MAVO_SESSION_UUID=ab-12\n");
        pelor_test::write_file(staging + "/settings.local.policy", "P=1\n");
        if (session_info)
            pelor_test::write_file(staging + "/.session-info", "S=1\n");
    }

    pid_t m_daemon = -1;
    pid_t m_branch_svc = -1;
    // Runs in the daemon's process on the device just before it starts.
    std::function<void()> m_device_setup;
};

}  // namespace

TEST_F(Branchd_itest, LoginReportsToTheConsoleThroughTheDataCentre)
{
    start_branch(settings(test_password, "AVAILABLE=yes\n"), {"ISO/win.ISO", "ISO/sub/tools.iso", "ISO/readme.txt"});
    ASSERT_TRUE(pelor_test::wait_until([&] { return !report("/mc/mavo/updateImageVersions").empty(); }, 60s, 50ms))
        << branch_log() << log();
    EXPECT_NE(log().find("LOGIN BRANCH user=admin addr=10.99.0.2"), std::string::npos) << log();
    EXPECT_NE(branch_log().find("Main connection to 10.99.0.1 established, fd "), std::string::npos) << branch_log();
    EXPECT_NE(branch_log().find("server: 10.99.0.1, protocol version: server=100, branch=100, will use 100; "
                                "update period: 300 seconds"),
              std::string::npos)
        << branch_log();

    std::string connect = report("/mc/mavo/notifyBranchConnect");
    EXPECT_NE(connect.find("url: /mc/mavo/notifyBranchConnect?cluster_uuid=" + cluster_uuid +
                           "&storage_location=\nmethod: post\ncontent_type: text/xml\n__DATA__\n"
                           "<branchConnect>\n  <available>1</available>\n  <operations>\n  </operations>\n"
                           "</branchConnect>\n"),
              std::string::npos)
        << connect;
    std::string iso = report("/mc/mavo/updateISOFiles");
    EXPECT_NE(iso.find("url: /mc/mavo/updateISOFiles?cluster_uuid=" + cluster_uuid + "\nmethod: post\n__DATA__\n"),
              std::string::npos)
        << iso;
    EXPECT_NE(iso.find("./ISO/win.ISO|\n"), std::string::npos) << iso;
    EXPECT_NE(iso.find("./ISO/sub/tools.iso|\n"), std::string::npos) << iso;
    EXPECT_EQ(iso.find("readme"), std::string::npos) << iso;
    std::string gold = report("/mc/mavo/updateImageVersions");
    EXPECT_NE(gold.find("__DATA__\n<civlist cluster_uuid=\"" + cluster_uuid + "\">\n</civlist>\n"), std::string::npos)
        << gold;
    EXPECT_EQ(branch_log().find(test_password), std::string::npos) << "the password is never logged";
    EXPECT_EQ(log().find(test_password), std::string::npos);

    // SIGUSR2 asks for a full update at once: once the first cycle has ended, the next tick starts
    // another over the same login.
    auto cycles = [&] {
        std::string l = branch_log();
        size_t n = 0;
        for (size_t at = l.find("Branch update starting:"); at != std::string::npos;
             at = l.find("Branch update starting:", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(pelor_test::wait_until([&] { return branch_log().find("Next update: ") != std::string::npos; }, 30s, 50ms)) << branch_log();
    EXPECT_EQ(branch_log().find("the update stays pending"), std::string::npos) << "the new settings are in service";
    ASSERT_EQ(cycles(), 1u);
    kill(m_daemon, SIGUSR2);
    EXPECT_TRUE(pelor_test::wait_until([&] { return cycles() == 2; }, 30s, 50ms)) << branch_log();
    EXPECT_NE(branch_log().find("reset last update timestamp"), std::string::npos);
}

TEST_F(Branchd_itest, RefusedLoginFilesOneAuthenticationEvent)
{
    // The data centre takes branch logins of administrators only.
    start_branch(settings(test_password, "", "carol"));
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return branch_log().find("Connection to 10.99.0.1 failed authorization") != std::string::npos; }, 60s,
        50ms))
        << branch_log();
    std::string ring = "/proc/" + std::to_string(m_device.holder()) + "/root/var/log/mavo/sysevents2.dat";
    MAVO::Events::File events(ring);
    ASSERT_EQ(events.open(), 0);
    const auto* s = events.storage();
    ASSERT_EQ(s->n, 1u);
    std::string text = s->slots[s->front].text;
    EXPECT_EQ(text.substr(0, 20), "Branch Authenticate|");
    EXPECT_NE(text.find("|info|code=-23|cluster_uuid=" + cluster_uuid), std::string::npos) << text;
    EXPECT_TRUE(report("/mc/mavo/notifyBranchConnect").empty());
}

TEST_F(Branchd_itest, StartUpFailuresAndTheirExitStatus)
{
    struct Case {
        std::string settings;
        int status;
        const char* line;
    } cases[] = {
        {"", 9, "i.e. system is not a branch downloader, exiting"},
        {settings(test_password).substr(0, 21), 1, "Missing CLOUD_USERNAME in "},
        {"CLOUD_ADDR=10.99.0.1\nCLOUD_USERNAME=admin\nCLOUD_PASSWORD=%%%\n", 1, "Branch settings file: "},
        {"CLOUD_USERNAME=admin\n", 1, "Missing CLOUD_ADDR in "},
    };
    start_branch("");
    EXPECT_EQ(exit_status(), 9) << branch_log();
    for (const Case& c : cases) {
        start_daemon(c.settings);
        EXPECT_EQ(exit_status(), c.status) << c.settings << branch_log();
        EXPECT_NE(branch_log().find(c.line), std::string::npos) << branch_log();
    }
}

// The completion of a downloaded gold asks the console, through the data centre, whether the
// image still exists: only an answer naming the image unknown deletes it.
TEST_F(Branchd_itest, ExistenceCheckDecidesWhetherACompletedGoldIsDeleted)
{
    struct Case {
        const char* what;
        const char* body;  // nullptr: no console answer (-32, empty)
        const char* code;
        int rc;
        bool deleted;
    } cases[] = {
        {"known", "<image name=\"g1\"/>\n", "0", 0, false},
        {"unknown", "<errors><error code=\"IMAGE_NOT_FOUND\">no such image</error></errors>\n", "-32", 0, true},
        {"console failure", nullptr, nullptr, -1, false},
        {"other error", "<errors><error code=\"DB_DOWN\"/></errors>\n", "-32", -1, false},
    };
    std::string mdir = m_dir / "cm/mc_request";
    mkdir(mdir.c_str(), 0755);
    std::string conf = settings(test_password);
    for (const Case& c : cases) {
        unlink((mdir + "/mc_rest_image").c_str());
        unlink((mdir + "/mc_rest_image.code").c_str());
        if (c.body) {
            pelor_test::write_file(mdir + "/mc_rest_image", c.body);
            pelor_test::write_file(mdir + "/mc_rest_image.code", c.code);
        }
        std::string out = on_device([&](Client&) {
            setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
            Branch::Branchd d;
            d.set_home(pelor_test::service_home());
            pelor_test::write_file(d.local_dir + "/settings.branch", conf);
            if (d.set_locations() != 0 || d.load_smart_connection_info(true) != 0)
                return std::string("set-up");
            if (int rc = d.smart_connect(); rc != 0)
                return "login " + std::to_string(rc);
            std::string gold = d.gold_dir("g1", true, false), staging = d.staging_dir("g1", true);
            MAVO::mkdir_p(gold, nullptr);
            MAVO::mkdir_p(staging, nullptr);
            write_gold_settings(staging, true);
            int rc = d.complete_gold_update("g1", "qcow2");
            std::string state = std::to_string(rc) + (access(gold.c_str(), F_OK) == 0 ? " gold" : "") +
                                (access(staging.c_str(), F_OK) == 0 ? " staging" : "");
            if (access((gold + "/settings.local").c_str(), F_OK) == 0)
                state += " completed";
            MAVO::Sys::rmdir(gold);
            MAVO::Sys::rmdir(staging);
            return state;
        });
        std::string want = std::to_string(c.rc) + (c.deleted ? "" : " gold staging");
        if (c.rc == 0 && !c.deleted)
            want = "0 gold staging completed";
        EXPECT_EQ(out, want) << c.what;
        EXPECT_NE(report("/mc/rest/image?uuid=ab-12&name=g1\n").find("rsvp: true\n"), std::string::npos) << c.what;
    }
}

// A RAZ3 gold through the worker's own login into its download base, then completed from
// "GUEST.IMG.dl": moved into the staging directory and checked in as the branch's gold.
TEST_F(Branchd_itest, Raz3GoldFetchedByTheWorkerAndCompletedFromTheDownload)
{
    const std::string H = pelor_test::service_home();
    std::string dir = deploy_test::make_gold(H, "tg1");
    pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
    const std::string image = dir + "/GUEST.IMG";
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'b', 'r', 'a'};
    ASSERT_EQ(MAVO::Raz3::create(image, 3000, sig, 1), 0);
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(image, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t slot = 0; slot < 40; ++slot) {
            uint32_t b = 2999 - 71 * slot;
            ASSERT_EQ(img.write_block(b, smart_test::block_data(b, 2).data(), slot, 2), 0);
        }
    }
    // The server settles how desktops are laid out when it starts: again, now that a gold exists.
    kill(m_pid, SIGTERM);
    ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
    unlink(smartd_log.c_str());
    start();
    mkdir((m_dir / "cm/mc_request").c_str(), 0755);
    pelor_test::write_file(m_dir / "cm/mc_request/mc_rest_image", "<image/>\n");
    std::string conf = settings(test_password);
    std::string copy = m_dir / "branch-copy.img";
    std::string out = on_device([&](Client&) {
        pelor_test::install_fake("qemu-img");
        setenv("MAVO_KVM_VER", "999", 1);
        setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
        Branch::Branchd d;
        if (!connect_branchd(d, conf))
            return std::string("set-up");
        // The update's image table names the branch's store: its home.
        d.update_dir = d.staging_location + "/mavo-dir.test";
        MAVO::mkdir_p(d.update_dir, nullptr);
        pelor_test::write_file(d.update_dir + "/imagetab", "tg1=\"" + d.home + "\"\n");
        d.sync.set(0, "tg1", "raz3", d.main_conn);
        d.sync();
        if (d.aborted || d.completion_pending.count("tg1") != 1)
            return std::string("download failed");
        std::string gold = d.gold_dir("tg1", true, false), staging = d.staging_dir("tg1", true);
        if (access((gold + "/GUEST.IMG.dl").c_str(), F_OK) != 0)
            return "no download in " + gold;
        MAVO::mkdir_p(staging, nullptr);
        pelor_test::write_file(staging + "/settings.local", "MAVO_SESSION_UUID=ab-12\n");
        pelor_test::write_file(staging + "/.session-info", "S=1\n");
        pelor_test::write_file(staging + "/mavo.gold", "type=raz3\nversion=1\n");
        int rc = d.complete_gold_update("tg1", "raz3");
        std::string found;
        for (const char* f : {"/GUEST.IMG", "/GUEST.IMG.dl"})
            if (access((gold + f).c_str(), F_OK) == 0)
                found += f;
        MAVO::Sys::copy_file(gold + "/GUEST.IMG", copy, nullptr);
        return std::to_string(rc) + " " + found;
    });
    EXPECT_EQ(out, "0 /GUEST.IMG");
    EXPECT_EQ(smart_test::read_image(copy), smart_test::read_image(image));
}

// Golds that the live provtab's desktops use are completed only while the cluster master holds
// back new sessions; the new settings directory then replaces the live one.
TEST_F(Branchd_itest, CompletionSuspendsNewSessionsAroundGoldsInUse)
{
    mkdir((m_dir / "cm/mc_request").c_str(), 0755);
    pelor_test::write_file(m_dir / "cm/mc_request/mc_rest_image", "<image/>\n");
    branch_test::Mavocmd_standin cm(m_dir.path());
    std::string conf = settings(test_password);
    std::string socket = cm.socket;
    std::string out = on_device([&](Client&) {
        setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
        Branch::Branchd d;
        d.mavocmd_socket = socket;
        if (!connect_branchd(d, conf))
            return std::string("set-up");
        pelor_test::write_file(d.provtab_path, "alice\tg1\tp\tx\t-\n");
        std::string staging = stage_update(d, "test", "NEW=1\n");
        MAVO::mkdir_p(staging, nullptr);
        write_gold_settings(staging, true);
        d.completion_pending["g1"] = "qcow2";
        d.pending_update_ts = 1700000000;
        d.update_finish();
        return std::to_string(d.last_update) + " " + pelor_test::read_file(d.mavo_dir + "/settings.global.mc") +
               pelor_test::read_file(d.gold_dir("g1", false, false) + "/settings.local");
    });
    EXPECT_EQ(out, "1700000000 NEW=1\nMAVO_SESSION_UUID=ab-12\n");
    EXPECT_EQ(cm.commands(), "branch-update 1\nbranch-update 0\n");
}

// A gold downloaded whole but not completed (here the console leaves the existence check
// unanswered once) keeps its marker: the next cycle, or the next process, completes it, and only
// then do the new settings go into service.
// The live settings' cycle: "TS=<n>\n" of the update that put them into service, "old\n" before any.
static std::string settings_in_service(Branch::Branchd& d)
{
    std::string text = pelor_test::try_read_file(d.mavo_dir + "/settings.global.mc").value_or("");
    return text.rfind("TS=", 0) == 0 ? text : "old\n";
}

TEST_F(Branchd_itest, GoldWhoseCompletionFailedOnceIsCompletedLater)
{
    const std::string mdir = m_dir / "cm/mc_request";
    mkdir(mdir.c_str(), 0755);
    std::string conf = settings(test_password);
    std::string out = on_device([&](Client&) {
        setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
        Branch::Branchd d;
        if (!connect_branchd(d, conf))
            return std::string("set-up");
        auto cycle = [&](const std::string& ts) {
            std::string staging = stage_update(d, ts, "TS=" + ts + "\n");
            MAVO::mkdir_p(staging, nullptr);
            write_gold_settings(staging, true);
            // The worker marks the gold before its transfer and hands it over when it is whole.
            if (ts == "1")
                d.mark_completion_pending("g1", "qcow2");
            if (d.completion_is_pending("g1"))
                d.completion_pending["g1"] = "qcow2";
            d.pending_update_ts = 1700000000 + std::stoll(ts);
            d.update_finish();
            return std::to_string(d.last_update) + (d.completion_is_pending("g1") ? " pending " : " done ") +
                   settings_in_service(d);
        };
        pelor_test::Log_capture capture;
        std::string r = cycle("1");
        return r + std::to_string(capture.count("suspending update, will resume later"));
    });
    EXPECT_EQ(out, "0 pending old\n1");
    // The console answers again; a new process (the marker is on disk, nothing in memory).
    pelor_test::write_file(mdir + "/mc_rest_image", "<image/>\n");
    out = on_device([&](Client&) {
        setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
        Branch::Branchd d;
        if (!connect_branchd(d, conf))
            return std::string("set-up");
        std::string staging = stage_update(d, "2", "TS=2\n");
        write_gold_settings(staging, false);
        if (!d.completion_is_pending("g1"))
            return std::string("marker lost");
        pelor_test::Log_capture capture;
        d.completion_pending["g1"] = "qcow2";
        d.pending_update_ts = 1700000002;
        d.update_finish();
        const int completed = capture.count("update completed, new ts");
        const std::string gold = d.gold_dir("g1", false, false);
        return std::to_string(d.last_update) + (d.completion_is_pending("g1") ? " pending " : " done ") +
               settings_in_service(d) + pelor_test::try_read_file(gold + "/settings.local").value_or("-\n") +
               pelor_test::try_read_file(gold + "/.session-info").value_or("-\n") +
               std::to_string(completed);
    });
    EXPECT_EQ(out, "1700000002 done TS=2\nMAVO_SESSION_UUID=ab-12\nS=1\n1");
}

// A cycle whose gold transfer failed says so: with no whole copy of that gold at the branch the
// new settings stay out of service and the time stamp old; with an older whole copy they go
// into service, and the last line still tells of the failure. Either way the console gets an
// error event.
TEST_F(Branchd_itest, CycleWithAFailedTransferSaysSo)
{
    std::string conf = settings(test_password);
    const std::string events = m_dir / "branch-events";
    struct Case {
        const char* what;
        bool older_copy;
        const char* want;
        const char* line;
    } cases[] = {
        {"no copy", false, "0 old\n", "update failed: the transfer of g2 failed and the branch has no whole copy of g2"},
        {"older copy", true, "1700000000 TS=1\n", "update partly completed, new ts = "},
    };
    for (const Case& c : cases) {
        std::string out = on_device([&](Client&) {
            setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
            Branch::Branchd d;
            d.set_home(pelor_test::service_home());
            d.event_file.set_path(events);
            if (d.event_file.open_write() != 0)
                return std::string("events");
            if (d.set_locations() != 0)
                return std::string("set-up");
            d.update_dir = d.staging_location + "/mavo-dir.test";
            MAVO::mkdir_p(d.update_dir, nullptr);
            pelor_test::write_file(d.update_dir + "/settings.global.mc", "TS=1\n");
            pelor_test::write_file(d.update_dir + "/imagetab", "g2=\"" + d.home + "\"\n");
            const std::string gold = d.gold_dir("g2", true, false);
            MAVO::Sys::rmdir(gold);
            unlink((d.mavo_dir + "/settings.global.mc").c_str());
            if (c.older_copy) {
                // The first version, completed by an earlier cycle.
                MAVO::mkdir_p(gold, nullptr);
                pelor_test::write_file(gold + "/mavo.gold", "version=1\ndistro=win10\n");
                pelor_test::write_file(gold + "/GUEST.IMG", "");
                pelor_test::write_file(gold + "/.session-info", "S=1\n");
            }
            d.add_transfer_failed("g2");
            d.aborted = true;
            d.pending_update_ts = 1700000000;
            pelor_test::Log_capture capture;
            d.update_finish();
            const int said = capture.count(PELOR_LOG_ERR, c.line), completed = capture.count("update completed, new ts");
            return std::to_string(d.last_update) + " " + settings_in_service(d) + std::to_string(said) +
                   std::to_string(completed);
        });
        EXPECT_EQ(out, std::string(c.want) + "10") << c.what;
        EXPECT_NE(pelor_test::read_file(events).find("branch update: the transfer of g2 failed"), std::string::npos)
            << c.what;
    }
}

// A gold completed while its metadata names a layer the branch lacks is not served: the cycle
// does not say "update completed", keeps the new settings out of service and the time stamp
// old, tells the console, and asks for the gold's completion again at the next cycle.
TEST_F(Branchd_itest, ACompletedGoldNamingAMissingLayerIsNoCompletedUpdate)
{
    mkdir((m_dir / "cm/mc_request").c_str(), 0755);
    pelor_test::write_file(m_dir / "cm/mc_request/mc_rest_image", "<image/>\n");
    std::string conf = settings(test_password);
    const std::string events = m_dir / "branch-events";
    std::string out = on_device([&](Client&) {
        setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
        Branch::Branchd d;
        if (!connect_branchd(d, conf))
            return std::string("set-up");
        d.event_file.set_path(events);
        if (d.event_file.open_write() != 0)
            return std::string("events");
        std::string staging = stage_update(d, "3", "TS=3\n");
        MAVO::mkdir_p(staging, nullptr);
        write_gold_settings(staging, true);
        const std::string gold = d.gold_dir("g1", true, false);
        MAVO::mkdir_p(gold, nullptr);
        pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=2\ndetails=\"10-10\"\n");
        pelor_test::write_file(gold + "/GUEST.IMG", "");
        unlink((gold + "/GUEST-2.IMG").c_str());
        d.mark_completion_pending("g1", "qcow2");
        d.completion_pending["g1"] = "qcow2";
        d.pending_update_ts = 1700000003;
        pelor_test::Log_capture capture;
        d.update_finish();
        return std::to_string(capture.count(PELOR_LOG_ERR, "g1 does not serve version 2: GUEST-2.IMG is not in " + gold)) +
               std::to_string(capture.count("update completed, new ts")) + " " + std::to_string(d.last_update) +
               (d.completion_is_pending("g1") ? " pending " : " done ") + settings_in_service(d);
    });
    EXPECT_EQ(out, "10 0 pending old\n");
    EXPECT_NE(pelor_test::read_file(events).find("branch update: the transfer of g1 failed"), std::string::npos);
}

// Touching settings.branch while connected reloads it and sends one modification report; an
// unchanged file sends none.
TEST_F(Branchd_itest, TouchedSettingsSendOneModificationReport)
{
    std::string conf = settings(test_password, "AVAILABLE=yes\n");
    std::string out = on_device([&](Client&) {
        setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
        Branch::Branchd d;
        if (!connect_branchd(d, conf))
            return std::string("set-up");
        std::string path = d.local_dir + "/settings.branch";
        int unchanged = d.load_smart_connection_info(false);
        utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        int touched = d.load_smart_connection_info(false);
        // A request with an answer after the reports: they have all been relayed once it comes.
        MAVO::Smart::Msg ping("mavo_route: cm\nmavo_cmd: branch_ping\nrsvp: true\n");
        ping.send_recv(*d.main_conn.get_sock());
        return std::to_string(unchanged) + " " + std::to_string(touched);
    });
    EXPECT_EQ(out, "-1 0");
    size_t reports = 0;
    for (const std::string& r : relayed("mc_request"))
        if (r.find("url: /mc/mavo/notifyBranchModify?cluster_uuid=" + cluster_uuid + "&storage_location=\n") !=
            std::string::npos) {
            ++reports;
            EXPECT_NE(r.find("content_type: text/xml\n__DATA__\n<branchModify>\n  <available>1</available>\n"
                             "</branchModify>\n"),
                      std::string::npos)
                << r;
        }
    EXPECT_EQ(reports, 1u);
}

// The main thread waits on is_cm_enabled (held by the node service until the cluster master
// changes) while the worker uploads: the worker logs in, checks the desktop and files the
// operation's event on a connection of its own, so it neither waits behind the held request nor
// takes its answer.
TEST_F(Branchd_itest, HeldCmQueryDelaysNeitherTheWorkersQueriesNorItsEvents)
{
    std::string pidfile = m_dir / "held-svc.pid", events = m_dir / "held-events.txt", rec = m_dir / "held-record";
    std::string svc_log = m_dir / "held-svc.txt";
    mkdir(rec.c_str(), 0777);
    m_branch_svc = m_device.spawn([=] {
        std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod";
        execl(bin.c_str(), bin.c_str(), "-events", events.c_str(), "-record", rec.c_str(), "-pidfile",
              pidfile.c_str(), "-log", svc_log.c_str(), (char*)nullptr);
        return 79;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return access(pidfile.c_str(), F_OK) == 0; }, 30s, 20ms));
    auto recorded = [&](const std::string& cmd) {
        size_t n = 0;
        if (DIR* d = opendir(rec.c_str())) {
            while (dirent* e = readdir(d))
                n += std::string(e->d_name).find("-" + cmd + ".txt") != std::string::npos;
            closedir(d);
        }
        return n;
    };
    std::string conf = settings(test_password);
    std::string out = on_device([&](Client&) {
        setenv("MAVO_CLUSTER_UUID", cluster_uuid.c_str(), 1);
        MAVO::Svc::client.handles_service_disconnects();
        if (MAVO::Svc::client.connect("mavobranchd", 0) != 0)
            return std::string("no node service");
        std::atomic<bool> held_done{false};
        int held_rc = 1;
        std::thread holder([&] {
            held_rc = MAVO::Svc::client.is_cm_enabled(true, false);
            held_done = true;
        });
        if (!pelor_test::wait_until([&] { return recorded("is_cm_enabled") == 1; }, 30s, 20ms))
            return std::string("the query was not held");
        const std::string H = pelor_test::service_home();
        Branch::Branchd d;
        if (!connect_branchd(d, conf, H))
            return std::string("set-up");
        d.to_upload["1"] = "operation: checkin\nusername: " + MAVO::Mc_user::get().name() + "\ndesktop: hg1\nop_id: 42\n";
        d.launch_one_download();
        if (!d.worker)
            return std::string("no worker");
        bool finished = pelor_test::wait_until([&] { return d.worker_done && *d.worker_done; }, 60s, 20ms);
        d.worker->join();
        d.worker.reset();
        std::string state = std::string(finished ? "worker done" : "worker stuck") +
                            (held_done ? ", query answered early" : ", query held");
        // Another connection releases the held query: it gets its own answer.
        MAVO::Svc::Client other;
        other.handles_service_disconnects();
        if (other.connect_instance("test", MAVO::Svc::client.sockfile()) != 0)
            return state + ", no second connection";
        {
            MAVO::Svc::Thread_client mine(other);
            MAVO::Svc::Request refuse;
            refuse << "mavo_cmd: fake_refuse_cm\n";
            refuse.send_recv();
        }
        holder.join();
        return state + ", " + std::to_string(held_rc);
    });
    EXPECT_EQ(out, "worker done, query held, " + std::to_string(-PELOR_ERR_REFUSED)) << branch_log();
    std::string filed = pelor_test::try_read_file(events).value_or("");
    EXPECT_NE(filed.find("op_id=42|progress=100|error_code="), std::string::npos) << filed;
}

// ---- the document child: users who logged in on the branch, their documents against the
// data centre's copy

namespace {

class Branchd_udsync_itest : public Branchd_itest {
protected:
    void TearDown() override
    {
        for (const char* k : {"PELOR_DBG_BRANCH_TEST_UDSYNC", "PELOR_FIRST_INSTALLED_VERSION"})
            unsetenv(k);
        Branchd_itest::TearDown();
    }
    std::string on_branch(const std::string& path) { return "/proc/" + std::to_string(m_device.holder()) + "/root" + path; }
    // Documents of `user` on both sides, owned as the service account would have made them.
    void documents(const std::string& user, const std::string& at_dc, const std::string& at_branch)
    {
        MAVO::Composite_user u(user, false);
        for (const std::string& root : {u.home(), on_branch(u.home())}) {
            bool dc = root == u.home();
            MAVO::Sys::rmdir(root);
            pelor_test::write_file(root + "/Shares/" + (dc ? at_dc : at_branch), user + (dc ? " at the dc" : " on the branch"));
            pelor_test::write_file(root + "/Shares/both/common.doc", "same");
            for (const auto& e : std::filesystem::recursive_directory_iterator(root))
                (void)!lchown(e.path().c_str(), pelor_test::service_uid(), pelor_test::service_gid());
            (void)!chown(root.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        }
    }
    // Every document of the branch's copy is in the data centre's, with the same content.
    bool uploaded(const std::string& user)
    {
        std::string shares = MAVO::Composite_user(user, false).home() + "/Shares";
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(on_branch(shares), ec)) {
            if (!e.is_regular_file())
                continue;
            std::string rel = e.path().lexically_relative(on_branch(shares)).string();
            if (pelor_test::try_read_file(shares + "/" + rel) != pelor_test::try_read_file(e.path().string()))
                return false;
        }
        return !ec;
    }
    void login_markers(const std::vector<std::string>& users)
    {
        for (const std::string& u : users)
            pelor_test::write_file(on_branch("/var/lib/mavo/login.log/" + u), "");
    }
    // The pid of the first daemon log line holding text, or -1.
    int pid_of(const std::string& text)
    {
        std::string l = branch_log();
        size_t at = l.find(text);
        if (at == std::string::npos)
            return -1;
        size_t bol = l.rfind('\n', at);
        bol = bol == std::string::npos ? 0 : bol + 1;
        // The line's prefix, "[<pid>   ] ", is the last bracket before the text.
        size_t open = l.rfind('[', at);
        return open != std::string::npos && open >= bol ? atoi(l.c_str() + open + 1) : -1;
    }
};

}  // namespace

// Two users logged in on the branch: once the first update has told the child where documents
// live, a round synchronises each of them in a grandchild of its own. Branch mode only uploads:
// the data centre's copy ends with the branch's documents, and its own stay where they are.
TEST_F(Branchd_udsync_itest, EachLoggedInUserSynchronisedByAGrandchildOfItsOwn)
{
    documents("alice", "report.doc", "notes/plan.txt");
    documents("bob", "budget.xls", "draft.doc");
    // The service account's own name: the data centre refuses to act as it.
    login_markers({"alice", "bob", "a#b@c", pelor_test::service_user()});
    setenv("PELOR_DBG_BRANCH_TEST_UDSYNC", "1", 1);
    start_branch(settings(test_password, "PELOR_BRANCH_USER_DATA_SYNC_TIME=3:00\n"));
    const std::string refused = "Failed to connect to mavosmartd for user data sync as " + pelor_test::service_user();
    // The refused user comes last in the round.
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return uploaded("alice") && uploaded("bob") && branch_log().find(refused) != std::string::npos; }, 180s,
        200ms))
        << branch_log() << log();
    std::string l = branch_log();
    EXPECT_NE(l.find("Peer notified : 1"), std::string::npos) << l;
    EXPECT_NE(l.find("Will perform user data sync at 03:00"), std::string::npos) << l;
    EXPECT_NE(l.find("Will also perform user data sync every minute starting at "), std::string::npos) << l;
    EXPECT_NE(l.find("No information on user a#b@c, will not synchronize data files for them"), std::string::npos) << l;
    int child = pid_of("Will perform user data sync at"), a = pid_of("Document sync for alice in "),
        b = pid_of("Document sync for bob in ");
    EXPECT_GT(child, 0);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, child);
    EXPECT_NE(b, child);
    EXPECT_LT(l.find("Document sync for alice in "), l.find("Document sync for bob in ")) << "in name order";
    EXPECT_NE(log().find("LOGIN BRANCH_UDS user=admin"), std::string::npos) << log();
    std::string bob_dc = MAVO::Composite_user("bob", false).home() + "/Shares";
    EXPECT_EQ(pelor_test::read_file(bob_dc + "/draft.doc"), "bob on the branch");
    EXPECT_EQ(pelor_test::read_file(bob_dc + "/budget.xls"), "bob at the dc");
    EXPECT_EQ(access((on_branch(bob_dc) + "/budget.xls").c_str(), F_OK), -1);
}

// What the daemon tells the child after its first update, and what the child does with it: a
// first installation of the old release without the legacy marker gets a 0 and the child ends
// without a round; "NEVER" forks no child, and the go byte goes nowhere without a complaint.
TEST_F(Branchd_udsync_itest, GoByteAfterTheFirstUpdate)
{
    struct Case {
        const char* what;
        const char* first_installed;
        const char* sync_time;
        std::vector<const char*> lines;
        std::vector<const char*> absent;
    } cases[] = {
        {"conflict", "r510.3", "3:00",
         {"data center/branch conflict, disabling user data sync", "Notifying peer: 0",
          "Instructed to not perform user data sync"},
         {"Peer notified", "Will perform user data sync"}},
        {"NEVER", nullptr, "NEVER",
         {"user data sync is disabled", "Notifying peer: 1"},
         {"Instructed to not perform user data sync", "Peer notified", "cannot notify the user-data-sync child"}},
    };
    login_markers({"alice"});
    setenv("PELOR_DBG_BRANCH_TEST_UDSYNC", "1", 1);
    for (const Case& c : cases) {
        if (c.first_installed)
            setenv("PELOR_FIRST_INSTALLED_VERSION", c.first_installed, 1);
        else
            unsetenv("PELOR_FIRST_INSTALLED_VERSION");
        stop(m_daemon);
        stop(m_branch_svc);
        start_branch(settings(test_password, std::string("PELOR_BRANCH_USER_DATA_SYNC_TIME=") + c.sync_time + "\n"));
        const char* last = c.lines.back();
        ASSERT_TRUE(pelor_test::wait_until([&] { return branch_log().find(last) != std::string::npos; }, 60s, 50ms))
            << c.what << branch_log();
        // The tick after the notice: anything the child did at once is in the log.
        ASSERT_TRUE(pelor_test::wait_until([&] { return branch_log().find("Next update: ") != std::string::npos; }, 60s, 50ms))
            << c.what << branch_log();
        std::string l = branch_log();
        for (const char* line : c.lines)
            EXPECT_NE(l.find(line), std::string::npos) << c.what << ": " << line << "\n" << l;
        for (const char* line : c.absent)
            EXPECT_EQ(l.find(line), std::string::npos) << c.what << ": " << line << "\n" << l;
    }
}

// The daily minute under Debian's libfaketime: a frozen clock read from a file the test rewrites.
// The configured minute is the one after the next on the real clock, so the daemon's clock stays
// within two minutes of the certificates and every other date made at the real time; it is due
// only once the clock reads it, and runs once; a malformed time read later ends the child.
TEST_F(Branchd_udsync_itest, RoundAtTheConfiguredMinuteOnceThatMinute)
{
    documents("alice", "report.doc", "at-two-thirty.doc");
    login_markers({"alice"});
    const time_t due = (time(nullptr) / 60 + 2) * 60;
    auto minute = [](time_t t, const char* format) {
        tm parts;
        gmtime_r(&t, &parts);
        char text[32];
        snprintf(text, sizeof text, format, parts.tm_hour, parts.tm_min);
        return std::string(text);
    };
    const std::string sync_time = minute(due, "%d:%02d");  // as an operator writes it, "2:30"
    const std::string due_at = minute(due, "%02d:%02d"), next_at = minute(due + 60, "%02d:%02d");
    // Where the daemon, as the service account, can read it.
    const std::string clock = "/var/lib/mavo/branch-test-clock";
    auto set_clock = [&](time_t t) {
        tm parts;
        gmtime_r(&t, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S\n", &parts);
        pelor_test::write_file(on_branch(clock + ".new"), text, 0644);
        ASSERT_EQ(rename(on_branch(clock + ".new").c_str(), on_branch(clock).c_str()), 0);
    };
    set_clock(due - 2);
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    // The daemon's environment only; a clock moved for the whole run (FAKETIME) would win over
    // the file, and the test's own clock already carries it.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* k : {"TZ", "LD_PRELOAD", "FAKETIME", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE",
                          "DONT_FAKE_MONOTONIC", "ASAN_OPTIONS"})
        saved.emplace_back(k, getenv(k) ? std::optional<std::string>(getenv(k)) : std::nullopt);
    unsetenv("FAKETIME");
    for (auto [k, v] : std::vector<std::pair<const char*, std::string>>{
             {"TZ", "UTC"},
             {"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
             {"FAKETIME_TIMESTAMP_FILE", clock},
             {"FAKETIME_NO_CACHE", "1"},
             {"DONT_FAKE_MONOTONIC", "1"},
             // The preloaded library comes before the sanitizer's runtime.
             {"ASAN_OPTIONS", asan_options}})
        setenv(k, v.c_str(), 1);
    std::string conf = settings(test_password, "PELOR_BRANCH_USER_DATA_SYNC_TIME=" + sync_time + "\n");
    start_branch(conf);
    for (const auto& [k, v] : saved)
        if (v)
            setenv(k, v->c_str(), 1);
        else
            unsetenv(k);
    auto logged = [&](const std::string& text) { return branch_log().find(text) != std::string::npos; };
    auto count = [&](const std::string& l, const std::string& text) {
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(pelor_test::wait_until([&] { return logged("Will perform user data sync at " + due_at); }, 60s, 50ms))
        << branch_log();
    EXPECT_FALSE(logged("will perform a user data sync"));

    set_clock(due);
    ASSERT_TRUE(pelor_test::wait_until([&] { return uploaded("alice"); }, 60s, 100ms)) << branch_log() << log();
    EXPECT_TRUE(logged("It is now " + due_at + ", will perform a user data sync"));
    // Later in the same minute no second round starts; the next minute reads the broken time
    // and ends the child.
    set_clock(due + 59);
    std::string broken = conf;
    const std::string key = "PELOR_BRANCH_USER_DATA_SYNC_TIME=";
    broken.replace(broken.find(key + sync_time) + key.size(), sync_time.size(), "24:00");
    pelor_test::write_file(on_branch(pelor_test::service_home() + "/.mavo-local/settings.branch"), broken);
    set_clock(due + 60);
    ASSERT_TRUE(pelor_test::wait_until([&] { return logged("incorrect time sync format: 24:00"); }, 90s, 100ms))
        << branch_log();
    std::string l = branch_log();
    EXPECT_EQ(count(l, "It is now " + due_at + ", will perform a user data sync"), 1u) << l;
    EXPECT_EQ(count(l, "Document sync for alice in "), 1u) << l;
    EXPECT_EQ(count(log(), "LOGIN BRANCH_UDS"), 1u);
    EXPECT_EQ(l.find("It is now " + next_at), std::string::npos) << l;
}

// ---- control channel: mavo-util and requests routed at the data centre, the daemon on the device

namespace {

class Branch_control_itest : public Branchd_itest {
protected:
    void SetUp() override
    {
        Branchd_itest::SetUp();
        m_device_setup = [] {
            pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\nPELOR_MAVO_PUBADDR=10.99.0.2\n");
            const std::string home = pelor_test::service_home();
            const std::string layer = home + "/.mavo-apps/u1/2";
            MAVO::mkdir_p(layer, nullptr);
            pelor_test::write_file(layer + "/.settings.mavo", "x\n");
            for (const std::string& d : {home + "/.mavo-apps", home + "/.mavo-apps/u1", layer, layer + "/.settings.mavo"})
                (void)!chown(d.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
            pelor_test::install_fake("mavo-mc-runas");
            pelor_test::write_file("/var/lib/mavo/fake-runas-record", "/var/lib/mavo/runs.txt\n");
            pelor_test::write_file("/var/lib/mavo/runs.txt", "", 0666);
            (void)!chown("/var/lib/mavo/runs.txt", pelor_test::service_uid(), pelor_test::service_gid());
        };
    }
    // A path of the device's own file tree.
    std::string on_branch(const std::string& path) { return "/proc/" + std::to_string(m_device.holder()) + "/root" + path; }
    int registrations()
    {
        std::string l = m_svc->log();
        int n = 0;
        for (size_t at = l.find("holds the control channel of branch cluster " + cluster_uuid); at != std::string::npos;
             at = l.find("holds the control channel of branch cluster " + cluster_uuid, at + 1))
            ++n;
        return n;
    }
    bool branch_logged(const std::string& text, int times = 1)
    {
        return pelor_test::wait_until(
            [&] {
                std::string l = branch_log();
                int n = 0;
                for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
                    ++n;
                return n >= times;
            },
            60s, 50ms);
    }
    bool dc_event(const std::string& text)
    {
        return pelor_test::wait_until(
            [&] { return pelor_test::try_read_file(m_dir / "events").value_or("").find(text) != std::string::npos; }, 60s,
            50ms);
    }
    util_test::Util_run dc_util(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"--branch-uuid", cluster_uuid});
        return util_test::util(args);
    }
    // Sends text to the data centre's node service as another program would; its answer's code.
    int route(const std::string& text)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (MAVO::Svc::client.connect_instance("mavo-mc-runas", MAVO::Svc::get_socket(0)) != 0)
                _exit(107);
            MAVO::Svc::Request r;
            r << text;
            _exit(-r.send_recv());
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? -WEXITSTATUS(st) : -1000;
    }
};

}  // namespace

TEST_F(Branch_control_itest, RequestsFromTheDataCentreReachTheBranch)
{
    const std::string H = pelor_test::service_home();
    // u1's desktop d2, which the branch's node service reports running.
    auto base = m_device_setup;
    m_device_setup = [base] {
        base();
        MAVO::Composite_user u("u1", false);
        const std::string dir = u.home() + "/d2";
        MAVO::mkdir_p(dir, nullptr);
        MAVO::Session::create_session_info(dir + "/.session-info", 1, "", 0, "", "", "-", "-", "0", "0");
        pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"d2\"\n");
        pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
        pelor_test::write_file(dir + "/GUEST.IMG", "");
        (void)!system(("chown -R " + pelor_test::service_user() + " " + pelor_test::service_home()).c_str());
    };
    std::string gold = deploy_test::make_gold(H, "win10");
    pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=1\n");
    const std::string torrent("d4:infoe\x01\xff", 10);
    pelor_test::write_file(H + "/torrent/win10.torrent", torrent);
    start_branch(settings(test_password));
    ASSERT_TRUE(pelor_test::wait_until([&] { return registrations() == 1; }, 60s, 50ms)) << branch_log() << m_svc->log();
    EXPECT_NE(log().find("LOGIN BRANCH_CTL user=admin addr=10.99.0.2"), std::string::npos) << log();
    EXPECT_TRUE(branch_logged("controller continues, we are now the active CM")) << branch_log();
    EXPECT_TRUE(branch_logged("Control connection to 10.99.0.1 established, fd ")) << branch_log();

    // diagnose: answered by the node service once passed on; the branch registers again.
    util_test::Util_run r = dc_util({"--diagnose-branch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(branch_logged(" diagnose\n")) << branch_log();
    ASSERT_TRUE(pelor_test::wait_until([&] { return registrations() == 2; }, 60s, 50ms)) << m_svc->log();
    auto regs = relayed("branch_register");
    ASSERT_GE(regs.size(), 2u);
    const std::string reg = "mavo_cmd: branch_register\ncluster: " + cluster_uuid + "\nserver: 10.99.0.2\n";
    EXPECT_EQ(regs[0], reg);
    EXPECT_EQ(regs[1], reg + "dbg.log_level: dbg\n");

    // sync_torrent (once the first cycle is over): the data centre's torrent file lands in the
    // branch's torrent directory.
    EXPECT_TRUE(branch_logged("Next update: ")) << branch_log();
    r = dc_util({"--sync-torrent", "--desktop", "win10"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = on_branch(H + "/torrent/win10.torrent");
    EXPECT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(got).value_or("") == torrent; }, 60s, 50ms))
        << branch_log();

    // sync_now for a qcow2 gold: a full cycle with the gold queued.
    EXPECT_TRUE(branch_logged("Branch update starting:")) << branch_log();
    r = dc_util({"--sync-now", "--desktop", "win10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(branch_logged("servicing a 'sync_now' win10 qcow2 request")) << branch_log();
    EXPECT_TRUE(branch_logged("Branch update starting:", 2)) << branch_log();

    // delete_app_layer: the layer goes, its event reaches the data centre; a climbing text is refused.
    r = dc_util({"--delete-app-layer", "--app-layer", "u1/2", "--op-id", "31"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dc_event("op_id=31|progress=100|error_code=0|dbg.error='")) << branch_log();
    EXPECT_FALSE(MAVO::dir_exists(on_branch(H + "/.mavo-apps/u1/2")));
    r = dc_util({"--delete-app-layer", "--app-layer", "../x/1", "--op-id", "32"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dc_event("op_id=32|progress=100|error_code=20|")) << branch_log();
    EXPECT_TRUE(MAVO::dir_exists(on_branch(H + "/.mavo-apps")));

    // run_on_branch runs the stand-in with the exact arguments; cancelling it sends SIGTERM.
    EXPECT_EQ(route("mavo_route: branch\ncluster: " + cluster_uuid +
                    "\nmavo_cmd: run_on_branch\nusername: u1\nop_id: 44\narg0: mavo-util\narg1: --hc\n"),
              0);
    const std::string runs = on_branch("/var/lib/mavo/runs.txt");
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(runs).value_or("") == "u1 mavo-util --hc \n"; },
                                       60s, 50ms))
        << pelor_test::try_read_file(runs).value_or("") << branch_log();
    r = dc_util({"--cancel-op", "--op-id", "44"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dc_event("op_id=44|progress=100|error_code=111|dbg.error='")) << branch_log();
    EXPECT_TRUE(dc_event("|dbg.cmd='mavo-util --hc '|dbg.from=mavobranchd")) << branch_log();
    r = dc_util({"--cancel-op", "--op-id", "99"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dc_event("op_id=99|progress=100|error_code=7|")) << branch_log();

    // A check-in asked through run_on_branch becomes an upload, whose failures reach the data
    // centre as the operation's events.
    struct Upload {
        std::string user, op_id, code;
        std::string desktop;
    } uploads[] = {{"b#a@x", "61", "21", "nodesk"}, {"nosuchuser", "62", "85", "nodesk"}, {"u1", "63", "43", "d2"}};
    pelor_test::write_file(m_dir / "branch-sessions/u1-d2", "username: u1\ndesktop: d2\n");
    for (const Upload& u : uploads) {
        EXPECT_EQ(route("mavo_route: branch\ncluster: " + cluster_uuid + "\nmavo_cmd: run_on_branch\nusername: " + u.user +
                        "\nop_id: " + u.op_id + "\narg0: mavo-img\narg1: --operation\narg2: checkin\narg3: --desktop\n"
                        "arg4: " + u.desktop + "\narg5: --user\narg6: " + u.user + "\narg7: --op-id\narg8: " + u.op_id + "\n"),
                  0);
        EXPECT_TRUE(dc_event("op_id=" + u.op_id + "|progress=100|error_code=" + u.code + "|")) << u.user << branch_log();
    }
    EXPECT_EQ(pelor_test::try_read_file(runs).value_or(""), "u1 mavo-util --hc \n") << "a check-in runs nothing";

    // Another host of the cluster registers: the data centre drops this branch's channel, and
    // the branch logs in again at once and takes it back.
    const int before = registrations();
    pid_t intruder = fork();
    if (intruder == 0) {
        if (MAVO::Svc::client.connect_instance("mavosmartd", MAVO::Svc::get_socket(0)) != 0)
            _exit(107);
        MAVO::Svc::Request r2;
        r2 << "mavo_cmd: branch_register\ncluster: " << cluster_uuid << "\nserver: 10.99.0.7\n";
        _exit(r2.send_recv() == 0 && r2.as_bool("terminate_connection") ? 0 : 1);
    }
    EXPECT_TRUE(branch_logged("Control connection to 10.99.0.1 established, fd ", 2)) << branch_log();
    int st = 0;
    EXPECT_EQ(waitpid(intruder, &st, 0), intruder);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the newcomer is preempted in turn: " << st;
    EXPECT_GE(registrations(), before + 2);
    EXPECT_TRUE(log().find("Control connection preempted by 10.99.0.7") != std::string::npos) << log();
    r = dc_util({"--diagnose-branch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(branch_logged(" diagnose\n", 2)) << branch_log();
}

// The data centre's node service pings its branches every second: each ping answers the held
// registration, and the branch registers again at once without logging it below VERBOSE.
TEST_F(Branch_control_itest, PingsAreAnsweredWithANewRegistrationOnly)
{
    kill(m_pid, SIGTERM);
    ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
    m_svc.reset();
    m_svc = std::make_unique<svc_test::Fake_service>(
        MAVO::Svc::get_socket(0),
        std::vector<std::string>{"-cm-fixture", m_dir / "cm", "-record", m_dir / "record", "-events", m_dir / "events",
                                 "-branch-ping", "1"},
        m_dir / "svc.txt");
    ASSERT_TRUE(m_svc->ready());
    unlink(smartd_log.c_str());
    start();
    start_branch(settings(test_password));
    ASSERT_TRUE(pelor_test::wait_until([&] { return registrations() >= 4; }, 60s, 50ms)) << branch_log() << m_svc->log();
    const std::string l = branch_log(), login = "Control connection to 10.99.0.1 established, fd ";
    size_t first = l.find(login);
    EXPECT_NE(first, std::string::npos) << l;
    EXPECT_EQ(l.find(login, first + 1), std::string::npos) << "one login serves them all";
    EXPECT_EQ(branch_log().find(" ping\n"), std::string::npos) << branch_log();
    EXPECT_EQ(branch_log().find("unknown mavo_cmd"), std::string::npos) << branch_log();
}

// A check-in asked through run_on_branch: the branch uploads u1's desktop, the data centre makes
// it the gold's next version (and reports the operation), and the branch checks it in locally.
TEST_F(Branch_control_itest, CheckinThroughRunOnBranchUploadsAndChecksInOnBothSides)
{
    const std::string H = pelor_test::service_home();
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'c', 'i'};
    auto raz3 = [sig](const std::string& path, uint32_t version) {
        ::unlink(path.c_str());
        if (MAVO::Raz3::create(path, 400, sig, 1) != 0)
            return false;
        MAVO::Raz3 img;
        return img.open(path, MAVO::Raz3::MODE_READ_WRITE) == 0 &&
               img.write_block(3, smart_test::block_data(3, version).data(), 0, version) == 0;
    };
    auto gold = [&](const std::string& home) {
        std::string dir = deploy_test::make_gold(home, "d1");
        pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
        return raz3(dir + "/GUEST.IMG", 2) ? dir : std::string();
    };
    const std::string dc_gold = gold(H);
    ASSERT_FALSE(dc_gold.empty());
    m_mc.set_reply("/mc/mavo/doPreSync.reply", "HTTP/1.0 200 OK\n\n");
    ASSERT_EQ(system(("chown -R " + pelor_test::service_user() + " " + H + "/mavo-orgs " + H + "/.mavo").c_str()), 0);
    kill(m_pid, SIGTERM);
    ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
    unlink(smartd_log.c_str());
    start();

    const std::string copy = m_dir / "u1-d1.img";
    auto base = m_device_setup;
    m_device_setup = [=] {
        base();
        const std::string home = pelor_test::service_home();
        gold(home);
        MAVO::Composite_user u("u1", false);
        const std::string dir = u.home() + "/d1";
        MAVO::mkdir_p(dir, nullptr);
        MAVO::Session::create_session_info(dir + "/.session-info", 1, "", 0, "", "", "-", "-", "0", "0");
        pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"u1 desktop\"\n");
        pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
        raz3(dir + "/GUEST.IMG", 5);
        MAVO::Sys::copy_file(dir + "/GUEST.IMG", copy, nullptr);
        (void)!system(("chown -R " + pelor_test::service_user() + " " + home).c_str());
    };
    start_branch(settings(test_password));
    ASSERT_TRUE(pelor_test::wait_until([&] { return registrations() == 1; }, 60s, 50ms)) << branch_log();
    EXPECT_TRUE(branch_logged("Next update: ")) << branch_log();
    EXPECT_EQ(route("mavo_route: branch\ncluster: " + cluster_uuid +
                    "\nmavo_cmd: run_on_branch\nusername: u1\nop_id: 71\narg0: mavo-img\narg1: --operation\n"
                    "arg2: checkin\narg3: --desktop\narg4: d1\narg5: --user\narg6: u1\narg7: --op-id\narg8: 71\n"),
              0);
    EXPECT_TRUE(dc_event("op_id=71|progress=100|error_code=0|dbg.error='")) << branch_log() << log();
    EXPECT_TRUE(dc_event("|dbg.cmd='checkin d1:u1'|dbg.from=mavosmartd")) << branch_log();
    EXPECT_EQ(smart_test::read_image(dc_gold + "/GUEST.IMG"), smart_test::read_image(copy));
    // The local check-in makes the upload the branch's gold too, which is then reported.
    const std::string branch_gold = on_branch(H + "/mavo-orgs/org-0/gold/d1/GUEST.IMG");
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return smart_test::read_image(branch_gold) == smart_test::read_image(copy); }, 60s, 100ms))
        << branch_log();
    EXPECT_EQ(branch_log().find("local ci failed"), std::string::npos) << branch_log();
    EXPECT_EQ(pelor_test::try_read_file(on_branch("/var/lib/mavo/runs.txt")).value_or("x"), "") << "nothing is run";
}

// The road of a new gold from the data centre to the branch, with nothing but the programs'
// own rounds: the gold is made at the data centre while both daemons run, and the branch's
// next update cycle (its countdown, from the data centre's sync interval) finds it by the gold
// versions, fetches its blocks and files, and checks it in. The time from the check-in at the
// data centre to the image in place at the branch is printed beside rsync of the same file.
TEST_F(Branchd_itest, GoldCheckedInAtTheDataCentreReachesTheBranchByItsUpdateCycle)
{
    const std::string H = pelor_test::service_home();
    const std::string M = H + "/.mavo";
    // Organisations kept apart from the server's start: a gold made later is found there. The
    // branch's tables name its own store for the gold; the console still knows the gold.
    ASSERT_EQ(MAVO::mkdir_p(H + "/mavo-orgs", nullptr), 0);
    for (const char* f : {"/provtab", "/pooltab"})
        pelor_test::write_file(M + f, "");
    pelor_test::write_file(M + "/provtab." + cluster_uuid, "");
    pelor_test::write_file(M + "/imagetab." + cluster_uuid, "tg1=\"" + H + "\"\n");
    mkdir((m_dir / "cm/mc_request").c_str(), 0755);
    pelor_test::write_file(m_dir / "cm/mc_request/mc_rest_image", "<image/>\n");
    // The server's own settings, which its gold reports read; the shortest cycle it offers:
    // one minute.
    setenv("MAVO_SERVER_UUID", "srv-1", 1);
    pelor_test::write_file(M + "/settings.server.srv-1", "MAVO_RESOURCE_TAGS=\"\"\n");
    setenv("MAVO_BRANCH_SYNC_INTERVAL", "1", 1);
    kill(m_pid, SIGTERM);
    ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
    unlink(smartd_log.c_str());
    start();
    unsetenv("MAVO_BRANCH_SYNC_INTERVAL");
    unsetenv("MAVO_SERVER_UUID");
    ASSERT_FALSE(HasFatalFailure());

    m_device_setup = [] {
        // The branch's golds, kept apart by organisation as at the data centre, in a store the
        // service account owns.
        const std::string orgs = pelor_test::service_home() + "/mavo-orgs";
        MAVO::mkdir_p(orgs, nullptr);
        (void)!chown(orgs.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
        pelor_test::install_fake("qemu-img");
        setenv("MAVO_KVM_VER", "999", 1);
    };
    start_branch(settings(test_password));
    ASSERT_TRUE(pelor_test::wait_until([&] { return branch_log().find("Next update: ") != std::string::npos; }, 60s, 50ms))
        << branch_log() << log();
    ASSERT_NE(branch_log().find("update period: 60 seconds"), std::string::npos) << branch_log();

    // The gold, made beside the golds and moved into place whole, as a check-in leaves it.
    const auto checked_in = std::chrono::steady_clock::now();
    const std::string dir = deploy_test::make_gold(H, "tg1");
    pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
    pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"Gold tg1\"\nMAVO_SESSION_UUID=\"ab-12\"\n");
    const std::string image = dir + "/GUEST.IMG";
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'r', 'o', 'd'};
    const std::string scratch = dir + "/GUEST.IMG.new";
    // Modest: the sandbox's files live in memory, shared with every other test running.
    ASSERT_EQ(MAVO::Raz3::create(scratch, 1000, sig, 1), 0);
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(scratch, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t slot = 0; slot < 200; ++slot) {
            uint32_t b = (7 * slot) % 1000;
            ASSERT_EQ(img.write_block(b, smart_test::block_data(b, 3).data(), slot, 3), 0);
        }
    }
    ASSERT_EQ(rename(scratch.c_str(), image.c_str()), 0);
    // Given out at the branch: the branch's provisioning table names it, which is what the
    // data centre's feed and gold versions report to that branch.
    pelor_test::write_file(M + "/settings.pol1", "PELOR_TITLE=\"policy\"\n");
    pelor_test::write_file(M + "/provtab." + cluster_uuid + ".new", "*\ttg1\tpol1\tvdi\t-\t-\t-\t0\t0\t" + H + "\n");
    ASSERT_EQ(rename((M + "/provtab." + cluster_uuid + ".new").c_str(), (M + "/provtab." + cluster_uuid).c_str()), 0);

    const std::string branch_image =
        "/proc/" + std::to_string(m_device.holder()) + "/root" + H + "/mavo-orgs/org-0/gold/tg1/GUEST.IMG";
    const auto want = smart_test::read_image(image);
    // Two cycles at most: the one under way may have asked before the gold existed. The
    // transfer's own share begins when the branch starts fetching the gold.
    std::optional<std::chrono::steady_clock::time_point> fetching;
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            const std::string l = branch_log();
            if (!fetching && l.find("Will download tg1") != std::string::npos)
                fetching = std::chrono::steady_clock::now();
            return fetching && l.find("update completed, new ts") != std::string::npos &&
                   access(branch_image.c_str(), F_OK) == 0 && access((branch_image + ".dl").c_str(), F_OK) != 0 &&
                   smart_test::read_image(branch_image) == want;
        },
        240s, 100ms))
        << branch_log() << log();
    const auto in_place = std::chrono::steady_clock::now();
    const double road = std::chrono::duration<double>(in_place - checked_in).count();
    const double transfer = std::chrono::duration<double>(in_place - *fetching).count();
    EXPECT_NE(branch_log().find("Need to update tg1"), std::string::npos) << branch_log();
    EXPECT_NE(branch_log().find("checkin "), std::string::npos) << branch_log();
    EXPECT_EQ(branch_log().find("check-in failed"), std::string::npos) << branch_log();

    // rsync of the same bytes, in the same run.
    const std::string copy = m_dir / "rsync-copy.img";
    const auto r0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("rsync", "rsync", "--whole-file", image.c_str(), copy.c_str(), (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    const double rsync = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    struct stat s {};
    ::stat(image.c_str(), &s);
    printf("[ timing ] new gold (%lld bytes, %lld allocated): check-in at the data centre to in place at the "
           "branch %.2f s (the branch's cycle is 60 s), of which fetching and checking in %.3f s; rsync of the "
           "same file %.3f s\n",
           (long long)s.st_size, (long long)s.st_blocks * 512, road, transfer, rsync);
    unlink(copy.c_str());
}
