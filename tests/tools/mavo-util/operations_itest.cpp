// Operation and event commands against the stand-in node service (what it receives is
// recorded exactly), and the restart of one daemon by the real node service.
#include <dirent.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "../../libpelorpro/svc_test_util.h"
#include "mavo/err.h"
#include "../../node-service/svc_itest_util.h"
#include "util_fixture.h"

using namespace util_test;
using namespace std::chrono_literals;

namespace {

class Operations : public Util_test {
protected:
    // The recorded requests of one mavo_cmd, oldest first.
    std::vector<std::string> recorded(const std::string& cmd)
    {
        std::vector<std::string> names, out;
        // A directory that cannot be opened gives an empty list, which the caller's size check
        // then reports.
        if (DIR* d = opendir(m_record.path().c_str())) {
            while (auto* e = readdir(d))
                if (has(e->d_name, "-" + cmd))
                    names.push_back(e->d_name);
            closedir(d);
        }
        // readdir returns names in no fixed order; the age order relies on the file names sorting
        // by time.
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(read_file(m_record / n));
        return out;
    }
    pelor_test::Temp_dir m_record{"mavo-util-record"};
    // Built from m_record, so it must stay declared after it.
    std::string m_events = m_record / "events.txt";
};

TEST_F(Operations, SendOpStatusAndSendEventQueueTheirExactTexts)
{
    svc_test::Fake_service svc(MAVO::Svc::get_socket(5), {"-events", m_events}, "/var/log/mavo/fake-svc5.txt");
    ASSERT_TRUE(svc.ready());
    Util_run r = util({"--send-op-status", "--op-id", "7", "--result", "0", "--test-instance", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    Util_run e = util({"--send-event", "--type", "Custom Kind", "--data", "a=%s|b=2", "--test-instance", "5"});
    EXPECT_EQ(e.status, 0) << e.err;
    // Polls for the second command's event: the file may be written a little after the tool has
    // returned. The first command had already finished by then.
    ASSERT_TRUE(pelor_test::wait_until([&] { return has(try_read_file(m_events).value_or(""), "Custom Kind|"); }));
    const std::string events = read_file(m_events);
    // Result 0 is filed as progress=100 with error_code=0. The error text comes from the library,
    // so the test follows a change of its wording.
    const std::string want = std::string("|info|op_id=7|progress=100|error_code=0|dbg.error='") + pelor_err_to_str(0) +
                             "'|dbg.from=mavo-util\n";
    EXPECT_EQ(events.rfind("Image Op Status|", 0), 0u) << events;
    EXPECT_TRUE(has(events, want)) << events;
    // The %s would be altered if the data were ever used as a format string.
    EXPECT_TRUE(has(events, "|info|a=%s|b=2\n")) << "the data is filed literally: " << events;

    // The options are required, in the table's order.
    Util_run missing = util({"--send-op-status", "--result", "0", "--test-instance", "5"});
    EXPECT_EQ(missing.status, 20);
    EXPECT_TRUE(has(missing.err, "error: operation requires --op-id"));
}

TEST_F(Operations, CancelOpIsRoutedToTheBranch)
{
    svc_test::Fake_service svc(MAVO::Svc::get_socket(6), {"-record", m_record.path()}, "/var/log/mavo/fake-svc6.txt");
    ASSERT_TRUE(svc.ready());
    Util_run r = util({"--cancel-op", "--branch-uuid", "br-1", "--op-id", "op-9", "--test-instance", "6"});
    auto sent = recorded("cancel_op");
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the start of the whole text pins the order of the fields as well as their values,
    // with the route first.
    EXPECT_EQ(sent[0].rfind("mavo_route: branch\ncluster: br-1\nop_id: op-9\nmavo_cmd: cancel_op\n", 0), 0u) << sent[0];
    // This stand-in knows no branch and answers a negative code: the tool exits with it.
    EXPECT_EQ(r.status, PELOR_ERR_NOT_CONNECTED) << r.err;
    EXPECT_TRUE(has(r.err, "failed to forward request to branch"));
}

TEST_F(Operations, GetUgidPrintsTheIdsWithoutALineEnd)
{
    Util_run root = util({"--get-ugid"});
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.out, "0:0");
    Util_run user = util({"--get-ugid"}, false);
    // The second argument of util() selects the account: false runs the tool as the service
    // account, so its ids are expected here.
    EXPECT_EQ(user.out, std::to_string(pelor_test::service_uid()) + ":" + std::to_string(pelor_test::service_gid()));
}

TEST_F(Operations, RestartChecksBeforeItSends)
{
    // No service is started in this test, so each message comes from a check made before sending.
    // A missing --force is not an error and exits with 0. The unknown daemon is given with
    // --force, so only its name can be the reason for the refusal.
    struct Case {
        std::vector<std::string> args;
        bool as_root;
        int status;
        const char* in_err;
    } cases[] = {
        {{"--restart"}, false, 85, "must run as root"},
        {{"--restart"}, true, 0, "--force not specified, not restarting"},
        {{"--restart", "--daemon", "sshd", "--force"}, true, 20, "Unrecognized daemon sshd"},
    };
    for (const auto& c : cases) {
        Util_run r = util(c.args, c.as_root);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.in_err)) << r.err;
    }
}

TEST_F(Operations, RestartOfOneDaemonByTheRealService)
{
    // The fakes, their clean state and the settings must be in place before the service starts,
    // because the counts below begin from an empty log.
    svc_itest::install_fakes();
    svc_itest::reset_fakes();
    svc_itest::write_node_settings();
    svc_itest::Service svc(12);
    ASSERT_TRUE(svc.ready());
    // The first registration has to be seen before the restart is asked for; otherwise the count
    // of 2 could not be tied to the restart.
    ASSERT_TRUE(pelor_test::wait_until(
        [] { return svc_itest::count_of(svc_itest::fake_log("mavompcd"), "registered rc=0") == 1; }, 20s));
    Util_run r = util({"--restart", "--daemon", "mavompcd", "--force", "--test-instance", "12"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(pelor_test::wait_until(
        [] { return svc_itest::count_of(svc_itest::fake_log("mavompcd"), "registered rc=0") == 2; }, 30s))
        << svc_itest::fake_log("mavompcd");
    // A living supervisor tells a restart of one daemon from a restart of the whole service.
    EXPECT_TRUE(svc_itest::alive(svc.supervisor())) << "only the daemon restarted";
}

}  // namespace
