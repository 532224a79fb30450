// The connection layer in process with real sockets: output order on one session, lookups of
// ids that are not registered, and accepting again after running out of descriptors.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>
#include <vector>

#include "cm.h"
#include "cm_test_util.h"
#include "log_capture.h"
#include "reactor_records.h"
#include "role_contexts.h"

using namespace cm_test;

namespace {

class Servers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The links of these tests all come from the loopback's ordinary ports: no bound per
        // source.
        pelor_test::write_service_settings("MAVOCMD_CONNECTIONS_PER_ADDRESS=0\n");
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        cmd = std::make_unique<Unix_socket_server>(*cm, unix_ios, path);
        cm->set_cmd_server(cmd.get());
        nodes = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", "48597");
        for (auto* ios : {&unix_ios, &unix_ios, &tcp_ios, &tcp_ios, &main_ios})
            threads.emplace_back([ios] { ios->run(); });
    }
    void TearDown() override
    {
        for (auto* ios : {&unix_ios, &tcp_ios, &main_ios})
            ios->stop();
        for (auto& t : threads)
            t.join();
        nodes.reset();
        cmd.reset();
        cm.reset();
    }

    pelor_test::Temp_dir dir{"cm-servers"};
    std::string path = dir / "cmd-socket";
    std::string addr = "127.0.0.1";
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Unix_socket_server> cmd;
    std::unique_ptr<Tcp_server> nodes;
    std::vector<std::thread> threads;
};

TEST_F(Servers, OutputsToOneSessionArriveWholeAndInOrder)
{
    int fd = unix_connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return cmd->session_count() == 1; }));
    const size_t size = 1 << 20;  // far more than one socket buffer: each takes many writes
    std::string expected;
    for (char c : {'a', 'b', 'c'}) {
        std::string block(size, c);
        ASSERT_EQ(0, cmd->send(2001, Session_output::copy_of(block)));
        expected += block;
    }
    std::string got;
    char buf[65536];
    while (got.size() < expected.size()) {
        ssize_t n = read(fd, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, size_t(n));
    }
    EXPECT_TRUE(got == expected) << "interleaved or lost output";
    close(fd);
}

TEST_F(Servers, IdsThatAreNotRegistered)
{
    MAVO::log.set_level(PELOR_LOG_INFO);
    pelor_test::Locked_log_capture log;
    Session_output out = Session_output::copy_of("x");
    EXPECT_EQ(-1, cmd->send(2999, out));
    EXPECT_EQ(-1, cmd->receive(2999));
    EXPECT_EQ(-1, nodes->send(3999, out));
    EXPECT_EQ(-1, nodes->disconnect(3999));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "Cannot send using id 2999, session not in map"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "Cannot receive using id 2999, session not in map"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "Cannot send using id 3999, session not in map"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "Cannot disconnect id 3999, session not in map"));
}

// The node links' sockets have their reactor records in the records' region, where a second
// burst of links takes the slots the first one left.
TEST_F(Servers, NodeLinkSocketRecordsLieInTheirRegionAndAreReused)
{
    Reactor_records& records = Reactor_records::process();
    size_t in_use = records.in_use();
    size_t touched = 0;
    constexpr size_t links = 64;
    for (int burst = 0; burst < 2; ++burst) {
        std::vector<int> fds;
        for (size_t i = 0; i < links; ++i) {
            fds.push_back(tcp_connect("127.0.0.1", 48597));
            ASSERT_GE(fds.back(), 0);
        }
        ASSERT_TRUE(pelor_test::wait_until([&] { return nodes->session_count() == links; }));
        EXPECT_GE(records.in_use(), in_use + links) << "burst " << burst;
        if (burst == 0)
            touched = records.touched_bytes();
        else
            EXPECT_EQ(touched, records.touched_bytes()) << "the second burst took new slots";
        for (int fd : fds)
            close(fd);
        ASSERT_TRUE(pelor_test::wait_until([&] { return nodes->session_count() == 0; }));
    }
}

// A node link that could not be accepted for want of descriptors is taken once there are
// descriptors again.
TEST_F(Servers, NodeLinkAcceptFailureForWantOfDescriptorsIsRetried)
{
    pelor_test::Locked_log_capture log;
    // While descriptors are out, the sanitizers cannot check a dynamic type they have not seen
    // yet: let them see the log capture's and an accepted link's first.
    MAVO::log.printf(PELOR_LOG_WARN, "descriptors run out now");
    ASSERT_EQ(1, log.count(PELOR_LOG_WARN, "descriptors run out now"));
    int first = tcp_connect("127.0.0.1", 48597);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return nodes->session_count() == 1; }));
    close(first);
    ASSERT_TRUE(pelor_test::wait_until([&] { return nodes->session_count() == 0; }));
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    struct rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(next);
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(next);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(48597);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int rc = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    bool warned = rc == 0 && pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "open files") >= 2; });
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(warned) << log.all();
    EXPECT_EQ(0u, nodes->session_count());
    EXPECT_TRUE(pelor_test::wait_until([&] { return nodes->session_count() == 1; }));
    close(client);
}

TEST_F(Servers, AcceptFailureForWantOfDescriptorsIsRetried)
{
    pelor_test::Locked_log_capture log;
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // While descriptors are out, the sanitizers cannot check a dynamic type they have not seen
    // yet: let them see the log capture's first.
    MAVO::log.printf(PELOR_LOG_WARN, "descriptors run out now");
    ASSERT_EQ(1, log.count(PELOR_LOG_WARN, "descriptors run out now"));
    struct rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(next);
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(next);  // no descriptor left for the accepted connection
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));

    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    int rc = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    bool warned = rc == 0 && pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "open files") >= 2; });
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(warned) << log.all();
    EXPECT_EQ(0u, cmd->session_count());

    // With descriptors again, the waiting connection is accepted and served.
    ASSERT_TRUE(pelor_test::wait_until([&] { return cmd->session_count() == 1; }));
    ASSERT_EQ(5, write(client, "hello", 5));
    std::string answer;
    char buf[4096];
    while (answer.empty() || answer.back() != '\x03') {
        ssize_t n = read(client, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        answer.append(buf, size_t(n));
    }
    EXPECT_NE(std::string::npos, answer.find("MAVO Cluster Master"));
    close(client);
}

// A connection's next command is read only once the answer to the previous one is queued.
TEST(CommandConnection, ReadsTheNextCommandAfterTheAnswer)
{
    pelor_test::write_service_settings();
    pelor_test::Temp_dir dir("cm-one-in-flight");
    std::string addr = "127.0.0.1", path = dir / "cmd-socket";
    MAVO::log.set_level(PELOR_LOG_VERBOSE);
    pelor_test::Locked_log_capture log;
    Role_contexts contexts;
    Cm cm(addr, *contexts.main_ios, *contexts.tcp_ios, *contexts.unix_ios, *contexts.mc_ios, *contexts.timer_ios);
    Unix_socket_server server(cm, *contexts.unix_ios, path);
    cm.set_cmd_server(&server);
    std::thread worker([&] { contexts.unix_ios->run(); });  // the main context runs on this thread, step by step

    int fd = unix_connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(7, write(fd, "verbose", 7));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count_any("delivering 7 bytes: verbose") == 1; }));
    ASSERT_EQ(5, write(fd, "hello", 5));
    contexts.main_ios->run_one();  // answers "verbose"
    char buf[4096];
    std::string first;
    while (first.empty() || first.back() != '\x03') {
        ssize_t n = read(fd, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        first.append(buf, size_t(n));
    }
    EXPECT_EQ("0\n\x03", first);
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count_any("delivering 5 bytes: hello") == 1; }));
    std::string lines = log.all();
    EXPECT_LT(lines.find("will send 2 bytes to cmd 2001"), lines.find("delivering 5 bytes: hello"));
    contexts.main_ios->run_one();  // answers "hello"
    std::string second;
    while (second.empty() || second.back() != '\x03') {
        ssize_t n = read(fd, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        second.append(buf, size_t(n));
    }
    EXPECT_NE(std::string::npos, second.find("MAVO Cluster Master"));
    close(fd);
    contexts.unix_ios->stop();
    worker.join();
    MAVO::log.set_level(PELOR_LOG_NOTE);
}

// A command that reached the main thread's queue as the role went holds its connection, whose
// socket belongs to the unix socket worker context: the teardown must release it first.
TEST(RoleContexts, QueuedCommandIsReleasedBeforeTheSocketContexts)
{
    pelor_test::write_service_settings();
    pelor_test::Temp_dir dir("cm-contexts");
    std::string addr = "127.0.0.1";
    auto contexts = std::make_unique<Role_contexts>();
    {
        Cm cm(addr, *contexts->main_ios, *contexts->tcp_ios, *contexts->unix_ios, *contexts->mc_ios,
              *contexts->timer_ios);
        Unix_socket_server server(cm, *contexts->unix_ios, dir / "cmd-socket");
        Unix_socket_ptr_t conn = cm.new_unix_socket_messenger(server, 2001, *contexts->unix_ios);
        boost::asio::post(*contexts->main_ios, [conn] { (void)conn; });
    }
    contexts.reset();  // AddressSanitizer reports a use after free when the order is wrong
    SUCCEED();
}

}  // namespace
