// Desktop lists of one owner, the running-sessions probe against the stand-in node service,
// and the storage-location list, on real directories under the sandbox's service account.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "../libpelorpro/svc_test_util.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::write_file;

class SessionListTest : public ::testing::Test {
protected:
    std::string H = pelor_test::service_home();
    pelor_test::Temp_dir tmp{"session-list"};
    std::unique_ptr<svc_test::Fake_service> svc;

    void SetUp() override
    {
        write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
    }
    void TearDown() override
    {
        if (MAVO::Svc::client.connected())
            MAVO::Svc::client.disconnect(true);
        svc.reset();
        MAVO::Env::set_multi_tenant_separation(true);
    }

    // The stand-in node service with the running sessions of tmp/sessions, and recording.
    void start_service()
    {
        ASSERT_EQ(MAVO::mkdir_p(tmp / "sessions", nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p(tmp / "record", nullptr), 0);
        svc = std::make_unique<svc_test::Fake_service>(
            tmp / "svc.sock", std::vector<std::string>{"-sessions", tmp / "sessions", "-record", tmp / "record"},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
        ASSERT_EQ(MAVO::Svc::client.connect_instance("session-list-itest", tmp / "svc.sock"), 0);
    }
    void running(const std::string& file, const std::string& user, const std::string& desktop)
    {
        write_file(tmp / ("sessions/" + file), "username: " + user + "\ndesktop: " + desktop + "\nv_pid: 4242\n");
    }
    // The texts of the recorded "query_sessions" requests, in order.
    std::vector<std::string> queries()
    {
        std::vector<std::string> names, out;
        if (DIR* d = opendir((tmp / "record").c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).find("query_sessions") != std::string::npos)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(read_file(tmp / ("record/" + n)));
        return out;
    }

    std::string make_gold(const std::string& name)
    {
        std::string table = pelor_test::try_read_file(H + "/.mavo/imagetab").value_or("");
        write_file(H + "/.mavo/imagetab", table + name + "=\"" + H + "\"\n");
        const std::string dir = H + "/mavo-orgs/org-0/gold/" + name;
        EXPECT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        MAVO::Session gold(MAVO::Mc_user::get(), name, false);
        EXPECT_EQ(gold.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, ""), 0);
        write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\n");
        write_file(dir + "/GUEST.IMG", "");
        write_file(dir + "/settings.local", "PELOR_TITLE=\"Gold " + name + "\"\n");
        return dir;
    }
    // A desktop of `owner` provisioned from `gold`, in `dir` (default: the owner's home).
    void make_desktop(MAVO::User& owner, const std::string& name, const std::string& gold,
                      const std::string& storage = "", std::string dir = "")
    {
        if (dir.empty())
            dir = owner.home() + "/" + name;
        ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        ASSERT_EQ(MAVO::Session::create_session_info(dir + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_VDI, storage,
                                                     0, gold, "org-0", "-", "-", "0", "0"),
                  0);
    }
    static std::set<std::string> names(const MAVO::Session_list& list)
    {
        std::set<std::string> out;
        for (const MAVO::Session* s : list.items)
            out.insert(s->basename());
        return out;
    }
};

// A list that also records what the walk handed it.
struct Recording_list : MAVO::Session_list {
    using MAVO::Session_list::Session_list;
    std::set<std::tuple<std::string, std::string, std::string>> entries;
    int handle_entry(const std::string& dir, const std::string& org, const std::string& name) override
    {
        entries.insert({dir, org, name});
        return MAVO::Session_list::handle_entry(dir, org, name);
    }
};

TEST_F(SessionListTest, OwnersDesktops)
{
    const std::string gold = make_gold("g1");
    MAVO::Composite_user alice("alice", false);
    make_desktop(alice, "d1", gold);
    make_desktop(alice, "d2", gold);
    make_desktop(alice, ",d3", gold);                     // never looked at
    ASSERT_EQ(MAVO::mkdir_p(alice.home() + "/plain/d4", nullptr), 0);  // no ".session-info"
    make_desktop(alice, "x", gold, "", alice.home() + "/plain/d4/x");  // below a non-desktop: not walked
    write_file(alice.home() + "/d5/.session-info", ":\nPELOR_SI_TYPE=\"zz\n");  // does not load

    MAVO::Session_list list(alice, false);
    ASSERT_EQ(list.load(), 0);
    EXPECT_EQ(names(list), (std::set<std::string>{"d1", "d2"}));
    for (MAVO::Session* s : list.items) {
        EXPECT_TRUE(s->is_loaded());
        EXPECT_TRUE(s->exists());
        EXPECT_EQ(s->master_dir(), gold);
        EXPECT_EQ(dynamic_cast<MAVO::Session_rt*>(s), nullptr);
    }
    // A second walk appends.
    ASSERT_EQ(list.load(), 0);
    EXPECT_EQ(list.items.size(), 4u);

    // The owner "root" is refused, as a fatal error.
    int status = pelor_test::run_in_child([] {
        MAVO::Unix_user root("root");
        MAVO::Session_list l(root, false);
        l.load();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 85);
}

// The walk loads each desktop once: whether an item exists, and its settings, come from that
// load, also when its files changed since.
TEST_F(SessionListTest, ItemsAnswerFromTheWalksLoad)
{
    const std::string gold = make_gold("g1");
    MAVO::Composite_user carol("carol", false);
    make_desktop(carol, "d1", gold);
    MAVO::Session_list list(carol, false);
    ASSERT_EQ(list.load(), 0);
    ASSERT_EQ(list.items.size(), 1u);
    ASSERT_EQ(::unlink((carol.home() + "/d1/.session-info").c_str()), 0);
    MAVO::Session& d = *list.items[0];
    EXPECT_TRUE(d.exists());
    EXPECT_EQ(d.get_env().get_str("PELOR_TITLE"), "Gold g1");
    EXPECT_EQ(d.master_dir(), gold);
    EXPECT_EQ(d.flags() & PELOR_SFLG_PROVISIONED_FOR_VDI, unsigned(PELOR_SFLG_PROVISIONED_FOR_VDI));
}

// An item's ".session-info" as it is now: the load's reading while the file provably did not
// change, a new reading once it did.
TEST_F(SessionListTest, ItemsSessionInfoIsReadAgainOnlyWhenItChanged)
{
    const std::string gold = make_gold("g1");
    MAVO::Composite_user carol("carol", false);
    make_desktop(carol, "d1", gold);
    const std::string info = carol.home() + "/d1/.session-info";
    const timespec ago{::time(nullptr) - 10, 0};
    const timespec times[2] = {ago, ago};
    ASSERT_EQ(::utimensat(AT_FDCWD, info.c_str(), times, 0), 0);
    MAVO::Session_list list(carol, false);
    ASSERT_EQ(list.load(), 0);
    ASSERT_EQ(list.items.size(), 1u);
    MAVO::Session& d = *list.items[0];

    const auto first = d.session_info();
    EXPECT_EQ(d.session_info(), first);
    EXPECT_EQ(first->get_str("ADDR_FILTER"), "");

    ASSERT_EQ(MAVO::Session::create_session_info(info, PELOR_SFLG_PROVISIONED_FOR_VDI, "", 0, gold, "org-0",
                                                 "10.0.0.0/8", "-", "0", "0"),
              0);
    const auto changed = d.session_info();
    EXPECT_NE(changed, first);
    EXPECT_EQ(changed->get_str("ADDR_FILTER"), "10.0.0.0/8");
    // Just written: not provably unchanged, so read again at every look.
    EXPECT_NE(d.session_info(), changed);

    ASSERT_EQ(::unlink(info.c_str()), 0);
    EXPECT_FALSE(d.session_info()->exists());
}

TEST_F(SessionListTest, ServiceAccountAndPoolManagerWalkOrganisations)
{
    make_gold("g1");
    write_file(H + "/mavo-orgs/org-4/gold/g4/.session-info", ":\n");
    write_file(H + "/mavo-orgs/org-6/own/.session-info", ":\n");  // no "gold": the organisation itself
    write_file(H + "/mavo-orgs/top/.session-info", ":\n");         // directly under mavo-orgs

    Recording_list golds(MAVO::Mc_user::get(), false);
    ASSERT_EQ(golds.load(), 0);
    const std::string orgs = H + "/mavo-orgs";
    EXPECT_EQ(golds.entries, (std::set<std::tuple<std::string, std::string, std::string>>{
                                 {orgs + "/org-0/gold", "org-0", "g1"},
                                 {orgs + "/org-4/gold", "org-4", "g4"},
                                 {orgs + "/org-6", "org-6", "own"},
                                 {orgs, "", "top"},
                             }));
    EXPECT_EQ(names(golds), (std::set<std::string>{"g1"}));

    // Pools: the name of the organisation directory goes with each pool.
    const std::string gold = H + "/mavo-orgs/org-0/gold/g1";
    for (const auto& [org, pool] : {std::pair{"org-0", "pool1"}, std::pair{"org-3", "pool2"}}) {
        const std::string dir = H + "/.mavo-pools/" + org + "/" + pool;
        ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        ASSERT_EQ(MAVO::Session::create_session_info(dir + "/.session-info",
                                                     PELOR_SFLG_POOLED_GOLD | PELOR_SFLG_PROVISIONED_FOR_VDI, "", 0,
                                                     gold, org, "-", "-", "0", "0"),
                  0);
        write_file(dir + "/mavo.pool", "TITLE=\"pool\"\n");
    }
    MAVO::Session_list pools(MAVO::Pool_mgr::get(), false);
    ASSERT_EQ(pools.load(), 0);
    EXPECT_EQ(names(pools), (std::set<std::string>{"pool1", "pool2#org-3"}));
    for (const MAVO::Session* s : pools.items)
        EXPECT_EQ(s->dir(), H + "/.mavo-pools/" + (s->basename() == "pool1" ? "org-0/pool1" : "org-3/pool2"));

    // Client-device lists and lists without separation walk the owner's home only.
    MAVO::Env::set_multi_tenant_separation(false);
    Recording_list flat(MAVO::Mc_user::get(), false);
    ASSERT_EQ(flat.load(), 0);
    for (const auto& e : flat.entries)
        EXPECT_EQ(std::get<0>(e), H);
}

TEST_F(SessionListTest, RunningMatchesRecordsToDesktops)
{
    start_service();
    running("1", "alice", "pool1/4");
    running("2", "bob", "d1");
    running("3", "alice", "win");

    MAVO::Composite_user alice("alice", false), bob("bob", false), carol("carol", false);
    struct Case {
        const char* what;
        MAVO::User& owner;
        const char* name;
        unsigned instance;
        int result;
        unsigned instance_after;
    } cases[] = {
        {"pool desktop takes the running instance", alice, "pool1", 0, 0, 4},
        {"the instance it already holds", alice, "pool1", 4, 0, 4},
        {"another instance of the pool is not it", alice, "pool1", 3, -7, 3},
        {"an instance record matches whoever holds that instance", bob, "pool1", 4, 0, 4},
        {"plain desktop of the same user", alice, "win", 0, 0, 0},
        {"same name, other user", carol, "win", 0, -7, 0},
        {"other user's desktop", alice, "d1", 0, -7, 0},
        {"pool of another user without instance", bob, "pool1", 0, -7, 0},
    };
    MAVO::Running all("", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MAVO::Session s(c.owner, c.name, false, c.instance);
        EXPECT_EQ(all.update(s), c.result);
        EXPECT_EQ(s.get_instance(), c.instance_after);
        EXPECT_EQ(s.is_running(), c.result == 0);
        EXPECT_EQ(s.state().run().v_pid, c.result == 0 ? 4242 : 0);
    }
    EXPECT_EQ(queries(), (std::vector<std::string>{"mavo_cmd: query_sessions\nall: true\n"}));

    // One desktop asked by name; an empty reply matches nothing.
    MAVO::Session win(alice, "win", false);
    MAVO::Running one("alice", "win");
    EXPECT_EQ(one.update(win), 0);
    MAVO::Running none("carol", "nothing");
    EXPECT_EQ(none.update(win), -7);
    const auto texts = queries();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "mavo_cmd: query_sessions\nusername: alice\ndesktop: win\n");
}

TEST_F(SessionListTest, ListWithRuntimeAndRefresh)
{
    const std::string gold = make_gold("g1");
    MAVO::Composite_user alice("alice", false);
    make_desktop(alice, "d1", gold);
    make_desktop(alice, "d2", gold);
    start_service();
    running("a", "alice", "d2");

    MAVO::Session_list list(alice, false);
    ASSERT_EQ(list.load_runtime(), 0);
    ASSERT_EQ(list.items.size(), 2u);
    for (MAVO::Session* s : list.items) {
        auto* rt = dynamic_cast<MAVO::Session_rt*>(s);
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->is_running(), s->basename() == "d2") << s->basename();
    }
    // One request for the whole list; reading the items' settings asks nothing more.
    for (MAVO::Session* s : list.items)
        EXPECT_EQ(s->get_env().get_str("PELOR_TITLE"), "Gold g1");
    EXPECT_EQ(queries().size(), 1u);

    MAVO::Session_rt d2(alice, "d2", false);
    ASSERT_EQ(d2.load(), 0);
    EXPECT_TRUE(d2.is_running());
    MAVO::Session_rt_interface& view = d2;
    EXPECT_EQ(view.state().username(), "alice");
    EXPECT_EQ(&view.get_user(), &alice);
    ::unlink((tmp / "sessions/a").c_str());
    desktop_test::Log_capture cap(PELOR_LOG_NOTE);
    view.refresh_runtime();
    EXPECT_FALSE(view.is_running());
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "d2 is not running"));

    MAVO::Session_rt gone(alice, "gone", false);
    EXPECT_EQ(gone.load(), -1);
}

// An instance handed to a user still runs under the pool manager: the user's view of it
// finds it by its instance name, and one of another number is not it.
TEST_F(SessionListTest, HandedPoolInstanceIsFoundUnderThePoolManager)
{
    start_service();
    running("1", "pool-mgr", "pool1/1");
    running("2", "pool-mgr", "pool1/2");
    MAVO::Composite_user bob("bob", false);

    MAVO::Session_rt second(bob, "pool1", false, 2);
    second.refresh_runtime();
    EXPECT_TRUE(second.is_running());
    EXPECT_EQ(second.state().username(), "pool-mgr");
    EXPECT_EQ(second.state().desktop(), "pool1/2");

    MAVO::Session_rt third(bob, "pool1", false, 3);
    third.refresh_runtime();
    EXPECT_FALSE(third.is_running());

    const auto texts = queries();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "mavo_cmd: query_sessions\nusername: bob\ndesktop: pool1/2\n");
}

TEST_F(SessionListTest, RunningWithoutTheNodeServiceIsFatal)
{
    ASSERT_FALSE(MAVO::Svc::client.connected());
    int status = pelor_test::run_in_child([] {
        MAVO::Running r("", "");
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 85);
}

TEST_F(SessionListTest, DesktopsOnOneStorageLocation)
{
    const std::string orgs = H + "/mavo-orgs";
    auto desktop = [&](const std::string& rel, const std::string& location) {
        write_file(orgs + "/" + rel + "/.session-info",
                   ":\nPELOR_SI_TYPE=\"4096\"\nPELOR_STORAGE_LOCATION=\"" + location + "\"\n");
    };
    desktop("org-0/users/0local/alice/d1", "/stor1");
    desktop("org-0/users/0local/alice/d2", "/stor2");
    desktop("org-3/users/corp/bob/d3", "/stor1");
    desktop("deep/a/b/c/d/e/d4", "/stor1");
    desktop("org-0/users/0local/alice/d5", "");
    desktop(",old/d6", "/stor1");
    desktop("org-0/users/0local/alice/d1/inner", "/stor1");  // inside a desktop: not looked at
    // A link back up the tree.
    ASSERT_EQ(::symlink("../..", (orgs + "/org-3/users/loop").c_str()), 0);

    MAVO::Dir_baseon_storage_list list("/stor1");
    ASSERT_EQ(list.enumerate(), 0);
    std::vector<std::string> found(list.begin(), list.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{orgs + "/deep/a/b/c/d/e/d4", orgs + "/org-0/users/0local/alice/d1",
                                               orgs + "/org-3/users/corp/bob/d3"}));

    MAVO::Dir_baseon_storage_list none("/stor9");
    ASSERT_EQ(none.enumerate(), 0);
    EXPECT_TRUE(none.empty());

    int status = pelor_test::run_in_child([] {
        MAVO::Dir_baseon_storage_list unset;
        unset.enumerate();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 85);
}

}  // namespace
