// Draining a full event ring to a private RabbitMQ broker in one publisher pass, against a raw
// librabbitmq publisher sending the same 8192 messages to the same broker, with the same
// publisher confirms (one message confirmed before the next). Needs rabbitmq-server; run it in
// the test sandbox (scripts/bench does).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <memory>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "rabbitmq_fixture.h"
#include "svc.h"

namespace {

// Both benchmarks send this many messages per iteration and multiply their item count by it, so
// their rates stay comparable only while both use this one constant.
constexpr int ring_events = 8192;

// The function-local statics start the broker and declare the exchange, queue and binding once, at
// the first call. The lambda uses b, so b has to be defined before it. The drain benchmark makes
// that first call ahead of its loop, the raw one inside a paused section, which keeps broker
// start-up out of the times.
pelor_test::Rabbitmq_broker& broker()
{
    static pelor_test::Rabbitmq_broker b;
    static bool declared = [] {
        MAVO::MessageQueue mq;
        bool ok = mq.connect("127.0.0.1", b.port(), false) &&
                  mq.login(pelor_test::Rabbitmq_broker::vhost, b.user(), b.password()) &&
                  mq.declareExchange("mc.all.event.exchange", "direct") && mq.declareQueue("bench.q") &&
                  mq.bindQueue("mc.all.event.exchange", "bench.q", "mc.all.event.key");
        return ok;
    }();
    (void)declared;
    return b;
}

// Nothing here consumes bench.q, so without a purge the third iteration would publish on top of
// 16384 old messages.
void purge()
{
    auto [rc, out] = broker().ctl({"purge_queue", "-p", pelor_test::Rabbitmq_broker::vhost, "bench.q"});
    (void)rc;
    (void)out;
}

// For i = 7 the uid is 7 and the text ends in n=7, the same n= text that the drain benchmark puts
// in its ring.
std::string event_body(int i)
{
    return "<list>\n\t<event uid='" + std::to_string(i) + "'>Something|1|info|n=" + std::to_string(i) +
           "</event>\n</list>\n";
}

void BM_ServiceDrainsRing(benchmark::State& state)
{
    pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=marun-mavo\n");
    pelor_test::Temp_dir tmp("events-bench");
    Svc svc(1, 20, true);
    svc.events.set_path(tmp / "events.dat");
    svc.events.open_write();
    svc.cm_address = "127.0.0.1";
    svc.message_queue_info.port = broker().port();
    svc.message_queue_info.user = broker().user();
    svc.message_queue_info.password = broker().password();
    // Each acknowledged event is logged at NOTE, and NOTE lines pass the log's filter at every
    // level but off: the log is off, the comparison is of the delivery.
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    for (auto _ : state) {
        // Purging and filling the ring stay untimed; only the forwarding pass is measured.
        state.PauseTiming();
        purge();
        for (int i = 0; i < ring_events; ++i)
            svc.events.put("Something", "info", "n=" + std::to_string(i));
        state.ResumeTiming();
        svc.forward_events_to_mc();
        // Leftover events would still be counted as delivered in the item total below, so the run
        // is reported as an error instead.
        if (svc.events.storage()->n != 0) {
            state.SkipWithError("ring not drained in one pass");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * ring_events);
}

void BM_RawConfirmedPublisher(benchmark::State& state)
{
    std::vector<std::string> bodies;
    for (int i = 0; i < ring_events; ++i)
        bodies.push_back(event_body(i));
    for (auto _ : state) {
        state.PauseTiming();
        purge();
        state.ResumeTiming();
        // Timing has already resumed: connecting, logging in and closing are part of each
        // iteration, spread over its 8192 messages.
        amqp_connection_state_t conn = amqp_new_connection();
        amqp_socket_t* sock = amqp_tcp_socket_new(conn);
        amqp_socket_open(sock, "127.0.0.1", broker().port());
        // The first 0 sets no channel limit and the second turns heartbeats off; 131072 is the
        // largest frame in bytes.
        amqp_login(conn, pelor_test::Rabbitmq_broker::vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                   broker().user().c_str(), broker().password().c_str());
        amqp_channel_open(conn, 1);
        amqp_get_rpc_reply(conn);
        // Without confirm mode the broker sends no acks, and the wait loop below would block after
        // the first message.
        amqp_confirm_select(conn, 1);
        amqp_get_rpc_reply(conn);
        amqp_basic_properties_t props = {};
        // Only properties whose flag is set go on the wire, so a new field needs its flag here
        // too.
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
        props.content_type = amqp_cstring_bytes("application/xml");
        props.delivery_mode = 2;
        for (auto& body : bodies) {
            // The struct borrows the string's memory; bodies outlives the publish call, which only
            // reads it.
            amqp_bytes_t b = {body.size(), const_cast<char*>(body.data())};
            amqp_basic_publish(conn, 1, amqp_cstring_bytes("mc.all.event.exchange"),
                               amqp_cstring_bytes("mc.all.event.key"), 0, 0, &props, b);
            // One message is outstanding at a time, so an ack can only be for the one just
            // published and its delivery tag needs no check.
            for (;;) {
                amqp_frame_t frame;
                if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK)
                    break;
                if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD)
                    break;
            }
        }
        amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
        // Destroying the connection also frees the socket object, so sock has no release of its
        // own.
        amqp_destroy_connection(conn);
    }
    state.SetItemsProcessed(state.iterations() * ring_events);
}

}  // namespace

// Real time is used because waiting for the broker costs this process little CPU time.
BENCHMARK(BM_ServiceDrainsRing)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawConfirmedPublisher)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
