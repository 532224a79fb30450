// Console requests routed through the node service to the cluster master: the stand-in node
// service's in-process cluster master (-cm-mc) makes the console call against the stand-in
// console, so provisioning goes the whole way over real sockets and TLS.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_mc.h"
#include "mavo/err.h"
#include "mavo/mc_notify.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mc_test_util.h"
#include "svc_test_util.h"

namespace {

using MAVO::Svc::client;
using pelor_test::Fake_mc;

constexpr int instance = 6;

std::vector<std::string> recorded(const std::string& dir, const std::string& part)
{
    std::vector<std::string> names, out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strstr(e->d_name, part.c_str()) && !strstr(e->d_name, ".tmp"))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names)
        out.push_back(pelor_test::read_file(dir + "/" + n));
    return out;
}

class McProvision : public ::testing::Test {
protected:
    void SetUp() override
    {
        mc_test::write_settings();
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        setenv("MAVO_CLUSTER_UUID", "cluster-uuid-6", 1);
        client.silent_disconnect();
    }
    void TearDown() override
    {
        client.silent_disconnect();
        for (const char* k : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_CLUSTER_UUID", "MAVO_DBG_NO_SSL_TO_MC"})
            unsetenv(k);
    }
    // The stand-in node service with its in-process cluster master, and the client connected.
    std::unique_ptr<svc_test::Fake_service> start_service(std::vector<std::string> args = {"-cm-mc"})
    {
        args.insert(args.end(), {"-record", m_dir / "rec", "-sessions", m_dir / "sessions", "-level", "VERBOSE"});
        pelor_test::write_file(m_dir / "rec/.keep", "");
        pelor_test::write_file(m_dir / "sessions/.keep", "");
        auto svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(instance), args, m_dir / "svc.log");
        EXPECT_TRUE(svc->ready());
        EXPECT_EQ(0, client.connect("mc-provision-itest", instance));
        return svc;
    }
    void use_console(const Fake_mc& mc) { setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1); }

    pelor_test::Temp_dir m_dir;
};

TEST_F(McProvision, GoesToTheConsoleThroughTheClusterMaster)
{
    Fake_mc mc;
    ASSERT_TRUE(mc.ready());
    use_console(mc);
    auto svc = start_service();
    EXPECT_EQ(0, MAVO::Mc::provision("al ice"));

    std::string req = mc.last_request();
    EXPECT_EQ(0u, req.find("GET /mc/mavo/provision?username=al+ice HTTP/1.0\r\n")) << req;
    EXPECT_NE(std::string::npos, req.find("\r\nAuthorization: cluster-uuid-6\r\n"));

    // What the node service received from the library, line by line.
    auto local = recorded(m_dir / "rec", "-local-mc_request");
    ASSERT_EQ(1u, local.size());
    EXPECT_EQ("mavo_route: cm\nrsvp: true\nmavo_cmd: mc_request\nurl: /mc/mavo/provision?username=al+ice\n", local[0]);
    // The cluster master's answer: the call's result, the forwarded lines, the console's reply.
    auto answers = recorded(m_dir / "rec", "-cm-mc_request");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0u, answers[0].find("mc_response_code: 0\nsvc_id: 50\n"));
    EXPECT_NE(std::string::npos, answers[0].find("mavo_response: true\n__DATA__\nOK"));
}

TEST_F(McProvision, ConsoleRefusalIsTheResult)
{
    Fake_mc mc;
    ASSERT_TRUE(mc.ready());
    use_console(mc);
    auto svc = start_service();
    mc_test::Log_lines lines;
    EXPECT_EQ(-PELOR_ERR_USER_UNAUTHORIZED, MAVO::Mc::provision("nobody"));  // the console answers 422
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "failed to provision nobody"));

    mc.stop();
    EXPECT_EQ(-PELOR_ERR_REFUSED, MAVO::Mc::provision("alice"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "failed to provision alice"));
}

TEST_F(McProvision, NodeServiceWithoutClusterMaster)
{
    auto svc = start_service({});
    mc_test::Log_lines lines;
    EXPECT_EQ(-PELOR_ERR_NOT_CONNECTED, MAVO::Mc::provision("alice"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "failed to provision alice"));
}

TEST_F(McProvision, EmptyNameEndsTheProcess)
{
    int status = pelor_test::run_in_child([] { return MAVO::Mc::provision(""); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(PELOR_ERR_SYSTEM, WEXITSTATUS(status));
}

TEST_F(McProvision, PlainHttpWhenSslIsSwitchedOff)
{
    Fake_mc::Options o;
    o.tls = false;
    o.port = 8080;
    Fake_mc mc(o);
    ASSERT_TRUE(mc.ready());
    setenv("MAVO_DBG_NO_SSL_TO_MC", "1", 1);
    setenv("PELOR_TOMCAT_PORT", "1", 1);  // not used in plain mode
    auto svc = start_service();
    EXPECT_TRUE(svc->log_has("MAVO_DBG_NO_SSL_TO_MC is set"));
    EXPECT_EQ(0, MAVO::Mc::provision("alice"));
    EXPECT_EQ(0u, mc.last_request().find("GET /mc/mavo/provision?username=alice HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n"));
}

TEST_F(McProvision, RevertDesktopAbortsTheRunningSession)
{
    auto svc = start_service();
    pelor_test::write_file(m_dir / "sessions/1", "username: alice\ndesktop: d1\n");
    MAVO::Svc::Request req;
    req << "mavo_route: cm\nmavo_cmd: revert_desktop\nusername: alice\ndesktop: d1\n";
    ASSERT_EQ(0, req.send());
    ASSERT_TRUE(pelor_test::wait_until([&] { return !recorded(m_dir / "rec", "-cm-session_terminate").empty(); }));
    EXPECT_EQ("mavo_cmd: session_terminate\nusername: alice\ndesktop: d1\noperation: abort\ntimeout: 0\n",
              recorded(m_dir / "rec", "-cm-session_terminate")[0]);

    MAVO::Svc::Request other;
    other << "mavo_route: cm\nmavo_cmd: revert_desktop\nusername: bob\ndesktop: d1\n";
    ASSERT_EQ(0, other.send());
    EXPECT_TRUE(svc->log_has("can not revert  bob:d1: session is not running"));
    EXPECT_EQ(1u, recorded(m_dir / "rec", "-cm-session_terminate").size());
}

}  // namespace
