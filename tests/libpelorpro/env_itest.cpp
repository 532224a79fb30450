// The process-wide settings chain over the node's real settings files (inside the sandbox),
// the cached host facts and the policy assignment of a desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/sys.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::Temp_dir;
using pelor_test::write_file;

const std::string node_file = "/var/lib/mavo/settings.node";

std::string cluster_file()
{
    return pelor_test::service_home() + "/.mavo-local/settings.cluster";
}

std::string mc_file()
{
    return pelor_test::service_home() + "/.mavo/settings.global.mc";
}

using pelor_test::Log_capture;

// Every write gets its own modification time, so a rewrite is always seen as a change.
// Settings files are replaced the way the system's writers do it, through a scratch file and a
// rename: a reader never meets a half-written file (without its PELOR_MC_USER line a reload on
// another thread would rightly end the process).
void write_settings(const std::string& path, const std::string& text)
{
    static long stamp = 1000000000;
    const std::string scratch = path + ".tmp";
    write_file(scratch, text);
    struct timespec times[2] = {{0, UTIME_OMIT}, {++stamp, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, scratch.c_str(), times, 0), 0);
    ASSERT_EQ(rename(scratch.c_str(), path.c_str()), 0);
}

std::string value(const char* key)
{
    const char* v = MAVO::env->get(key);
    return v ? v : "<null>";
}

class EnvChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_set_paths();
        unsetenv("T3_A");
        write_settings(node_file, "PELOR_MC_USER=" + pelor_test::service_user() +
                                      "\nT3_A=node\nT3_B=node\n# T3_C=commented\n");
        write_settings(cluster_file(), "T3_A=cluster\nT3_B=cluster\nT3_C=cluster\n");
        write_settings(mc_file(), "T3_A=mc\nT3_B=mc\nT3_C=mc\nT3_D=mc\n");
    }
    void TearDown() override { unsetenv("T3_A"); }
};

TEST_F(EnvChain, FirstHitWinsInChainOrder)
{
    setenv("T3_A", "environment", 1);
    struct {
        const char* key;
        const char* expected;
    } cases[] = {{"T3_A", "environment"}, {"T3_B", "node"}, {"T3_C", "cluster"}, {"T3_D", "mc"}, {"T3_E", "<null>"}};
    for (auto& c : cases)
        EXPECT_EQ(value(c.key), c.expected) << c.key;
}

TEST_F(EnvChain, WithoutTheNodeFileOnlyTheEnvironmentCounts)
{
    EXPECT_EQ(value("T3_D"), "mc");  // the providers have loaded
    unlink(node_file.c_str());
    setenv("T3_A", "environment", 1);
    EXPECT_EQ(value("T3_A"), "environment");
    EXPECT_EQ(value("T3_B"), "<null>");
    EXPECT_EQ(value("T3_D"), "<null>");
}

TEST_F(EnvChain, ChangedFileIsReadOnceAndLostFileKeepsItsValues)
{
    EXPECT_EQ(value("T3_B"), "node");
    Log_capture cap(PELOR_LOG_INFO);
    write_settings(node_file, "PELOR_MC_USER=" + pelor_test::service_user() + "\nT3_B=changed\n");
    EXPECT_EQ(value("T3_B"), "changed");
    EXPECT_EQ(value("T3_B"), "changed");
    EXPECT_EQ(cap.count(PELOR_LOG_INFO, "Reloading " + node_file), 1);
    EXPECT_EQ(value("T3_A"), "cluster");  // gone from the node file: the next source answers

    unlink(cluster_file().c_str());
    EXPECT_EQ(value("T3_C"), "cluster");  // the cluster file's last values stay
    EXPECT_EQ(cap.count(PELOR_LOG_NOTE, cluster_file() + " does not exist"), 1);
}

// Within a lookup batch each file is looked at once, at the batch's first lookup that needs it:
// a later change shows from the first lookup after the batch, and is reloaded once. Another
// thread, outside any batch, sees the change at once.
TEST_F(EnvChain, ABatchLooksAtEachFileOnce)
{
    const std::string user_line = "PELOR_MC_USER=" + pelor_test::service_user() + "\n";
    EXPECT_EQ(value("T3_B"), "node");
    EXPECT_EQ(value("T3_D"), "mc");
    Log_capture cap(PELOR_LOG_INFO);
    {
        const MAVO::Env::Lookup_batch batch;
        EXPECT_EQ(value("T3_B"), "node");
        EXPECT_EQ(value("T3_D"), "mc");
        write_settings(node_file, user_line + "T3_B=changed\n");
        write_settings(mc_file(), "T3_D=changed\n");
        EXPECT_EQ(value("T3_B"), "node");
        EXPECT_EQ(value("T3_D"), "mc");
        {
            const MAVO::Env::Lookup_batch nested;  // still the outer batch
            EXPECT_EQ(value("T3_B"), "node");
        }
        EXPECT_EQ(value("T3_B"), "node");
        std::string seen;
        std::thread([&] { seen = value("T3_B"); }).join();
        EXPECT_EQ(seen, "changed");
        // The other thread's reload is this thread's cache too: values only get fresher.
        EXPECT_EQ(value("T3_B"), "changed");
        EXPECT_EQ(value("T3_D"), "mc");
    }
    EXPECT_EQ(value("T3_B"), "changed");
    EXPECT_EQ(value("T3_D"), "changed");
    EXPECT_EQ(cap.count(PELOR_LOG_INFO, "Reloading " + node_file), 1);
    EXPECT_EQ(cap.count(PELOR_LOG_INFO, "Reloading " + mc_file()), 1);
    // Outside a batch every lookup looks again.
    write_settings(node_file, user_line + "T3_B=again\n");
    EXPECT_EQ(value("T3_B"), "again");
}

// The cluster-wide files are optional: while they are absent lookups fall through without an
// error line, the cluster file's absence is noted once, and again once after it came back and
// went again.
TEST_F(EnvChain, AbsentClusterWideFilesAreNotedOnceAndNeverAnError)
{
    unlink(cluster_file().c_str());
    unlink(mc_file().c_str());
    Log_capture cap(PELOR_LOG_INFO);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(value("T3_B"), "node");
        EXPECT_EQ(value("T3_E"), "<null>");
    }
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, ""), 0);
    EXPECT_EQ(cap.count(PELOR_LOG_NOTE, cluster_file() + " does not exist"), 1);
    EXPECT_EQ(cap.count(mc_file()), 0);

    write_settings(cluster_file(), "T3_E=cluster\n");
    EXPECT_EQ(value("T3_E"), "cluster");
    unlink(cluster_file().c_str());
    EXPECT_EQ(value("T3_E"), "cluster");
    EXPECT_EQ(value("T3_E"), "cluster");
    EXPECT_EQ(cap.count(PELOR_LOG_NOTE, cluster_file() + " does not exist"), 2);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, ""), 0);
}

TEST_F(EnvChain, HandedOutValuesSurviveReloadsOnOtherThreads)
{
    // Readers keep the pointers they got while another thread keeps rewriting the file.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; i++)
            write_settings(node_file, "PELOR_MC_USER=" + pelor_test::service_user() + "\nT3_B=value-" +
                                          std::to_string(i) + "\n");
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int r = 0; r < 4; r++)
        readers.emplace_back([&] {
            std::vector<const char*> held;
            while (!stop) {
                if (const char* v = MAVO::env->get("T3_B"))
                    held.push_back(v);
            }
            // ASan reports any freed one.
            for (const char* v : held) {
                std::string s = v;
                bad += s.rfind("value-", 0) != 0 && s != "node" && s != "cluster";
            }
        });
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(value("T3_B"), "value-199");
}

TEST_F(EnvChain, ShowAndLastLoaded)
{
    std::ostringstream out;
    MAVO::env->show(out);
    EXPECT_EQ(out.str(), "\n# node cache: " + node_file + "\nPELOR_MC_USER=\"" + pelor_test::service_user() +
                             "\"\nT3_A=\"node\"\nT3_B=\"node\"\n"
                             "\n# cluster cache: " +
                             cluster_file() + "\nT3_A=\"cluster\"\nT3_B=\"cluster\"\nT3_C=\"cluster\"\n" +
                             "\n# global.mc cache: " + mc_file() +
                             "\nT3_A=\"mc\"\nT3_B=\"mc\"\nT3_C=\"mc\"\nT3_D=\"mc\"\n");
    struct stat st;
    ASSERT_EQ(stat(mc_file().c_str(), &st), 0);  // written last, so the newest
    EXPECT_EQ(MAVO::env->last_loaded(), st.st_mtime);
}

TEST_F(EnvChain, GatewayExportMatchesTheGoldenFile)
{
    write_settings(mc_file(), "B=2\nA=\"1\"\n");
    write_settings(cluster_file(), "C=3\n");
    std::ostringstream out;
    EXPECT_EQ(MAVO::Env::global_settings_for_gateway(out), 0);
    std::string golden = read_file(std::string(PELOR_TEST_DATA_DIR) + "/env_gateway.txt");
    for (size_t at; (at = golden.find("@HOME@")) != std::string::npos;)
        golden.replace(at, 6, pelor_test::service_home());
    EXPECT_EQ(out.str(), golden);
}

TEST_F(EnvChain, HostFactsComeFromTheNodeFile)
{
    setenv("PELOR_MC_USER", "t3-someone-else", 1);  // the name is taken from the node file alone
    EXPECT_STREQ(MAVO::Env::get_mc_user_name(), pelor_test::service_user().c_str());
    unsetenv("PELOR_MC_USER");
    EXPECT_EQ(MAVO::Env::service_home(), pelor_test::service_home());
    EXPECT_STREQ(MAVO::Env::local_domain(), "0local");
    EXPECT_STREQ(MAVO::Env::get_data_home_name(), "noconfig");
    EXPECT_FALSE(MAVO::Env::is_tevo());

    setenv("MAVO_USE_PAM", "no", 1);
    EXPECT_FALSE(MAVO::Env::use_pam());
    unsetenv("MAVO_USE_PAM");
    EXPECT_TRUE(MAVO::Env::use_pam());

    EXPECT_TRUE(MAVO::Env::multi_tenant_separation());
    MAVO::Env::set_multi_tenant_separation(false);
    EXPECT_FALSE(MAVO::Env::multi_tenant_separation());
    MAVO::Env::set_multi_tenant_separation(true);
}

TEST_F(EnvChain, AssignPolicyWritesTheDesktopsPolicyFile)
{
    Temp_dir desktop;
    std::string file = desktop / "settings.local.policy";
    write_settings(pelor_test::service_home() + "/.mavo/settings.gold1", "PELOR_SETTINGS_NAME=\"Gold One\"\n");
    write_settings(pelor_test::service_home() + "/.mavo/settings.nameless", "OTHER=1\n");
    struct {
        const char* policy;
        const char* name;
    } cases[] = {{"gold1", "Gold One"}, {"nameless", ""}, {"nofile", "<unknown>"}};
    for (auto& c : cases) {
        ASSERT_EQ(pelor_assign_policy(desktop.path(), c.policy), 0) << c.policy;
        EXPECT_EQ(read_file(file), std::string("# policy name: ") + c.name + "\nPELOR_POLICY=\"" + c.policy + "\"\n");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }

    for (const char* bad : {"../x", "a/b", "..", "a\"b", "a'b", "a\nb", "a\rb"})
        EXPECT_EQ(pelor_assign_policy(desktop.path(), bad), -PELOR_ERR_BAD_VALUE) << bad;
    EXPECT_EQ(read_file(file), "# policy name: <unknown>\nPELOR_POLICY=\"nofile\"\n");

    EXPECT_EQ(pelor_assign_policy(desktop.path(), ""), 0);
    EXPECT_FALSE(MAVO::file_exists(file));
    EXPECT_EQ(pelor_assign_policy(desktop.path(), ""), 0);

    EXPECT_EQ(pelor_assign_policy("/nonexistent/t3-desktop", "gold1"), -PELOR_ERR_CREATE);
    write_file(file + "/inside", "");  // a directory in its place cannot be unlinked
    EXPECT_EQ(pelor_assign_policy(desktop.path(), ""), -PELOR_ERR_SESS_UNLINK);
}

TEST_F(EnvChain, LogLevelComesThroughTheChain)
{
    unsetenv("PELOR_DBG_MOD_ALL");
    unsetenv("PELOR_DBG_MOD_t3prog");
    write_settings(node_file, "PELOR_MC_USER=" + pelor_test::service_user() + "\nPELOR_DBG_MOD_ALL=info\n");
    pelor_log_level_t saved = MAVO::log.level();
    MAVO::log.start("t3prog", "t3prog", "", false);
    EXPECT_EQ(MAVO::log.level(), PELOR_LOG_INFO);
    write_settings(node_file, "PELOR_MC_USER=" + pelor_test::service_user() + "\nPELOR_DBG_MOD_ALL=verbose\n");
    MAVO::log.update_level();  // a daemon's timer picks up the changed file
    EXPECT_EQ(MAVO::log.level(), PELOR_LOG_VERBOSE);
    MAVO::log.set_level(saved);
}

// Tests that need a process in which nothing has been cached yet run in a fresh copy of this
// program; here they only run when started that way.
int run_fresh(const std::string& test)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("T3_FRESH_PROCESS", "1", 1);
        std::string filter = "--gtest_filter=" + test;
        execl("/proc/self/exe", "env_itest", filter.c_str(), (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool fresh()
{
    return getenv("T3_FRESH_PROCESS") != nullptr;
}

TEST(EnvFresh, MissingServiceAccountNameIsFatal)
{
    if (fresh()) {
        write_settings(node_file, "T3_B=node\n");
        EXPECT_EQ(value("T3_B"), "node");
        value("T3_MISSING");  // the cluster file's path needs the service account
        ADD_FAILURE() << "still running";
        return;
    }
    EXPECT_EQ(run_fresh("EnvFresh.MissingServiceAccountNameIsFatal"), 85);
}

TEST(EnvFresh, WithoutTheProductTheClusterFilesAreSkipped)
{
    if (fresh()) {
        // No program directory: the service account is never resolved, so its absence is fine.
        ASSERT_EQ(rmdir("/usr/lib/mavo/bin"), 0);
        write_settings(node_file, "T3_B=node\n");
        EXPECT_EQ(value("T3_MISSING"), "<null>");
        EXPECT_EQ(value("T3_B"), "node");
        std::ostringstream out;
        MAVO::env->show(out);
        EXPECT_EQ(out.str(), "\n# node cache: " + node_file + "\nT3_B=\"node\"\n");
        return;
    }
    EXPECT_EQ(run_fresh("EnvFresh.WithoutTheProductTheClusterFilesAreSkipped"), 0);
}

// A client device is marked by a repository file under /etc; the fresh process gets a private
// writable layer over /etc for it (the sandbox's account files are put back on top).
bool mark_client_device()
{
    // Kept on the sandbox's own tmpfs, so nothing of it reaches the machine.
    const std::string keep = "/var/run/mavo/t3-etc";
    if (mkdir(keep.c_str(), 0755) != 0)
        return false;
    for (const char* d : {"/upper", "/work"})
        mkdir((keep + d).c_str(), 0755);
    for (const char* f : {"passwd", "group"}) {
        write_file(keep + "/" + f, "");
        if (mount((std::string("/etc/") + f).c_str(), (keep + "/" + f).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    std::string opts = "lowerdir=/etc,upperdir=" + keep + "/upper,workdir=" + keep + "/work";
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
        return false;
    for (const char* f : {"passwd", "group"})
        if (mount((keep + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    mkdir("/etc/yum.repos.d", 0755);
    write_file("/etc/yum.repos.d/tevo.repo.baseurl", "");
    return true;
}

TEST(EnvFresh, ClientDeviceReadsOnlyEnvironmentAndNodeFile)
{
    if (fresh()) {
        if (!mark_client_device())
            return (void)printf("no overlay mount here: %s\n", strerror(errno)), _exit(77);
        pelor_set_paths();
        write_settings(node_file, "PELOR_MC_USER=" + pelor_test::service_user() + "\nT3_B=node\n");
        write_settings(cluster_file(), "T3_C=cluster\n");
        write_settings(mc_file(), "T3_D=mc\n");
        EXPECT_TRUE(MAVO::Env::is_tevo());
        Log_capture cap(PELOR_LOG_NOTE);
        EXPECT_EQ(value("T3_B"), "node");
        EXPECT_EQ(value("T3_C"), "<null>");
        EXPECT_EQ(value("T3_D"), "<null>");
        std::ostringstream out;
        MAVO::env->show(out);
        EXPECT_EQ(out.str().find("cluster"), std::string::npos);
        EXPECT_TRUE(cap.lines.empty());
        return;
    }
    int rc = run_fresh("EnvFresh.ClientDeviceReadsOnlyEnvironmentAndNodeFile");
    if (rc == 77)
        GTEST_SKIP() << "overlay mounts are not available";
    EXPECT_EQ(rc, 0);
}

}  // namespace
