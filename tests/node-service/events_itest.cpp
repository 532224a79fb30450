// The node's event rings and their delivery: the publisher against a private RabbitMQ broker
// (the test declares the exchanges and queues and consumes), the hand-out to local programs
// and the log ring sent to the cluster master.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "amqp_consumer.h"
#include "log_capture.h"
#include "loopback_ports.h"
#include "rabbitmq_fixture.h"
#include "svc_server.h"

using pelor_test::Rabbitmq_broker;

namespace {

// A loopback port that nothing listens on; of the picked band, so that no connection to it can
// take it as its own source port and meet itself.
int closed_port()
{
    const int port = pelor_test::unused_port();
    if (port < 0)
        throw std::runtime_error("closed_port: no free port");
    return port;
}

using Message = pelor_test::Amqp_message;

// The console's side of the broker: the node's three exchanges with their queues.
class Console : public pelor_test::Amqp_consumer {
public:
    using Amqp_consumer::Amqp_consumer;
    bool declare_all() { return declare({"mc.all.event", "dcs.logalarm.event", "dcs.server.status"}); }
};

std::string one_event(uint64_t uid, const std::string& encoded)
{
    return "<list>\n\t<event uid='" + std::to_string(uid) + "'>" + encoded + "</event>\n</list>\n";
}

class Events : public svc_test::Server {
protected:
    static void SetUpTestSuite() { s_broker = std::make_unique<Rabbitmq_broker>(); }
    static void TearDownTestSuite() { s_broker.reset(); }

    Events()
    {
        svc.logs.set_path(tmp / "logs.dat");
        EXPECT_EQ(svc.logs.open_write(), 0);
        base = svc.events.storage()->next_id;
        log_base = svc.logs.storage()->next_id;
        point_at(*s_broker);
    }
    void point_at(const Rabbitmq_broker& broker)
    {
        svc.cm_address = "127.0.0.1";
        svc.message_queue_info.port = broker.port();
        svc.message_queue_info.user = broker.user();
        svc.message_queue_info.password = broker.password();
    }
    void queue(int sfd, const std::string& text) { send(sfd, "mavo_cmd: queue_event\nevent: " + text + "\n"); }
    uint32_t queued() const { return svc.events.storage()->n; }
    // The uid of the n-th event queued by the test (the ring counts on from earlier ones).
    uint64_t u(int n) const { return base + uint64_t(n); }
    uint64_t base = 0, log_base = 0;

    static std::unique_ptr<Rabbitmq_broker> s_broker;
};

std::unique_ptr<Rabbitmq_broker> Events::s_broker;

}  // namespace

// Each kind of event goes to its exchange: "Session Connect" to the events and the log-alarm
// exchanges, "Server Status" to the status exchange, an unlisted kind to the events exchange.
// The ring is empty once the broker confirmed them all.
TEST_F(Events, PublishesByRouteAndEmptiesTheRing)
{
    Console console(*s_broker);
    ASSERT_TRUE(console.ok());
    ASSERT_TRUE(console.declare_all());
    int sfd = connect();
    queue(sfd, "Session Connect|100|info|user=<a&b>|desktop='d'");
    queue(sfd, "Server Status|101|info|load=1");
    queue(sfd, "Something New|102|warn|x=1");
    queue(sfd, "Session Start|103|info|y=2");
    ASSERT_EQ(queued(), 4u);

    svc.forward_events_to_mc();

    EXPECT_EQ(queued(), 0u);
    auto events = console.take_all("mc.all.event");
    auto alarms = console.take_all("dcs.logalarm.event");
    auto status = console.take_all("dcs.server.status");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].body, one_event(u(1), "Session Connect|100|info|user=&lt;a&amp;b&gt;|desktop=&apos;d&apos;"));
    EXPECT_EQ(events[0].content_type, "application/xml");
    EXPECT_EQ(events[0].delivery_mode, 2);
    EXPECT_EQ(events[1].body, one_event(u(3), "Something New|102|warn|x=1"));
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[0].body, events[0].body);
    EXPECT_EQ(alarms[1].body, one_event(u(4), "Session Start|103|info|y=2"));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].body, one_event(u(2), "Server Status|101|info|load=1"));
}

// A "Log Collect" event goes to the log ring alone and never to the broker; the log ring goes
// to the cluster master as one "log_request" and is emptied by the send.
TEST_F(Events, LogCollectionsGoToTheClusterMasterOnly)
{
    Console console(*s_broker);
    ASSERT_TRUE(console.declare_all());
    int sfd = connect();
    queue(sfd, "Log Collect|200|info|path=/a");
    queue(sfd, "Log Collect|201|info|path=/b");
    EXPECT_EQ(queued(), 0u);
    svc.forward_events_to_mc();
    EXPECT_TRUE(console.take_all("mc.all.event").empty());
    EXPECT_TRUE(console.take_all("dcs.logalarm.event").empty());

    svc.our_public_ipaddr = "10.1.2.3";
    link_cm();
    svc.forward_log_to_mc();
    auto frame = cm_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, "mavo_cmd: log_request\nurl: /mc/mavo/addEvents\nmethod: post\ncontent_type: text/xml\n"
                      "svc_ipaddr: 10.1.2.3\ndbg.log_level: dbg\nhighest: " + std::to_string(log_base + 2) +
                          "\n__DATA__\n"
                      "Log Collect|200|info|path=/a\nLog Collect|201|info|path=/b\n");
    EXPECT_EQ(svc.logs.storage()->n, 0u);
    svc.forward_log_to_mc();
    EXPECT_FALSE(cm_frame());
}

// Without the events exchange the broker closes the channel: nothing leaves the ring and the
// next pass starts again from the oldest event.
TEST_F(Events, NothingLeavesTheRingWithoutTheBrokersConfirmation)
{
    Console console(*s_broker);
    ASSERT_TRUE(console.declare_all());
    ASSERT_TRUE(console.delete_exchange("mc.all.event.exchange"));
    int sfd = connect();
    queue(sfd, "Something New|1|info|a=1");
    queue(sfd, "Server Status|2|info|b=2");
    {
        pelor_test::Log_capture log;
        svc.forward_events_to_mc();
        EXPECT_EQ(log.count("failed to deliver event to message queue"), 1);
    }
    EXPECT_EQ(queued(), 2u);
    EXPECT_TRUE(svc.resend_events_to_cm);
    EXPECT_EQ(svc.events.storage()->last_sent, 0u);

    ASSERT_TRUE(console.declare_all());
    svc.forward_events_to_mc();
    EXPECT_EQ(queued(), 0u);
    auto events = console.take_all("mc.all.event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body, one_event(u(1), "Something New|1|info|a=1"));
    EXPECT_EQ(console.take_all("dcs.server.status").size(), 1u);
}

// An event for both the events and the log-alarm exchange stays in the ring until both have
// confirmed it; the retry sends it to the log-alarm exchange alone, and the events behind it
// wait their turn.
TEST_F(Events, TwoExchangeEventLeavesOnlyWhenBothConfirmed)
{
    Console console(*s_broker);
    ASSERT_TRUE(console.declare_all());
    ASSERT_TRUE(console.delete_exchange("dcs.logalarm.event.exchange"));
    int sfd = connect();
    queue(sfd, "Session Connect|1|info|a=1");
    queue(sfd, "Something New|2|info|b=2");
    {
        pelor_test::Log_capture log;
        svc.forward_events_to_mc();
        EXPECT_EQ(log.count("failed to deliver event to message queue"), 1);
    }
    EXPECT_EQ(queued(), 2u);
    EXPECT_TRUE(svc.resend_events_to_cm);
    EXPECT_EQ(svc.events.storage()->last_sent, 0u);
    auto first = console.take_all("mc.all.event");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].body, one_event(u(1), "Session Connect|1|info|a=1"));

    ASSERT_TRUE(console.declare_all());
    svc.forward_events_to_mc();
    EXPECT_EQ(queued(), 0u);
    auto alarms = console.take_all("dcs.logalarm.event");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].body, first[0].body);
    auto events = console.take_all("mc.all.event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body, one_event(u(2), "Something New|2|info|b=2"));
}

// Local programs take the events with "get_events" and confirm them with "ack_events".
TEST_F(Events, LocalHandOutResendAndAcknowledgement)
{
    int sfd = connect();
    for (int i = 1; i <= 3; ++i)
        queue(sfd, "Something|" + std::to_string(i) + "|info|n=" + std::to_string(i));
    const std::string all = "highest: " + std::to_string(u(3)) + "\n__DATA__\nSomething|1|info|n=1\nSomething|2|info|n=2\nSomething|3|info|n=3\n";

    send(sfd, "mavo_cmd: get_events\n");
    EXPECT_EQ(answer(sfd), all);
    // Awaiting the acknowledgement: nothing more, unless asked to resend.
    send(sfd, "mavo_cmd: get_events\n");
    EXPECT_EQ(answer(sfd), "");
    send(sfd, "mavo_cmd: get_events\nresend: true\n");
    EXPECT_EQ(answer(sfd), all);
    {
        pelor_test::Log_capture log;
        send(sfd, "mavo_cmd: ack_events\nuid: " + std::to_string(u(2)) + "\n");
        EXPECT_EQ(log.count("discarding event ack " + std::to_string(u(2)) + ", expecting " + std::to_string(u(3))), 1);
    }
    EXPECT_EQ(queued(), 3u);
    EXPECT_FALSE(answer(sfd));
    send(sfd, "mavo_cmd: ack_events\nuid: " + std::to_string(u(3)) + "\n");
    EXPECT_EQ(queued(), 0u);
    send(sfd, "mavo_cmd: get_events\n");
    EXPECT_EQ(answer(sfd), "");
}

// A rejected delivery ("mc_response_code" negative) keeps the events; the next publication
// starts from the oldest one.
TEST_F(Events, RejectedDeliveryIsSentAgainFromTheOldest)
{
    Console console(*s_broker);
    ASSERT_TRUE(console.declare_all());
    int sfd = connect();
    queue(sfd, "Something|1|info|n=1");
    queue(sfd, "Something|2|info|n=2");
    send(sfd, "mavo_cmd: get_events\n");
    ASSERT_TRUE(answer(sfd));
    // Awaited by the local program: the publisher sends nothing meanwhile.
    svc.forward_events_to_mc();
    EXPECT_TRUE(console.take_all("mc.all.event").empty());
    {
        pelor_test::Log_capture log;
        send(sfd, "mavo_cmd: ack_events\nmc_response_code: -85\nuid: 2\n");
        EXPECT_EQ(log.count("event forwarding sent back response"), 1);
        EXPECT_EQ(log.count(", will resend events"), 1);
    }
    EXPECT_TRUE(svc.resend_events_to_cm);
    EXPECT_EQ(queued(), 2u);
    svc.forward_events_to_mc();
    auto events = console.take_all("mc.all.event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].body, one_event(u(1), "Something|1|info|n=1"));
    EXPECT_EQ(queued(), 0u);
}

// With the broker down the ring keeps the newest 8192 of 10000 events; once a broker serves
// again they all arrive, in uid order, within two passes.
TEST_F(Events, BacklogSurvivesABrokerOutage)
{
    // The outage: a port nobody listens on (a broker of its own would cost a second start).
    svc.cm_address = "127.0.0.1";
    svc.message_queue_info.port = closed_port();
    {
        pelor_test::Log_capture log(PELOR_LOG_NOTE);
        for (int i = 1; i <= 10000; ++i)
            ASSERT_EQ(svc.events.put("Something", "info", "n=" + std::to_string(i)), 0);
        svc.forward_events_to_mc();
        EXPECT_EQ(log.count("forward_events_to_mc failed to connect:127.0.0.1"), 1);
    }
    EXPECT_EQ(queued(), 8192u);

    auto broker = std::make_unique<Rabbitmq_broker>();
    point_at(*broker);
    Console console(*broker);
    ASSERT_TRUE(console.declare_all());
    {
        pelor_test::Log_capture quiet(PELOR_LOG_WARN);
        auto t0 = std::chrono::steady_clock::now();
        for (int pass = 0; pass < 2 && queued() > 0; ++pass)
            svc.forward_events_to_mc();
        std::cerr << "drained in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
    }
    EXPECT_EQ(queued(), 0u);
    auto events = console.take_all("mc.all.event");
    ASSERT_EQ(events.size(), 8192u);
    for (size_t i = 0; i < events.size(); ++i) {
        uint64_t uid = u(10000 - 8192 + 1 + int(i));
        ASSERT_NE(events[i].body.find("<event uid='" + std::to_string(uid) + "'>"), std::string::npos) << i;
    }
    EXPECT_NE(events.back().body.find("n=10000<"), std::string::npos);
}
