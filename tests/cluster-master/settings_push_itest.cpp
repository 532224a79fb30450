// The settings push of an in-process cluster master to test-side nodes on real node links:
// "global_settings" with both settings records and the scripts, "mavo-custom.zip" built with
// the real zip (listed with the real unzip) and the "update_mavo_custom" notice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <future>

#include "cm_inproc.h"
#include "mavo/env.h"
#include "stalled_dir.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

std::string home(const std::string& rel) { return pelor_test::service_home() + rel; }

class Settings_push : public Inproc_cm {
protected:
    Settings_push() : Inproc_cm(48597) {}
    void SetUp() override
    {
        start();
        pelor_test::write_file(home("/.mavo/settings.global.mc"), "MAVO_GLOBAL_X=1\n");
        pelor_test::write_file(home("/.mavo-local/settings.cluster"), "MAVO_CLUSTER_Y=2\n");
        MAVO::env->get("MAVO_GLOBAL_X");  // the chain picks up the new files
        mkdir(home("/mavo-scripts").c_str(), 0755);
        mkdir(home("/mavo-scripts/subdir").c_str(), 0755);
        pelor_test::write_file(home("/mavo-scripts/small.sh"), std::string("echo hi\n\0after", 15));
        pelor_test::write_file(home("/mavo-scripts/exact.sh"), std::string(131072, 'e'));
        pelor_test::write_file(home("/mavo-scripts/over.sh"), std::string(131073, 'o'));
    }
    void TearDown() override
    {
        Inproc_cm::TearDown();
        for (const char* p : {"/mavo-custom.zip", "/mavo-custom/a.txt", "/mavo-custom/b.txt"})
            unlink(home(p).c_str());
        rmdir(home("/mavo-custom").c_str());
    }
    void custom_update()
    {
        on_main([&] {
            cm->mavo_custom_update();
            return 0;
        });
        ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return !cm->custom_looking(); }); }));
    }
    // The names unzip -l lists in the archive.
    static std::string listing()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return "";
        // Made before the fork: the master's threads run beside it (cm_test::Exec_args).
        const std::string zip = home("/mavo-custom.zip");
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            execl("/usr/bin/unzip", "unzip", "-l", zip.c_str(), static_cast<char*>(nullptr));
            _exit(79);
        }
        close(fds[1]);
        std::string out = pelor_test::read_to_end(fds[0]);
        close(fds[0]);
        int st;
        waitpid(pid, &st, 0);
        return out;
    }
    static void set_dir_mtime(time_t t)
    {
        utimbuf u{t, t};
        utime(home("/mavo-custom").c_str(), &u);
    }
};

TEST_F(Settings_push, ArbiterGetsSettingsAndScripts)
{
    auto vdi = join("127.0.0.31", "n31");
    auto arbiter = join("127.0.0.32", "n32", "role: arbiter\n");
    auto m = arbiter->recv_cmd("global_settings");
    ASSERT_TRUE(m);
    std::map<std::string, std::string> records;
    for (auto& r : m->inner())
        records[r["path"]] = r.data();
    EXPECT_NE(std::string::npos, records[".mavo/settings.global.mc"].find("MAVO_GLOBAL_X=\"1\"")) << m->str();
    EXPECT_NE(std::string::npos, records[".mavo-local/settings.cluster"].find("MAVO_CLUSTER_Y=\"2\""));
    EXPECT_EQ("echo hi\n", records["mavo-scripts/small.sh"]) << "cut at its first NUL";
    EXPECT_EQ(131072u, records["mavo-scripts/exact.sh"].size());
    EXPECT_EQ(0u, records.count("mavo-scripts/over.sh"));
    EXPECT_EQ(0u, records.count("mavo-scripts/subdir"));
    EXPECT_EQ(4u, records.size());
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "no synching " + home("/mavo-scripts/over.sh") + ", it is larger than 131072"));

    // The push to all goes to gateway-type nodes only.
    on_main([&] {
        cm->send_settings_to_servers();
        return 0;
    });
    EXPECT_TRUE(arbiter->recv_cmd("global_settings"));
    EXPECT_FALSE(vdi->recv_cmd("global_settings", 1500ms));

    // An unreadable script cancels the whole push.
    pelor_test::write_file(home("/mavo-scripts/locked.sh"), "x");
    chmod(home("/mavo-scripts/locked.sh").c_str(), 0);
    if (access(home("/mavo-scripts/locked.sh").c_str(), R_OK) == 0) {
        // root reads anything: a dangling link fails its stat instead
        unlink(home("/mavo-scripts/locked.sh").c_str());
        symlink("/nonexistent", home("/mavo-scripts/locked.sh").c_str());
    }
    on_main([&] {
        cm->send_settings_to_servers();
        return 0;
    });
    EXPECT_FALSE(arbiter->recv_cmd("global_settings", 1500ms));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, home("/mavo-scripts/locked.sh")));
    unlink(home("/mavo-scripts/locked.sh").c_str());
}

// The scripts are read on a look thread: while every look thread is held up (as by a slow
// volume), an arbiter's registration is served at once; its settings follow once a thread reads
// them, and the customisation notice after them.
TEST_F(Settings_push, ARegistrationWaitsForNoRead)
{
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    on_main([&] {
        // More than there are look threads: the push's read queues behind them.
        for (int i = 0; i < 16; ++i)
            cm->after_reads([] { return true; }, [held] {
                held.wait();
                return 0;
            }, [](int) {});
        return 0;
    });
    const auto asked = std::chrono::steady_clock::now();
    auto arbiter = join("127.0.0.34", "n34", "role: arbiter\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the registration";
    EXPECT_FALSE(arbiter->recv_cmd("global_settings", 1000ms));
    go.set_value();
    EXPECT_TRUE(arbiter->recv_cmd("global_settings"));
    EXPECT_TRUE(arbiter->recv_cmd("update_mavo_custom")) << "after the settings, not before";
}

TEST_F(Settings_push, CustomArchiveIsRebuiltOnChange)
{
    auto arbiter = join("127.0.0.33", "n33", "role: cb_arbiter\n");
    ASSERT_TRUE(arbiter->recv_cmd("global_settings"));
    ASSERT_TRUE(arbiter->recv_cmd("update_mavo_custom")) << "registration tells it too";
    custom_update();  // no directory: nothing
    EXPECT_NE(0, access(home("/mavo-custom.zip").c_str(), F_OK));

    mkdir(home("/mavo-custom").c_str(), 0755);
    pelor_test::write_file(home("/mavo-custom/a.txt"), "a");
    set_dir_mtime(1700000000);
    custom_update();
    EXPECT_NE(std::string::npos, listing().find("mavo-custom/a.txt"));
    EXPECT_TRUE(arbiter->recv_cmd("update_mavo_custom"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "updated mavo-custom.zip"));

    // Unchanged, or a file's content changed: the directory's time stays, no rebuild.
    pelor_test::write_file(home("/mavo-custom/a.txt"), "changed");
    set_dir_mtime(1700000000);
    custom_update();
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "updated mavo-custom.zip"));
    EXPECT_FALSE(arbiter->recv_cmd("update_mavo_custom", 1500ms));

    pelor_test::write_file(home("/mavo-custom/b.txt"), "b");
    set_dir_mtime(1700000100);
    custom_update();
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "mavo-custom has changed"));
    EXPECT_EQ(2, log.count(PELOR_LOG_NOTE, "updated mavo-custom.zip"));
    EXPECT_NE(std::string::npos, listing().find("mavo-custom/b.txt"));
    EXPECT_TRUE(arbiter->recv_cmd("update_mavo_custom"));
}

// The customisation's check runs on a look thread: while the archive does not answer even a look
// at whether it is there, the main thread answers at once; when it answers (it is not there),
// the archive is built and the gateways and arbiters told.
TEST_F(Settings_push, AStalledArchiveHoldsUpNoRequest)
{
    auto arbiter = join("127.0.0.35", "n35", "role: cb_arbiter\n");
    ASSERT_TRUE(arbiter->recv_cmd("global_settings"));
    ASSERT_TRUE(arbiter->recv_cmd("update_mavo_custom"));
    mkdir(home("/mavo-custom").c_str(), 0755);
    pelor_test::write_file(home("/mavo-custom/a.txt"), "a");
    cm_test::Stalled_dir stalled;
    ASSERT_TRUE(stalled.ok());
    ASSERT_EQ(0, ::symlink(stalled.path("mavo-custom.zip").c_str(), home("/mavo-custom.zip").c_str()));
    boost::asio::post(main_ios, [this] { cm->mavo_custom_update(); });
    ASSERT_TRUE(pelor_test::wait_until([&] { return stalled.waiting() > 0; }));
    EXPECT_TRUE(answers_hello_within(1s, [&] {
        ::unlink(home("/mavo-custom.zip").c_str());
        stalled.release();
    }));
    EXPECT_TRUE(arbiter->recv_cmd("update_mavo_custom"));
    EXPECT_NE(std::string::npos, listing().find("mavo-custom/a.txt"));
}

// Every fifth tick looks at the settings files (the log levels and the request time-out are read
// through them, and a change is pushed to the arbiters): on a look thread. While the cluster's
// file does not answer even a look at whether it is there, the main thread answers at once; once
// it answers, its change reaches the arbiter.
TEST_F(Settings_push, StalledSettingsFilesHoldUpNoRequest)
{
    auto arbiter = join("127.0.0.36", "n36", "role: arbiter\n");
    ASSERT_TRUE(arbiter->recv_cmd("global_settings"));
    ASSERT_TRUE(arbiter->recv_cmd("update_mavo_custom"));
    const std::string cluster = home("/.mavo-local/settings.cluster");
    ASSERT_EQ(0, ::unlink(cluster.c_str()));
    cm_test::Stalled_dir stalled;
    ASSERT_TRUE(stalled.ok());
    ASSERT_EQ(0, ::symlink(stalled.path("settings.cluster").c_str(), cluster.c_str()));
    auto five_ticks = [this] {
        for (int i = 0; i < 5; ++i)
            boost::asio::post(main_ios, [this] { cm->timer_action(); });
    };
    five_ticks();
    ASSERT_TRUE(pelor_test::wait_until([&] { return stalled.waiting() > 0; }));
    EXPECT_TRUE(answers_hello_within(1s, [&] {
        ::unlink(cluster.c_str());
        pelor_test::write_file(cluster, "MAVO_CLUSTER_Y=2\n");
        stalled.release();
    }));
    ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return !cm->settings_looking(); }); }));
    pelor_test::write_file(cluster, "MAVO_CLUSTER_Y=3\n");
    // Newer than every file read so far (a change is seen by its time).
    const utimbuf later{time(nullptr) + 10, time(nullptr) + 10};
    utime(cluster.c_str(), &later);
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            five_ticks();
            const auto m = arbiter->recv_cmd("global_settings", 100ms);
            if (!m)
                return false;
            for (auto& r : m->inner())
                if (r["path"] == ".mavo-local/settings.cluster")
                    return r.data().find("MAVO_CLUSTER_Y=\"3\"") != std::string::npos;
            return false;
        },
        std::chrono::seconds(30)));
}

}  // namespace
