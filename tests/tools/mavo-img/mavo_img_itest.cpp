// The image tool end to end: its exit statuses, the status events it files with the stand-in
// node service, the names it refuses, and a gold checked out, written into with qemu-io and
// checked in again on real qcow2 layers.
#include <gtest/gtest.h>

#include <fstream>

#include "../../image/chain_fixture.h"
#include "img_fixture.h"
#include "mavo/disk_image.h"

namespace {

using namespace img_test;
using chain_fixture::layer;


class MavoImg : public Img_env {
protected:
    // The gold g1 of the service account: one real qcow2 layer, published, listed in imagetab.
    std::string make_gold(bool voi)
    {
        write_file(H + "/.mavo/imagetab", "g1=\"" + H + "\"\n");
        const std::string dir = H + "/mavo-orgs/org-0/gold/g1";
        std::filesystem::create_directories(dir);
        chain_fixture::make_gold(dir, 1, voi);
        MAVO::Session gold(MAVO::Mc_user::get(), "g1", false);
        EXPECT_EQ(0, gold.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, ""));
        chown_tree(H);
        return dir;
    }
};

TEST_F(MavoImg, ExitStatuses)
{
    make_gold(false);
    start_service();
    MAVO::Composite_user alice("alice", false);
    make_desktop(alice, "d1", PELOR_SFLG_GOLD);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool as_root;
        int status;
        const char* err;  // a text standard error must hold
    };
    const std::string S = svc_name;
    const Case cases[] = {
        {"no arguments", {}, false, 20, "error: must specify --operation"},
        {"help with anything", {"-o", "delete", "-u", "alice", "-d", "d1", "--help"}, false, 20, "Supported options"},
        {"listed but no operation", {"-o", "revoke-macaddr"}, false, 20, "error: operation unknown: revoke-macaddr"},
        {"no such operation", {"-o", "fly", "-u", "alice"}, false, 20, "error: operation unknown: fly"},
        {"list as root", {"-o", "list", "-u", "alice"}, true, 85, "operation cannot be run as root"},
        {"checkout from another user", {"-o", "checkout", "-u", "bob", "-d", "g1", "-U", "alice"}, false, 21,
         "can only checkout with username"},
        {"user root", {"-o", "delete", "-u", "root", "-d", "d1"}, false, 21, "user must not be root"},
        {"new user root", {"-o", "checkout", "-u", S, "-d", "g1", "-U", "root"}, false, 52, "new user cannot be root"},
        {"a desktop onto itself", {"-o", "checkout", "-u", S, "-d", "g1", "-U", S}, false, 53,
         "cannot checkout a desktop to itself"},
        {"checkout without new user", {"-o", "checkout", "-u", S, "-d", "g1"}, false, 20,
         "error: operation requires --new-user"},
        {"pool instance of another user", {"-o", "delete", "-u", "bob", "-d", "d/3"}, false, 85,
         "pool instances only supported for pool-mgr"},
        {"rename of a missing desktop", {"-o", "rename", "-u", S, "-d", "nosuch", "-D", "x"}, false, 41,
         "does not exist"},
        {"a clone without its new name", {"-o", "clone", "-u", S, "-d", "g1"}, false, 20,
         "error: operation requires --new-desktop"},
        {"no desktop", {"-o", "delete", "-u", "alice"}, false, 20, "error: operation requires --desktop"},
        {"a stray word", {"-o", "delete", "-u", "alice", "-d", "d1", "stray"}, false, 20, ", see --help"},
        {"an option twice", {"-o", "delete", "-d", "d1", "-d", "d2"}, false, 20, ", see --help"},
        {"an invalid user", {"-o", "delete", "-u", "a#b@c", "-d", "d1"}, false, 21, "invalid username"},
        // The status event of a run refused before the node service was reached cannot be filed.
        {"an event without a connection", {"-o", "fly", "--op-id", "3"}, false, 107, "failed to send service request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Img_run r = img(c.args, c.as_root);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    EXPECT_TRUE(exists(alice.home() + "/d1/GUEST.IMG")) << "no case removed anything";

    // The examples text of the help, from "examples:" on.
    Img_run help = img({"--help"});
    ASSERT_NE(std::string::npos, help.err.find("examples:\n"));
    expect_golden("examples.txt", help.err.substr(help.err.find("examples:\n"), help.err.rfind("\n\n") + 2 -
                                                                                   help.err.find("examples:\n")));

    // Every operation that reaches a desktop needs the node service.
    svc.reset();
    Img_run r = img({"-o", "delete", "-u", "alice", "-d", "d1"});
    EXPECT_EQ(107, r.status) << r.err;
    EXPECT_TRUE(exists(alice.home() + "/d1/GUEST.IMG"));
}

TEST_F(MavoImg, CraftedNamesTouchNothing)
{
    make_gold(false);
    start_service();
    MAVO::Composite_user alice("alice", false);
    make_desktop(alice, "d1", PELOR_SFLG_GOLD);
    const auto before = tree(H);
    const std::string loc = "/var/lib/mavo/stor";
    struct Case {
        std::vector<std::string> base;  // the operation and the options that stay sound
        std::string option;
    };
    const Case cases[] = {
        {{"-o", "delete", "-u", "alice"}, "-d"},
        {{"-o", "checkout", "-u", svc_name, "-d", "g1", "-U", "alice"}, "-D"},
        {{"-o", "delete-policy-file", "-d", "d1", "-l", loc}, "--delete-user"},
        {{"-o", "delete-gold", "-d", "g1"}, "-l"},
        {{"-o", "delete", "-u", "alice", "-d", "d1"}, "--image"},
        {{"-o", "delete", "-u", "alice", "-d", "d1"}, "--disk-list"},
        {{"-o", "delete", "-u", "alice", "-d", "d1"}, "--policy"},
        {{"-o", "checkout", "-u", svc_name, "-d", "g1", "-U", "alice", "-D", "w9"}, "--value"},
    };
    for (const auto& c : cases)
        for (std::string bad : {"../x", "a/b", ".."}) {
            if (c.option == "--delete-user")
                bad = "ok|" + bad;
            SCOPED_TRACE(c.option + " " + bad);
            std::vector<std::string> args = c.base;
            args.insert(args.end(), {c.option, bad});
            Img_run r = img(args);
            EXPECT_EQ(20, r.status) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("error: invalid " )) << r.err;
        }
    // A domain part is a path part too.
    Img_run r = img({"-o", "delete-policy-file", "-d", "d1", "-l", loc, "--delete-user", "b@../x"});
    EXPECT_EQ(20, r.status) << r.err;
    EXPECT_EQ(before, tree(H));
    EXPECT_EQ(std::vector<std::string>{}, recorded()) << "refused before the node service was asked";
}

TEST_F(MavoImg, OperationStatusEvents)
{
    start_service();
    MAVO::Composite_user alice("alice", false);
    make_desktop(alice, "d0", PELOR_SFLG_GOLD);
    make_desktop(alice, "d1", PELOR_SFLG_GOLD);
    make_desktop(alice, "s1", PELOR_SFLG_SERVER, "", "5e5e5e5e-0000-1111-2222-333333333333");

    // Without an operation id nothing is filed.
    ASSERT_EQ(0, img({"-o", "abort", "-u", "alice", "-d", "d0"}).status);
    EXPECT_EQ(std::vector<std::string>{}, events());

    Img_run r = img({"-o", "delete", "-u", "alice", "-d", "d1", "--op-id", "7"});
    ASSERT_EQ(0, r.status) << r.err;
    r = img({"-o", "checkout", "-u", svc_name, "-d", "nosuch", "-U", "alice", "--op-id", "8"});
    EXPECT_EQ(41, r.status) << r.err;
    r = img({"-o", "delete_server", "-u", "alice", "-d", "s1", "--op-id", "9"});
    EXPECT_EQ(0, r.status) << r.err;
    r = img({"-o", "delete_server", "-u", "alice", "-d", "gone", "--op-id", "10"});
    EXPECT_EQ(0, r.status) << r.err;

    // The tool does not wait for the node service to take its events.
    EXPECT_TRUE(pelor_test::wait_until([&] { return events().size() >= 6; })) << events().size();
    // kind|microseconds|info|message
    std::vector<std::string> got;
    for (const auto& e : events()) {
        const size_t a = e.find('|'), b = e.find('|', a + 1);
        ASSERT_NE(std::string::npos, b) << e;
        EXPECT_EQ(std::string::npos, e.substr(a + 1, b - a - 1).find_first_not_of("0123456789")) << e;
        got.push_back(e.substr(0, a) + e.substr(b));
    }
    std::vector<std::string> want = {
        "Image Op Status|info|op_id=7|progress=100|error_code=0|dbg.error=<success>|dbg.comment='mavo-img -o delete "
        "-u alice -d d1 --op-id 7 '|dbg.from=mavo-img",
        "Image Op Status|info|op_id=8|progress=100|error_code=41|dbg.error=failed to get desktop info|dbg.comment='"
        "mavo-img -o checkout -u " + svc_name + " -d nosuch -U alice --op-id 8 '|dbg.from=mavo-img",
        "Task Status|info|task_id=9|domain_uuid=5e5e5e5e-0000-1111-2222-333333333333|task_result=success|dbg.from="
        "mavo-img|task_detail=|desktopname=s1",
        "virtualserver delete|info|op_id=9|progress=100|error_code=0|dbg.error=<success>|user=alice|dbg.comment='"
        "mavo-img -o delete_server -u alice -d s1 --op-id 9 '|dbg.from=mavo-img|desktopname=s1",
        "Task Status|info|task_id=10|domain_uuid=|task_result=success|dbg.from=mavo-img|task_detail=|desktopname="
        "gone",
        "virtualserver delete|info|op_id=10|progress=100|error_code=0|dbg.error=<success>|user=alice|dbg.comment='"
        "mavo-img -o delete_server -u alice -d gone --op-id 10 '|dbg.from=mavo-img|desktopname=gone",
    };
    // Runs follow one another, but the stand-in may take two connections' messages in either
    // order; within one run the order is the tool's.
    auto at = [&](const std::string& prefix) {
        return std::find_if(got.begin(), got.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_LT(at("Task Status|info|task_id=9|"), at("virtualserver delete|info|op_id=9|"));
    EXPECT_LT(at("Task Status|info|task_id=10|"), at("virtualserver delete|info|op_id=10|"));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    EXPECT_FALSE(exists(alice.home() + "/s1"));

    // A running server is not removed: the task fails and the tool still exits with 0.
    make_desktop(alice, "s2", PELOR_SFLG_SERVER);
    set_running("alice", "s2");
    r = img({"-o", "delete_server", "-u", "alice", "-d", "s2", "--op-id", "11"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("server vm is not offline!"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().size() >= 8; })) << events().size();
    EXPECT_NE(std::string::npos, events().back().find("virtualserver delete"));
    EXPECT_NE(std::string::npos, events()[events().size() - 2].find("task_result=failed"));
    EXPECT_TRUE(exists(alice.home() + "/s2/GUEST.IMG"));
}

class MainRoad : public MavoImg {};

TEST_F(MainRoad, CheckoutWriteCheckin)
{
    const std::string gdir = make_gold(true);
    pelor_test::install_fake("create_torrent");
    const std::string torrent_log = tmp / "torrent.log";
    setenv("PELOR_CREATE_TORRENT_LOG", torrent_log.c_str(), 1);
    start_service();
    MAVO::Composite_user alice("alice", false);

    // checkout: the working desktop w1 of alice, an overlay on the gold's head.
    Img_run r = img({"-o", "checkout", "-u", svc_name, "-d", "g1", "-U", "alice", "-D", "w1", "--title", "Work"});
    ASSERT_EQ(0, r.status) << r.err;
    MAVO::Session w1(alice, "w1", false);
    ASSERT_TRUE(w1.exists());
    EXPECT_EQ(unsigned(PELOR_SFLG_GOLD), w1.flags()) << "the gold's flags less published";
    EXPECT_EQ(gdir + "/GUEST.IMG", chain_fixture::backing_name(layer(w1.imgdir(), 2)));
    EXPECT_NE(std::string::npos, read_file(w1.dir() + "/settings.local").find("PELOR_TITLE=\"Work\""));
    EXPECT_EQ(50, img({"-o", "checkout", "-u", svc_name, "-d", "g1", "-U", "alice", "-D", "w1"}).status)
        << "the destination exists already";

    // The user's work, then a refused checkin while a client device works on the image.
    chain_fixture::write_pattern(layer(w1.imgdir(), 2), 9);
    chain_fixture::snapshot(layer(w1.imgdir(), 2), tmp / "w1.raw");
    const auto gold_before = tree(gdir);
    const auto work_before = tree(w1.dir());
    write_file(tmp / "cm/rud_ops", "w1\n");
    r = img({"-o", "checkin", "-u", "alice", "-d", "w1", "-U", svc_name, "-D", "g1"}, true);
    EXPECT_EQ(131, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("w1 could not checkin while RUD is operating"));
    EXPECT_EQ(gold_before, tree(gdir));
    EXPECT_EQ(work_before, tree(w1.dir()));

    // checkin as root: the gold gains version 2 with its pair and torrent.
    std::filesystem::remove(tmp / "cm/rud_ops");
    // Whatever destination user is named, a checkin goes to the service account's gold.
    r = img({"-o", "checkin", "-u", "alice", "-d", "w1", "-U", "bob", "-D", "g1", "--title", "x", "--value", "y"},
            true);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("can only checkin with new-user " + svc_name)) << r.err;
    EXPECT_EQ(2, MAVO::Disk_image(gdir).version());
    EXPECT_TRUE(chain_fixture::same_data(layer(gdir, 2), tmp / "w1.raw"));
    EXPECT_EQ(chain_fixture::uuid(1), chain_fixture::pair_bytes(layer(gdir, 2)).substr(0, 36));
    EXPECT_NE(std::string::npos, read_file(torrent_log).find(H + "/torrent/g1/")) << read_file(torrent_log);
    EXPECT_EQ("mavo_route: cm\nmavo_cmd: should_checkin\nrsvp: true\ndesktop:w1\n",
              recorded_text("should_checkin").substr(0, 62));
    EXPECT_TRUE(pelor_test::wait_until([&] { return !recorded_text("report_gold_images").empty(); }));
    struct stat st;
    ASSERT_EQ(0, ::stat(layer(gdir, 2).c_str(), &st));
    EXPECT_EQ(pelor_test::service_uid(), st.st_uid) << "root checked in as the service account";
    MAVO::Session gold(MAVO::Mc_user::get(), "g1", false);
    ASSERT_TRUE(gold.exists());
    EXPECT_EQ(unsigned(PELOR_SFLG_GOLD), gold.flags());
    unsetenv("PELOR_CREATE_TORRENT_LOG");
}

TEST_F(MainRoad, PreconditionsOfCheckoutAndCheckin)
{
    make_gold(false);
    start_service();
    MAVO::Composite_user alice("alice", false);
    make_desktop(alice, "plain", PELOR_SFLG_SERVER);
    make_desktop(alice, "inst", PELOR_SFLG_GOLD | PELOR_SFLG_INSTALLATION_IN_PROGRESS);
    make_desktop(alice, "run", PELOR_SFLG_SERVER);
    set_running("alice", "run");
    struct Case {
        const char* desktop;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"run", 43, "cannot operate on running desktop"},
        {"plain", 45, " is not a gold image"},
        {"inst", 44, " is currently being installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        Img_run r = img({"-o", "checkin", "-u", "alice", "-d", c.desktop, "-U", svc_name, "-D", "g1"});
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // checkout into an organisation user needs the service account; root is someone else.
    Img_run r = img({"-o", "checkout", "-u", svc_name, "-d", "g1", "-U", "alice", "-D", "w2"}, true);
    EXPECT_EQ(85, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("alice must be current user"));
    EXPECT_FALSE(exists(alice.home() + "/w2"));
}

}  // namespace
