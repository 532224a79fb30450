// The cluster master's console side, in this process (run it in the test sandbox, as
// scripts/bench does: it needs 127.0.0.1:5672 free, rabbitmq-server and the stand-in console):
//   - report: the 61-second status report of 10 000 desktops on 100 registered nodes, built on
//     the main thread and published to a private broker, until both lists have arrived in the
//     queues bound to the two status exchanges. Against a bare MAVO::MessageQueue connect,
//     login, send of the same two bodies and close, waited for the same way.
//   - relay: 4 and 16 node links each relaying one console request at a time to the stand-in
//     console (HTTPS, 50 ms per answer), against as many threads making the same requests
//     directly with MAVO::Http::Client.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster-master_settings.h"
#include "../tests/cluster-master/test_node.h"
#include "amqp_consumer.h"
#include "cm.h"
#include "fake_mc.h"
#include "mavo/debug.h"
#include "mavo/sys.h"
#include "rabbitmq_fixture.h"

namespace {

namespace asio = boost::asio;

// Node indices passed to join must not overlap between the rigs: the status report uses 0 to 99
// and the relays 200 to 215.
constexpr int cm_port = 48590;
constexpr int nodes_count = 100;
constexpr int desktops_per_node = 100;

// A Cm with its node server, main and TCP worker threads, for the whole program.
struct Inproc {
    // The settings are written before Cm is built. tcp_ios has no work guard, so the node server
    // must queue its work there before the threads call run(), which returns at once on an idle
    // context.
    Inproc()
    {
        cm_bench::write_settings();
        MAVO::log.set_level(PELOR_LOG_ERR);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        server = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", std::to_string(cm_port));
        cm->set_node_server(server.get());
        pelor_set_paths();
        // Four workers share tcp_ios, while main_ios and mc_ios get one thread each, so whatever
        // is posted to main_ios runs one piece at a time. unix_ios and timer_ios are not run here,
        // so nothing waiting on them fires.
        for (auto* ios : {&tcp_ios, &tcp_ios, &tcp_ios, &tcp_ios, &main_ios, &mc_ios})
            threads.emplace_back([ios] { ios->run(); });
    }
    // Runs fn on the main thread and blocks until its result is there, so fn may capture the
    // caller's locals by reference. An exception from fn is rethrown here. Calling it from the
    // main thread would deadlock, since that one thread would wait for a task only it can run.
    template <class F>
    auto on_main(F fn) -> decltype(fn())
    {
        std::packaged_task<decltype(fn())()> task(fn);
        auto result = task.get_future();
        asio::post(main_ios, [&task] { task(); });
        return result.get();
    }
    std::unique_ptr<cm_test::Test_node> join(int i)
    {
        std::string source = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250);
        auto n = std::make_unique<cm_test::Test_node>(source, "127.0.0.1", cm_port);
        n->send(cm_test::Test_node::new_server(source, "bench-" + std::to_string(i)));
        n->recv_cmd("send_desktop_status");
        return n;
    }

    std::string addr = "127.0.0.1";
    asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    // Without these guards run() would return as soon as main_ios or mc_ios had nothing queued,
    // and a later on_main would wait forever. They must be declared after the contexts whose
    // executors they take.
    asio::executor_work_guard<asio::io_context::executor_type> g1{main_ios.get_executor()}, g2{mc_ios.get_executor()};
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Tcp_server> server;
    std::vector<std::thread> threads;
};

// Built on the first call, so a rig that sets environment variables for Cm has to do so before it
// calls this.
Inproc& inproc()
{
    static Inproc* p = new Inproc;  // lives until the process ends
    return *p;
}

// --- Status report ---

struct Report_rig {
    Report_rig()
    {
        pelor_test::Rabbitmq_options o;
        o.port = 5672;
        broker = std::make_unique<pelor_test::Rabbitmq_broker>(o);
        setenv("MAVO_MQ_USER", broker->user().c_str(), 1);
        setenv("MAVO_MQ_PASSWORD", broker->password().c_str(), 1);
        Inproc& in = inproc();  // after the account settings: Cm reads them when built
        consumer = std::make_unique<pelor_test::Amqp_consumer>(*broker);
        // The queues are declared before any report is published, because an exchange drops a
        // message that no bound queue takes.
        consumer->declare({"dcs.vm.status", "dcs.servervm.status"});
        for (int i = 0; i < nodes_count; ++i) {
            auto n = in.join(i);
            // One message carries all 100 desktops of a node, each block opened by __SPLIT__0.
            // Every tenth is a server, so a node has 10 servers and 90 desktops, and the cluster
            // 1000 and 9000. The org suffix in the username keeps user5 of one node apart from
            // user5 of the next.
            std::string report = "mavo_cmd: desktop_status\n";
            for (int d = 0; d < desktops_per_node; ++d)
                report += "__SPLIT__0\nusername: user" + std::to_string(d) + "#org" + std::to_string(i) +
                          "\ndesktop: desk" + std::to_string(d) + "\nflags: 8\nis_server: " + (d % 10 == 0 ? "1" : "0") +
                          "\nsess_cpu_use: 11\nsess_mem_use: 42\nsess_diskread_speed: 100\nsess_diskwrite_speed: 200\n"
                          "disk_status: {\"vda\":{\"util\":3}}\nnic_info: [{\"mac\":\"52:54:00:12:34:56\"}]\n"
                          "total_networks_info: net0,net1\n";
            n->send(report);
            links.push_back(std::move(n));
        }
        // Both lists as the report builds them, for the bare publisher.
        while (in.on_main([&] {
            // The reports travel over sockets and are stored some time after send returns, so the
            // count is polled until all 100 * 100 = 10 000 desktops are in. It is taken on the
            // main thread, and there is no time limit.
            size_t c = 0;
            for (auto& [s, node] : in.cm->nodes())
                c += node.desktops.size();
            return c;
        }) < size_t(nodes_count * desktops_per_node))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        in.on_main([&] {
            std::ostringstream s, d;
            s << "<list>";
            d << "<list>";
            for (auto& [slot, node] : in.cm->nodes())
                for (auto& [k, desk] : node.desktops) {
                    if (desk.get_is_server())
                        in.cm->get_server_session_events(s, desk);
                    else
                        in.cm->get_session_events(d, desk);
                }
            s << "</list>";
            d << "</list>";
            server_list = s.str();
            desktop_list = d.str();
            return 0;
        });
    }
    // Until one message has arrived on each of the two queues.
    void wait_both()
    {
        // The flags are kept across passes because the two messages can arrive in different ones.
        // Once a queue has delivered, it is not read again in this call, so an extra message would
        // be left for the next one: each iteration must publish exactly one message per queue.
        // Waits without a time limit.
        bool d = false, s = false;
        while (!(d && s)) {
            d = d || !consumer->take_all("dcs.vm.status").empty();
            s = s || !consumer->take_all("dcs.servervm.status").empty();
        }
    }

    std::unique_ptr<pelor_test::Rabbitmq_broker> broker;
    std::unique_ptr<pelor_test::Amqp_consumer> consumer;
    std::vector<std::unique_ptr<cm_test::Test_node>> links;
    std::string server_list, desktop_list;
};

Report_rig& report_rig()
{
    static Report_rig* r = new Report_rig;
    return *r;
}

void BM_StatusReport(benchmark::State& state)
{
    // report_rig() has to come before inproc(): its constructor puts the broker account in the
    // environment and only then builds the Cm.
    Report_rig& rig = report_rig();
    Inproc& in = inproc();
    double build_us = 0;
    for (auto _ : state) {
        // Only the hop to the main thread and report_sessions_to_mc count towards build_ms. The
        // benchmark's own time also covers the wait until both messages have arrived.
        auto t0 = std::chrono::steady_clock::now();
        in.on_main([&] {
            in.cm->report_sessions_to_mc();
            return 0;
        });
        build_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        rig.wait_both();
    }
    state.counters["build_ms"] = benchmark::Counter(build_us / 1000 / double(state.iterations()));
    state.counters["bytes"] = double(rig.server_list.size() + rig.desktop_list.size());
}

void BM_BarePublish(benchmark::State& state)
{
    Report_rig& rig = report_rig();
    for (auto _ : state) {
        // A new connection per iteration, so connect, login and close are part of the measured
        // time.
        MAVO::MessageQueue mq;
        if (!mq.connect("127.0.0.1", 5672, false) ||
            !mq.login(pelor_test::Rabbitmq_broker::vhost, rig.broker->user(), rig.broker->password())) {
            state.SkipWithError("broker");
            return;
        }
        mq.send("dcs.servervm.status.exchange", "dcs.servervm.status.key", rig.server_list);
        mq.send("dcs.vm.status.exchange", "dcs.vm.status.key", rig.desktop_list);
        mq.close();
        rig.wait_both();
    }
}

// --- Relays ---

struct Relay_rig {
    Relay_rig()
    {
        mc = std::make_unique<pelor_test::Fake_mc>();
        mc->set_reply("/mc/mavo/bench.reply", "HTTP/1.0 200 OK\nFake-Delay-Ms: 50\n\n<ok/>");
        setenv("PELOR_HTTPS_CA_FILE", pelor_test::Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", mc->port_text().c_str(), 1);
        Inproc& in = inproc();
        // One link for each client of the largest registered argument, 16. Indices from 200 up
        // keep their addresses and names apart from the 100 report nodes that may already be
        // joined to the same Cm.
        for (int i = 0; i < 16; ++i)
            links.push_back(in.join(200 + i));
    }
    std::unique_ptr<pelor_test::Fake_mc> mc;
    std::vector<std::unique_ptr<cm_test::Test_node>> links;
};

Relay_rig& relay_rig()
{
    static Relay_rig* r = new Relay_rig;
    return *r;
}

// The requests of one client run one after another, so with 50 ms per answer an iteration takes at
// least 4 * 50 = 200 ms, whatever the number of clients.
constexpr int requests_per_client = 4;

void BM_RelayedRequests(benchmark::State& state)
{
    Relay_rig& rig = relay_rig();
    int clients = int(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                // Each thread has a link to itself, so the next mc_request answer it reads belongs
                // to the request it just sent.
                cm_test::Test_node& n = *rig.links[size_t(c)];
                std::string ip = "127.0.1." + std::to_string(2 + (200 + c) % 250);
                for (int r = 0; r < requests_per_client; ++r) {
                    n.send("mavo_cmd: mc_request\nrsvp: true\nsvc_ipaddr: " + ip + "\nsvc_id: " + std::to_string(r) +
                           "\nurl: /mc/mavo/bench\n");
                    auto a = n.recv_cmd("mc_request");
                    if (!a || (*a)["mc_response_code"] != "0")
                        ++failed;
                }
            });
        for (auto& t : threads)
            t.join();
        // The workers only count failures. The state is touched by the benchmark thread alone,
        // after all of them have been joined.
        if (failed)
            state.SkipWithError("a relay failed");
    }
    state.SetItemsProcessed(state.iterations() * clients * requests_per_client);
}

void BM_DirectRequests(benchmark::State& state)
{
    Relay_rig& rig = relay_rig();
    int clients = int(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&] {
                for (int r = 0; r < requests_per_client; ++r) {
                    MAVO::Http::Client client("127.0.0.1", rig.mc->port_text(), PELOR_LOG_INFO);
                    client.set_ssl();
                    client.add_property("Authorization", "");
                    std::string body;
                    if (client.get("/mc/mavo/bench", body) != 0)
                        ++failed;
                }
            });
        for (auto& t : threads)
            t.join();
        if (failed)
            state.SkipWithError("a request failed");
    }
    state.SetItemsProcessed(state.iterations() * clients * requests_per_client);
}

}  // namespace

// Benchmarks run in the order registered. The status ones come first because Report_rig must set
// the broker account before the shared Cm is built, and Relay_rig would build it without one. Real
// time is used since the work happens on other threads.
BENCHMARK(BM_StatusReport)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_BarePublish)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
// The argument is the number of clients and indexes Relay_rig's links, so it must not exceed 16.
BENCHMARK(BM_RelayedRequests)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DirectRequests)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
