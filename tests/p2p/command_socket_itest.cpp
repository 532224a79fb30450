// The command socket on its own thread, with clients on the node-service framing: the query
// table, the task ring behind it, broken and unwelcome clients, and the ring under two threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <thread>

#include "log_capture.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"
#include "p2p.h"
#include "p2p_svc.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace {

// A client of the socket as the client-device daemon is one.
struct Client {
    int fd = -1;
    pelorprod_key_t key = 0;
    Client()
    {
        fd = pelor_unix_connect(kP2PSocketPath, false);
        key = MAVO::Svc::make_key(kP2PSocketPath);
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send(const std::string& body) { return MAVO::Svc::send_msg(fd, key, body, 2000) == 0; }
    std::string recv()
    {
        std::string body;
        if (MAVO::Svc::recv_msg(fd, key, body, 10000) != 0)
            return "<no reply>";
        return body;
    }
    std::string ask(const std::string& body) { return send(body) ? recv() : "<not sent>"; }
    // True when the server closed the connection (a read gives end of stream) within the wait.
    bool closed_by_server(std::chrono::milliseconds wait = 10s)
    {
        return pelor_test::wait_until(
            [&] {
                char c;
                ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
                return n == 0;
            },
            wait, 10ms);
    }
};

class CommandSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sigusr2_received = false;
        pelor_test::write_service_settings("");
        server = std::thread([this] { unix_server_thread(&ring); });
        ASSERT_TRUE(pelor_test::wait_until([] { return pelor_unix_connect(kP2PSocketPath, true) == 0; }, 20s));
    }
    void TearDown() override { stop(); }
    void stop()
    {
        g_sigusr2_received = true;
        if (server.joinable())
            server.join();
        g_sigusr2_received = false;
    }
    std::vector<p2p_task_s> drain()
    {
        std::vector<p2p_task_s> out;
        while (p2p_task_s* t = pop_task(ring)) {
            out.push_back(*t);
            delete t;
        }
        return out;
    }

    Ring_Queue ring{kTaskQueueSlots, int(sizeof(p2p_task_s))};
    std::thread server;
};

TEST_F(CommandSocket, AnswersEveryQueryTypeAndQueuesTheTaskKinds)
{
    set_gold_list("old");
    struct Case {
        std::string request;
        std::string reply;
        int queued_kind;  // -1: nothing queued
    } cases[] = {
        {"querytype:1\n", "result:success\n        |      |        |      \n", -1},
        {"querytype:2\nimgname:win10\nusername:alice\n", "result:success\n", 2},
        {"querytype:3\nimgname:win10\nusername:alice\n", "result:success\n", 3},
        {"querytype:4\nimgname:win10\nusername:alice\n", "result:success\n", 4},
        {"querytype:9\nimgname:win10\nusername:alice\n", "result:success\n", 9},
        {"querytype: 10\nimgname: win10\nusername: alice\n", "result:success\n", 10},
        {"querytype:2\nimgname:win10\n", "result:failed\n", -1},
        {"querytype:2\nusername:alice\n", "result:failed\n", -1},
        {"querytype:5\n", "result:failed\nreason:not find\n", -1},
        {"querytype:6\nimgname:win10\n", "result:failed\nreason:not find\n", -1},
        {"querytype:7\nimgname:win10\n", "result:failed\nreason:not find\n", -1},
        {"querytype:11\n", "result:failed\nreason:not find\n", -1},
        {"querytype:-1\n", "result:failed\nreason:not find\n", -1},
        // No type is type 0; type 0 without a name is refused.
        {"imgname:\n", "result:failed\nreason:not find\n", -1},
        {"querytype:0\nimgname:nosuch\n", "result:failed\nreason::not find the torrent\n", -1},
        // Names that are not one path component, or do not fit the record, are never queued.
        {"querytype:2\nimgname:../x\nusername:alice\n", "result:failed\n", -1},
        {"querytype:3\nimgname:..\nusername:alice\n", "result:failed\n", -1},
        {"querytype:3\nimgname:a/b\nusername:alice\n", "result:failed\n", -1},
        {"querytype:2\nimgname:" + std::string(128, 'n') + "\nusername:alice\n", "result:failed\n", -1},
        {"querytype:2\nimgname:win10\nusername:" + std::string(128, 'u') + "\n", "result:failed\n", -1},
        {"querytype:0\nimgname:../x\n", "result:failed\n", -1},
        {"querytype:8\ngoldlist:\n", "result:failed\n", -1},
    };
    Client c;
    ASSERT_GE(c.fd, 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        EXPECT_EQ(c.ask(k.request), k.reply);
        auto tasks = drain();
        if (k.queued_kind < 0) {
            EXPECT_TRUE(tasks.empty());
        } else {
            ASSERT_EQ(tasks.size(), 1u);
            EXPECT_EQ(tasks[0].kind, k.queued_kind);
            EXPECT_STREQ(tasks[0].imgname, "win10");
            EXPECT_STREQ(tasks[0].username, "alice");
        }
    }
    // The empty list left the old one; a new list replaces it whole.
    EXPECT_TRUE(is_gold_autoupdate("old"));
    EXPECT_EQ(c.ask("querytype:8\ngoldlist:a|b\n"), "result:success\n");
    EXPECT_TRUE(is_gold_autoupdate("a"));
    EXPECT_TRUE(is_gold_autoupdate("b"));
    EXPECT_FALSE(is_gold_autoupdate("old"));

    // A 127-byte name is the longest that fits, and arrives whole.
    std::string longest(127, 'n');
    EXPECT_EQ(c.ask("querytype:2\nimgname:" + longest + "\nusername:alice\n"), "result:success\n");
    auto tasks = drain();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(std::string(tasks[0].imgname), longest);

    // Two requests back to back on one connection: two replies, in order.
    ASSERT_TRUE(c.send("querytype:11\n"));
    ASSERT_TRUE(c.send("querytype:3\nimgname:w\nusername:u\n"));
    EXPECT_EQ(c.recv(), "result:failed\nreason:not find\n");
    EXPECT_EQ(c.recv(), "result:success\n");
}

TEST_F(CommandSocket, AFullRingRefusesTasksUntilDrainedAndReusedSlotsHoldNoOldBytes)
{
    Client c;
    std::string long_name(100, 'L');
    for (int i = 0; i < kTaskQueueSlots; ++i)
        ASSERT_EQ(c.ask("querytype:2\nimgname:" + long_name + "\nusername:user-with-a-long-name\n"),
                  "result:success\n")
            << i;
    EXPECT_EQ(c.ask("querytype:2\nimgname:late\nusername:u\n"), "result:failed\nreason:queue full\n");
    auto tasks = drain();
    ASSERT_EQ(tasks.size(), size_t(kTaskQueueSlots));
    EXPECT_EQ(std::string(tasks.back().imgname), long_name);

    EXPECT_EQ(c.ask("querytype:4\nimgname:s\nusername:u\n"), "result:success\n");
    tasks = drain();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind, 4);
    EXPECT_EQ(std::string(tasks[0].imgname, sizeof(tasks[0].imgname)), "s" + std::string(127, '\0'));
    EXPECT_EQ(std::string(tasks[0].username, sizeof(tasks[0].username)), "u" + std::string(127, '\0'));
}

TEST_F(CommandSocket, BrokenClientsAreClosedWhileOthersAreServed)
{
    pelor_test::Log_capture log;
    Client half;
    char part[10] = {};
    ASSERT_EQ(::send(half.fd, part, sizeof(part), MSG_NOSIGNAL), ssize_t(sizeof(part)));
    Client bad_magic;
    MAVO::Svc::Msg_header h(bad_magic.key, 4);
    h.magic ^= 0x5a5a5a5a;
    std::string frame(reinterpret_cast<const char*>(&h), sizeof(h));
    frame += "abcd";
    ASSERT_EQ(::send(bad_magic.fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));

    EXPECT_TRUE(half.closed_by_server());
    EXPECT_TRUE(bad_magic.closed_by_server());
    Client good;
    EXPECT_EQ(good.ask("querytype:5\n"), "result:failed\nreason:not find\n");
}

TEST_F(CommandSocket, OnlyRootTheServiceAccountAndNamedUidsMayConnect)
{
    auto connect_as = [](uid_t uid) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(65534, 65534, 65534) || setresuid(uid, uid, uid))
                _exit(3);
            Client c;
            if (c.fd < 0)
                _exit(4);
            std::string reply = c.ask("querytype:5\n");
            _exit(reply == "result:failed\nreason:not find\n" ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    {
        pelor_test::Log_capture log;
        EXPECT_EQ(connect_as(65534), 1);
        stop();
        EXPECT_GE(log.count("uid 65534"), 1);
    }
    setenv(kP2PSocketUidsSetting, "1234,65534", 1);
    server = std::thread([this] { unix_server_thread(&ring); });
    ASSERT_TRUE(pelor_test::wait_until([] { return pelor_unix_connect(kP2PSocketPath, true) == 0; }, 20s));
    EXPECT_EQ(connect_as(65534), 0);
    unsetenv(kP2PSocketUidsSetting);
}

TEST_F(CommandSocket, TheClientBeyondThePollSetIsClosedAtAccept)
{
    // The poll set holds the listener and 255 clients.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 255; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_GE(clients.back()->fd, 0);
    }
    // Accepted in order: once the last one is answered, all are in the set.
    EXPECT_EQ(clients.back()->ask("querytype:5\n"), "result:failed\nreason:not find\n");
    Client extra;
    EXPECT_TRUE(extra.closed_by_server(30s));
    EXPECT_EQ(clients.front()->ask("querytype:11\n"), "result:failed\nreason:not find\n");
    clients.pop_back();
    // A freed place is taken again.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        Client again;
        return again.ask("querytype:11\n") == "result:failed\nreason:not find\n";
    }, 30s, 100ms));
}

TEST_F(CommandSocket, ASecondServerServesNothing)
{
    pelor_test::Log_capture log;
    Ring_Queue other(4, int(sizeof(p2p_task_s)));
    P2PSvc second(0);
    second.run(other);  // returns at once: set-up failed
    EXPECT_EQ(log.count("p2p client is already running"), 1);
    Client c;
    EXPECT_EQ(c.ask("querytype:3\nimgname:x\nusername:u\n"), "result:success\n");
    EXPECT_EQ(drain().size(), 1u);
}

TEST(TaskRing, TwoThreadsPassManyRecordsNoneLostOrTorn)
{
    Ring_Queue ring(8, int(sizeof(p2p_task_s)));
    constexpr int count = 200000;
    std::thread producer([&] {
        for (int i = 0; i < count;) {
            std::string name = std::string(size_t(i % 120) + 1, char('a' + i % 26)) + std::to_string(i);
            name.resize(std::min<size_t>(name.size(), 127));
            if (push_task(ring, name.c_str(), std::to_string(i).c_str(), i))
                ++i;
        }
    });
    int next = 0;
    bool ok = true;
    while (next < count && ok) {
        p2p_task_s* t = pop_task(ring);
        if (!t)
            continue;
        std::string name = std::string(size_t(next % 120) + 1, char('a' + next % 26)) + std::to_string(next);
        name.resize(std::min<size_t>(name.size(), 127));
        ok = t->kind == next && std::string(t->username) == std::to_string(next) && std::string(t->imgname) == name &&
             std::string(t->imgname, sizeof(t->imgname)).find_first_not_of('\0', name.size()) == std::string::npos;
        delete t;
        ++next;
    }
    producer.join();
    EXPECT_TRUE(ok) << "record " << next - 1;
    EXPECT_EQ(next, count);
    EXPECT_EQ(pop_task(ring), nullptr);
}

TEST(TaskRing, ImageNamesMustBeOnePathComponent)
{
    for (const char* bad : {"", ".", "..", "a/b", "/x", "../x"})
        EXPECT_FALSE(valid_image_name(bad)) << bad;
    EXPECT_FALSE(valid_image_name(std::string("a\0b", 3)));
    EXPECT_FALSE(valid_image_name(std::string(128, 'x')));
    for (const char* good : {"win10", "a.b", "...", "win 10+x"})
        EXPECT_TRUE(valid_image_name(good)) << good;
    EXPECT_TRUE(valid_image_name(std::string(127, 'x')));
}

}  // namespace
