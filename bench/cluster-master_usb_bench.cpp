// The main thread's stall for each USB inventory the cluster master publishes (run it in the
// test sandbox, as scripts/bench does: it needs 127.0.0.1:5672 free and rabbitmq-server).
// 1000 devices on 50 nodes make, every 10 s, 50 reports of 20 devices each; every report is
// published whole as one "Report Device" event with a connect and login of its own:
//   - per_event_publish: Cm::publish_usb_event with one node's report (connect, login,
//     publish), what the main thread would wait for if it published itself.
//   - kept_connection: the same bodies published on one connection kept open by the benchmark.
//   - main_thread_stall: Cm::push_event_to_queue, which builds the body and hands the publish to
//     the relay pool; each event is waited for in the queue (untimed) before the next.
// The stall's share of the main thread is 50 / 10 s times the time of one event.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>

#include "amqp_consumer.h"
#include "cluster-master_settings.h"
#include "cm.h"
#include "rabbitmq_fixture.h"

namespace {

constexpr int devices_per_report = 1000 / 50;

// One node's usb_info text with 20 devices.
std::string report_text()
{
    std::string text = "{\"usb\":[";
    for (int i = 0; i < devices_per_report; ++i) {
        if (i)
            text += ",";
        text += "{\"busnum\":1,\"devnum\":" + std::to_string(i + 2) + ",\"class\":\"0\",\"subClass\":\"0\",\"vid\":\"46d\","
                "\"pid\":\"" + std::to_string(0xc000 + i) + "\",\"name\":\"USB Receiver\",\"manufacturer\":\"Maker\","
                "\"type\":\"hid\",\"driver\":\"usbhid\",\"protocol\":\"0\",\"rate\":\"12\",\"operation_type\":\"add\","
                "\"usb_host_uuid\":\"4c4c4544-0044-3010-8052-b4c04f4e3232\",\"host_ip\":\"10.0.0.17\","
                "\"vm_host_server_ip\":\"\",\"vm_uuid\":\"\",\"plugin_status\":1,\"redirect_status\":0,\"port\":0}";
    }
    return text + "]}";
}

struct Rig {
    Rig()
    {
        cm_bench::write_settings();
        pelor_test::Rabbitmq_options o;
        o.port = 5672;
        broker = std::make_unique<pelor_test::Rabbitmq_broker>(o);
        setenv("MAVO_MQ_USER", broker->user().c_str(), 1);
        setenv("MAVO_MQ_PASSWORD", broker->password().c_str(), 1);
        MAVO::log.set_level(PELOR_LOG_ERR);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        consumer = std::make_unique<pelor_test::Amqp_consumer>(*broker);
        text = "deviceType=usb|device_info=" + report_text();
        cm->publish_usb_event(body());  // declares the exchange and queue
    }
    std::string body() const
    {
        std::ostringstream b;
        b << "<list>\n";
        Cm::format_event_info(b, "Report Device", "info", text);
        b << "</list>\n";
        return b.str();
    }
    // Keeps the queue from growing through the run.
    void drain() { consumer->take_queue(Cm::usb_queue_name); }

    std::string addr = "127.0.0.1";
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    std::unique_ptr<pelor_test::Rabbitmq_broker> broker;
    std::unique_ptr<Cm> cm;
    std::unique_ptr<pelor_test::Amqp_consumer> consumer;
    std::string text;
};

Rig& rig()
{
    static Rig* r = new Rig;  // lives until the process ends
    return *r;
}

void per_event_publish(benchmark::State& state)
{
    Rig& r = rig();
    int n = 0;
    for (auto _ : state) {
        r.cm->publish_usb_event(r.body());
        if (++n % 200 == 0) {
            state.PauseTiming();
            r.drain();
            state.ResumeTiming();
        }
    }
    r.drain();
}
BENCHMARK(per_event_publish)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void kept_connection(benchmark::State& state)
{
    Rig& r = rig();
    const _Mavo_Message_Queue_Info& q = r.cm->usb_mq_info();
    MAVO::MessageQueue mq;
    if (!mq.connect(q.host, q.port, q.tls) || !mq.login(q.vhost, q.user, q.password)) {
        state.SkipWithError("no broker");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        if (mq.send(q.exchange, q.key, r.body()) != 0)
            state.SkipWithError("publish failed");
        if (++n % 200 == 0) {
            state.PauseTiming();
            r.drain();
            state.ResumeTiming();
        }
    }
    r.drain();
}
BENCHMARK(kept_connection)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void main_thread_stall(benchmark::State& state)
{
    Rig& r = rig();
    for (auto _ : state) {
        r.cm->push_event_to_queue("Report Device", "info", r.text);
        state.PauseTiming();
        size_t got = 0;
        while (got == 0)
            got = r.consumer->take_queue(Cm::usb_queue_name).size();
        state.ResumeTiming();
    }
}
BENCHMARK(main_thread_stall)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
