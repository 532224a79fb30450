// pelor-ha with real ping in the sandbox's network namespace (reachable addresses on a veth
// pair, unreachable ones unassigned in its subnet) and the recording desktop-starter stand-in.
// The waits are shortened by the test settings PELOR_TEST_HA_FIRST_WAIT/PELOR_TEST_HA_NEXT_WAIT;
// ha_stest keeps the real 10 s.
#include "ha.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tools_itest_util.h"

using namespace tools_test;

namespace {

const std::string record = "/var/log/mavo/mavompc-start.args";
// Both lie in the same /24, so the same route serves them and only the presence of the address
// decides how ping ends.
const std::string reachable = "10.7.0.2", unreachable = "10.7.0.99";

// The interfaces outlive a single test, so they are made once per test program. A failed step
// returns before done is set.
void set_up_network()
{
    static bool done = false;
    if (done)
        return;
    // The arguments are taken by value because the path of the program is put in front of them.
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "/sbin/ip");
        return run(args).status == 0;
    };
    // The pair has to exist before its ends can get addresses and be brought up.
    ASSERT_TRUE(ip({"link", "add", "ha0", "type", "veth", "peer", "name", "ha1"}));
    ASSERT_TRUE(ip({"addr", "add", "10.7.0.1/24", "dev", "ha0"}));
    ASSERT_TRUE(ip({"addr", "add", reachable + "/24", "dev", "ha1"}));
    ASSERT_TRUE(ip({"link", "set", "ha0", "up"}));
    ASSERT_TRUE(ip({"link", "set", "ha1", "up"}));
    done = true;
}

// Builds an ha.conf with three switches that say which networks count when a node is judged. The
// node "other" comes first, so finding n-1 takes a real search of the list. The storage address is
// empty for both nodes.
std::string conf(bool ipmi, bool mgmt, bool storage, const std::string& mgmt_ip, const std::string& ipmi_ip = "")
{
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"ha_level\": {\"global\": true, \"vm\": false}, \"refresh_interval\": 30, ") +
           "\"server_timeout_interval\": 60, \"server_failure_condition\": {\"ipmi_network\": " + b(ipmi) +
           ", \"management_network\": " + b(mgmt) + ", \"storage_network\": " + b(storage) + "}, " +
           "\"server_list\": [{\"uuid\": \"other\", \"ipmi_ip\": \"\", \"management_ip\": \"10.7.0.50\", "
           "\"storage_ip\": \"\"}, {\"uuid\": \"n-1\", \"ipmi_ip\": \"" + ipmi_ip + "\", \"management_ip\": \"" +
           mgmt_ip + "\", \"storage_ip\": \"\"}]}";
}

class Pelor_ha : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_up_network();
        pelor_test::write_service_settings();
        // Needed for each test, since one of them deletes the installed starter.
        pelor_test::install_fake("mavompc-start");
        m_home = pelor_test::service_home() + "/ha";
    }
    Ran ha(const std::vector<std::string>& args, Env env = {})
    {
        // The record of an earlier run would otherwise be counted as starts of this one.
        unlink(record.c_str());
        std::vector<std::string> argv = {tool("pelor-ha")};
        argv.insert(argv.end(), args.begin(), args.end());
        // insert() leaves keys that are already there alone, so a value passed by the test wins
        // over these defaults.
        env.insert({{"PELOR_TEST_HA_FIRST_WAIT", "0"}, {"PELOR_TEST_HA_NEXT_WAIT", "0"}, {"PELOR_DBG_MOD_ALL", "INFO"}});
        return run(argv, env);
    }
    // The starts the stand-in recorded, sorted: the tries of several desktops run at once, in
    // any order (the order they were started in is pelor-ha's log's).
    std::string starts()
    {
        // No record file means that nothing was started, and the result is "".
        std::istringstream in(pelor_test::try_read_file(record).value_or(""));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (auto& l : lines)
            out += l + "\n";
        return out;
    }
    std::string m_home;
};

TEST_F(Pelor_ha, StartHaRestartsTheDesktopsOfAFailedNode)
{
    // Each line holds user, desktop and a flag; the flag 1 of the second desktop becomes -S in its
    // start.
    const std::string two = "u1 d1 0\nu2 d2 1\n";
    const std::string both = "-w -P 2 -u u1 -c d1\n-w -P 2 -u u2 -c d2 -S\n";
    struct Case {
        const char* name;
        std::string conf, list, uuid;
        Env env;
        std::string starts, err_has;
    };
    // An address that does not answer is not always enough. With the ipmi and management
    // conditions on, the empty ipmi address keeps the node online although the management address
    // is silent. With every condition off the desktops are started even though the address would
    // answer. A node may also be named by its management address: the list is still found under
    // n-1. A malformed line is reported and skipped, and the lines after it still count.
    const std::vector<Case> cases = {
        {"management address does not answer", conf(false, true, false, unreachable), two, "n-1", {}, both,
         "ping node target addr " + unreachable + " failed, status is "},
        {"named by its management address", conf(false, true, false, unreachable), two, unreachable, {}, both, ""},
        {"an empty address for an enabled condition", conf(true, true, false, unreachable, ""), two, "n-1", {}, "",
         "node n-1 is judge as online, do nothing"},
        {"every condition off", conf(false, false, false, reachable), two, "n-1", {}, both, ""},
        {"the management address answers", conf(false, true, false, reachable), two, "n-1", {}, "",
         "ping node target addr " + reachable + " success " + reachable},
        {"online but forced", conf(false, true, false, reachable), two, "n-1", {{"MAVO_FORCE_HOST_HA", "yes"}}, both,
         "is judge as online, but force host ha"},
        {"a two-field line", conf(false, false, false, reachable), "u1 d1\nu2 d2 0\n", "n-1", {}, "-w -P 2 -u u2 -c d2\n",
         "wrong line: u1 d1"},
        {"an unknown node", conf(false, false, false, reachable), two, "n-9", {}, "",
         "node n-9 network info not found, do nothing"},
        {"no configuration", "", two, "n-1", {}, "", "load ha conf ret = -1, do nothing"},
        {"not JSON", "{", two, "n-1", {}, "", "load ha conf ret = -2, do nothing"},
        {"a field of another type", "{\"ha_level\": {\"global\": [1]}}", two, "n-1", {}, "",
         "Error: parse json conf. "},
        {"no list", conf(false, false, false, reachable), "", "n-1", {}, "", "ofstream " + m_home + "/ha_vm-n-1.list failed"},
    };
    for (const auto& c : cases) {
        // An empty conf or list in a case stands for a missing file, so what the previous case
        // wrote has to go.
        unlink((m_home + "/ha.conf").c_str());
        unlink((m_home + "/ha_vm-n-1.list").c_str());
        if (!c.conf.empty())
            pelor_test::write_file(m_home + "/ha.conf", c.conf);
        if (!c.list.empty())
            pelor_test::write_file(m_home + "/ha_vm-n-1.list", c.list);
        Ran r = ha({"--start-ha", "--uuid", c.uuid}, c.env);
        // The status is 0 in all these cases, even without a usable configuration, so only the
        // starts and the log tell them apart.
        EXPECT_EQ(0, r.status) << c.name;
        EXPECT_EQ(c.starts, starts()) << c.name << ": " << r.err;
        // An empty err_has is found at position 0 and always passes.
        EXPECT_NE(std::string::npos, r.err.find(c.err_has)) << c.name << ": " << r.err;
        // starts() sorts its lines, so the order can only be checked in the log.
        if (c.starts == both) {
            EXPECT_LT(r.err.find("exec cmd `/usr/lib/mavo/bin/mavompc-start -w -P 2 -u u1 -c d1`"),
                      r.err.find("exec cmd `/usr/lib/mavo/bin/mavompc-start -w -P 2 -u u2 -c d2 -S`"))
                << c.name << ": started in the list's order";
        }
    }
}

// The node service asks for a node's restart when this node takes the master role over from it
// and again when the master counts it lost: while one run tries that node's desktops, another
// for the same node starts none of them; once it ended, the next one does.
TEST_F(Pelor_ha, OneRunPerNodeAtATime)
{
    // With every condition off the node counts as failed without a ping, so the lock alone decides
    // what happens.
    pelor_test::write_file(m_home + "/ha.conf", conf(false, false, false, reachable));
    pelor_test::write_file(m_home + "/ha_vm-n-1.list", "u1 d1 0\n");
    const std::string lock = "/var/run/mavo/pelor-ha-n-1.lock";
    // The test plays the other run. A flock belongs to the open file, so pelor-ha, which opens the
    // path itself, meets a lock that is taken. O_CLOEXEC keeps this descriptor out of the programs
    // started below.
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, ::flock(held, LOCK_EX | LOCK_NB));
    Ran r = ha({"--start-ha", "--uuid", "n-1"});
    // Giving way to the other run is not an error.
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", starts()) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("high availability of node n-1 runs already")) << r.err;
    ::close(held);
    // Closing the descriptor dropped the lock; the test does not remove the file. It is the lock
    // that counts, not the presence of the file.
    r = ha({"--start-ha", "--uuid", "n-1"});
    EXPECT_EQ("-w -P 2 -u u1 -c d1\n", starts()) << r.err;
}

// A desktop that the master could not place yet (it has just taken the role, or the storage is
// away) is tried again after a growing wait until it runs; the others are not held up by it.
TEST_F(Pelor_ha, AStartThatFailedIsTriedAgainUntilTheDesktopRuns)
{
    pelor_test::write_file(m_home + "/ha.conf", conf(false, false, false, reachable));
    pelor_test::write_file(m_home + "/ha_vm-n-1.list", "u1 d1 0\nu2 d2 0\n");
    // The wait begins at 1 s and stops growing at 2 s, which keeps the test short and still shows
    // both the growth and the limit.
    const Env retry = {{"PELOR_HA_RETRY_FIRST_WAIT", "1"}, {"PELOR_HA_RETRY_LONGEST_WAIT", "2"}};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string statuses, starts;
        std::vector<std::string> err_has;
        size_t failed_tries;
    };
    const std::string d1 = "-w -P 2 -u u1 -c d1\n", d2 = "-w -P 2 -u u2 -c d2\n", e = "-w -P 2 -u b -c e\n";
    // The statuses are what the starter returns try by try, counted for each desktop separately.
    // With "208,208,0" each of the two desktops fails twice and starts at try 3: six starts and
    // four failed tries. With "90,90,90,0" it takes four starts and three failed tries, and the
    // wait after try 3 is still 2 s.
    const std::vector<Case> cases = {
        {"a failed node's desktops refused twice each", {"--start-ha", "--uuid", "n-1"}, "208,208,0",
         d1 + d1 + d1 + d2 + d2 + d2,
         {"start of u1:d1 failed (status 208: ", "start of u1:d1 failed (status 208: all server is no ready) at "
          "try 1, next try in 1 s", "u1:d1 failed (status 208: all server is no ready) at try 2, next try in 2 s",
          "u1:d1 started at try 3", "u2:d2 failed (status 208: all server is no ready) at try 2, next try in 2 s",
          "u2:d2 started at try 3"},
         4},
        {"a crashed desktop whose broker was away", {"--vm-ha", "--username", "b", "--desktop", "e"}, "90,90,90,0",
         e + e + e + e, {"at try 3, next try in 2 s", "b:e started at try 4"}, 3},
    };
    for (const auto& c : cases) {
        // A copy, so that the statuses of one case do not stay for the next.
        Env env = retry;
        env.insert({"MAVOMPC_START_STATUS", c.statuses});
        Ran r = ha(c.args, env);
        EXPECT_EQ(0, r.status) << c.name;
        EXPECT_EQ(c.starts, starts()) << c.name << ": " << r.err;
        for (const auto& text : c.err_has)
            EXPECT_NE(std::string::npos, r.err.find(text)) << c.name << ": " << text << " in " << r.err;
        // One line per failed try, no more.
        size_t lines = 0;
        // Each search begins one character after the last hit, so every occurrence is counted
        // once.
        for (size_t at = r.err.find("next try in"); at != std::string::npos; at = r.err.find("next try in", at + 1))
            ++lines;
        EXPECT_EQ(c.failed_tries, lines) << c.name;
    }
}

// The starter waits for its desktop's guest: a node's desktops are started side by side, each
// start not waiting for the ones before it to end (the stand-in's first start ends only once the
// last one has begun; one after the other, it would be refused after 30 s).
TEST_F(Pelor_ha, TheDesktopsOfANodeStartSideBySide)
{
    pelor_test::write_file(m_home + "/ha.conf", conf(false, false, false, reachable));
    pelor_test::write_file(m_home + "/ha_vm-n-1.list", "u1 d1 0\nu2 d2 0\nu3 d3 1\n");
    // The 3 has to match the number of lines in the list: the first start ends only when that many
    // have begun.
    Ran r = ha({"--start-ha", "--uuid", "n-1"}, {{"MAVOMPC_START_AWAIT", "3"}});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("-w -P 2 -u u1 -c d1\n-w -P 2 -u u2 -c d2\n-w -P 2 -u u3 -c d3 -S\n", starts()) << r.err;
    // Started one after the other, the first desktop would be refused and leave a trace in the
    // log; a retry must not hide it either.
    EXPECT_EQ(std::string::npos, r.err.find("refused")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("next try in")) << r.err;
}

TEST_F(Pelor_ha, VmHaAndTheCommandLine)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        std::string starts, err_has;
    };
    // The suffix #org-0 is cut from the user name, while #org-7 is passed on. With both operations
    // given, --vm-ha is carried out and no --uuid is needed. Status 97 is final: one start and no
    // second try, unlike 208 and 90 in the retry test, and pelor-ha still exits with 0. Mistakes
    // on the command line give 20, and so does --help.
    const std::vector<Case> cases = {
        {"a server of the default organisation", {"--vm-ha", "--username", "a#org-0", "--desktop", "d", "--isServer"},
         {}, 0, "-w -P 2 -u a -c d -S\n", "exec cmd `/usr/lib/mavo/bin/mavompc-start -w -P 2 -u a -c d -S`"},
        {"another organisation", {"--vm-ha", "--username", "a#org-7", "--desktop", "d"}, {}, 0, "-w -P 2 -u a#org-7 -c d\n",
         ""},
        {"both operations", {"--start-ha", "--vm-ha", "--username", "b", "--desktop", "e"}, {}, 0, "-w -P 2 -u b -c e\n",
         ""},
        {"a refused start is not tried again", {"--vm-ha", "--username", "b", "--desktop", "e"},
         {{"MAVOMPC_START_STATUS", "97"}}, 0, "-w -P 2 -u b -c e\n", "start of b:e refused (status 97: "},
        {"start_ha without --uuid", {"--start-ha"}, {}, 20, "", "error: operation requires --uuid"},
        {"help", {"--help"}, {}, 20, "", "Supported options"},
        {"no operation", {"--uuid", "x"}, {}, 20, "",
         "examples:                 \n  pelor-ha --start-ha --uuid xxx \n"},
        {"an unknown option", {"--start-ha", "--bogus"}, {}, 20, "", ", see --help"},
    };
    for (const auto& c : cases) {
        Ran r = ha(c.args, c.env);
        EXPECT_EQ(c.status, r.status) << c.name << ": " << r.err;
        EXPECT_EQ(c.starts, starts()) << c.name;
        EXPECT_NE(std::string::npos, r.err.find(c.err_has)) << c.name << ": " << r.err;
    }
    unlink("/usr/lib/mavo/bin/mavompc-start");
    Ran r = ha({"--vm-ha", "--username", "b", "--desktop", "e"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("` failed, error: ")) << r.err;
}

}  // namespace
