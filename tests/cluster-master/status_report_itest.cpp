// The status lists of an in-process cluster master published to a real RabbitMQ broker on
// 127.0.0.1:5672 (free in this test program's network namespace), read back through queues
// the test binds, as the console would.
#include <gtest/gtest.h>

#include <regex>

#include "amqp_consumer.h"
#include "cm_inproc.h"
#include "rabbitmq_fixture.h"

using namespace cm_test;
using namespace std::chrono_literals;
using pelor_test::Amqp_consumer;
using pelor_test::Rabbitmq_broker;

namespace {

std::unique_ptr<Rabbitmq_broker> s_broker;

class Status_report : public Inproc_cm {
protected:
    Status_report() : Inproc_cm(48598) {}
    static void SetUpTestSuite()
    {
        pelor_test::Rabbitmq_options o;
        o.port = 5672;
        s_broker = std::make_unique<Rabbitmq_broker>(o);
    }
    static void TearDownTestSuite() { s_broker.reset(); }
    void SetUp() override
    {
        setenv("MAVO_MQ_USER", s_broker->user().c_str(), 1);
        setenv("MAVO_MQ_PASSWORD", s_broker->password().c_str(), 1);
        start();
        consumer = std::make_unique<Amqp_consumer>(*s_broker);
        ASSERT_TRUE(consumer->ok());
        ASSERT_TRUE(consumer->declare({"dcs.vm.status", "dcs.servervm.status"}));
        consumer->take_all("dcs.vm.status");
        consumer->take_all("dcs.servervm.status");
        node = join("127.0.0.41", "n41");
    }
    void TearDown() override
    {
        consumer.reset();
        Inproc_cm::TearDown();
        unsetenv("MAVO_MQ_USER");
        unsetenv("MAVO_MQ_PASSWORD");
    }
    static std::string record(const std::string& user, const std::string& desktop, int is_server,
                              const std::string& nic_info = "[]")
    {
        return "__SPLIT__0\nusername: " + user + "\ndesktop: " + desktop + "\nflags: 8\nis_server: " +
               std::to_string(is_server) +
               "\nsess_cpu_use: 11\nsess_mem_use: 12\nsess_diskread_speed: 13\nsess_diskwrite_speed: 14\n"
               "sess_diskwr_times: 15\ntap_xkbps: 16\ntap_rkbps: 17\nsess_sysdisk_use: 18\nsess_userdisk_use: 19\n"
               "sess_status: 3\nsess_swappiness: 60\ndisk_status: {\"vda\":1}\nnic_info: " + nic_info +
               "\ntotal_networks_info: net0\n";
    }
    // Sends a status report and waits until the model holds n desktops.
    void report(const std::string& records, size_t n)
    {
        ASSERT_TRUE(node->send("mavo_cmd: desktop_status\n" + records));
        ASSERT_TRUE(pelor_test::wait_until([&] {
            return on_main([&] {
                size_t c = 0;
                for (auto& [slot, nd] : cm->nodes())
                    c += nd.desktops.size();
                return c == n;
            });
        }));
        on_main([&] {
            cm->report_sessions_to_mc();
            return 0;
        });
    }
    // The messages of a queue once at least n arrived.
    std::vector<pelor_test::Amqp_message> wait_for(const std::string& base, size_t n = 1)
    {
        std::vector<pelor_test::Amqp_message> got;
        pelor_test::wait_until([&] {
            for (auto& m : consumer->take_all(base))
                got.push_back(m);
            return got.size() >= n;
        });
        return got;
    }

    std::unique_ptr<Amqp_consumer> consumer;
    std::unique_ptr<Test_node> node;
};

TEST_F(Status_report, DesktopsAndVirtualServersGoToTheirExchanges)
{
    report(record("a&b<c", "d1", 0) + record("srv", "vs1", 1), 2);
    auto desktops = wait_for("dcs.vm.status");
    auto servers = wait_for("dcs.servervm.status");
    ASSERT_EQ(1u, desktops.size());
    ASSERT_EQ(1u, servers.size());
    EXPECT_EQ("application/xml", desktops[0].content_type);
    EXPECT_EQ(2, desktops[0].delivery_mode);
    // The GPU field is empty: two bars follow sess_status; the user name is escaped, the bars not.
    EXPECT_TRUE(std::regex_match(
        desktops[0].body,
        std::regex("<list><event>Session Status\\|\\d{16}\\|info\\|username=a&amp;b&lt;c\\|desktop_name=d1\\|cpu_util=11\\|"
                   "mem_util=12\\|disk_read_rate=13\\|disk_write_rate=14\\|disk_rw_count=15\\|net_out_rate=16\\|"
                   "net_in_rate=17\\|dispaly_brandwidth=0\\|sysdisk_util=18\\|userdisk_util=19\\|sess_status=3\\|\\|"
                   "disk_status=\\{&quot;vda&quot;:1\\}\\|nic_info=\\[\\]\\|swappiness=60\\|</event></list>")))
        << desktops[0].body;
    EXPECT_TRUE(std::regex_match(
        servers[0].body,
        std::regex("<list><event>virtualserver Status\\|\\d{16}\\|info\\|username=srv\\|desktop_name=vs1\\|cpu_util=11\\|"
                   "mem_util=12\\|disk_read_rate=13\\|disk_write_rate=14\\|disk_rw_count=15\\|net_out_rate=16\\|"
                   "net_in_rate=17\\|dispaly_brandwidth=0\\|sysdisk_util=18\\|userdisk_util=19\\|networks=net0"
                   "</event></list>")))
        << servers[0].body;
}

TEST_F(Status_report, OnlyVirtualServersAndTheLengthCut)
{
    // A huge nic_info pushes the line over the limit: cut at 12798 characters, the final
    // fields gone. Virtual servers only: nothing on the desktop exchange.
    MAVO::log.set_level(PELOR_LOG_VERBOSE);
    report(record("srv", "vs1", 1) + record("srv", "vs2", 1, "x"), 2);
    ASSERT_EQ(1u, wait_for("dcs.servervm.status").size());
    EXPECT_TRUE(consumer->take_all("dcs.vm.status").empty());
    EXPECT_EQ(1, log.count(PELOR_LOG_VERBOSE, "no vm status event to send"));

    std::string huge(13000, 'n');
    report(record("u", "d9", 0, huge), 3);
    auto desktops = wait_for("dcs.vm.status");
    ASSERT_EQ(1u, desktops.size());
    const std::string& body = desktops[0].body;
    std::string line = body.substr(std::string("<list><event>").size());
    line = line.substr(0, line.find("</event>"));
    // The cut is made before the escaping (the disk status holds two double quotes).
    line = std::regex_replace(line, std::regex("&quot;"), "\"");
    EXPECT_EQ(12798u, line.size());
    EXPECT_EQ(std::string(20, 'n'), line.substr(line.size() - 20)) << "swappiness and the last bar are cut off";
}

TEST_F(Status_report, OverlappingReportsShareTheConnectionInTurn)
{
    // Reports posted back to back run on several pool threads at once; each one's
    // connect-publish-close must finish before the next touches the shared connection.
    report(record("u", "d1", 0) + record("srv", "vs1", 1), 2);
    on_main([&] {
        for (int i = 0; i < 7; ++i)
            cm->report_sessions_to_mc();
        return 0;
    });
    EXPECT_EQ(8u, wait_for("dcs.vm.status", 8).size());
    EXPECT_EQ(8u, wait_for("dcs.servervm.status", 8).size());
    EXPECT_EQ(0, log.count(PELOR_LOG_WARN, "mc_event_report_thread failed to connect:"));
}

// Last: it stops the suite's broker.
TEST_F(Status_report, StoppedBrokerGivesOneWarningPerReport)
{
    s_broker->stop();
    report(record("u", "d1", 0) + record("srv", "vs1", 1), 2);
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "mc_event_report_thread failed to connect:127.0.0.1") == 1; }));
    on_main([&] {
        cm->report_sessions_to_mc();
        return 0;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "mc_event_report_thread failed to connect:") == 2; }));
    EXPECT_EQ(0, log.count(PELOR_LOG_ERR, "mc_event_report_thread send"));
}

}  // namespace
