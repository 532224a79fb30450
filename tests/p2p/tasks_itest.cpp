// The distributor as a daemon on a node, steered through its command socket by a client in
// another process: a download fetches the torrent from the console stand-in over verified TLS
// and the next scan adds it; the image's state is asked; update, pause and resume.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "fake_mc.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"
#include "p2p.h"
#include "p2p_itest_util.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace {

class Tasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\n");
        ASSERT_TRUE(mc.ready());
        // The distributor runs as the service account, which must be able to read the CA.
        pelor_test::write_file(tmp.path() + "/ca.pem", pelor_test::read_file(pelor_test::Fake_mc::ca_file()), 0644);
        setenv("PELOR_HTTPS_CA_FILE", (tmp.path() + "/ca.pem").c_str(), 1);
        pelor_test::write_mc_address("127.0.0.1");
        gold = tmp.path() + "/gold";
        std::filesystem::create_directories(gold);
        std::filesystem::create_directories(tmp.path() + "/src");
        chmod(tmp.path().c_str(), 0777);
        chmod(gold.c_str(), 0777);
        std::string data(300000, '\0');
        std::mt19937 rng(7);
        for (auto& c : data)
            c = char(rng());
        // The image is on the node already: once added, the torrent checks it and seeds.
        pelor_test::write_file(tmp.path() + "/src/win10", data);
        pelor_test::write_file(gold + "/win10", data, 0666);
        hash = p2p_test::make_torrent(tmp.path() + "/src", "win10", "", tmp.path() + "/src");
        mc.set_reply("/mc/unauth/gettorrent@name=win10.reply",
                     "HTTP/1.0 200 OK\n\n" + pelor_test::read_file(tmp.path() + "/src/win10.torrent"));
        mc.set_reply("/mc/unauth/getallgold.reply", "HTTP/1.0 200 OK\n\nwin10|" + hash + "\n");
        host.share_network();
        ASSERT_TRUE(host.start({}, "PELOR_P2P_MONITOR_DIR=" + gold + "/\nPELOR_P2P_BIND_ADDR=127.0.0.1\n"
                                   "PELOR_P2P_LISTEN_PORT=0\n"));
        socket = host.dir("lib") + "/p2pclient-socket";
        ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_unix_connect(socket, true) == 0; }, 60s));
        fd = pelor_unix_connect(socket, false);
        key = MAVO::Svc::make_key(socket);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        unsetenv("PELOR_HTTPS_CA_FILE");
    }
    std::string ask(const std::string& body)
    {
        std::string reply;
        if (MAVO::Svc::send_msg(fd, key, body, 2000) != 0 || MAVO::Svc::recv_msg(fd, key, reply, 10000) != 0)
            return "<no reply>";
        return reply;
    }
    bool state_has(const std::string& text)
    {
        return pelor_test::wait_until(
            [&] { return ask("querytype:0\nimgname:win10\n").find(text) != std::string::npos; }, 60s, 100ms);
    }

    pelor_test::Fake_mc mc{[] {
        pelor_test::Fake_mc::Options o;
        o.port = 8443;  // the console's fixed port
        return o;
    }()};
    pelor_test::Temp_dir tmp{"p2p-tasks"};
    std::string gold, hash, socket;
    p2p_test::Host host{"node1", "", tmp.path() + "/host"};
    int fd = -1;
    pelorprod_key_t key = 0;
};

TEST_F(Tasks, DownloadStateUpdatePauseAndResume)
{
    EXPECT_EQ(ask("querytype:0\nimgname:win10\n"), "result:failed\nreason::not find the torrent\n");
    EXPECT_EQ(ask("querytype:2\nimgname:win10\nusername:alice\n"), "result:success\n");
    ASSERT_TRUE(state_has("win10|seeding")) << ask("querytype:0\nimgname:win10\n") << host.log();
    EXPECT_EQ(pelor_test::read_file(gold + "/win10.torrent"), pelor_test::read_file(tmp.path() + "/src/win10.torrent"));
    std::string reply = ask("querytype:0\nimgname:win10\n");
    EXPECT_EQ(reply.rfind("result:success\ngoldname:win10\nstatus:\nwin10|seeding (100.0%)|", 0), 0u) << reply;
    EXPECT_NE(reply.find("\nfileprogress:\nwin10|100\npeers:\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 7), "peers:\n");
    bool fetched = false;
    for (const auto& r : mc.requests())
        fetched = fetched || r.rfind("GET https://127.0.0.1:8443/mc/unauth/gettorrent?name=win10 HTTP/1.0\r\nHost: "
                                     "127.0.0.1\r\n",
                                     0) == 0;
    EXPECT_TRUE(fetched);
    EXPECT_TRUE(host.log_has("user:alice"));

    // Update: the torrent goes, scans wait for its removal (whether a scan falls in that window
    // is the session's timing), and the fetched file is added again by a later scan.
    EXPECT_EQ(ask("querytype:4\nimgname:win10\nusername:alice\n"), "result:success\n");
    EXPECT_TRUE(host.log_has("recv cmd:P2P_QUERY_UPDATE_IMG -> win10"));
    EXPECT_TRUE(host.log_has("torrents is deleted")) << host.log();
    auto adds = [&] {
        std::string log = host.log();
        int n = 0;
        for (size_t p = log.find("async_add_torrent:"); p != std::string::npos; p = log.find("async_add_torrent:", p + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(pelor_test::wait_until([&] { return adds() >= 2; }, 60s, 100ms)) << host.log();
    EXPECT_EQ(host.log().find("add in command"), std::string::npos);
    ASSERT_TRUE(state_has("win10|seeding")) << host.log();

    EXPECT_EQ(ask("querytype:9\nimgname:win10\nusername:alice\n"), "result:success\n");
    EXPECT_TRUE(state_has("win10|paused")) << host.log();
    EXPECT_EQ(ask("querytype:10\nimgname:win10\nusername:alice\n"), "result:success\n");
    EXPECT_TRUE(state_has("win10|seeding (100.0%)|")) << host.log();

    // The session loop polled the console's list too.
    bool polled = false;
    for (const auto& r : mc.requests())
        polled = polled || r.rfind("GET https://127.0.0.1:8443/mc/unauth/getallgold HTTP/1.0\r\n", 0) == 0;
    EXPECT_TRUE(polled);
    host.signal(SIGINT);
    int st = host.wait_exit();
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
