// Live migration on an in-process cluster master, between test-side nodes on real node links:
// the source runs alice's desktop "w1", the destination and a bystander run nothing. The nodes
// play their own parts by hand (the destination's readiness, the source runtime's reports), so
// every message the cluster master relays is seen exactly as it went over the link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm_inproc.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

// Migrations are driven from all sides here: operator commands go to an in-process cluster master,
// while three test nodes send the messages that real nodes and runtimes would send. After each
// step a test drains a node's link and compares the frames byte for byte, then checks the filed
// events and the progress answers. In the first protocol the destination is prepared first and
// polls for progress. In the second, run by Cm_migration2, the source gets the first order and its
// reports are forwarded. Both suites also check that messages from the wrong node, or out of
// order, move nothing.
const std::string S = "127.0.0.41", D = "127.0.0.42", B = "127.0.0.43";
using Frames = std::vector<std::string>;

// The join order matters: source, destination and bystander get ids 0, 1 and 2, and the candidate
// list is expected in that order. Only the source reports a desktop, so each test starts with
// alice:w1 running in exactly one place.
class Cm_migration : public Inproc_cm {
protected:
    Cm_migration() : Inproc_cm(48588) {}
    void SetUp() override
    {
        start();
        // One test counts a message logged at info level, which has to be recorded for that.
        MAVO::log.set_level(PELOR_LOG_INFO);
        src = join(S, "u-41");
        dst = join(D, "u-42");
        by = join(B, "u-43");
        report(*src, "__SPLIT__0\nusername: alice\ndesktop: w1\nflags: 2\n");
        report(*dst, "");
        report(*by, "");
    }
    // Draining works with a closing request whose answer marks the end, so an empty result means
    // that nothing was sent, not that it was too early to look. The frames are consumed: a second
    // call returns only what arrived since the first.
    std::vector<std::string> sent_to(Test_node& n)
    {
        auto frames = n.sent_so_far();
        if (!frames)
            ADD_FAILURE() << "no answer to the closing request";
        return frames.value_or(Frames{});
    }
    // The node's desktops as it reports them; returns once the cluster master has them.
    void report(Test_node& n, const std::string& records)
    {
        ASSERT_TRUE(n.send("mavo_cmd: desktop_status\n" + records));
        // The frames drained here are dropped, so anything a test still wants to see on this link
        // must be read before it calls report().
        sent_to(n);
    }
    // A node request from n, served before this returns; what n got back meanwhile.
    Frames request(Test_node& n, const std::string& text)
    {
        EXPECT_TRUE(n.send(text));
        return sent_to(n);
    }
    // Reads the queue on the cluster master's main thread and leaves it as it is, so the list
    // grows over a test. The 6 is the length of "|info|": what is returned starts right after it,
    // at "taskid=".
    std::vector<std::string> migrate_events()
    {
        return on_main([&] {
            std::vector<std::string> found;
            for (auto& e : cm->pending_events())
                if (e.rfind("session migrate|", 0) == 0)
                    found.push_back(e.substr(e.find("|info|") + 6));
            return found;
        });
    }
    // Changes a desktop's record directly, on the main thread that owns it. Tests use it to move a
    // timestamp into the past instead of waiting for minutes. The desktop must exist, since at()
    // does not create one.
    template <class F>
    void on_record(const std::string& node, const std::string& key, F fn)
    {
        on_main([&] {
            fn(cm->get_node_by_ipaddr(node)->desktops.at(key));
            return 0;
        });
    }
    // What the destination sends once it is ready to receive. The port is text so that tests can
    // pass values that are not valid ports.
    static std::string start_migrate(const std::string& dest, const std::string& port, const std::string& task = "t1")
    {
        return "mavo_cmd: start_migrate\nusername: alice\ndesktop: w1\nmigrate_dest_ip: " + dest +
               "\nmigrate_source_ip: " + S + "\nmigrate_dest_port: " + port + "\ntaskid: " + task + "\n";
    }
    // A report from the source. Tests that need a wrong address in it replace that part of the
    // finished text.
    static std::string progress(const std::string& result, int percent, const std::string& task = "t1")
    {
        return "mavo_cmd: migrate_progress\nresult: " + result + "\nusername: alice\ndesktop: w1\nmigrate_dest_ip: " + D +
               "\nmigrate_source_ip: " + S + "\nmigrate_progress: " + std::to_string(percent) + "\ntaskid: " + task + "\n";
    }
    static std::string dst_poll(const std::string& task)
    {
        return "mavo_cmd: dst_migrate_progress\nusername: alice\ndesktop: w1\nmigrate_dest_ip: " + D +
               "\nmigrate_source_ip: " + S + "\ntaskid: " + task + "\n";
    }
    // The missing space after "migrate_source_ip:" and "taskid:" is part of the expected bytes.
    // The requests built above do have a space there, so the two forms must not be merged.
    static std::string to_dest(const std::string& cmd, const std::string& task, const std::string& tail)
    {
        return "mavo_cmd: " + cmd + "\nusername: alice\ndesktop: w1\nmigrate_dest_ip: " + D + "\nmigrate_source_ip:" + S +
               "\ntaskid:" + task + "\n" + tail;
    }
    // Matches what migrate_events() returns, with the part up to "|info|" already cut off.
    static std::string event(int percent, const std::string& result, const std::string& task = "t1")
    {
        return "taskid=" + task + "|username=alice|desktop=w1|progress=" + std::to_string(percent) + "|result=" + result +
               "|migrate_source_ip=" + S + "|migrate_dest_ip=" + D;
    }

    // As members of the derived class, the nodes are destroyed before the Inproc_cm base they are
    // linked to.
    std::unique_ptr<Test_node> src, dst, by;
};

// The pairs in this answer are separated by spaces without commas, so the tests compare it as
// plain text.
const std::string notstart = R"({"username":"alice" "desktop":"w1" "result":"notstart" "progress":"0"})";

// Follows one migration through every message: the order prepares the destination, the
// destination's start_migrate passes its port on to the source, the source reports, and the final
// result goes to the destination.
TEST_F(Cm_migration, TheWholeRoadFromOrderToFinish)
{
    EXPECT_EQ(notstart, command("get_migrate_progress alice w1"));
    EXPECT_EQ(R"({"result":"success"})", command("do_migrate alice w1 " + D + " t1"));
    EXPECT_EQ(Frames{"mavo_cmd: start_migrate_prepare\nusername: alice\ndesktop: w1\ntaskid:t1\nmigrate_dest_ip: " + D +
                     "\nmigrate_source_ip:" + S + "\n"},
              sent_to(*dst));
    EXPECT_TRUE(sent_to(*src).empty()) << "the record is not changed before the destination is ready";

    EXPECT_TRUE(request(*dst, start_migrate(D, "49152")).empty());
    // The relayed order carries the same values as the destination's request, including port
    // 49152, but the cluster master writes it anew with its own field order and spacing.
    EXPECT_EQ(Frames{"mavo_cmd: start_migrate\nusername: alice\ndesktop: w1\nmigrate_dest_ip: " + D +
                     "\nmigrate_dest_port: 49152\ntaskid: t1\nmigrate_source_ip:" + S + "\n"},
              sent_to(*src));
    EXPECT_EQ(notstart, command("get_migrate_progress alice w1")) << "started, but nothing reported yet";
    // Before the first report a poll is already answered, with progress 0 and an empty result, so
    // the destination can tell a slow start from a lost migration.
    EXPECT_EQ(Frames{to_dest("migrate_status", "t1", "progress:0\nresult:\n")}, request(*dst, dst_poll("t1")));

    EXPECT_TRUE(request(*src, progress("inprogress", 40)).empty());
    EXPECT_TRUE(sent_to(*dst).empty()) << "the destination asks for progress itself";
    EXPECT_EQ(std::vector<std::string>{event(40, "inprogress")}, migrate_events());
    EXPECT_EQ(R"({"username":"alice" "desktop":"w1" "result":"inprogress" "progress":"40"})",
              command("get_migrate_progress alice w1"));
    EXPECT_EQ(Frames{to_dest("migrate_status", "t1", "progress:40\nresult:inprogress\n")}, request(*dst, dst_poll("t1")));
    EXPECT_EQ(R"({"result":"failed" "reason":"session_doing_migrate"})", command("do_migrate alice w1 " + B + " t9"));

    request(*src, progress("completed", 100));
    // The final result is pushed to the destination without a poll, unlike the 40 percent report
    // before it.
    EXPECT_EQ(Frames{to_dest("finish_migrate", "t1", "result:completed\n")}, sent_to(*dst));
    EXPECT_EQ((std::vector<std::string>{event(40, "inprogress"), event(100, "completed")}), migrate_events());
    // Polling again after the end repeats the same finish, so a destination that missed the pushed
    // message still learns the result.
    EXPECT_EQ(Frames{to_dest("finish_migrate", "t1", "result:completed\n")}, request(*dst, dst_poll("t1")));
    // The source's record holds task t1. A poll for t0 does not match it and gets "failed",
    // although t1 itself completed.
    EXPECT_EQ(Frames{to_dest("finish_migrate", "t0", "result:failed\n")}, request(*dst, dst_poll("t0")))
        << "another task is told to give up";
    EXPECT_EQ(R"({"username":"alice" "desktop":"w1" "result":"completed" "progress":"100"})",
              command("get_migrate_progress alice w1"));

    // The source's session ends after a finished migration: no further event.
    request(*src, "mavo_cmd: session_exit\nusername: alice\ndesktop: w1\n");
    EXPECT_EQ(2u, migrate_events().size());
    // With the session gone there is no record left to read, so the answer falls back to "failed"
    // and 0 rather than the earlier "completed".
    EXPECT_EQ(R"({"username":"alice" "desktop":"w1" "result":"failed" "progress":"0"})",
              command("get_migrate_progress alice w1"));
}

TEST_F(Cm_migration, DoMigrateRefusalsInTheirOrder)
{
    on_main([&] {
        // alice:w2 is only reserved on the bystander and runs nowhere. That makes its refusal
        // differ from that of nobody:w9: "session_not_exists" instead of "session_not_running".
        cm->get_node_by_ipaddr(B)->reservations["alice:w2"] = reservation_sess_t{time(nullptr)};
        return 0;
    });
    // The first two lines show the order of the checks: with both the address and the desktop
    // unknown, the answer is about the address. The source is refused as its own destination
    // whether it is named by address or by uuid.
    struct {
        const char* line;
        std::string answer;
    } cases[] = {
        // The destination is looked up before the desktop.
        {"do_migrate nobody w9 10.9.9.9 t", "migrate dest server 10.9.9.9 not found\n"},
        {"do_migrate nobody w9 127.0.0.42 t", R"({"result":"failed" "reason":"session_not_running"})"},
        {"do_migrate alice w1 127.0.0.41 t", R"({"result":"failed" "reason":"session_running_on_dest"})"},
        {"do_migrate alice w1 u-41 t", R"({"result":"failed" "reason":"session_running_on_dest"})"},
        {"do_migrate alice w2 127.0.0.42 t", R"({"result":"failed" "reason":"session_not_exists"})"},
        {"do_migrate alice", "usage: do_migrate <username> <dt> <dest migrate ip> <taskid>\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.answer, command(c.line)) << c.line;
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "can not find  nobody:w9: session is not running"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "migrate dest server error, desktop alice:w2 runing on 127.0.0.42 now"));
    // A refused order must not leave a trace on any link, or a node would begin to prepare for a
    // migration that was never accepted.
    for (Test_node* n : {src.get(), dst.get(), by.get()})
        EXPECT_TRUE(sent_to(*n).empty());

    // A migration under way refuses another until its reports have been silent for 180 s.
    ASSERT_EQ(R"({"result":"success"})", command("do_migrate alice w1 " + D + " t1"));
    // The migration counts as under way once the destination has answered. The two drains that
    // follow clear the links of the frames this causes.
    request(*dst, start_migrate(D, "49152"));
    sent_to(*src);
    sent_to(*dst);
    EXPECT_EQ(R"({"result":"failed" "reason":"session_doing_migrate"})", command("do_migrate alice w1 " + B + " t2"));
    // 170 seconds of silence is still within the 180, so the order is refused. At 181 the next
    // check lets a new order through.
    on_record(S, "alice:w1", [](Desktop& d) { d.set_migrate_ts(time(nullptr) - 170); });
    EXPECT_EQ(R"({"result":"failed" "reason":"session_doing_migrate"})", command("do_migrate alice w1 " + B + " t2"));
    on_record(S, "alice:w1", [](Desktop& d) { d.set_migrate_ts(time(nullptr) - 181); });
    EXPECT_EQ(R"({"result":"success"})", command("do_migrate alice w1 " + B + " t2"));
    // Exactly one frame shows that the two refused attempts to use this destination sent it
    // nothing.
    EXPECT_EQ(1u, sent_to(*by).size());
}

// Only the destination that was ordered, lately, with a real port, makes the source migrate;
// only the destination hears how it goes.
TEST_F(Cm_migration, StartMigrateOnlyFromTheOrderedDestination)
{
    // Without a previous order the destination's request is dropped, with no answer to it and
    // nothing sent to the source.
    EXPECT_TRUE(request(*dst, start_migrate(D, "49152")).empty());
    EXPECT_TRUE(sent_to(*src).empty()) << "no do_migrate was accepted";

    ASSERT_EQ(R"({"result":"success"})", command("do_migrate alice w1 " + D + " t1"));
    sent_to(*dst);
    // Each attempt differs from the accepted request in the sender, the named destination or the
    // port. "49152x" is not entirely a number, 70000 is above the highest port, 65535, and 0 is no
    // port to connect to.
    for (auto& [from, text] : std::vector<std::pair<Test_node*, std::string>>{
             {by.get(), start_migrate(B, "49152")},   // a node that was not ordered, naming itself
             {by.get(), start_migrate(D, "49152")},   // ... or naming the destination
             {dst.get(), start_migrate(B, "49152")},  // the destination sending the stream elsewhere
             {dst.get(), start_migrate(D, "49152x")},
             {dst.get(), start_migrate(D, "70000")},
             {dst.get(), start_migrate(D, "0")}}) {
        request(*from, text);
        EXPECT_TRUE(sent_to(*src).empty()) << text;
    }
    // One refusal comes from the request sent before any order, and six from the list above.
    EXPECT_EQ(7, log.count(PELOR_LOG_WARN, "refusing start_migrate of alice:w1 from "));

    // The order is old.
    on_record(S, "alice:w1", [](Desktop& d) { d.migrate_grant().at = time(nullptr) - 181; });
    // The order is 181 seconds old here and no longer counts. Set back to 170 seconds, the same
    // request is accepted below, so neither the refusals nor the expiry had used the order up.
    request(*dst, start_migrate(D, "49152"));
    EXPECT_TRUE(sent_to(*src).empty());
    on_record(S, "alice:w1", [](Desktop& d) { d.migrate_grant().at = time(nullptr) - 170; });
    request(*dst, start_migrate(D, "49152"));
    EXPECT_EQ(1u, sent_to(*src).size());

    EXPECT_TRUE(request(*by, dst_poll("t1")).empty()) << "the bystander learns nothing";
    // The same poll that gave the bystander nothing gets one answer when it comes from the
    // destination.
    EXPECT_EQ(1u, request(*dst, dst_poll("t1")).size());
}

TEST_F(Cm_migration, ReportsOfUnknownNodesOrDesktopsAreDropped)
{
    ASSERT_EQ(R"({"result":"success"})", command("do_migrate alice w1 " + D + " t1"));
    request(*dst, start_migrate(D, "49152"));
    sent_to(*src);
    sent_to(*dst);
    // A report from a node that does not run the desktop, and one naming an unknown source.
    request(*by, progress("completed", 100));
    std::string unknown = progress("failed", 0);
    // "migrate_source_ip: " is 19 characters long and the address 10, so 29 characters are
    // replaced by the new line's text. The destination line further down works the same way with
    // 17.
    unknown.replace(unknown.find("migrate_source_ip: " + S), 19 + S.size(), "migrate_source_ip: 10.9.9.9");
    request(*src, unknown);
    // A dropped report changes nothing: no event is filed and the destination is not told that the
    // migration finished.
    EXPECT_TRUE(migrate_events().empty());
    EXPECT_TRUE(sent_to(*dst).empty());
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "migrate source server 127.0.0.41 does not contains desktop:alice:w1"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "migrate source server 10.9.9.9 not found"));

    // A poll naming an unknown source or desktop is told to abandon the incoming desktop.
    std::string gone = dst_poll("t1");
    // "desktop: w1" is 11 characters long. The poll now names w7, which the source does not run.
    gone.replace(gone.find("desktop: w1"), 11, "desktop: w7");
    EXPECT_EQ(Frames{"mavo_cmd: finish_migrate\nusername: alice\ndesktop: w7\nmigrate_dest_ip: " + D +
                     "\nmigrate_source_ip:" + S + "\ntaskid:t1\nresult:failed\n"},
              request(*dst, gone));

    // A final result naming an unknown destination is recorded but leaves the migration open.
    std::string lost = progress("failed", 0);
    lost.replace(lost.find("migrate_dest_ip: " + D), 17 + D.size(), "migrate_dest_ip: 10.9.9.8");
    request(*src, lost);
    EXPECT_EQ(1u, migrate_events().size());
    EXPECT_EQ(R"({"result":"failed" "reason":"session_doing_migrate"})", command("do_migrate alice w1 " + D + " t2"));
}

// The failed event keeps the last reported percentage, 30. The second exit finds no desktop any
// more, so the failure is filed only once.
TEST_F(Cm_migration, SessionExitDuringAMigrationReportsItFailedOnce)
{
    ASSERT_EQ(R"({"result":"success"})", command("do_migrate alice w1 " + D + " t1"));
    request(*dst, start_migrate(D, "49152"));
    request(*src, progress("inprogress", 30));
    request(*src, "mavo_cmd: session_exit\nusername: alice\ndesktop: w1\n");
    EXPECT_EQ((std::vector<std::string>{event(30, "inprogress"), event(30, "failed")}), migrate_events());
    request(*src, "mavo_cmd: session_exit\nusername: alice\ndesktop: w1\n");
    EXPECT_EQ(2u, migrate_events().size());
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "migrate failed and report progress to mc os:" + event(30, "failed")));
}

TEST_F(Cm_migration, CandidateDestinations)
{
    // The third word must name the host that runs the desktop. The first line gives the
    // destination's address instead and is refused for it.
    struct {
        const char* line;
        std::string answer;
    } refusals[] = {
        {"get_migrate_server alice w1 127.0.0.42", "this desktop alice:w1 is running on another host, cannot migrate\n"},
        {"get_migrate_server nobody w1 127.0.0.41", "no such desktop nobody:w1 are running, cannot migrate\n"},
    };
    for (auto& c : refusals)
        EXPECT_EQ(c.answer, command(c.line)) << c.line;

    // The addresses listed, in id order.
    auto listed = [&] {
        std::string out = command("get_migrate_server alice w1 127.0.0.41"), all;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            size_t bar = line.find('|');
            all += line.substr(bar + 1, line.find('|', bar + 1) - bar - 1) + " ";
            at = end + 1;
        }
        return all;
    };
    EXPECT_EQ(D + " " + B + " ", listed());
    // Each entry breaks just one condition on the bystander, which otherwise qualifies, as the
    // list with both addresses has just shown.
    struct {
        const char* why;
        void (*change)(Node&);
    } rules[] = {
        {"offline", [](Node& n) { n.online = false; }},
        {"not ready", [](Node& n) { n.ready = false; }},
        {"terminating", [](Node& n) { n.terminating = true; }},
        {"taken offline", [](Node& n) { n.offline_by_admin = true; }},
        {"no uuid", [](Node& n) { n.uuid.clear(); }},
        {"no vdi role", [](Node& n) { n.role = "gateway"; }},
        {"another architecture", [](Node& n) { n.architecture = 1; }},
        {"holds the desktop", [](Node& n) { n.desktops.emplace("alice:w1", Desktop("alice", "w1")); }},
    };
    for (auto& r : rules) {
        // The whole node is copied before the change and put back afterwards. Without that, the
        // first change would keep the bystander off the list, and the remaining rules would pass
        // without being tested.
        Node saved = on_main([&] { return *cm->get_node_by_ipaddr(B); });
        on_main([&] {
            r.change(*cm->get_node_by_ipaddr(B));
            return 0;
        });
        EXPECT_EQ(D + " ", listed()) << r.why;
        on_main([&] {
            *cm->get_node_by_ipaddr(B) = saved;
            return 0;
        });
    }
    // From here on the candidates are printed in a longer form, which listed() cannot take apart,
    // so the checks below use the plain answer.
    EXPECT_EQ("", command("verbose on"));
    EXPECT_NE(std::string::npos, command("get_migrate_server alice w1 u-41").find("id 1: mgmt address: 127.0.0.42\n"));

    // The runner not ready prints nothing; no candidate prints nothing.
    on_main([&] {
        // With neither node in a fitting role the list is empty. The command prints nothing in
        // that case, and only the warning tells why.
        cm->get_node_by_ipaddr(D)->role = "arbiter";
        cm->get_node_by_ipaddr(B)->role = "arbiter";
        return 0;
    });
    EXPECT_EQ("", command("get_migrate_server alice w1 127.0.0.41"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "can not find migrate server for desktop:alice:w1"));
    on_main([&] {
        // The answer is empty again, but now because of the source: the different warning shows
        // that its own state is checked too.
        cm->get_node_by_ipaddr(S)->terminating = true;
        return 0;
    });
    EXPECT_EQ("", command("get_migrate_server alice w1 127.0.0.41"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "can find  alice:w1,but the server status error,is_ready:1,is_terminating:1"));
}

// --- The second protocol. ---

std::string to_runtime(const std::string& cmd, const std::string& lines)
{
    // The mavo_route line marks a message meant for the desktop's runtime. Messages to the node
    // itself, such as prepare_migrate2, start directly with mavo_cmd.
    return "mavo_route: desktop\nmavo_cmd: " + cmd + "\nusername: alice\ndesktop: w1\n" + lines;
}

// Uses the same three nodes, but here the source sends prepare(), the destination answers with
// ready(), and the source reports with progress2(). Whether a migration is running is read from
// the flags the source reports, which a test sets with migrating().
class Cm_migration2 : public Cm_migration {
protected:
    static std::string prepare(const std::string& dest = D)
    {
        return "mavo_cmd: prepare_migrate2\nusername: alice\ndesktop: w1\nmigrate_source_ip: " + S +
               "\nmigrate_dest_ip: " + dest + "\ntaskid: t2\n";
    }
    static std::string ready(const std::string& dest = D, const std::string& port = "49160")
    {
        return "mavo_cmd: start_migrate2\nusername: alice\ndesktop: w1\nmigrate_dest_ip: " + dest +
               "\nmigrate_dest_port: " + port + "\ntaskid: t2\nmigrate_source_ip: " + S + "\n";
    }
    static std::string progress2(const std::string& result, int percent)
    {
        return "mavo_cmd: migrate_progress2\nresult: " + result + "\nusername: alice\ndesktop: w1\nmigrate_dest_ip: " + D +
               "\nmigrate_source_ip: " + S + "\nmigrate_progress: " + std::to_string(percent) +
               "\ntaskid: t2\nmigrate_dest_storage: st1\n";
    }
    void migrating(bool on)
    {
        // 130 is the usual 2 with 128 added, and that extra bit is what makes the cluster master
        // treat the desktop as migrating. The report also drains the source's link.
        report(*src, std::string("__SPLIT__0\nusername: alice\ndesktop: w1\nflags: ") + (on ? "130" : "2") + "\n");
    }
};

// The source gets the first order, asks for the destination to be prepared, and receives the port
// once the destination is ready. After that every report it makes is passed on.
TEST_F(Cm_migration2, StepsOneToFourWithEveryReportForwarded)
{
    EXPECT_EQ(R"({"host":"127.0.0.41" "username":"alice" "desktop":"w1" "result":"notstart" "progress":"0"})",
              command("get_migrate_progress2 alice w1"));
    EXPECT_EQ(R"({"result":"success"})", command("do_migrate2 alice w1 " + D + " t2 st1"));
    EXPECT_EQ(Frames{to_runtime("do_migrate2", "taskid:t2\nmigrate_dest_ip: " + D + "\nmigrate_source_ip:" + S +
                                                   "\nmigrate_dest_storage:st1\n")},
              sent_to(*src));
    // The destination hears nothing until the source asks for it to be prepared. The first
    // protocol starts the other way round.
    EXPECT_TRUE(sent_to(*dst).empty());
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "send 1.do_migrate task:t2 to src host 127.0.0.41 slot 0 key alice:w1"));

    request(*src, prepare());
    // The relayed message gains "server_mode: true", which the source's request did not contain.
    EXPECT_EQ(Frames{"mavo_cmd: prepare_migrate2\nusername: alice\ndesktop: w1\nserver_mode: true\ntaskid: t2\n"
                     "migrate_dest_ip: " +
                     D + "\nmigrate_source_ip: " + S + "\n"},
              sent_to(*dst));

    // The flag has to be reported before the progress query and the second order below, because
    // both answers depend on it.
    migrating(true);
    request(*dst, ready());
    EXPECT_EQ(Frames{to_runtime("start_migrate2", "migrate_dest_ip: " + D +
                                                      "\nmigrate_dest_port: 49160\ntaskid: t2\nmigrate_source_ip:" + S + "\n")},
              sent_to(*src));
    EXPECT_EQ(R"({"host":"127.0.0.41" "taskid":"t2" "username":"alice" "desktop":"w1" "result":"inprogress" "progress":"0"})",
              command("get_migrate_progress2 alice w1"))
        << "migrating, nothing reported yet";
    EXPECT_EQ(R"({"result":"failed" "reason":"session_doing_migrate"})", command("do_migrate2 alice w1 " + B + " t3"));

    const std::string head = "migrate_dest_ip: " + D + "\nmigrate_source_ip:" + S + "\n";
    // A report in the middle of the migration reaches the destination without a poll, unlike in
    // the first protocol.
    request(*src, progress2("inprogress", 30));
    EXPECT_EQ(Frames{to_runtime("migrate_progress2",
                                head + "migrate_progress:30\ntaskid:t2\nmigrate_dest_storage:st1\nresult:inprogress\n")},
              sent_to(*dst));
    EXPECT_EQ(std::vector<std::string>{"taskid=t2|username=alice|desktop=w1|progress=30|result=inprogress|"
                                       "migrate_source_ip=127.0.0.41|migrate_dest_ip=127.0.0.42"},
              migrate_events());
    request(*src, progress2("completed", 100));
    // The final report produces two frames in a fixed order: the forwarded progress, then the
    // finish. The comparison covers the order too.
    EXPECT_EQ((Frames{to_runtime("migrate_progress2",
                                 head + "migrate_progress:100\ntaskid:t2\nmigrate_dest_storage:st1\nresult:completed\n"),
                      to_runtime("finish_migrate2", head + "taskid:t2\nmigrate_dest_storage:st1\nresult:completed\n")}),
              sent_to(*dst));
    EXPECT_EQ(R"({"host":"127.0.0.41" "taskid":"t2" "username":"alice" "desktop":"w1" "result":"completed" "progress":"100"})",
              command("get_migrate_progress2 alice w1"));

    // The node's flag, not the cluster master, says when it is over; a session exit files nothing.
    migrating(false);
    request(*src, "mavo_cmd: session_exit\nusername: alice\ndesktop: w1\n");
    // The two events are those of the 30 and 100 percent reports. The session exit adds none.
    EXPECT_EQ(2u, migrate_events().size());
    EXPECT_EQ(R"({"username":"alice" "desktop":"w1" "result":"offline" "progress":"0"})",
              command("get_migrate_progress2 alice w1"));
}

TEST_F(Cm_migration2, CommandChecksAndTheStorageWord)
{
    // The first line names an unknown desktop and an unknown address and is answered about the
    // desktop; do_migrate answers the same pair about the address. The line ending in "t s x" has
    // one word too many after the task.
    struct {
        const char* line;
        std::string answer;
    } cases[] = {
        // The desktop is looked up before the destination.
        {"do_migrate2 nobody w9 10.9.9.9 t", R"({"result":"failed" "reason":"session_not_running"})"},
        {"do_migrate2 alice w1 10.9.9.9 t", "migrate dest server 10.9.9.9 not found\n"},
        {"do_migrate2 alice w1 127.0.0.41 t", R"({"result":"failed" "reason":"session_running_on_dest"})"},
        {"do_migrate2 alice w1 127.0.0.42 t s x", "usage: do_migrate2 <username> <dt> <dest migrate ip> <taskid> <dest storage>\n"},
        {"get_migrate_progress2 nobody w9", R"({"username":"nobody" "desktop":"w9" "result":"offline" "progress":"0"})"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.answer, command(c.line)) << c.line;
    EXPECT_TRUE(sent_to(*src).empty());

    // A missing storage word and an empty quoted one give the same order, with the
    // migrate_dest_storage line left out. The second order is accepted straight after the first
    // because the source has not reported itself as migrating.
    for (const char* line : {"do_migrate2 alice w1 127.0.0.42 t2", "do_migrate2 alice w1 127.0.0.42 t2 \"\""}) {
        EXPECT_EQ(R"({"result":"success"})", command(line));
        EXPECT_EQ(Frames{to_runtime("do_migrate2", "taskid:t2\nmigrate_dest_ip: " + D + "\nmigrate_source_ip:" + S + "\n")},
                  sent_to(*src))
            << line;
    }
}

TEST_F(Cm_migration2, OnlyTheNodesOrderedTakeTheNextStep)
{
    // The source may ask for preparation only after it has been ordered to migrate, so this first
    // request goes nowhere.
    request(*src, prepare());
    EXPECT_TRUE(sent_to(*dst).empty()) << "no do_migrate2 was sent";
    ASSERT_EQ(R"({"result":"success"})", command("do_migrate2 alice w1 " + D + " t2"));
    sent_to(*src);
    // Two requests fail after the order: one from a node that does not run the desktop, and one
    // from the source naming a destination it was not given.
    request(*by, prepare());
    request(*src, prepare(B));
    EXPECT_TRUE(sent_to(*dst).empty());
    EXPECT_TRUE(sent_to(*by).empty());

    // A destination that holds the desktop already is not prepared.
    report(*dst, "__SPLIT__0\nusername: alice\ndesktop: w1\nflags: 2\n");
    request(*src, prepare());
    EXPECT_TRUE(sent_to(*dst).empty());
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "prepare_migrate dest server 127.0.0.42 does already contains desktop:alice:w1"));
    // Once the destination no longer holds the desktop, the same request succeeds. The refusals
    // before it did not cancel the order.
    request(*dst, "mavo_cmd: session_exit\nusername: alice\ndesktop: w1\n");
    request(*src, prepare());
    EXPECT_EQ(1u, sent_to(*dst).size());

    // The wrong sender, the wrong destination or a port that is not a number each keep the source
    // from being started. The correct request after the loop then gets through exactly once.
    for (auto& [from, text] : std::vector<std::pair<Test_node*, std::string>>{
             {by.get(), ready(B)}, {by.get(), ready(D)}, {dst.get(), ready(B)}, {dst.get(), ready(D, "port")}}) {
        request(*from, text);
        EXPECT_TRUE(sent_to(*src).empty()) << text;
    }
    request(*dst, ready());
    EXPECT_EQ(1u, sent_to(*src).size());

    // Progress only from the node that runs the desktop.
    request(*by, progress2("completed", 100));
    // The bystander's false "completed" must neither reach the destination nor be filed as an
    // event, since either would end a migration that is still running.
    EXPECT_TRUE(sent_to(*dst).empty());
    EXPECT_TRUE(migrate_events().empty());
}

}  // namespace
