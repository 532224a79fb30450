// Console requests of a desktop through the stand-in node service (its in-process cluster
// master answers from fixture files): the texts the node service receives, the parsed answers,
// the MAC-address file, console failures, and the revert of a desktop.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "../libpelorpro/svc_test_util.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

// The mixed-case address shows that the hex digits reach the MAC-address file unchanged. The id 17
// reaches it only in the case that sets PELOR_MAC_RETURN for a user's desktop.
const char* MAC_XML = "<?xml version=\"1.0\"?>\n"
                      "<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:AA:bb:0c\"/>\n";

// The node's settings name the service account before any user object is made.
struct Node_settings {
    Node_settings()
    {
        write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
    }
};

class DesktopRequestsTest : public ::testing::Test {
protected:
    // Has to stay above `alice`: members are initialised in declaration order, so the settings
    // file is written before that user is constructed. SetUp() runs only after all members exist
    // and would be too late for it.
    Node_settings settings;
    std::string H = pelor_test::service_home();
    // Declared before `fixtures`, whose initialiser uses it, and before `svc`, so the directory is
    // destroyed after both.
    pelor_test::Temp_dir tmp{"desktop-requests"};
    std::string fixtures = tmp / "cm";
    // A pointer because the service starts only in SetUp(), once the directories named in its
    // arguments exist, and is stopped in TearDown() at a chosen point.
    std::unique_ptr<svc_test::Fake_service> svc;
    MAVO::Composite_user alice{"alice", false};

    void SetUp() override
    {
        write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        ASSERT_EQ(MAVO::mkdir_p(fixtures + "/mc_request", nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p(tmp / "record", nullptr), 0);
        svc = std::make_unique<svc_test::Fake_service>(
            tmp / "svc.sock",
            std::vector<std::string>{"-cm-fixture", fixtures, "-record", tmp / "record", "-level", "DBG"},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
        ASSERT_EQ(MAVO::Svc::client.connect_instance("desktop-requests-itest", tmp / "svc.sock"), 0);
        // Default answers for obtain_macaddr(); a test replaces one by calling answer() again with
        // the same name. The line end after 1234 is accepted: the file still gets "seqnum=1234".
        answer("mc_mavo_assignMACAddress", MAC_XML);
        answer("mc_unauth_incrementConfigValue", "1234\n");
    }
    void TearDown() override
    {
        // The client goes first, while its peer still runs. It is shared by the whole process, so
        // the next test's SetUp() connects it again, to a new socket.
        MAVO::Svc::client.disconnect(true);
        svc.reset();
        // The environment outlives the fixture object: a pool id left set would add "&poolid=" to
        // the MAC requests of later tests.
        unsetenv("MC_MACPOOL_ID");
        unsetenv("PELOR_MAC_RETURN");
    }

    // The console's answer to a path (file name: the path with "/" as "_"), and its code.
    void answer(const std::string& name, const std::string& body, int code = 0)
    {
        // The leading "/" is dropped and the query is no part of the name:
        // "/mc/mavo/getTapName?imagename=..." is answered from "mc_mavo_getTapName".
        write_file(fixtures + "/mc_request/" + name, body);
        // Code 0 has to remove an earlier ".code" file, or a failure set by one case would also
        // apply to the next case that reuses the name.
        if (code != 0)
            write_file(fixtures + "/mc_request/" + name + ".code", std::to_string(code));
        else
            ::unlink((fixtures + "/mc_request/" + name + ".code").c_str());
    }
    // Recorded requests of `cmd` (in arrival order); earlier ones are forgotten by clear().
    std::vector<std::string> requests(const std::string& cmd)
    {
        std::vector<std::string> names, out;
        if (DIR* d = opendir((tmp / "record").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // Matches on the command in the record's file name, so requests("revert_desktop")
                // leaves out the console requests recorded beside it.
                if (n.find("-local-" + cmd + ".txt") != std::string::npos)
                    names.push_back(n);
            }
            closedir(d);
        }
        // readdir() returns names in no particular order; sorting restores the arrival order,
        // which relies on the record names sorting that way.
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(read_file(tmp / ("record/" + n)));
        return out;
    }
    void clear()
    {
        MAVO::Sys::rmdir(tmp / "record");
        // A failed ASSERT here returns from clear() only; the calling test goes on, marked as
        // failed.
        ASSERT_EQ(MAVO::mkdir_p(tmp / "record", nullptr), 0);
    }
    // The whole recorded text of a console request, compared exactly, so the header lines and
    // their order count. `url` is given already encoded.
    static std::string mc(const std::string& url)
    {
        return "mavo_route: cm\nrsvp: true\nmavo_cmd: mc_request\nsequential: true\nurl: " + url + "\n";
    }
    // A desktop whose directory exists (the MAC-address file goes there).
    std::unique_ptr<MAVO::Session> desktop(MAVO::User& owner, const std::string& name)
    {
        auto s = std::make_unique<MAVO::Session>(owner, name, false);
        // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function
        // that returns a value.
        EXPECT_EQ(MAVO::mkdir_p(s->dir(), nullptr), 0) << s->dir();
        return s;
    }
};

TEST_F(DesktopRequestsTest, MacAddressRequestsAndFile)
{
    // The blank and the "#" have to be encoded in the query: "bob b#org-3" is sent as
    // "bob+b%23org-3", while user_org carries just the part after the "#".
    MAVO::Composite_user bob("bob b#org-3", false);
    const std::string gold_dir = H + "/mavo-orgs/org-0/gold/g1";
    write_file(H + "/.mavo/imagetab", "g1=\"" + H + "\"\n");
    ASSERT_EQ(MAVO::mkdir_p(gold_dir, nullptr), 0);
    {
        MAVO::Session g(MAVO::Mc_user::get(), "g1", false);
        ASSERT_EQ(g.update_gold_flags(PELOR_SFLG_GOLD, ""), 0);
    }
    write_file(gold_dir + "/mavo.gold", "type=qcow2\nversion=1\n");
    write_file(gold_dir + "/GUEST.IMG", "");
    write_file(gold_dir + "/settings.local", "PELOR_TITLE=\"g1\"\n");

    struct Case {
        const char* what;
        MAVO::User& owner;
        std::string name;
        // For this and `mac_return`, nullptr means the variable is unset during the case.
        const char* pool_id;
        const char* mac_return;
        std::string url;
        // The expected macaddr_id. With PELOR_MAC_RETURN set, bob's desktop stores 17, but the
        // gold still stores an empty id.
        std::string id;
    } cases[] = {
        {"user desktop", alice, "win", nullptr, nullptr,
         "/mc/mavo/assignMACAddress?imagename=win&user_org=org-0&username=alice", ""},
        {"user of an organisation, blanks and a pool id", bob, "my desk#org-3", "mac pool&7", "yes",
         "/mc/mavo/assignMACAddress?imagename=my+desk%23org-3&user_org=org-3&username=bob+b%23org-3"
         "&poolid=mac+pool%267",
         "17"},
        {"gold: no user name, never the id", MAVO::Mc_user::get(), "g1", nullptr, "yes",
         "/mc/mavo/assignMACAddress?imagename=g1&user_org=org-0", ""},
        {"pool of the pool manager: the pool's organisation", MAVO::Pool_mgr::get(), "pool1#org-5", nullptr,
         nullptr, "/mc/mavo/assignMACAddress?imagename=pool1%23org-5&user_org=org-5&username=pool-mgr", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The request list is compared as a whole, so records of the previous case have to go
        // first.
        clear();
        // Both variables are set or unset in each case: otherwise the gold would inherit "mac
        // pool&7" from the case before it and its URL would gain a poolid.
        if (c.pool_id)
            setenv("MC_MACPOOL_ID", c.pool_id, 1);
        else
            unsetenv("MC_MACPOOL_ID");
        if (c.mac_return)
            setenv("PELOR_MAC_RETURN", c.mac_return, 1);
        else
            unsetenv("PELOR_MAC_RETURN");
        auto s = desktop(c.owner, c.name);
        ::unlink(s->macaddr_path().c_str());
        // Runs without a MAC-address file, so no sequence number is stored and both requests are
        // sent: first the MAC, then the increment.
        ASSERT_EQ(s->obtain_macaddr(), 0);
        EXPECT_EQ(requests("mc_request"),
                  (std::vector<std::string>{mc(c.url),
                                            mc("/mc/unauth/incrementConfigValue?name=%27compname.seqnum.idx%27"
                                               "&increment=2")}));
        EXPECT_EQ(read_file(s->macaddr_path()), "macaddr=52:54:00:AA:bb:0c\nmacaddr_id=" + c.id + "\nseqnum=1234\n");
        struct stat st;
        ASSERT_EQ(::stat(s->macaddr_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // The desktop reads the file back as written.
        MAVO::Session again(c.owner, c.name, false);
        // A new Session that is never load()ed: the values come from the file and not from the
        // memory of the object that made the requests.
        EXPECT_EQ(again.macaddr(), "52:54:00:AA:bb:0c");
        EXPECT_EQ(again.seqnum(), 1234);
    }
}

TEST_F(DesktopRequestsTest, SequenceNumberIsAskedOnlyWhenMissing)
{
    struct Case {
        const char* what;
        const char* file;  // nullptr: no MAC-address file
        // A stored 2989 counts as no number and is replaced by 1234, whereas 55 is kept and saves
        // the second request.
        bool asks;
        int seqnum;
    } cases[] = {
        {"no file", nullptr, true, 1234},
        {"file without a number yet", "macaddr=1\nseqnum=2989\n", true, 1234},
        {"file without seqnum", "macaddr=1\n", true, 1234},
        {"stored number", "macaddr=1\nseqnum=55\n", false, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        auto s = desktop(alice, "win");
        if (c.file)
            write_file(s->macaddr_path(), c.file);
        else
            ::unlink(s->macaddr_path().c_str());
        ASSERT_EQ(s->obtain_macaddr(), 0);
        // The MAC is requested in each case, even when the file has one; only the increment
        // request depends on the file. The stored "macaddr=1" is therefore overwritten below.
        EXPECT_EQ(requests("mc_request").size(), c.asks ? 2u : 1u);
        EXPECT_EQ(read_file(s->macaddr_path()),
                  "macaddr=52:54:00:AA:bb:0c\nmacaddr_id=\nseqnum=" + std::to_string(c.seqnum) + "\n");
    }
}

// The desktop's directory is the service account's; the runtime writes the file as root.
TEST_F(DesktopRequestsTest, LinksAtTheFileAndItsScratchAreNotWrittenThrough)
{
    answer("mc_mavo_assignMACAddress", MAC_XML);
    answer("mc_unauth_incrementConfigValue", "1234");
    // The empty suffix plants the link at the file itself, ".tmp" at the scratch name beside it.
    for (const std::string suffix : {"", ".tmp"}) {
        SCOPED_TRACE("link at macaddr" + suffix);
        auto s = desktop(alice, "win");
        const std::string secret = tmp / "secret";
        // Mode 0600 differs from the 0644 of a MAC-address file, so a mode change made through the
        // link would show as well as a write.
        write_file(secret, "root only\n", 0600);
        ::unlink(s->macaddr_path().c_str());
        ::unlink((s->macaddr_path() + ".tmp").c_str());
        // symlink() fails on an existing name, hence both names are removed first; the second
        // round would otherwise meet the file written by the first.
        ASSERT_EQ(symlink(secret.c_str(), (s->macaddr_path() + suffix).c_str()), 0);
        ASSERT_EQ(s->obtain_macaddr(), 0);
        EXPECT_EQ(read_file(secret), "root only\n");
        struct stat st;
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // lstat() looks at the name itself. stat() would follow a remaining link and report the
        // regular file behind it.
        ASSERT_EQ(::lstat(s->macaddr_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(s->macaddr_path()), "macaddr=52:54:00:AA:bb:0c\nmacaddr_id=\nseqnum=1234\n");
        EXPECT_FALSE(try_read_file(s->macaddr_path() + ".tmp"));
    }
}

TEST_F(DesktopRequestsTest, BadAnswersWriteNothing)
{
    struct Case {
        const char* what;
        std::string mac_body;
        // A positive code such as 500 comes back from obtain_macaddr() as -32, a negative one such
        // as -28 unchanged.
        int mac_code;
        std::string seq_body;
        int seq_code;
        int result;
        std::string log;
    } cases[] = {
        {"console error page for the MAC", "<html><body>Error 500</body></html>", 500, "1", 0, -32,
         "console request /mc/mavo/assignMACAddress answered 500"},
        {"console error code for the MAC", "x", -28, "1", 0, -28, "failed to obtain a macaddr"},
        {"not XML", "this is not xml", 0, "1", 0, -32, "caught when parsing assignedMACAddress response: "},
        {"no element", "<other id=\"1\" formattedAddress=\"52:54:00:00:00:01\"/>", 0, "1", 0, -32,
         "caught when parsing assignedMACAddress response: "},
        {"no id", "<assignedMACAddress formattedAddress=\"52:54:00:00:00:01\"/>", 0, "1", 0, -32,
         "caught when parsing assignedMACAddress response: "},
        {"a MAC that is no MAC", "<assignedMACAddress id=\"1\" formattedAddress=\"52:54:00:00:00:01&#10;x=1\"/>", 0,
         "1", 0, -32, "not a MAC address and numeric id"},
        {"an id that is no number", "<assignedMACAddress id=\"1;rm\" formattedAddress=\"52:54:00:00:00:01\"/>", 0,
         "1", 0, -32, "not a MAC address and numeric id"},
        {"sequence number 0", MAC_XML, 0, "0", 0, -32, "bad sequence number from MC: 0"},
        {"sequence number not a number", MAC_XML, 0, "12abc", 0, -32, "bad sequence number from MC: 12abc"},
        {"console error for the sequence number", MAC_XML, 0, "<html>oops</html>", 503, -32,
         "failed to obtain a seqnum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer("mc_mavo_assignMACAddress", c.mac_body, c.mac_code);
        answer("mc_unauth_incrementConfigValue", c.seq_body, c.seq_code);
        auto s = desktop(alice, "win");
        ::unlink(s->macaddr_path().c_str());
        // Made anew for each case, so a message logged by an earlier case cannot satisfy this
        // one's check.
        desktop_test::Log_capture cap;
        EXPECT_EQ(s->obtain_macaddr(), c.result);
        // Holds for the sequence number cases too: a MAC that was accepted is not written without
        // its number. In the case with "&#10;", XML decoding yields a line feed, which would put
        // an extra line "x=1" into the file.
        EXPECT_FALSE(try_read_file(s->macaddr_path())) << "a file was written";
        EXPECT_TRUE(cap.contains(c.log)) << cap.all();
    }

    // The file cannot be written: the values stay in memory only.
    answer("mc_mavo_assignMACAddress", MAC_XML);
    // Also clears the code 503 left by the last case, so both requests succeed and only the write
    // can fail.
    answer("mc_unauth_incrementConfigValue", "77");
    // Built directly and not with desktop(), which would create the directory whose absence is
    // needed here.
    MAVO::Session nowhere(alice, "nodir", false);
    desktop_test::Log_capture cap;
    EXPECT_EQ(nowhere.obtain_macaddr(), -40);
    EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "ofstream " + nowhere.macaddr_path() + " failed"));
}

TEST_F(DesktopRequestsTest, TapNameNicListAndExtraInfo)
{
    answer("mc_mavo_getTapName", "tap-17\n");
    answer("mc_unauth_getNicList", "<nics><nic mac=\"52:54:00:00:00:01\"/></nics>");
    answer("mc_mavo_getExtraSessionInfo", "extra=1\n");
    answer("mc_mavo_addNetworkCard", "");
    // Only addNetworkCard carries the pool id; the other three URLs expected below have none.
    setenv("MC_MACPOOL_ID", "9", 1);
    auto s = desktop(alice, "win 10");

    // A non-empty start value shows that the answer replaces the string and is not appended to it.
    std::string out = "stale";
    ASSERT_EQ(s->obtain_tapname(out), 0);
    // The body is handed over as received, line end included, unlike the sequence number.
    EXPECT_EQ(out, "tap-17\n");
    ASSERT_EQ(s->obtain_nic_list(out), 0);
    EXPECT_EQ(out, "<nics><nic mac=\"52:54:00:00:00:01\"/></nics>");
    // The policy id is encoded like the names: "pol&1 2" is sent as "pol%261+2".
    ASSERT_EQ(s->get_extra_sessioninfo(out, "pol&1 2"), 0);
    EXPECT_EQ(out, "extra=1\n");
    ASSERT_EQ(s->add_nic_mc(), 0);
    EXPECT_EQ(requests("mc_request"),
              (std::vector<std::string>{
                  mc("/mc/mavo/getTapName?imagename=win+10&username=alice"),
                  mc("/mc/unauth/getNicList?imagename=win+10&username=alice"),
                  mc("/mc/mavo/getExtraSessionInfo?imagename=win+10&username=alice&policyuuid=pol%261+2"),
                  mc("/mc/mavo/addNetworkCard?imagename=win+10&user_org=org-0&username=alice&poolid=9"),
              }));

    // A console failure is returned, and its error page is no tap name or card list.
    answer("mc_mavo_getTapName", "<html>Error</html>", 404);
    answer("mc_unauth_getNicList", "<html>Error</html>", -32);
    answer("mc_mavo_addNetworkCard", "", -85);
    desktop_test::Log_capture cap;
    // Filled again so that the check below proves that a failure empties the string and does not
    // merely leave it alone.
    out = "stale";
    EXPECT_EQ(s->obtain_tapname(out), -32);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "failed to obtain tap name"));
    EXPECT_EQ(s->obtain_nic_list(out), -32);
    EXPECT_EQ(out, "");
    EXPECT_EQ(s->add_nic_mc(), -85);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "failed to send request to add network card!"));
    // No fixture at all: the stand-in's cluster master answers -32.
    EXPECT_EQ(s->get_extra_sessioninfo(out, "p"), 0) << "the fixture is still there";
    ::unlink((fixtures + "/mc_request/mc_mavo_getExtraSessionInfo").c_str());
    // The fixture was deleted while the service was running, and the same call now fails: answers
    // are looked up per request, not read once at the start.
    EXPECT_EQ(s->get_extra_sessioninfo(out, "p"), -32);
}

TEST_F(DesktopRequestsTest, Revert)
{
    auto s = desktop(alice, "win");
    const std::string delta = s->imgdir() + "/DELTA.IMG";
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    // A missing overlay counts as success, and no request is sent for it.
    EXPECT_EQ(s->revert(), 0);
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, delta + " does not exist, nothing to revert"));

    write_file(delta, "overlay");
    EXPECT_EQ(s->revert(), 0);
    EXPECT_FALSE(try_read_file(delta));
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, delta + " deleted"));
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "send revert: alice:win"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return !requests("revert_desktop").empty(); }));
    EXPECT_EQ(requests("revert_desktop"),
              (std::vector<std::string>{"mavo_route: cm\nmavo_cmd: revert_desktop\nusername:alice\ndesktop:win\n"}));
    // Only the one with an overlay was sent.
    EXPECT_EQ(requests("revert_desktop").size(), 1u);
}

}  // namespace
