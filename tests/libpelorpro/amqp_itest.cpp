// The AMQP publisher against a private RabbitMQ broker.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "mavo/amqp.h"
#include "mavo/events.h"
#include "rabbitmq_fixture.h"
#include "sandbox.h"

using pelor_test::Rabbitmq_broker;
using testing::HasSubstr;

namespace {

// The defaults describe a message that was not fetched. An ok message with mode -1 or an empty
// content type came without that property.
struct Consumed {
    bool ok = false;
    std::string body;
    std::string content_type;
    int delivery_mode = -1;
};

// Takes one message off a queue with a connection of its own.
Consumed consume_one(const Rabbitmq_broker& broker, const std::string& queue) {
    Consumed c;
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    // The socket object belongs to the connection, so destroying the connection is all the cleanup
    // needed after a failed open.
    if (amqp_socket_open(sock, "127.0.0.1", broker.port()) != AMQP_STATUS_OK) {
        amqp_destroy_connection(conn);
        return c;
    }
    amqp_rpc_reply_t r = amqp_login(conn, Rabbitmq_broker::vhost, 0, 131072, 0,
                                    AMQP_SASL_METHOD_PLAIN, broker.user().c_str(),
                                    broker.password().c_str());
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        amqp_channel_open(conn, 1);
        // The final 1 means no acknowledgement is expected, so the broker drops the message as
        // soon as it is delivered. An empty queue also counts as a normal reply, which is why the
        // method id is checked as well.
        r = amqp_basic_get(conn, 1, amqp_cstring_bytes(queue.c_str()), 1);
        if (r.reply_type == AMQP_RESPONSE_NORMAL && r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
            amqp_message_t message;
            // The get reply only announces the message. Its properties and body follow as separate
            // frames and are read here, and the library's memory must be released once they are
            // copied.
            if (amqp_read_message(conn, 1, &message, 0).reply_type == AMQP_RESPONSE_NORMAL) {
                c.ok = true;
                // AMQP byte strings carry a length and no terminator, so the copies need an
                // explicit size.
                c.body.assign(static_cast<char*>(message.body.bytes), message.body.len);
                if (message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
                    c.content_type.assign(static_cast<char*>(message.properties.content_type.bytes),
                                          message.properties.content_type.len);
                if (message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
                    c.delivery_mode = message.properties.delivery_mode;
                amqp_destroy_message(&message);
            }
        }
        amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    }
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return c;
}

// The broker lists one connection per line by user name. Only lines equal to the test user count,
// so a header or another user's connection does not disturb the result.
int count_connections(const Rabbitmq_broker& broker) {
    auto [rc, out] = broker.ctl({"-q", "list_connections", "user"});
    EXPECT_EQ(rc, 0) << out;
    int n = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line == broker.user())
            ++n;
    return n;
}

// login() is tried only if connect() succeeded. The false asks for a connection without TLS.
bool connect_and_login(MAVO::MessageQueue& mq, const Rabbitmq_broker& broker) {
    return mq.connect("127.0.0.1", broker.port(), false) &&
           mq.login(Rabbitmq_broker::vhost, broker.user(), broker.password());
}

}  // namespace

TEST(AmqpPublisher, DeadPortFailsCleanly) {
    MAVO::MessageQueue mq;
    // Nothing should be listening on a free port, so the connection is refused. The calls below
    // must then report failure without a connection: send() with a nonzero code, the others with
    // false.
    EXPECT_FALSE(mq.connect("127.0.0.1", pelor_test::free_tcp_port(), false));
    EXPECT_FALSE(mq.connected());
    mq.close();  // nothing to close
    EXPECT_FALSE(mq.login("/mavo-mc", "u", "p"));
    EXPECT_FALSE(mq.declareQueue("q"));
    EXPECT_NE(mq.send("x", "k", "<list/>"), 0);
    EXPECT_FALSE(mq.checkResponse());
}

TEST(AmqpPublisher, ConfiguredSettings) {
    // Variables inherited from the caller's environment would hide the defaults, so they go first.
    // The port is not set by itself but follows the TLS switch: 5672 without it, 5671 with it.
    unsetenv("MAVO_MQ_PASSWORD");
    unsetenv("MAVO_MQ_TLS");
    EXPECT_EQ(MAVO::MessageQueue::configured_password(), "brume-tosh");
    EXPECT_FALSE(MAVO::MessageQueue::configured_tls());
    EXPECT_EQ(MAVO::MessageQueue::configured_port(), 5672);
    setenv("MAVO_MQ_PASSWORD", "other-pass", 1);
    setenv("MAVO_MQ_TLS", "yes", 1);
    EXPECT_EQ(MAVO::MessageQueue::configured_password(), "other-pass");
    EXPECT_TRUE(MAVO::MessageQueue::configured_tls());
    EXPECT_EQ(MAVO::MessageQueue::configured_port(), 5671);
    unsetenv("MAVO_MQ_PASSWORD");
    unsetenv("MAVO_MQ_TLS");
}

TEST(AmqpBroker, DeclarePublishConsumeAndConnectionHandling) {
    Rabbitmq_broker broker;
    MAVO::MessageQueue mq;
    ASSERT_TRUE(connect_and_login(mq, broker));

    // What the node service declares for its event route, and a plain queue.
    ASSERT_TRUE(mq.declareExchange("mc.all.event.exchange", "direct"));
    ASSERT_TRUE(mq.declareExchange("mc.all.event.dlexchange", "direct"));
    // Messages that wait longer than 60000 ms are passed on to the dead-letter exchange under the
    // given key. The arguments are checked further down as the broker reports them.
    ASSERT_TRUE(mq.declareQueue("mc.all.event.queue", 60000, "mc.all.event.dlexchange",
                                "mc.all.event.dlkey"));
    ASSERT_TRUE(mq.declareQueue("ttl.only", 60000));
    ASSERT_TRUE(mq.declareQueue("plain.queue"));
    // The binding comes last because the broker accepts it only when both the exchange and the
    // queue exist.
    ASSERT_TRUE(mq.bindQueue("mc.all.event.exchange", "mc.all.event.queue", "mc.all.event.key"));

    auto [rc, queues] = broker.ctl({"-q", "list_queues", "-p", Rabbitmq_broker::vhost, "name",
                                    "durable", "auto_delete", "exclusive", "arguments"});
    ASSERT_EQ(rc, 0) << queues;
    // Each line is stored under its first column, the queue name, so the checks do not depend on
    // the order in which the broker lists the queues.
    std::map<std::string, std::string> rows;
    std::istringstream in(queues);
    for (std::string line; std::getline(in, line);)
        rows[line.substr(0, line.find('\t'))] = line;
    // The three flags are durable, auto-delete and exclusive, in the order requested above: the
    // queue survives a broker restart and is not tied to one connection.
    EXPECT_THAT(rows["mc.all.event.queue"], HasSubstr("\ttrue\tfalse\tfalse\t"));
    EXPECT_THAT(rows["mc.all.event.queue"],
                testing::AllOf(HasSubstr("{\"x-message-ttl\",60000}"),
                               HasSubstr("{\"x-dead-letter-exchange\",\"mc.all.event.dlexchange\"}"),
                               HasSubstr("{\"x-dead-letter-routing-key\",\"mc.all.event.dlkey\"}")));
    // The square brackets are part of the match, so the time limit must be the only argument. The
    // plain queue must show an empty list.
    EXPECT_THAT(rows["ttl.only"], HasSubstr("[{\"x-message-ttl\",60000}]"));
    EXPECT_THAT(rows["plain.queue"], testing::EndsWith("\ttrue\tfalse\tfalse\t[]"));

    // One queued event out of the ring, published, consumed.
    MAVO::Events::File ring("/var/log/mavo/sysevents1.dat");
    ASSERT_EQ(ring.open_write(), 0);
    ASSERT_EQ(ring.put("Server Offline", "info", "host_uuid=%s|message=offline_manually", "u-1"), 0);
    std::ostringstream xml;
    // to_map() stores the number of the last event it wrote here, and the same number later marks
    // that event as sent and acknowledged.
    std::uint64_t last = 0;
    EXPECT_EQ(ring.to_map(xml, false, last, {{"Server Offline", 1}}), 1);
    EXPECT_EQ(mq.send("mc.all.event.exchange", "mc.all.event.key", xml.str()), 0);
    // The ring is told only after the publish. If the event were acknowledged first, a failed send
    // would lose it, because ack() is what removes it from the ring.
    ring.set_last_sent(last);
    ring.ack(last);
    EXPECT_TRUE(ring.is_empty());

    Consumed c = consume_one(broker, "mc.all.event.queue");
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.body, xml.str());
    EXPECT_EQ(c.content_type, "application/xml");
    // Mode 2 is AMQP's persistent delivery, which together with a durable queue lets a message
    // outlast a broker restart.
    EXPECT_EQ(c.delivery_mode, 2);

    // A declaration the broker refuses (the queue exists with other arguments).
    EXPECT_FALSE(mq.declareQueue("ttl.only", 1000));
    // The queue already exists with 60000, so asking for 1000 is a conflict. The broker's refusal
    // stays readable through last_reply().
    EXPECT_EQ(mq.last_reply().reply_type, AMQP_RESPONSE_SERVER_EXCEPTION);

    // connect again: the first connection is closed before the second is opened.
    MAVO::MessageQueue twice;
    ASSERT_TRUE(connect_and_login(twice, broker));
    ASSERT_TRUE(connect_and_login(twice, broker));
    // With this connection gone, only those of the second object remain: the count would stay at 2
    // if connecting again had left the first one open.
    mq.close();
    // The broker's connection list lags behind the sockets, so the count is polled and not read
    // once.
    EXPECT_TRUE(pelor_test::wait_until([&] { return count_connections(broker) == 1; },
                                       std::chrono::seconds(60), std::chrono::milliseconds(500)));
    EXPECT_TRUE(twice.declareQueue("plain.queue"));
    twice.close();
    EXPECT_FALSE(twice.connected());

    // A refused login leaves the connection to close().
    MAVO::MessageQueue refused;
    ASSERT_TRUE(refused.connect("127.0.0.1", broker.port(), false));
    EXPECT_FALSE(refused.login(Rabbitmq_broker::vhost, broker.user(), "wrong"));
    // A refused login does not reset the object. It still counts as connected until the caller
    // closes it.
    EXPECT_TRUE(refused.connected());
    refused.close();
    EXPECT_FALSE(refused.connected());
}

TEST(AmqpBroker, TlsModeVerifiesThePeer) {
    pelor_test::Temp_dir tls;
    pelor_test::Temp_dir other_ca;
    const std::string script =
        std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
    // The script runs once per directory and makes two separate authorities. The broker uses the
    // first, so the second is a proper CA that did not sign the broker's certificate.
    for (const std::string& dir : {tls.path(), other_ca.path()}) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit ends the child without running the exit handlers
            // copied from the test process, and 127 then fails the status check in the parent.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    pelor_test::Rabbitmq_options options;
    options.tls = true;
    options.tls_dir = tls.path();
    Rabbitmq_broker broker(options);

    struct Case {
        std::string ca;
        std::string host;
        bool connects;
    } cases[] = {
        {tls / "ca.pem", "127.0.0.1", true},
        {tls / "ca.pem", "localhost", true},
        {other_ca / "ca.pem", "127.0.0.1", false},  // the broker's certificate is not trusted
        {tls / "ca.pem", "127.0.0.2", false},       // trusted, but for another name
    };
    for (const Case& c : cases) {
        // The CA file is named through the environment, so it must be set before the connection is
        // made. A new object per case keeps an earlier connection out of the result.
        setenv("MAVO_MQ_TLS_CACERT", c.ca.c_str(), 1);
        MAVO::MessageQueue mq;
        EXPECT_EQ(mq.connect(c.host, broker.tls_port(), true), c.connects) << c.host << " " << c.ca;
        if (c.connects) {
            EXPECT_TRUE(mq.login(Rabbitmq_broker::vhost, broker.user(), broker.password()));
            // The second accepted case declares the same queue again, which succeeds because the
            // arguments are identical.
            EXPECT_TRUE(mq.declareQueue("over.tls"));
        } else {
            EXPECT_FALSE(mq.connected());
        }
    }
    // A plain connection to the TLS port does not log in.
    MAVO::MessageQueue plain;
    // The TCP connection alone may well succeed, since the plain client expects no handshake.
    // Either outcome is accepted, and only a successful login would be an error.
    if (plain.connect("127.0.0.1", broker.tls_port(), false)) {
        EXPECT_FALSE(plain.login(Rabbitmq_broker::vhost, broker.user(), broker.password()));
    }
    unsetenv("MAVO_MQ_TLS_CACERT");
}
