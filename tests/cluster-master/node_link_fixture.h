// The cluster master in process with its node-link server on 127.0.0.1, for tests that talk to
// it through real TCP links from test-side nodes (test_node.h), each from its own 127.x source
// address. Cm's state is read and changed on its main thread through on_main().
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "cm.h"
#include "cm_test_util.h"
#include "log_capture.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"

#include "test_node.h"

namespace cm_test {


inline constexpr int port = 48596;

class Node_link : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A test's own lines come first and win; by default the nodes' 127.x sources are admitted,
        // and the network of the node that a test switches off.
        pelor_test::write_service_settings("MAVOCMD_SERVER_TIMEOUT=5\nPELOR_DBG_MOD_ALL=VERBOSE\n" + node_settings +
                                           "MAVOCMD_ADMITTED_NODES=\"127.0.0.0/8 10.77.1.0/24\"\n");
        // This process stands for the local node service: it serves the service's socket and
        // holds the local node's link.
        svc_socket = serve_unix(MAVO::Svc::get_socket(0));
        ASSERT_GE(svc_socket, 0);
        mkdir((pelor_test::service_home() + "/.mavo").c_str(), 0755);
        mkdir((pelor_test::service_home() + "/logs").c_str(), 0755);
        mkdir("/var/lib/mavo/login.log", 0755);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        nodes = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", std::to_string(port));
        cm->set_node_server(nodes.get());
        pelor_set_paths();
        MAVO::log.set_level(PELOR_LOG_INFO);
        for (auto* ios : {&tcp_ios, &tcp_ios, &main_ios})
            threads.emplace_back([ios] { ios->run(); });
    }
    void TearDown() override
    {
        for (auto* ios : {&tcp_ios, &main_ios})
            ios->stop();
        for (auto& t : threads)
            t.join();
        nodes.reset();
        cm.reset();
        if (svc_socket >= 0)
            close(svc_socket);
        unlink(MAVO::Svc::get_socket(0).c_str());
        MAVO::log.set_level(saved_level);
    }
    // Runs fn on the main thread (where Cm's state lives) and hands back its result.
    template <class F>
    auto on_main(F fn) -> decltype(fn())
    {
        std::packaged_task<decltype(fn())()> task(fn);
        auto result = task.get_future();
        boost::asio::post(main_ios, [&task] { task(); });
        return result.get();
    }
    bool registered(const std::string& pubaddr)
    {
        return on_main([&] { return cm->get_node_by_ipaddr(pubaddr) != nullptr; });
    }
    // A node that registered (its "send_desktop_status" has arrived).
    std::unique_ptr<Test_node> join(const std::string& source, const std::string& uuid, const std::string& extra = "")
    {
        auto n = std::make_unique<Test_node>(source, "127.0.0.1", port);
        EXPECT_TRUE(n->ok());
        EXPECT_TRUE(n->send(Test_node::new_server(source, uuid, extra)));
        EXPECT_TRUE(n->recv_cmd("send_desktop_status")) << source;
        return n;
    }
    int pending_with(const std::string& part)
    {
        return on_main([&] {
            int c = 0;
            for (auto& e : cm->pending_events())
                c += e.find(part) != std::string::npos;
            return c;
        });
    }

    // Node settings a test adds (set before SetUp runs).
    std::string node_settings;
    pelor_log_level_t saved_level = MAVO::log.level();
    pelor_test::Locked_log_capture log;
    std::string addr = "127.0.0.1";
    int svc_socket = -1;
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Tcp_server> nodes;
    std::vector<std::thread> threads;
};

}  // namespace cm_test
