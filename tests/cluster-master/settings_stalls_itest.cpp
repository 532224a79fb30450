// The cluster's settings files are on the volume, where over slow links a look at them takes a
// second and more, and a lookup holds the one settings lock meanwhile: the main thread of an
// in-process cluster master answers "hello" at once while they do not answer even a look
// (stalled_dir.h), in the registration of a node and when the five ticks' settings look ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

#include "cm_inproc.h"
#include "mavo/env.h"
#include "stalled_dir.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

constexpr int link_port = 48589;

class Settings_stalls : public Inproc_cm {
protected:
    Settings_stalls() : Inproc_cm(link_port) {}
    void SetUp() override
    {
        start();
        pelor_test::write_file(cluster, "MAVO_CM_REQUEST_TIMEOUT=77\n");
        MAVO::env->get("MAVO_CM_REQUEST_TIMEOUT");  // the chain picks up the new file
    }
    void TearDown() override
    {
        // Nothing waits on the files past the test (the look threads are joined).
        stalled.release();
        Inproc_cm::TearDown();
        ::unlink(cluster.c_str());
    }
    // From now on a look at the cluster's file waits until stalled.release().
    void stall()
    {
        ASSERT_TRUE(stalled.ok());
        ASSERT_EQ(0, ::unlink(cluster.c_str()));
        ASSERT_EQ(0, ::symlink(stalled.path("settings.cluster").c_str(), cluster.c_str()));
    }
    // The file answers again, as it was.
    void unstall()
    {
        ::unlink(cluster.c_str());
        pelor_test::write_file(cluster, "MAVO_CM_REQUEST_TIMEOUT=77\n");
        stalled.release();
    }

    const std::string cluster = pelor_test::service_home() + "/.mavo-local/settings.cluster";
    cm_test::Stalled_dir stalled;
};

// A registration is decided on the admitted nodes as the node link's gate read them (at the
// link's accept at the latest): the node registers and hello is answered while the files do not
// answer, and the gate reads them again on a look thread.
TEST_F(Settings_stalls, ARegistrationReadsNoSettingsFile)
{
    auto first = join("127.0.0.41", "n41");
    auto node = std::make_unique<Test_node>("127.0.0.42", "127.0.0.1", link_port);
    ASSERT_TRUE(node->ok());
    stall();
    ASSERT_TRUE(node->send(Test_node::new_server("127.0.0.42", "n42")));
    EXPECT_TRUE(node->recv_cmd("send_desktop_status", 5s)) << "registered while the settings files stall";
    // The gate's own read of the lists waits for the files meanwhile.
    ASSERT_TRUE(pelor_test::wait_until([&] { return stalled.waiting() > 0; }));
    EXPECT_TRUE(answers_hello_within(1s, [&] { unstall(); }));
    EXPECT_TRUE(on_main([&] { return cm->get_node_by_ipaddr("127.0.0.42") != nullptr; }));
}

// The settings look of the five ticks hands the files' times to the main thread with the rest
// of what it read: the main thread takes no settings lock that another thread's lookup holds
// while the files do not answer.
TEST_F(Settings_stalls, TheSettingsLookEndsWithoutTheSettingsLock)
{
    std::promise<void> go, in;
    std::shared_future<void> held = go.get_future().share();
    struct Let_go {
        std::promise<void>& go;
        bool done = false;
        void now()
        {
            if (!std::exchange(done, true))
                go.set_value();
        }
        ~Let_go() { now(); }
    } let_go{go};
    // The look's end is queued on the main thread while that is held up.
    boost::asio::post(main_ios, [&] {
        cm->refresh_settings_later();
        in.set_value();
        held.wait();
    });
    in.get_future().wait();
    ASSERT_TRUE(pelor_test::wait_until([] { return Cm::request_timeout() == 77; })) << "the look read the files";
    stall();
    // Another thread's lookup, as the organisations' reload on a look thread, waits on the files.
    std::thread lookup([] { MAVO::env->get("MAVO_SET_NOWHERE"); });
    struct Joined {
        std::thread& t;
        Stalled_dir& files;
        ~Joined()
        {
            files.release();
            t.join();
        }
    } joined{lookup, stalled};
    ASSERT_TRUE(pelor_test::wait_until([&] { return stalled.waiting() > 0; }));
    let_go.now();
    EXPECT_TRUE(answers_hello_within(1s, [&] { unstall(); }));
    EXPECT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return !cm->settings_looking(); }); }));
}

}  // namespace
