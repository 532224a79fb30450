// The branch daemon's pieces in-process: report texts, the ISO walk, argument parsing, the
// layer queue, the update feed's unpacking, the settings file, the login reply and the
// completion's suspension and directory moves against the cluster master's text socket
// stand-in.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "../libpelorpro/svc_test_util.h"
#include "branch_test_util.h"
#include "branchd.h"
#include "fake_mc.h"
#include "log_capture.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/vuser.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using Branch::Branchd;

namespace {

struct Cwd_keeper {
    Cwd_keeper() { EXPECT_NE(getcwd(cwd, sizeof(cwd)), nullptr); }
    ~Cwd_keeper() { EXPECT_EQ(chdir(cwd), 0); }
    char cwd[4096];
};

// A daemon whose home is a fresh directory.
class Branch_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        setenv("MAVO_CLUSTER_UUID", "c0ffee-01", 1);
        d = std::make_unique<Branchd>();
        d->set_home(m_dir.path());
        ASSERT_EQ(d->set_locations(), 0);
        ASSERT_EQ(MAVO::mkdir_p(d->staging_location, nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p(d->mavo_dir, nullptr), 0);
    }
    void TearDown() override { unsetenv("MAVO_CLUSTER_UUID"); }
    void install_layer(const std::string& uuid, const std::string& version)
    {
        std::string dir = d->apps_dir + "/" + uuid + "/" + version;
        ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        pelor_test::write_file(dir + "/.settings.mavo", "x\n");
    }
    std::vector<std::string> queued() const
    {
        std::vector<std::string> out;
        for (const auto& e : d->apps_to_sync)
            out.push_back(e.first);
        return out;
    }

    pelor_test::Temp_dir m_dir{"branchd"};
    std::unique_ptr<Branchd> d;
    Cwd_keeper m_cwd;
};

}  // namespace

TEST(BranchReports, BodiesByteForByte)
{
    std::map<int, Branch::Operation> none;
    EXPECT_EQ(Branch::connection_report_body(false, none),
              "<branchConnect>\n  <available>0</available>\n  <operations>\n  </operations>\n</branchConnect>\n");
    std::map<int, Branch::Operation> ops;
    ops.emplace(7, Branch::Operation("op\"<1>", ""));
    ops.emplace(3, Branch::Operation("42", ""));
    EXPECT_EQ(Branch::connection_report_body(true, ops),
              "<branchConnect>\n  <available>1</available>\n  <operations>\n  <operation id=\"42\"/>\n"
              "  <operation id=\"op&quot;&lt;1&gt;\"/>\n  </operations>\n</branchConnect>\n");
    EXPECT_EQ(Branch::modify_report_body(true), "<branchModify>\n  <available>1</available>\n</branchModify>\n");
    EXPECT_EQ(Branch::civlist_body("u-1", {{"win10", "org-0", "ab-12", "1:3+0"}, {"a&b", "org-7", "", "0:1+1"}}),
              "<civlist cluster_uuid=\"u-1\">\n <civ>\n   <name>win10</name>\n   <org>org-0</org>\n"
              "   <image_uuid>ab-12</image_uuid>\n   <version>1:3+0</version>\n </civ>\n <civ>\n"
              "   <name>a&amp;b</name>\n   <org>org-7</org>\n   <image_uuid></image_uuid>\n"
              "   <version>0:1+1</version>\n </civ>\n</civlist>\n");
    EXPECT_EQ(Branch::report_url("/mc/mavo/notifyBranchConnect", "c-1", "/st ore&x=1"),
              "/mc/mavo/notifyBranchConnect?cluster_uuid=c-1&storage_location=%2fst+ore%26x%3d1");
    EXPECT_EQ(Branch::mc_request_text("/u", "text/xml", "<a/>\n"),
              "mavo_route: cm\nmavo_cmd: mc_request\nurl: /u\nmethod: post\ncontent_type: text/xml\n__DATA__\n<a/>\n");
}

TEST(BranchReports, DeletionNoticeTable)
{
    struct Case {
        const char* notice;
        const char* body;
    } cases[] = {
        {"alice-bob,win10", "img-win10=win10&user-alice=alice&user-bob=bob"},
        {"win10", ""},
        {"", ""},
        {",win10", "img-win10=win10"},
        {"alice-,win10", "img-win10=win10&user-alice=alice"},
        {"a&b=c,w 1", "img-w+1=w+1&user-a%26b%3dc=a%26b%3dc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Branch::del_img_body(c.notice), c.body) << c.notice;
}

TEST(BranchReports, IsoWalk)
{
    pelor_test::Temp_dir dir("branch-iso");
    Cwd_keeper keep;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(MAVO::mkdir_p("ISO/sub", nullptr), 0);
    ASSERT_EQ(MAVO::mkdir_p("elsewhere", nullptr), 0);
    for (const char* f : {"ISO/a.iso", "ISO/B.ISO", "ISO/.iso", "ISO/sub/c.Iso", "ISO/notes.txt", "elsewhere/d.iso",
                          "ISO/bad|name.iso", "ISO/bad\nline.iso"})
        pelor_test::write_file(f, "");
    ASSERT_EQ(symlink("/", "ISO/root-link"), 0);
    ASSERT_EQ(symlink("a.iso", "ISO/link.iso"), 0);
    std::ostringstream out;
    EXPECT_EQ(Branch::report_in_dir(".", out), 0);
    std::string list = out.str();
    for (const char* want : {"./ISO/a.iso|\n", "./ISO/B.ISO|\n", "./ISO/sub/c.Iso|\n", "./elsewhere/d.iso|\n"})
        EXPECT_NE(list.find(want), std::string::npos) << want << " in " << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4) << list;
}

TEST(BranchProcess, ArgumentTable)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        bool noredirect;
    } cases[] = {
        {{}, 0, false},
        {{"-n"}, 0, true},
        {{"-"}, 0, true},
        {{"-noredirect"}, 0, true},
        {{"-X"}, 0, false},
        {{"-X", "-nore"}, 0, true},
        {{"-x"}, 20, false},
        {{"-noredirectx"}, 20, false},
        {{""}, 20, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("mavobranchd")};
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        bool noredirect = false;
        int st = pelor_test::run_in_child([&] {
            bool n = false;
            int rc = Branch::parse_arguments(int(argv.size()), argv.data(), n);
            return rc * 2 + (n ? 1 : 0);
        });
        ASSERT_TRUE(WIFEXITED(st));
        noredirect = WEXITSTATUS(st) & 1;
        EXPECT_EQ(WEXITSTATUS(st) / 2, c.rc) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(noredirect, c.noredirect) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(BranchCycle, GoldsDisjointAndCmReply)
{
    EXPECT_TRUE(Branch::golds_disjoint({}, {{"a", 1}}));
    EXPECT_TRUE(Branch::golds_disjoint({{"a", "raz3"}}, {}));
    EXPECT_TRUE(Branch::golds_disjoint({{"a", "raz3"}}, {{"b", 1}}));
    EXPECT_FALSE(Branch::golds_disjoint({{"a", "raz3"}, {"c", "qcow2"}}, {{"b", 1}, {"c", 1}}));

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread peer([&] {
        (void)!write(sv[1], "branch-up", 9);
        std::this_thread::sleep_for(50ms);
        (void)!write(sv[1], "date 1\n\3", 8);
    });
    EXPECT_EQ(Branch::wait_cm_reply(sv[0]), 0) << "the reply ends with the byte 3, in whatever pieces";
    peer.join();
    close(sv[1]);
    EXPECT_EQ(Branch::wait_cm_reply(sv[0]), -1) << "a closed peer";
    close(sv[0]);
    EXPECT_EQ(Branch::wait_cm_reply(sv[0]), -1) << "a failed wait is a failure, not a reply";
}

TEST(BranchCycle, ImageExistenceAnswers)
{
    auto reply = [](const std::string& text) {
        MAVO::Util::Map m;
        m.parse(text);
        return m;
    };
    const std::string unknown = "mc_response_code: -32\n__DATA__\n<errors><error code=\"IMAGE_NOT_FOUND\">gone</error></errors>\n";
    struct Case {
        int rc;
        std::string text;
        int result;
        bool gone;
    } cases[] = {
        {0, "mc_response_code: 0\n__DATA__\n<image/>\n", 0, false},
        {0, "", 0, false},
        {-32, unknown, 0, true},
        {0, unknown, 0, true},
        {-32, "mc_response_code: -32\n__DATA__\nHTTP 500\n", -1, false},
        {0, "mc_response_code: -32\n__DATA__\n<errors><error code=\"DB_DOWN\"/></errors>\n", -1, false},
        {-107, "", -1, false},
    };
    for (const Case& c : cases) {
        bool gone = false;
        EXPECT_EQ(Branch::image_existence_answer(c.rc, reply(c.text), gone), c.result) << c.text;
        EXPECT_EQ(gone, c.gone) << c.text;
    }
}

TEST_F(Branch_fixture, LayersFromRules)
{
    install_layer("inst", "3");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    struct Case {
        std::string rule;
        int rc;
        std::vector<std::string> queue;
    } cases[] = {
        {"u\tgold1\tp\tx\tb/2|a/1", 0, {"a/1", "b/2"}},
        {"u\tgold2\tp\tx\tb/2|inst/3|c/1", 0, {"a/1", "b/2", "c/1"}},
        {"u\t-\tp\tx\td/1", 0, {"a/1", "b/2", "c/1"}},
        {"u\tgold1\tp\tx\t-", 0, {"a/1", "b/2", "c/1"}},
        {"u\tgold1\tp\tx\t", 0, {"a/1", "b/2", "c/1"}},
        {"u\tgold1\tp\tx", -1, {"a/1", "b/2", "c/1"}},
        {"u\tgold1\tp\tx\toffice|e/1", -85, {"a/1", "b/2", "c/1"}},
        {"u\tgold1\tp\tx\t../x/1", -85, {"a/1", "b/2", "c/1"}},
        {"u\tgold1\tp\tx\tf/..", -85, {"a/1", "b/2", "c/1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d->add_app_from_provtab_rule(c.rule), c.rc) << c.rule;
        EXPECT_EQ(queued(), c.queue) << c.rule;
    }
    EXPECT_EQ(log.count("Already in the pending list: b/2"), 1);
    EXPECT_EQ(log.count("missing app version separator in office"), 1);
    EXPECT_EQ(log.count("missing required fields: "), 1);
}

TEST_F(Branch_fixture, SettingsFile)
{
    std::string path = d->local_dir + "/settings.branch";
    EXPECT_EQ(d->load_smart_connection_info(true), -9) << "no settings file: not a branch";
    ASSERT_EQ(MAVO::mkdir_p(d->local_dir, nullptr), 0);
    std::string enc;
    ASSERT_EQ(MAVO::Util::encrypt("s3cret", enc), 0);
    pelor_test::write_file(path, "CLOUD_USERNAME=branch1\nCLOUD_PASSWORD=" + enc + "\n");
    EXPECT_EQ(d->load_smart_connection_info(true), -1) << "CLOUD_ADDR missing";
    EXPECT_EQ(d->load_smart_connection_info(true), -1) << "unchanged since";
    EXPECT_FALSE(d->settings_modified);
    pelor_test::write_file(path, "CLOUD_ADDR=10.1.1.1\nCLOUD_USERNAME=branch1\nCLOUD_PASSWORD=%%not-base64\n");
    EXPECT_EQ(d->load_smart_connection_info(true), -1) << "undecryptable password";
    std::string with_line_end;
    ASSERT_EQ(MAVO::Util::encrypt("pw\nmavo_cmd: x", with_line_end), 0);
    std::this_thread::sleep_for(20ms);
    pelor_test::write_file(path, "CLOUD_ADDR=10.1.1.1\nCLOUD_USERNAME=branch1\nCLOUD_PASSWORD=" + with_line_end + "\n");
    EXPECT_EQ(d->load_smart_connection_info(true), -1) << "a password that would add request lines";
    pelor_test::write_file(path, "CLOUD_ADDR=10.1.1.1/web\nCLOUD_USERNAME=branch1\nCLOUD_PASSWORD=" + enc +
                                     "\nSAME_AS_CENTER=no\nAVAILABLE=yes\nPELOR_BRANCH_USER_DATA_SYNC_TIME=02:00\n");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    EXPECT_EQ(d->load_smart_connection_info(false), 0);
    EXPECT_TRUE(d->settings_modified);
    EXPECT_EQ(d->cloud_addr, "10.1.1.1/web");
    EXPECT_EQ(d->cloud_password, "s3cret");
    EXPECT_FALSE(d->same_as_center);
    EXPECT_EQ(d->storage_location, d->home);
    EXPECT_TRUE(d->available);
    EXPECT_EQ(d->user_data_sync_time, "02:00");
    EXPECT_EQ(d->main_conn.host(), "10.1.1.1");
    EXPECT_EQ(log.count("Trying to report modify but disconnected"), 1);
    EXPECT_EQ(log.count("s3cret"), 0) << "the password is never logged";
    // Touching the file without changing it counts as a change.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(d->load_smart_connection_info(true), 0);
}

TEST_F(Branch_fixture, LoginReplyTable)
{
    struct Case {
        std::string reply;
        uint32_t period;
        int version;
        bool error;
    } cases[] = {
        {"sync_interval: 120\nprotocol_version: 100\n", 120, 100, false},
        {"sync_interval: 0\nprotocol_version: 90\n", 300, 90, false},
        {"protocol_version: 100\n", 300, 100, false},
        {"sync_interval: 60\nprotocol_version: 500\n", 60, 100, false},
        {"sync_interval: 60\nprotocol_version: 2000\n", 60, 100, true},
    };
    for (const Case& c : cases) {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        MAVO::Smart::Msg reply;
        reply.parse(c.reply);
        d->resend_events = false;
        d->set_connected(reply);
        EXPECT_TRUE(d->connection.is_connected());
        EXPECT_EQ(d->update_countdown.get_period(), c.period) << c.reply;
        EXPECT_EQ(d->update_countdown.get_counter(), c.period) << c.reply;
        EXPECT_EQ(d->protocol_version, c.version) << c.reply;
        EXPECT_EQ(log.count(PELOR_LOG_ERR, "Bad protocol version "), c.error ? 1 : 0) << c.reply;
        EXPECT_EQ(log.count(PELOR_LOG_WARN, "Bad sync interval"), c.period == 300 ? 1 : 0) << c.reply;
        EXPECT_TRUE(d->resend_events);
    }
}

namespace {

std::string file_record(const std::string& path, const std::string& data)
{
    return "__SPLIT__1\npath: " + path + "\n__DATA__\n" + data;
}

}  // namespace

class Branch_feed : public Branch_fixture {
protected:
    // An update reply: settings files, then gold records.
    std::string reply_text(const std::string& files, const std::string& golds, int count = 3)
    {
        return "changed: true\nts: 1700000000\nsettings_files: " + std::to_string(count) + "\n__SPLIT__0\n" + files +
               (golds.empty() ? "" : "__SPLIT__0\n" + golds);
    }
    std::string tables()
    {
        return file_record("settings.global.mc", "A=1\n") +
               file_record("imagetab.c0ffee-01", "gold1=\"" + d->home + "/golds\"\n") +
               file_record("provtab.c0ffee-01", "u1\tgold1\tp\tx\tb/2|a/1\n") +
               file_record("provtab.other-branch", "u1\tgold9\tp\tx\tz/9\n");
    }
    int unpack(const std::string& text)
    {
        MAVO::Smart::Msg reply;
        reply.parse(text);
        return d->unpack_updates(reply);
    }
};

TEST_F(Branch_feed, UpdateUnpackedIntoNewSettingsDirectory)
{
    std::string golds = "__SPLIT__1\nname: gold1\ndetails: d1\ntype: raz3\nmtime: 5\n"
                        "__SPLIT__1\nname: a/../b\ndetails: d\ntype: raz3\nmtime: 5\n"
                        "__SPLIT__1\nname: pooled\ndetails: d\ntype: qcow2\nmtime: 5\n";
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    ASSERT_EQ(unpack(reply_text(tables(), golds)), 0);
    ASSERT_EQ(d->update_dir.rfind(d->staging_location + "/mavo-dir.", 0), 0u) << d->update_dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(cwd, d->update_dir);
    EXPECT_EQ(pelor_test::read_file(d->update_dir + "/provtab"), "u1\tgold1\tp\tx\tb/2|a/1\n");
    EXPECT_EQ(pelor_test::read_file(d->update_dir + "/imagetab"), "gold1=\"" + d->home + "/golds\"\n");
    EXPECT_EQ(d->pending_update_ts, 1700000000);
    std::map<std::string, std::string> want{{"gold1", "raz3"}, {"pooled", "qcow2"}};
    EXPECT_EQ(d->golds_needed, want) << "a name that climbs out of the store is refused";
    EXPECT_EQ(queued(), (std::vector<std::string>{"a/1", "b/2"}));
    EXPECT_EQ(log.count("Gold pooled is apparently needed by a pool"), 1);
    EXPECT_EQ(log.count("refusing gold name a/../b"), 1);
}

TEST_F(Branch_feed, NothingToUnpackChangesNothing)
{
    ASSERT_EQ(unpack("changed: true\nts: 5\nsettings_files: 0\n"), 0);
    EXPECT_TRUE(d->update_dir.empty());
    EXPECT_EQ(d->pending_update_ts, 0);
}

TEST_F(Branch_feed, BadRecordsFailTheUnpack)
{
    pelor_test::write_file(d->home + "/victim", "keep\n");
    for (const std::string& bad : {file_record("../victim", "x\n"), file_record(d->home + "/victim", "x\n")}) {
        EXPECT_EQ(unpack(reply_text(file_record("settings.global.mc", "A=1\n") + bad, "")), -1) << bad;
        EXPECT_EQ(pelor_test::read_file(d->home + "/victim"), "keep\n") << bad;
        ASSERT_EQ(chdir(d->staging_location.c_str()), 0);
        MAVO::Sys::rmdir(d->update_dir);
        d->update_dir.clear();
    }
    EXPECT_EQ(unpack("changed: true\nts: 5\nsettings_files: 2\n"), -1) << "no inner section";
}

TEST_F(Branch_feed, MissingBranchTableKeepsTheLiveOne)
{
    pelor_test::write_file(d->mavo_dir + "/provtab", "live\tgold0\tp\tx\t-\n");
    std::string files = file_record("settings.global.mc", "A=1\n") +
                        file_record("imagetab.c0ffee-01", "gold1=\"" + d->home + "/golds\"\n");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    ASSERT_EQ(unpack(reply_text(files, "__SPLIT__1\nname: gold1\ntype: raz3\n")), 0);
    EXPECT_EQ(pelor_test::read_file(d->update_dir + "/provtab"), "live\tgold0\tp\tx\t-\n");
    EXPECT_EQ(log.count("Did not get provtab.c0ffee-01, will not update gold images"), 1);
    EXPECT_TRUE(d->golds_needed.empty());
    EXPECT_TRUE(d->apps_to_sync.empty());
}

class Branch_finish : public Branch_feed {
protected:
    void SetUp() override
    {
        Branch_feed::SetUp();
        d->mavocmd_socket = cm.socket;
        pelor_test::write_file(d->mavo_dir + "/provtab", "u1\tgold1\tp\tx\t-\n");
        pelor_test::write_file(d->mavo_dir + "/old-marker", "old\n");
        d->pending_update_ts = 1700000000;
        d->last_update = 1600000000;
    }
    void make_update_dir(const std::string& parent)
    {
        d->update_dir = parent + "/mavo-dir.test";
        ASSERT_EQ(MAVO::mkdir_p(d->update_dir, nullptr), 0);
        pelor_test::write_file(d->update_dir + "/settings.global.mc", "A=1\n");
    }

    pelor_test::Temp_dir m_cm_dir{"branch-mavocmd"};
    branch_test::Mavocmd_standin cm{m_cm_dir.path()};
};

TEST_F(Branch_finish, NewSettingsReplaceTheLiveOnesWithoutSuspension)
{
    make_update_dir(d->staging_location);
    d->update_finish();
    EXPECT_EQ(pelor_test::read_file(d->mavo_dir + "/settings.global.mc"), "A=1\n");
    EXPECT_EQ(pelor_test::read_file(d->home + "/,.mavo/old-marker"), "old\n");
    EXPECT_EQ(d->last_update, 1700000000);
    EXPECT_TRUE(d->update_dir.empty());
    EXPECT_EQ(cm.commands(), "") << "no gold changes: no suspension";
}

TEST_F(Branch_finish, FailedCompletionResumesSessionsAndKeepsTheLiveSettings)
{
    make_update_dir(d->staging_location);
    d->completion_pending["gold1"] = "raz3";
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    d->update_finish();
    EXPECT_TRUE(pelor_test::wait_until([&] { return !cm.commands().empty(); }, 20s));
    EXPECT_EQ(cm.commands(), "branch-update 1\n");
    EXPECT_EQ(log.count("suspending update, will resume later"), 1);
    EXPECT_EQ(d->last_update, 1600000000);
    EXPECT_EQ(pelor_test::read_file(d->mavo_dir + "/old-marker"), "old\n");
    EXPECT_FALSE(d->update_dir.empty());
}

TEST_F(Branch_finish, UnreachableClusterMasterAbandonsTheUpdate)
{
    make_update_dir(d->staging_location);
    d->completion_pending["gold1"] = "raz3";
    d->mavocmd_socket = m_cm_dir / "nobody-listens";
    std::string dir = d->update_dir;
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    d->update_finish();
    EXPECT_EQ(log.count("Cannot tell cluster master to suspend new sessions, aborting the update"), 1);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(d->last_update, 1600000000);
}

TEST_F(Branch_finish, FailedSecondMovePutsTheOldSettingsBack)
{
    // Another file system: the entry-by-entry renames of the move fail.
    make_update_dir("/var/run/mavo");
    d->update_finish();
    EXPECT_EQ(pelor_test::read_file(d->mavo_dir + "/old-marker"), "old\n");
    EXPECT_NE(access((d->mavo_dir + "/settings.global.mc").c_str(), F_OK), 0);
    EXPECT_EQ(d->last_update, 1600000000);
    MAVO::Sys::rmdir("/var/run/mavo/mavo-dir.test");
}

// Uploads first (in op_id byte order), then layers, then golds, one worker at a time.
TEST_F(Branch_fixture, TransfersStartInTheirOrderOfService)
{
    d->to_upload["9"] = "operation: checkin\nusername: alice\ndesktop: d9\nop_id: 9\n";
    d->to_upload["10"] = "operation: checkin\nusername: alice\ndesktop: d10\nop_id: 10\n";
    ASSERT_EQ(d->add_app_from_provtab_rule("u\tgold1\tp\tx\tb/2|a/1"), 0);
    d->to_download["gold1"] = "raz3";
    d->updating = true;
    std::vector<std::string> started;
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    while (d->more_to_sync()) {
        d->launch_one_download();
        if (!d->worker)
            break;
        // Nobody to log in to: each worker fails at its login and ends.
        d->worker->join();
        d->worker.reset();
        started.push_back(std::to_string(d->sync.mode) + " " + (d->sync.mode == 1 ? d->current_upload : d->sync.name));
    }
    EXPECT_EQ(started, (std::vector<std::string>{"1 10", "1 9", "2 a/1", "2 b/2"}));
    EXPECT_TRUE(d->to_download.empty()) << "the gold left its queue when its transfer was asked for";
    EXPECT_FALSE(d->updating) << "a download asked while disconnected ends the cycle";
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "Not connected"), 1);
    EXPECT_TRUE(d->aborted) << "a worker whose login failed ends the cycle";
}

// A deletion notice for this branch goes to the branch's own console; one for other branches
// only is ignored.
TEST_F(Branch_feed, DeletionNoticeReachesTheBranchConsole)
{
    pelor_test::Fake_mc mc;
    ASSERT_TRUE(mc.ready());
    pelor_test::write_mc_address("127.0.0.1");
    setenv("PELOR_HTTPS_CA_FILE", pelor_test::Fake_mc::ca_file().c_str(), 1);
    setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
    auto notice = [&](const std::string& branches) {
        MAVO::Smart::Msg reply;
        reply.parse("changed: true\nts: 5\nsettings_files: 0\nbranch_uuid: " + branches +
                    "\nbranch_del: alice-bob,win10\n");
        return d->unpack_updates(reply);
    };
    EXPECT_EQ(notice("aaaa-1,bbbb-2"), 0);
    EXPECT_TRUE(mc.requests().empty());
    EXPECT_EQ(notice("aaaa-1,c0ffee-01"), 0);
    ASSERT_EQ(mc.requests().size(), 1u);
    EXPECT_EQ(mc.last_request().rfind("GET /mc/mavo/notifyDelImg?img-win10=win10&user-alice=alice&user-bob=bob ", 0), 0u)
        << mc.last_request();
    unsetenv("PELOR_HTTPS_CA_FILE");
    unsetenv("PELOR_TOMCAT_PORT");
}

// ---- control requests and operations

namespace {

// A daemon beside a stand-in node service that keeps the events it is given, with the
// mavo-mc-runas stand-in installed in record-and-sleep mode.
class Branch_control : public Branch_fixture {
protected:
    void SetUp() override
    {
        Branch_fixture::SetUp();
        m_svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(0),
                                                         std::vector<std::string>{"-events", m_events},
                                                         m_dir / "svc.txt");
        ASSERT_TRUE(m_svc->ready());
        MAVO::Svc::client.handles_service_disconnects();
        ASSERT_EQ(MAVO::Svc::client.connect_instance("mavobranchd", MAVO::Svc::get_socket(0)), 0);
        pelor_test::install_fake("mavo-mc-runas");
        pelor_test::write_file("/var/lib/mavo/fake-runas-record", m_runs + "\n");
    }
    void TearDown() override
    {
        for (const auto& [pid, op] : d->operations)
            kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        MAVO::Svc::client.disconnect(true);
        Branch_fixture::TearDown();
    }
    // The "Image Op Status" texts filed so far, waiting until there are n.
    std::vector<std::string> events(size_t n)
    {
        std::vector<std::string> out;
        pelor_test::wait_until([&] {
            out.clear();
            std::istringstream in(pelor_test::try_read_file(m_events).value_or(""));
            for (std::string line; std::getline(in, line);)
                if (size_t at = line.find("|info|"); line.rfind("Image Op Status|", 0) == 0 && at != std::string::npos)
                    out.push_back(line.substr(at + 6));
            return out.size() >= n;
        });
        return out;
    }
    std::string text(const std::string& op_id, int code, const std::string& cmd = "")
    {
        return "op_id=" + op_id + "|progress=100|error_code=" + std::to_string(code) + "|dbg.error='" +
               pelor_err_to_str(-code) + "'|dbg.cmd='" + cmd + "'|dbg.from=mavobranchd";
    }
    std::string runs() { return pelor_test::try_read_file(m_runs).value_or(""); }
    long run_count()
    {
        std::string r = runs();
        return std::count(r.begin(), r.end(), '\n');
    }

    std::string m_events = m_dir / "events.txt";
    std::string m_runs = "/var/lib/mavo/runas-runs.txt";
    std::unique_ptr<svc_test::Fake_service> m_svc;
};

}  // namespace

TEST_F(Branch_control, RequestsReachTheirHandlersAndBadOnesAreDropped)
{
    struct Case {
        std::string request;
        const char* line;
    } cases[] = {
        {"dbg.comment: x\n", "missing mavo_cmd in cmd"},
        {"mavo_cmd: reboot_all\nmavo_route: branch\n", "unknown mavo_cmd request: reboot_all"},
        {"mavo_route: branch\ncluster: c0ffee-01\nmavo_cmd: diagnose\n", "diagnose"},
        {"mavo_cmd: ping\ndbg.log_level: dbg\n", "ping"},
        {"mavo_cmd: delete_app_layer\napp_layer: u1/2\n", "delete app layer parameter missing: u1/2, "},
        {"mavo_cmd: sync_now\ndesktop: a/../b\ntype: raz3\n", "refusing gold name a/../b"},
        {"mavo_cmd: sync_torrent\ndesktop: ../g\n", "refusing gold name ../g"},
        {"mavo_cmd: sync_torrent\ndesktop: g1\n", "Trying to check branch updates while not connected"},
        {"mavo_cmd: send_info\n", "/ISO does not exist, not reporting ISO files"},
    };
    for (const Case& c : cases) {
        pelor_test::Log_capture cap(PELOR_LOG_VERBOSE);
        d->control_request(c.request);
        EXPECT_EQ(cap.count(c.line), 1) << c.request;
    }
    EXPECT_TRUE(d->to_download.empty());
    // Only delete_app_layer without op_id could have filed one; it files none.
    d->control_request("mavo_cmd: cancel_op\nop_id: marker\n");
    EXPECT_EQ(events(1), std::vector<std::string>{text("marker", 7)});
}

TEST_F(Branch_control, SyncNowQueuesTheGoldAndForcesAFullCycle)
{
    d->to_download["win10"] = "raz3";
    d->last_update = 1700000000;
    d->update_countdown.reset(300);
    d->control_request("mavo_cmd: sync_now\ndesktop: win10\ntype: qcow2\n");
    EXPECT_EQ(d->to_download, (std::map<std::string, std::string>{{"win10", "qcow2"}}));
    EXPECT_EQ(d->last_update, 0);
    EXPECT_TRUE(d->update_countdown.decrement()) << "the next tick starts a cycle";

    d->update_countdown.reset(300);
    d->control_request("mavo_cmd: sync_now\ndesktop: \ntype: \n");
    EXPECT_EQ(d->to_download.size(), 1u);
    EXPECT_TRUE(d->update_countdown.decrement());
}

TEST_F(Branch_control, DeleteAppLayerRemovesOnlyALayerBelowTheAppsDirectory)
{
    install_layer("u1", "2");
    // What a climbing layer text would name.
    ASSERT_EQ(MAVO::mkdir_p(m_dir / "x/1", nullptr), 0);
    ASSERT_EQ(MAVO::mkdir_p(d->apps_dir + "/u1/keep", nullptr), 0);
    struct Case {
        const char* layer;
        int code;
    } cases[] = {
        {"u1/2", 0}, {"u1/9", 7}, {"../x/1", 20}, {"u1/..", 20}, {"u1/.", 20}, {"office", 20}, {"/1", 20}, {"u1/2/x", 20},
    };
    std::vector<std::string> want;
    int n = 0;
    for (const Case& c : cases) {
        std::string op = "op" + std::to_string(++n);
        d->control_request(std::string("mavo_cmd: delete_app_layer\nop_id: ") + op + "\napp_layer: " + c.layer + "\n");
        want.push_back(text(op, c.code));
    }
    EXPECT_EQ(events(want.size()), want);
    EXPECT_FALSE(MAVO::dir_exists(d->apps_dir + "/u1/2"));
    EXPECT_TRUE(MAVO::is_directory(d->apps_dir + "/u1/keep"));
    EXPECT_TRUE(MAVO::is_directory(m_dir / "x/1"));
}

TEST_F(Branch_control, RunOnBranchRunsTheStandInOrQueuesACheckinUpload)
{
    d->update_countdown.reset(300);
    d->control_request("mavo_cmd: run_on_branch\nusername: u1\nop_id: 7\narg0: mavo-img\narg1: --operation\n"
                       "arg2: checkin\narg3: --desktop\narg4: d1\narg5: --user\narg6: u1\narg7: --op-id\narg8: 7\n"
                       "arg9: --new-desktop\narg10: d2\n");
    EXPECT_EQ(d->to_upload, (std::map<std::string, std::string>{
                                {"7", "operation: checkin\nusername: u1\ndesktop: d1\nop_id: 7\n"}}));
    EXPECT_TRUE(d->update_countdown.decrement());
    EXPECT_TRUE(d->operations.empty());

    // Arguments up to the first missing one; an unknown option leaves the command as it is.
    d->control_request("mavo_cmd: run_on_branch\nusername: u1\nop_id: 8\narg0: mavo-util\narg1: --hc\n"
                       "arg2: --operation\narg3: checkin\narg5: ignored\n");
    d->control_request("mavo_cmd: run_on_branch\nusername: u2\nop_id: 0\n");
    ASSERT_TRUE(pelor_test::wait_until([&] { return run_count() == 2; })) << runs();
    std::string r = runs();
    EXPECT_NE(r.find("u1 mavo-util --hc --operation checkin \n"), std::string::npos) << r;
    EXPECT_NE(r.find("u2 \n"), std::string::npos) << r;
    ASSERT_EQ(d->operations.size(), 1u) << "op_id 0 runs untracked";
    EXPECT_EQ(d->operations.begin()->second.command, "mavo-util --hc --operation checkin ");
    EXPECT_EQ(d->to_upload.size(), 1u);
}

TEST_F(Branch_control, CancelFindsTheRunningUploadThenTheQueueThenTheOperations)
{
    d->current_upload = "5";
    d->to_upload["6"] = "operation: checkin\nusername: u1\ndesktop: d1\nop_id: 6\n";
    d->control_request("mavo_cmd: run_on_branch\nusername: u1\nop_id: 9\narg0: mavo-util\narg1: --hc\n");
    d->control_request("mavo_cmd: run_on_branch\nusername: u1\nop_id: 0\narg0: pstack\n");
    ASSERT_TRUE(pelor_test::wait_until([&] { return run_count() == 2; })) << runs();
    ASSERT_EQ(d->operations.size(), 1u);
    pid_t child = d->operations.begin()->first;

    for (const char* op : {"5", "6", "9", "0", "nope"})
        d->control_request(std::string("mavo_cmd: cancel_op\nop_id: ") + op + "\n");
    EXPECT_TRUE(d->cancel_upload);
    EXPECT_TRUE(d->to_upload.empty());
    EXPECT_TRUE(d->operations.empty());
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    EXPECT_EQ(events(4), (std::vector<std::string>{text("6", 111), text("9", 111, "mavo-util --hc "), text("0", 7),
                                                   text("nope", 7)}));
}

// The daemon's periodic pass reaps the operations it started (cancelled and untracked ones too), never a
// child another thread waits for: a transfer worker's qemu-img that ended just before the pass
// was taken from it, and its wait failed with "No child processes" (a failed transfer).
TEST_F(Branch_control, ReapsItsOwnChildrenOnlyAndLeavesTheOthersToTheirWaiters)
{
    d->control_request("mavo_cmd: run_on_branch\nusername: u1\nop_id: 9\narg0: mavo-util\narg1: --hc\n");
    d->control_request("mavo_cmd: run_on_branch\nusername: u1\nop_id: 0\narg0: pstack\n");
    ASSERT_TRUE(pelor_test::wait_until([&] { return run_count() == 2; })) << runs();
    ASSERT_EQ(d->background_children.size(), 2u);

    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(3);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, other, &ended, WEXITED | WNOWAIT), 0);

    d->control_request("mavo_cmd: cancel_op\nop_id: 9\n");
    for (pid_t pid : d->background_children)
        kill(pid, SIGKILL);
    EXPECT_TRUE(pelor_test::wait_until([&] {
        d->reap_background_children();
        return d->background_children.empty();
    }));
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
}

// The control thread logs in only once the node service says this node is the active cluster
// master: a refused role question (-97, the monitor went away) is asked again after a pause, and
// no login is tried (a failed one would pause for ten minutes here).
TEST_F(Branch_fixture, ControlThreadWaitsForTheRoleBeforeItLogsIn)
{
    pelor_test::Temp_dir rec("branch-role-record");
    svc_test::Fake_service svc(MAVO::Svc::get_socket(0), {"-record", rec.path()}, m_dir / "svc.txt");
    ASSERT_TRUE(svc.ready());
    MAVO::Svc::client.handles_service_disconnects();
    ASSERT_EQ(MAVO::Svc::client.connect_instance("mavobranchd", MAVO::Svc::get_socket(0)), 0);
    auto asked = [&] {
        int n = 0;
        if (DIR* dir = opendir(rec.path().c_str())) {
            while (dirent* e = readdir(dir))
                n += std::string(e->d_name).find("-is_cm_enabled.txt") != std::string::npos;
            closedir(dir);
        }
        return n;
    };
    auto refuse = [&] {
        MAVO::Svc::Request r;
        r << "mavo_cmd: fake_refuse_cm\n";
        return r.send_recv();
    };
    d->controller.role_retry_seconds = 1;
    d->controller.login_retry_seconds = 600;
    ASSERT_EQ(d->start_controller(), 0);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(pelor_test::wait_until([&] { return asked() == n; }, 30s)) << n << svc.log();
        EXPECT_EQ(refuse(), 0);
    }
    ASSERT_TRUE(pelor_test::wait_until([&] { return asked() == 4; }, 30s)) << svc.log();
    // Held in the fourth question: stopping ends it.
    d->stop_controller();
    EXPECT_EQ(d->controller_thread, nullptr);
    MAVO::Svc::client.disconnect(true);
}
