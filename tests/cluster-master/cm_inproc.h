// A Cm in the test process with its node-link server on 127.0.0.1:port, its main and TCP
// worker io contexts run by test threads, and test-side nodes (test_node.h) that register
// from their own 127.x source addresses.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm.h"
#include "log_capture.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "sandbox.h"
#include "test_node.h"

namespace cm_test {

class Inproc_cm : public ::testing::Test {
protected:
    explicit Inproc_cm(int port) : m_port(port) {}

    // settings: extra lines of the node settings file.
    void start(const std::string& settings = "")
    {
        // The test's own lines win; by default the nodes' 127.x sources are admitted.
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=VERBOSE\n" + settings + "MAVOCMD_ADMITTED_NODES=127.0.0.0/8\n");
        // This process stands for the local node service: it serves the service's socket and
        // holds the local node's link.
        svc_socket = serve_unix(MAVO::Svc::get_socket(0));
        ASSERT_GE(svc_socket, 0);
        for (const char* dir : {"/.mavo", "/.mavo-local", "/logs"})
            mkdir((pelor_test::service_home() + dir).c_str(), 0755);
        mkdir("/var/lib/mavo/login.log", 0755);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        nodes = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", std::to_string(m_port));
        cm->set_node_server(nodes.get());
        commands = std::make_unique<Unix_socket_server>(*cm, unix_ios, command_dir / "cmd-socket");
        cm->set_cmd_server(commands.get());
        command_conn = std::make_shared<Answers>(*cm, *commands, 2001, unix_ios);
        pelor_set_paths();
        for (auto* ios : {&tcp_ios, &tcp_ios, &main_ios, &mc_ios})
            threads.emplace_back([ios] { ios->run(); });
    }
    void TearDown() override
    {
        for (auto* ios : {&tcp_ios, &main_ios, &mc_ios})
            ios->stop();
        for (auto& t : threads)
            t.join();
        nodes.reset();
        command_conn.reset();
        commands.reset();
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
    // A text command's answer, run on the main thread.
    // A command answered after its file work is waited for (at most a minute).
    std::string command(const std::string& line)
    {
        auto& answers = static_cast<Answers&>(*command_conn);
        std::optional<std::string> now = on_main([&]() -> std::optional<std::string> {
            std::ostringstream out;
            cm->cmd_parser(line, answers, out);
            if (answers.take_answer_later())
                return std::nullopt;
            return out.str();
        });
        return now ? *now : answers.next(std::chrono::seconds(60));
    }
    // Asks "hello" from another thread: whether the main thread answered it within bound. Then
    // release() ends what may hold the main thread up, and the answer is waited for in full.
    bool answers_hello_within(std::chrono::milliseconds bound, const std::function<void()>& release)
    {
        auto answer = std::async(std::launch::async, [this] { return command("hello"); });
        const bool in_time = answer.wait_for(bound) == std::future_status::ready;
        release();
        EXPECT_NE(std::string::npos, answer.get().find("Cluster Master"));
        return in_time;
    }
    // The command connection: the answers given later are kept here, in order.
    class Answers : public Command_messenger {
    public:
        using Command_messenger::Command_messenger;
        void send_answer(const std::string& text) override
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_answers.push_back(text);
            m_cv.notify_all();
        }
        std::string next(std::chrono::seconds timeout)
        {
            std::unique_lock<std::mutex> g(m_mutex);
            if (!m_cv.wait_for(g, timeout, [&] { return !m_answers.empty(); }))
                return "(no answer within the time)";
            std::string text = std::move(m_answers.front());
            m_answers.pop_front();
            return text;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        std::deque<std::string> m_answers;
    };
    // A node that registered (its "send_desktop_status" has arrived).
    std::unique_ptr<Test_node> join(const std::string& source, const std::string& uuid, const std::string& extra = "")
    {
        auto n = std::make_unique<Test_node>(source, "127.0.0.1", m_port);
        EXPECT_TRUE(n->ok());
        EXPECT_TRUE(n->send(Test_node::new_server(source, uuid, extra)));
        EXPECT_TRUE(n->recv_cmd("send_desktop_status")) << source;
        return n;
    }

    pelor_log_level_t saved_level = MAVO::log.level();
    pelor_test::Locked_log_capture log;
    std::string addr = "127.0.0.1";
    int svc_socket = -1;
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{main_ios.get_executor()};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mc_guard{mc_ios.get_executor()};
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Tcp_server> nodes;
    pelor_test::Temp_dir command_dir{"cm-inproc"};
    std::unique_ptr<Unix_socket_server> commands;
    Unix_socket_ptr_t command_conn;
    std::vector<std::thread> threads;

private:
    int m_port;
};

}  // namespace cm_test
