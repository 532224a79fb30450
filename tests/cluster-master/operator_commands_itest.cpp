// Operator commands on an in-process cluster master, typed on its real command socket (one
// write, the answer up to 0x03) while test-side nodes on real node links receive what they
// cause: taking nodes offline and online, the IPMI check, and the session operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cm_inproc.h"
#include "cm_test_util.h"
#include "node_link_fixture.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

class Operator : public Inproc_cm {
protected:
    Operator() : Inproc_cm(48599) {}
    void SetUp() override
    {
        start();
        unix_thread = std::thread([this] { unix_ios.run(); });
        client = std::make_unique<Cmd_client>(command_dir / "cmd-socket");
        ASSERT_TRUE(client->ok());
        a = join("127.0.0.31", "u-31");
        b = join("127.0.0.32", "u-32");
    }
    void TearDown() override
    {
        client.reset();
        unix_ios.stop();
        unix_thread.join();
        Inproc_cm::TearDown();
    }
    std::string ask(const std::string& line) { return client->ask(line); }
    // Every frame the cluster master sent n up to now: a request it answers closes the list.
    std::vector<std::string> sent_to(Test_node& n) { return n.frames_so_far(); }
    // The node reports desktops and the cluster master has taken them in.
    void report(Test_node& n, const std::string& records)
    {
        ASSERT_TRUE(n.send("mavo_cmd: desktop_status\n" + records));
        sent_to(n);
    }
    bool online(const std::string& addr)
    {
        return on_main([&] { return cm->get_node_by_ipaddr(addr)->online; });
    }

    std::thread unix_thread;
    std::unique_ptr<Cmd_client> client;
    std::unique_ptr<Test_node> a, b;
};

// What a new operator tries first: the list, then commands with too few words and unknown ids.
TEST_F(Operator, HelpListsTheCommandsAndShortOrUnknownFormsAnswerPlainly)
{
    std::string help = ask("help");
    for (const char* word : {"\n  offlineserver\n", "\n  onlineserver\n", "\n  ipmicheck\n", "\n  ipmimessage\n",
                             "\n  abortsession\n", "\n  sessionexist\n", "\n  qmpcmd\n", "\n  messagepush\n"})
        EXPECT_NE(std::string::npos, help.find(word)) << word;
    struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"offlineserver", "usage: offlineserver <server-id>\n"},
        {"onlineserver 0 1", "usage: onlineserver <server-id>\n"},
        {"ipmicheck", "usage: ipmicheck <server-id>\n"},
        {"help ipmimessage", "usage: ipmimessage <server-id>\n"},
        {"offlineserver 7", "server 7 not found\n"},
        {"onlineserver 127.0.0.99", "server 127.0.0.99 not found\n"},
        // Three digits are never a slot.
        {"offlineserver 000", "server 000 not found\n"},
        {"ipmimessage nobody", "server nobody not found\n"},
        {"rebootsession alice", "usage: rebootsession <username> <dt> [<timeout-seconds>]\n"},
        {"releasesession a d 1 t", "usage: releasesession <username> <dt> [<timeout-seconds>]\n"},
        {"logoffsession a", "usage: logoffsession <username> <dt> [<timeout-seconds>]\n"},
        {"reservationclear", "usage: reservationclear all|<username> <dt>\n"},
        {"reservationclear alice", "usage: reservationclear all|<username> <dt>\n"},
        {"sessionexist a", "usage: sessionexist <username> <dt>\n"},
        {"monitorcmd a d", "usage: monitorcmd <username> <dt> <cmdstr>\n"},
        {"qmpcmd a d", "usage: qmpcmd <username> <dt> <cmdstr>\n"},
        {"messagepush a d 0",
         "usage: messagepush <username> <dt> <shutdownFlag> <intervalTime> <targetType> <messageContent>  "
         "<captionStr>\n"},
        {"abortsession nobody w1", "no such desktop nobody:w1\n"},
        {"monitorcmd nobody w1 info#block", "no such desktop nobody:w1\n"},
        {"qmpcmd nobody w1 query-status", "no such desktop nobody:w1\n"},
        {"messagepush nobody w1 0 5", "no such desktop nobody:w1\n"},
        {"sessionexist nobody w1", "false"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.answer, ask(c.line)) << c.line;
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "cannot terminate nobody:w1: not found"));
    EXPECT_TRUE(sent_to(*a).empty());
    EXPECT_TRUE(sent_to(*b).empty());
}

std::string state(bool online)
{
    return std::string("mavo_cmd: set_server_state\nonline: ") + (online ? "true" : "false") + "\n";
}

TEST_F(Operator, AnOperatorsOfflineHoldsAgainstReportsUntilOnlineserver)
{
    auto events_with = [&](const std::string& part) {
        return on_main([&] {
            std::vector<std::string> found;
            for (auto& e : cm->pending_events())
                if (e.find(part) != std::string::npos)
                    found.push_back(e);
            return found;
        });
    };
    EXPECT_EQ("(ACK) sent offline request to server id=0\n", ask("offlineserver 0"));
    EXPECT_EQ(std::vector<std::string>{state(false)}, sent_to(*a));
    EXPECT_EQ(1u, events_with("host_uuid=u-31|message=offline_manually").size());
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "127.0.0.31 is now offline"));

    // Status reports do not bring it back, and a second offline changes nothing.
    ASSERT_TRUE(a->send("mavo_cmd: server_update\nloadavg: 0.5\nmax_sessions: 6\n"));
    EXPECT_TRUE(sent_to(*a).empty());
    EXPECT_FALSE(online("127.0.0.31"));
    EXPECT_EQ("server is already offline\n", ask("offlineserver u-31"));
    EXPECT_TRUE(sent_to(*a).empty());

    EXPECT_EQ("(ACK) sent online request to server id=0\n(ACK) sent desktop_status request to server id=0\n",
              ask("onlineserver 127.0.0.31"));
    EXPECT_EQ((std::vector<std::string>{state(true), "mavo_cmd: send_desktop_status\n"}), sent_to(*a));
    auto online_events = events_with("message=online_manually");
    ASSERT_EQ(1u, online_events.size());
    EXPECT_NE(std::string::npos,
              online_events[0].find("host_uuid=u-31|cluster_uuid=" + on_main([&] { return cm->get_cluster_uuid(); }) +
                                    "|ipaddr=127.0.0.31|hostname=127.0.0.31|max_sessions=6|message=online_manually"))
        << online_events[0];
    EXPECT_TRUE(online("127.0.0.31"));
    EXPECT_EQ("server is already online\n", ask("onlineserver 0"));
    EXPECT_TRUE(sent_to(*a).empty());

    // Taken offline again by the operator, it stays so after a report; then online again.
    ask("offlineserver 0");
    sent_to(*a);
    ASSERT_TRUE(a->send("mavo_cmd: server_update\nloadavg: 0.5\n"));
    sent_to(*a);
    EXPECT_FALSE(online("127.0.0.31"));
    EXPECT_TRUE(online("127.0.0.32")) << "the other node is untouched";
}

TEST_F(Operator, ANodeThatWentOfflineByItselfComesBackWithItsNextReport)
{
    on_main([&] { return cm->get_node_by_ipaddr("127.0.0.32")->online = false; });
    EXPECT_EQ("server is already offline\n", ask("offlineserver 1"));
    EXPECT_TRUE(sent_to(*b).empty());
    ASSERT_TRUE(b->send("mavo_cmd: server_update\nloadavg: 0.5\n"));
    EXPECT_EQ((std::vector<std::string>{state(true), "mavo_cmd: send_desktop_status\n"}), sent_to(*b));
    EXPECT_TRUE(online("127.0.0.32"));
}

TEST_F(Operator, IpmiCheckGoesToTheNodeAndItsAnswerIsShown)
{
    EXPECT_EQ("ipmi_ip:\n", ask("ipmimessage 1"));
    EXPECT_EQ("", ask("ipmicheck u-32"));
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: check_ipmitool\n"}, sent_to(*b));
    EXPECT_TRUE(sent_to(*a).empty());
    ASSERT_TRUE(b->send("mavo_cmd: impicheck_status\nip_address: 10.9.8.7\n"));
    sent_to(*b);
    EXPECT_EQ("ipmi_ip:10.9.8.7\n", ask("ipmimessage 127.0.0.32"));
    EXPECT_EQ("ipmi_ip:\n", ask("ipmimessage 0"));
}

// Two nodes with the desktops they reported.
class Sessions : public Operator {
protected:
    void SetUp() override
    {
        Operator::SetUp();
        report(*a, record("alice", "w10", 2) + record("carol", "w7", 2));
        report(*b, record("bob", "w20", 2));
    }
};

TEST_F(Sessions, EachOperationSendsItsKeysInOrderToTheDesktopsNode)
{
    const char* words[][2] = {{"abortsession", "abort"},         {"shutdownsession", "shutdown"},
                              {"rebootsession", "reboot"},       {"forcerebootsession", "forcereboot"},
                              {"vderevertsession", "vderevert"}, {"releasesession", "release"},
                              {"hibernatesession", "hibernate"}, {"suspendsession", "suspend"},
                              {"resumesession", "resume"},       {"logoffsession", "logoff"}};
    for (auto& [command, operation] : words) {
        EXPECT_EQ(std::string("(ACK) sent ") + operation + " request for bob:w20\n",
                  ask(std::string(command) + " bob w20"));
        EXPECT_EQ(std::vector<std::string>{std::string("mavo_cmd: session_terminate\nusername: bob\ndesktop: "
                                                       "w20\noperation: ") +
                                           operation + "\ntimeout: 0\nreason: command from mc\n"},
                  sent_to(*b))
            << command;
        EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, std::string("sent: ") + operation + " bob:w20")) << command;
    }
    EXPECT_TRUE(sent_to(*a).empty());

    struct {
        const char* line;
        const char* answer;
        const char* sent;  // after the operation line; null: nothing sent
    } cases[] = {
        {"rebootsession alice w10 120", "(ACK) sent reboot request for alice:w10\n", "timeout: 120\n"},
        {"rebootsession alice w10 4294967295", "(ACK) sent reboot request for alice:w10\n", "timeout: 4294967295\n"},
        // A fifth word is the task id; the fourth is not read then.
        {"shutdownsession alice w10 soon t-9", "(ACK) sent shutdown request for alice:w10\n",
         "timeout: 0\ntaskId: t-9\nop_id: t-9\n"},
        {"rebootsession alice w10 soon", "syntax error: <timeout-seconds> must be 0-4294967295\n", nullptr},
        {"rebootsession alice w10 -1", "syntax error: <timeout-seconds> must be 0-4294967295\n", nullptr},
        {"rebootsession alice w10 4294967296", "syntax error: <timeout-seconds> must be 0-4294967295\n", nullptr},
        {"rebootsession alice w10 12x", "syntax error: <timeout-seconds> must be 0-4294967295\n", nullptr},
        // Names as consoles send them.
        {"abortsession alice#org-0 w10#org-0", "(ACK) sent abort request for alice:w10\n", "timeout: 0\n"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.answer, ask(c.line)) << c.line;
        std::string operation = c.line;
        operation = operation.substr(0, operation.find("session"));
        std::vector<std::string> expected;
        if (c.sent)
            expected.push_back("mavo_cmd: session_terminate\nusername: alice\ndesktop: w10\noperation: " +
                               operation + "\n" + c.sent + "reason: command from mc\n");
        EXPECT_EQ(expected, sent_to(*a)) << c.line;
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "op_id:  taskIdt-9"));
}

TEST_F(Sessions, PoolManagerNamesAreSentAsThePoolManager)
{
    report(*b, record("pool-mgr", "w30", 2));
    EXPECT_EQ("(ACK) sent logoff request for pool-mgr:w30\n", ask("logoffsession pool-mgr#12 w30"));
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: session_terminate\nusername: pool-mgr\ndesktop: w30\noperation: "
                                       "logoff\ntimeout: 0\nreason: command from mc\n"},
              sent_to(*b));
}

// The node knows an assigned pool desktop by its instance, so that is what it is sent.
TEST_F(Sessions, PoolDesktopsAreSentAsTheUsersInstance)
{
    on_main([&] {
        const Slot_t slot = cm->get_node_by_ipaddr("127.0.0.32")->id;
        Pool pool("pool1", MAVO::Provision::pool_spec_t());
        pool.instances.emplace_back("pool1", 1, Pool_instance::Available, slot, 1, 600);
        pool.instances.emplace_back("pool1", 2, Pool_instance::Assigned, slot, 1, 601);
        pool.instances.back().assign_to("carol");
        cm->pools().emplace("pool1", pool);
        return 0;
    });
    EXPECT_EQ("(ACK) sent shutdown request for carol:pool1/2\n", ask("shutdownsession carol#org-0 pool1"));
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: session_terminate\nusername: carol\ndesktop: pool1/2\noperation: "
                                       "shutdown\ntimeout: 0\nreason: command from mc\n"},
              sent_to(*b));
    // Nobody else's instance is reached through the pool's name.
    EXPECT_EQ("no such desktop dave:pool1\n", ask("shutdownsession dave pool1"));
    EXPECT_EQ("true", ask("sessionexist carol pool1"));
    EXPECT_TRUE(sent_to(*a).empty());
    EXPECT_TRUE(sent_to(*b).empty());
}

TEST_F(Sessions, SessionTestAndReservationClear)
{
    EXPECT_EQ("true", ask("sessionexist alice w10"));
    EXPECT_EQ("true", ask("sessionexist alice#org-0 w10"));
    EXPECT_EQ("false", ask("sessionexist alice w20"));

    on_main([&] {
        for (const char* addr : {"127.0.0.31", "127.0.0.32"}) {
            auto& r = cm->get_node_by_ipaddr(addr)->reservations;
            r["dave:w5"];
            r["erin:w6"];
        }
        cm->get_node_by_ipaddr("127.0.0.32")->reservations["fay:w1"];
        return 0;
    });
    auto reservations = [&] {
        return on_main([&] {
            std::string keys;
            for (auto& [slot, node] : cm->nodes())
                for (auto& [key, r] : node.reservations)
                    keys += std::to_string(slot) + "/" + key + " ";
            return keys;
        });
    };
    EXPECT_EQ("true", ask("sessionexist dave w5")) << "a reservation counts";
    EXPECT_EQ("dave:w5 already clear reservation at 127.0.0.31\ndave:w5 already clear reservation at 127.0.0.32\n",
              ask("reservationclear dave#org-0 w5"));
    EXPECT_EQ("0/erin:w6 1/erin:w6 1/fay:w1 ", reservations());
    EXPECT_EQ("", ask("reservationclear dave w5"));
    EXPECT_EQ("usage: reservationclear all|<username> <dt>\n", ask("reservationclear erin"));
    EXPECT_EQ("0/erin:w6 1/erin:w6 1/fay:w1 ", reservations());
    EXPECT_EQ("clear all node reservation\n", ask("reservationclear all"));
    EXPECT_EQ("", reservations());
    EXPECT_TRUE(sent_to(*a).empty());
    EXPECT_TRUE(sent_to(*b).empty());
}

TEST_F(Sessions, MonitorAndQmpCommands)
{
    EXPECT_EQ("(ACK) sent monitor_cmd request for carol:w7  cmdstr:info block -v\n",
              ask("monitorcmd carol w7 info#block#-v"));
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: monitor_cmd\nusername: carol\ndesktop: w7\ncmdstr: "
                                       "info#block#-v\nreason: command from mc\n"},
              sent_to(*a));

    EXPECT_EQ("(ACK) sent qmp_cmd request for carol:w7  cmdstr:drive-backup@drive-backup\n",
              ask("qmpcmd carol w7 drive-backup@drive-backup"));
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: qmp_cmd\nusername: carol\ndesktop: w7\ncmdstr: "
                                       "drive-backup@drive-backup\nreason: command from mc\n"},
              sent_to(*a));

    // The node stores results; the queries answer them without sending anything.
    ASSERT_TRUE(a->send("mavo_cmd: save_qmpcmd_result\nusername: carol\ndesktop: w7\nqmpcmd: drive-backup\nresult: "
                        "backup-done\n"));
    ASSERT_TRUE(a->send("mavo_cmd: save_qmpcmd_result\nusername: carol\ndesktop: w7\nqmpcmd: query-block-jobs\n"
                        "result: jobs-1\n"));
    ASSERT_TRUE(a->send("mavo_cmd: save_qmpcmd_result\nusername: carol\ndesktop: w7\nqmpcmd: job_event\nresult: "
                        "BLOCK_JOB_COMPLETED\n"));
    EXPECT_TRUE(sent_to(*a).empty());
    const std::string head = "(ACK) sent qmp_cmd request for carol:w7  cmdstr:";
    struct {
        const char* cmd;
        const char* result;
    } queries[] = {
        {"query-drive-backup", "backup-done"},
        {"query-drive-backup", ""},
        {"query-block-jobs-value", "jobs-1"},
        {"query-block-jobs-value", ""},
        {"query-job-event", "BLOCK_JOB_COMPLETED"},
        {"query-job-event", "BLOCK_JOB_COMPLETED"},
    };
    for (auto& q : queries)
        EXPECT_EQ(head + q.cmd + "  result:" + q.result + "\n", ask(std::string("qmpcmd carol w7 ") + q.cmd)) << q.cmd;
    // A new backup forgets the last job event.
    ask("qmpcmd carol w7 x@drive-backup");
    EXPECT_EQ(head + "query-job-event  result:\n", ask("qmpcmd carol w7 query-job-event"));
    EXPECT_EQ(1u, sent_to(*a).size());

    // Known through a reservation only: the node has no desktop record to answer from.
    on_main([&] { return cm->get_node_by_ipaddr("127.0.0.32")->reservations["gail:w2"].time; });
    EXPECT_EQ("", ask("qmpcmd gail w2 query-status"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "node addr:127.0.0.32 does not contains desktop:gail:w2"));
    EXPECT_TRUE(sent_to(*b).empty());
}

TEST_F(Sessions, MessagePush)
{
    struct {
        const char* line;
        const char* answer;
        const char* sent;  // the keys after desktop, reason excluded; null: nothing sent
    } cases[] = {
        {"messagepush bob w20 0 30",
         "(ACK) sent messagepush request for bob:w20  shutdownFlag:0  intervalTime:30  targetType:0  messageContent:  "
         "captionStr: \n",
         "shutdownFlag: 0\nintervalTime: 30\ntargetType: 0\nmessageContent: \ncaptionStr: \n"},
        // With six words the fifth is not read.
        {"messagepush bob w20 1 0 x", nullptr, "shutdownFlag: 1\nintervalTime: 0\ntargetType: 0\nmessageContent: \n"
                                               "captionStr: \n"},
        {"messagepush bob#org-0 w20 1 5 2 \"going down\"",
         "(ACK) sent messagepush request for bob:w20  shutdownFlag:1  intervalTime:5  targetType:2  "
         "messageContent:going down  captionStr: \n",
         "shutdownFlag: 1\nintervalTime: 5\ntargetType: 2\nmessageContent: going down\ncaptionStr: \n"},
        {"messagepush bob w20 0 5 1 hello Notice",
         "(ACK) sent messagepush request for bob:w20  shutdownFlag:0  intervalTime:5  targetType:1  "
         "messageContent:hello  captionStr: Notice\n",
         "shutdownFlag: 0\nintervalTime: 5\ntargetType: 1\nmessageContent: hello\ncaptionStr: Notice\n"},
        {"messagepush bob w20 2 5", "syntax error: shutdownFlag must be 0 or 1 \n", nullptr},
        {"messagepush bob w20 yes 5", "syntax error: shutdownFlag must be 0 or 1 \n", nullptr},
        {"messagepush bob w20 0 -5", "syntax error: intervalTime must be 0-4294967295\n", nullptr},
        {"messagepush bob w20 0 five", "syntax error: intervalTime must be 0-4294967295\n", nullptr},
        {"messagepush bob w20 0 5 t hello", "syntax error: targetType must be 0-4294967295\n", nullptr},
    };
    for (auto& c : cases) {
        std::string answer = ask(c.line);
        if (c.answer) {
            EXPECT_EQ(c.answer, answer) << c.line;
        }
        std::vector<std::string> expected;
        if (c.sent)
            expected.push_back(std::string("mavo_cmd: message_push\nusername: bob\ndesktop: w20\n") + c.sent +
                               "reason: command from mc\n");
        EXPECT_EQ(expected, sent_to(*b)) << c.line;
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "sent: messagepush bob:w20  shutdownFlag:0  intervalTime:5  targetType:1  "
                                           "messageContent:hello  captionStr: Notice"));
    EXPECT_TRUE(sent_to(*a).empty());
}

std::string golden(const std::string& name)
{
    return pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/cluster-master/" + name);
}

TEST_F(Operator, ShowPrintsGlobalStateOrganisationsAndUsers)
{
    const std::string home = pelor_test::service_home() + "/.mavo/settings.";
    pelor_test::write_file(home + "corp", R"(<organization mavoId="org7" webName="Corp" id="c-7" name="Corp Ltd">
  <maxConcurrentSessions>25</maxConcurrentSessions>
  <auth>
    <authProvider name="lab.example" upnSuffix="users.lab.example"/>
    <authProvider name="Corp.Example" upnSuffix="corp.example"><nt4DomainName>corpnt</nt4DomainName></authProvider>
  </auth>
</organization>)");
    pelor_test::write_file(home + "free", R"(<organization mavoId="org8" webName="free" id="f-8" name="Free"><auth>none</auth></organization>)");
    pelor_test::write_file(home + "shut", R"(<organization mavoId="org9" webName="shut" id="s-9" name="Shut">
  <maxConcurrentSessions>0</maxConcurrentSessions><auth>none</auth></organization>)");
    setenv("MAVO_ORG_SETTINGS_FILES", "corp,free,shut", 1);
    on_main([&] {
        cm->reload_all_organization_info(true);
        return 0;
    });
    unsetenv("MAVO_ORG_SETTINGS_FILES");
    report(*a, record("zed#org7", "w1", 2) + record("amy#org7", "w2", 2) + record("bo#org8", "w3", 2));
    for (const char* user : {"zed#org7", "zed#org7", "amy#org7"})
        ASSERT_TRUE(b->send(std::string("mavo_cmd: set_user_password\nusername: ") + user + "\npassword: x\n"));
    sent_to(*b);
    ask("branch-update 1");
    EXPECT_EQ(golden("show.txt"), ask("show"));
}

TEST_F(Operator, StoragesMergeWhatEachNodeReports)
{
    ASSERT_TRUE(a->send("mavo_cmd: storage_info_update\nstorage_info: NFS|offline|nfs1#NFS|fault|bad1#Local|online|"
                        "loc\n"));
    ASSERT_TRUE(b->send("mavo_cmd: storage_info_update\nstorage_info: NFS|fault|bad1#NFS|online|nfs1#CIFS|fault|"
                        "cifs9\n"));
    sent_to(*a);
    sent_to(*b);
    EXPECT_EQ("offline|bad1\noffline|cifs9\nonline|loc\nonline|nfs1\n", ask("storages"));
    ask("hello");
    EXPECT_EQ(golden("storages-verbose.txt"), ask("storages"));
}

TEST_F(Operator, ServersListNodesCompactOnAFreshConnectionAndDetailedAfterHello)
{
    // A client device, and a node whose registration has not given a uuid.
    auto device = std::make_unique<Test_node>("127.0.0.33", "127.0.0.1", 48599);
    std::string text = Test_node::new_server("127.0.0.33", "u-33");
    text.replace(text.find("role: vdi"), 9, "role: tevo_desktop");
    ASSERT_TRUE(device->send(text));
    ASSERT_TRUE(device->recv_cmd("send_desktop_status"));
    auto bare = join("127.0.0.34", "u-34");
    on_main([&] { return cm->get_node_by_ipaddr("127.0.0.34")->uuid.clear(), 0; });

    report(*a, record("alice", "w10", 2) + record("carol", "w7", 14));
    ASSERT_TRUE(a->send("mavo_cmd: server_update\nloadavg: 0.25\nmax_sessions: 4\nmem_util: 91\nmem_threshold: 90\n"));
    ASSERT_TRUE(a->send("mavo_cmd: storage_info_update\nstorage_info: NFS|online|nfs1#Local|fault|loc\n"));
    sent_to(*a);
    on_main([&] {
        Node& n = *cm->get_node_by_ipaddr("127.0.0.31");
        n.reservations["dave:w5"].time = 0;
        n.set_resource_tags("GPU:T4");
        return 0;
    });

    EXPECT_EQ(golden("servers-terse.txt"), ask("servers"));
    EXPECT_EQ("Local|online|ZUzozozo\n", ask("sstorages 1"));
    EXPECT_EQ("NFS|online|nfs1\nLocal|fault|loc\n", ask("sstorages u-31"));
    ask("hello");
    EXPECT_EQ(golden("servers-verbose.txt"), ask("servers"));
    EXPECT_EQ("id 0: mgmt address: 127.0.0.31\n      type:NFS       status:online    name:nfs1\n"
              "      type:Local     status:fault     name:loc\n",
              ask("sstorages 0"));

    // The one without uuid only by its number; "1a" reads as node 1; three digits never a slot.
    Cmd_client fresh(command_dir / "cmd-socket");
    EXPECT_EQ(0u, fresh.ask("server 3").find("3|127.0.0.34|10|"));
    EXPECT_EQ(0u, fresh.ask("server 1a").find("1|127.0.0.32|"));
    EXPECT_EQ("server 001 not found\n", fresh.ask("server 001"));
    EXPECT_EQ("server u-99 not found\n", fresh.ask("sstorages u-99"));
}

// Desktop and virtual-server sessions on two nodes, one with a logged-on remote-desktop user.
TEST_F(Operator, SessionReportsSelectByKindUserNodeAndStorage)
{
    // Start times print in local time.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string full =
        "computer_name: pc-amy\nmacaddr: 52:54:00:00:00:01\nstorage_location: nfs1\nstart_time: 1700000000\n"
        "protocol: 2\ncpu_usage: 7\ncpu_per_thread: 3\nmemsize: 4194304\nmax_memsize: 8388608\nvcpus: 2\n"
        "max_vcpus: 4\ndisp_kbps: 900\ntap_rkbps: 11\ntap_xkbps: 12\nsess_cpu_use: 21\nsess_mem_use: 22\n"
        "sess_swappiness: 23\nsess_sysdisk_use: 24\nsess_userdisk_use: 25\nbridge: br0\ntap: tap3\nvlan: 40\n"
        "sess_diskwrite_speed: 31\nsess_diskread_speed: 32\nsess_diskwr_times: 33\nsess_status: 1\n"
        "guest_states: running\ntotal_disks_info: d1\ntotal_networks_info: n1\ndisk_status: {\"d\":1}\n"
        "nic_info: {\"n\":1}\n";
    // Shutting down and migrating: the hexadecimal word and both descriptions.
    report(*a, record("amy", "w1", 144, full) + record("bob#org7", "srv", 10, "is_server: 1\nstorage_location: nfs1\n"));
    report(*b, record("amy", "w2", 10,
                      "storage_location: loc\nis_server: 0\nrds_users: username: rx;uid: 5;start_time: 1700000100;"
                      "protocol: 0;broker_refcnt: 1;disp_kbps: 70|username: ry;uid: 6\n") +
                   record("cid", "srv2", 2, "is_server: 1\n"));

    struct {
        const char* line;
        const char* golden;  // or the answer itself when it has no file
        bool file;
    } terse[] = {
        {"sessions", "sessions-terse.txt", true},
        {"sessions amy#org-0", "sessions-terse.txt", true},
        {"desktopsessions", "desktopsessions-terse.txt", true},
        {"serversessions", "serversessions-terse.txt", true},
        {"serversessions srv2", "0|srv2|0|2|cid||10.0.0.2||0|0|0|0|0|0|0|0|0|0|0||||0|0|0|0|0|0|0||127.0.0.32||vdi|||||\n", false},
        {"sessions nobody", "", false},
        {"serversessions w1", "", false},
    };
    for (auto& c : terse)
        EXPECT_EQ(c.file ? golden(c.golden) : std::string(c.golden), ask(c.line)) << c.line;
    EXPECT_EQ(0u, ask("ssessions 0").find("1700000000|w1|7|144|amy|pc-amy|"));
    const std::string servers = ask("serverssessions 127.0.0.31");
    EXPECT_EQ(0u, servers.find("0|srv|0|10|bob#org7|"));
    EXPECT_EQ(1, std::count(servers.begin(), servers.end(), '\n'));
    EXPECT_EQ("server 7 not found\n", ask("ssessions 7"));
    EXPECT_EQ("server u-99 not found\n", ask("serverssessions u-99"));
    // Only desktop sessions on the named storage: the virtual server on nfs1 is left out.
    const std::string on_nfs1 = ask("sessionsbystorage nfs1");
    EXPECT_EQ(0u, on_nfs1.find("1700000000|w1|"));
    EXPECT_EQ(1, std::count(on_nfs1.begin(), on_nfs1.end(), '\n'));
    EXPECT_EQ("", ask("sessionsbystorage nfs9"));

    ask("hello");
    EXPECT_EQ(golden("sessions-verbose.txt"), ask("sessions"));
    EXPECT_EQ(golden("desktopsessions-verbose.txt"), ask("desktopsessions amy"));
    unsetenv("TZ");
    tzset();
}

}  // namespace
