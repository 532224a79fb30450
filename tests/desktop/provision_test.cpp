// Provisioning: the three tables, the pool map and its deployment, and a user's desktops,
// over the fixture tables in tests/data/provision and real desktop directories of the
// sandbox's service account.
#include "mavo/provision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "deploy_fixture.h"
#include "log_capture.h"
#include "mavo/session_list.h"

namespace {

using deploy_test::data_path;
using deploy_test::tree_fingerprint;
using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

// A storage place apart from the home H. The fixture makes and removes it itself, and tests use it
// for desktops whose images live away from their directory.
const std::string S = "/var/lib/mavo/stor";
// The reader's log text for a bad pool line.
const std::string invalid_pool = "invalid pool spec: ";

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Reads the user's desktops again from disk, so it shows what a run left there and not what it
// reported. Desktops without a deployment flag are left out, and the set makes the order
// irrelevant.
std::set<std::string> desktop_names(MAVO::User& user) {
    MAVO::Session_list list(user, false);
    list.load();
    std::set<std::string> names;
    for (auto* s : list.items)
        if (s->flags() & PELOR_SFLG_ALL_DEPLOYMENT_MODES)
            names.insert(s->basename());
    return names;
}

class Provision : public deploy_test::Deploy_env {
protected:
    void SetUp() override {
        Deploy_env::SetUp();
        ASSERT_EQ(MAVO::mkdir_p(S, nullptr), 0);
        make_gold("gold1", 1, 0, 1);  // a Linux guest (ostype 5)
        make_gold("gold2", 2);
        make_gold("gold3");
        make_gold("gold4");
        // The tables are copied to where the readers look when no path is given, so a test may
        // rewrite or rename its copy without touching the fixtures. The name "missing" in provtab
        // gets no gold here.
        for (const char* t : {"provtab", "pooltab", "tevo-provtab"})
            write_file(H + "/.mavo/" + t, read_file(data_path(t)));
        write_file(H + "/.mavo-apps/policy_assignment_app/list1", "calc,Calculator,x,1,e,i\n");
    }
    void TearDown() override {
        Deploy_env::TearDown();
        MAVO::Sys::rmdir(S, false);
    }
};

// ---- the tables

TEST_F(Provision, TableReaderSkipsCommentsAndCutsLongLines) {
    const std::string t = H + "/t";
    write_file(t, "# c\n\na\tb\n#x\n" + std::string(70000, 'z') + "\nafter\n");
    // get() appends: "kept" stays at index 0, the blank line and the two # lines add nothing, and
    // the z line is cut to max_line. "after" is not read, which makes three entries.
    std::vector<std::string> lines{"kept"};
    ASSERT_EQ(MAVO::Provision::get(t, lines), 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "a\tb");
    EXPECT_EQ(lines[2].size(), MAVO::Provision::max_line);  // and the reading ended there
    EXPECT_EQ(MAVO::Provision::get(H + "/none", lines), -1);

    MAVO::Provision::Desktop_list_t names;
    ASSERT_EQ(MAVO::Provision::get_desktops(H + "/.mavo/provtab", names), 0);
    std::set<std::string> got;
    for (auto& [n, v] : names) {
        got.insert(n);
        EXPECT_EQ(v, 1);
    }
    EXPECT_EQ(got, (std::set<std::string>{"gold1", "gold2", "gold3", "gold4", "pool1", "pool2", "missing"}));
}

TEST_F(Provision, PoolTable) {
    MAVO::Provision::pool_map_t pools;
    // get_pools() updates entries already in the map. This value survives because pool2 has "-"
    // for its layers, so a caller that wants only the table's values has to pass an empty map.
    pools["pool2"].app_layers = "kept-when-dash";
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(MAVO::Provision::get_pools(pools, ""), 0);
    EXPECT_TRUE(cap.contains("unused is not in provtab, skipping"));
    ASSERT_EQ(pools.size(), 2u);
    const auto& p1 = pools["pool1"];
    EXPECT_EQ(p1.title, "pool1");
    EXPECT_EQ(p1.gold, "gold1");
    EXPECT_EQ(p1.policy, "p1");
    EXPECT_EQ(p1.app_layers, "app-a/1");
    EXPECT_EQ(p1.instances, 4);
    EXPECT_EQ(p1.interval, 3);  // 0 means 3
    EXPECT_EQ(p1.slots, 0);
    EXPECT_EQ(p1.version, 0);
    EXPECT_EQ(p1.storage_location, H);
    const auto& p2 = pools["pool2"];
    EXPECT_EQ(p2.title, "Second Pool");
    EXPECT_EQ(p2.policy, "p2");
    EXPECT_EQ(p2.gold, "gold2");
    EXPECT_EQ(p2.app_layers, "kept-when-dash");
    EXPECT_EQ(p2.interval, 5);
    EXPECT_EQ(p2.slots, 3);
    EXPECT_EQ(p2.version, 2);
    EXPECT_EQ(p2.storage_location, S);

    // A missing table is no error and changes nothing.
    MAVO::Provision::pool_map_t none;
    // Starts as true so that the false below is known to come from the call. It lets a caller tell
    // a missing table from an empty one, as both give no pools.
    bool read = true;
    EXPECT_EQ(MAVO::Provision::get_pools(none, H + "/.mavo/provtab", H + "/nothing", read), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(read);

    // A table that is there but cannot be examined (as on a volume that lost its quorum) is an
    // error, never "no pools": the master would end every pool's desktops on it.
    ASSERT_EQ(::symlink("loop", (H + "/loop").c_str()), 0);
    MAVO::Provision::pool_map_t unknown;
    // loop is a link to itself, so following it fails with ELOOP and not ENOENT. That must come
    // out as a negative result, not as the 0 of a missing table.
    EXPECT_LT(MAVO::Provision::get_pools(unknown, H + "/.mavo/provtab", H + "/loop", read), 0);
    EXPECT_TRUE(unknown.empty());

    // Bad lines end the reading with -85; the pools before them stay.
    const std::string good = "pool1\tgold1\tp\t-\t1\t1\t-\n";
    // A pool line needs seven tab-separated fields; the first case has six. The next ones have
    // enough fields but an empty instance count, a name that climbs out of its directory, or a
    // quote, which would end the quoted value early in settings.local.policy. Negative numbers are
    // only logged and the reading goes on.
    struct Case {
        std::string line, message;
        int rc;
    } cases[] = {
        {"pool1\tgold1\tp\t-\t1\t1\n", "missing required fields: ", -85},
        {"pool1\tgold1\tp\t-\t\t1\t-\n", invalid_pool, -85},
        {"pool1\t../../etc\tp\t-\t1\t1\t-\n", invalid_pool, -85},
        {"../x\tgold1\tp\t-\t1\t1\t-\n", invalid_pool, -85},
        {"pool1\tgold1\tp\"q\t-\t1\t1\t-\n", invalid_pool, -85},
        {"pool1\tgold1\tp\t-\t-3\t1\t-\t-2\t" + S + "\t-1\n", "invalid number of instances: ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_file(H + "/pt", "pool2\tgold2\tp\t-\t1\t1\t-\n" + c.line + good);
        MAVO::Provision::pool_map_t m;
        desktop_test::Log_capture lc(PELOR_LOG_INFO);
        EXPECT_EQ(MAVO::Provision::get_pools(m, H + "/.mavo/provtab", H + "/pt"), c.rc);
        EXPECT_TRUE(lc.contains(c.message)) << lc.all();
        EXPECT_TRUE(MAVO::contains(m, std::string("pool2")));
        if (c.rc == 0) {
            EXPECT_EQ(m["pool1"].instances, 1);  // the later line updates the entry
            EXPECT_EQ(m["pool1"].storage_location, H);
            EXPECT_TRUE(lc.contains("invalid number of slots: "));
            EXPECT_TRUE(lc.contains("invalid version: "));
        }
    }
}

TEST_F(Provision, ClientDeviceRules) {
    MAVO::Composite_user student("stu", false), other("oli", false);
    student.set_groups({"students"});
    // A device uuid can match a rule as well as a user or group. oli gets D through the device,
    // but for stu, a member of students, the group rule stands earlier, so the same device still
    // gives B.
    struct Case {
        MAVO::User* user;
        std::string device, version;
    } cases[] = {
        {&student, "", "B"},
        {&other, "", "A"},
        {&other, "dev-uuid-1", "D"},
        {&student, "dev-uuid-1", "B"},  // the first match wins
    };
    for (const Case& c : cases) {
        std::string v;
        EXPECT_EQ(MAVO::Provision::tevo(*c.user, c.device, v, ""), 0);
        EXPECT_EQ(v, c.version) << c.user->name() << " " << c.device;
    }
    std::string v = "x";
    EXPECT_EQ(MAVO::Provision::tevo(other, "", v, H + "/none"), -1);
    EXPECT_EQ(v, "unknown");
    // Each table ends with a "*" rule that would give oli A, so "unknown" shows that the bad line
    // stopped the reading. The bad lines lack a version field, a name and a version value in turn;
    // the %students rule before the first does not match oli.
    for (const char* bad : {"%students\tB\nlonely\n", "\tB\n", "x\t\n"}) {
        write_file(H + "/tp", std::string("#\n") + bad + "*\tA\n");
        EXPECT_EQ(MAVO::Provision::tevo(other, "", v, H + "/tp"), -85);
        EXPECT_EQ(v, "unknown") << bad;
    }
}

// ---- deployment types

TEST(DeploymentTypes, Flags) {
    // The values are sums of flag bits: 4224 is 4096 + 128 and 36864 is 4096 + 32768, so vdi,
    // long-vdi and pooled share the 4096 bit. An unknown or empty type gives 0 and so no flag at
    // all.
    struct Case {
        const char* type;
        unsigned flags;
    } cases[] = {
        {"vdi", 4096},           {"long-vdi", 4224},       {"pooled", 36864},
        {"ws drive", 24576},     {"-", 4096},              {"voi", 0x10000},
        {"long-voi", 0x20000},   {"long-tevo", 2048},      {"static", 1024},
        {"vapp", 16},            {"nothing", 0},           {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MAVO::Provision::deployment_flags(c.type), c.flags) << c.type;
}

// ---- a user's desktops

TEST_F(Provision, UsersTable) {
    // dave's pooled rule needs an existing pool; a pool that is not there ends the run with -85.
    make_pool("pool1", "gold1");
    // gold1 is a Linux guest, so a user with nothing else gets no default Windows desktop. dave
    // counts three, gold1, pool1 and missing, but only two are deployed.
    struct Case {
        std::string user;
        std::vector<std::string> groups;
        std::set<std::string> desktops;
        std::string windows;
        size_t provisioned;  // what the run counts: a missing gold is counted, not deployed
    } cases[] = {
        {"alice", {}, {"gold1"}, "", 1},
        {"sam", {"sales"}, {"gold1", "gold2"}, "gold2", 2},
        {"erin#org-3", {}, {"gold1", "gold3"}, "gold3", 2},
        {"bob", {}, {"gold1"}, "", 1},                 // "-" ends the rules for bob
        {"carol", {}, {"gold1", "gold4"}, "gold4", 2},  // the second gold1 rule is not applied
        {"dave", {}, {"gold1", "pool1"}, "", 3},       // the missing gold is skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        MAVO::Composite_user u(c.user, false);
        u.set_groups(c.groups);
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        ASSERT_EQ(MAVO::Provision::desktops(u, "", false), 0) << cap.all();
        EXPECT_EQ(desktop_names(u), c.desktops);
        EXPECT_EQ(try_read_file(u.default_windows_desktop_path()).value_or(""),
                  c.windows.empty() ? "" : "DEFAULT_WIN=\"" + c.windows + "\"\n");
        EXPECT_TRUE(cap.contains(u.name() + " now has " + std::to_string(c.provisioned) + " desktop/s"));
    }

    // The flags and values each rule gives.
    MAVO::Composite_user sam("sam", false), carol("carol", false), erin("erin#org-3", false), dave("dave", false);
    MAVO::Session s2(sam, "gold2", false);
    ASSERT_EQ(s2.load(), 0);
    // 0x1000 is the vdi flag and 0x10 the vapp flag, so sam holds gold2 in both ways at once.
    EXPECT_EQ(s2.flags(), 0x1010u);
    EXPECT_EQ(s2.provisioned_version(), 2);
    EXPECT_EQ(s2.client_date_filter(), "2027-01-01");
    EXPECT_EQ(s2.storlocprefix(), S);
    EXPECT_EQ(read_file(s2.dir() + "/appdisp/remote.csv"), "calc,Calculator,x,1,e,i\n");
    EXPECT_EQ(read_file(s2.dir() + "/apps.provisioned").substr(0, 26), "MAVO_APP_LAYERS=\"app-a/1\"\n");
    MAVO::Session c1(carol, "gold1", false);
    ASSERT_EQ(c1.load(), 0);
    EXPECT_EQ(c1.flags(), 0x1000u);  // vdi of the first rule, not static
    EXPECT_EQ(read_file(c1.dir() + "/settings.local.policy"), "PELOR_POLICY=\"p1\"\n");
    MAVO::Session e3(erin, "gold3", false);
    ASSERT_EQ(e3.load(), 0);
    EXPECT_EQ(e3.flags(), 4224u);
    MAVO::Session d1(dave, "pool1", false);
    ASSERT_EQ(d1.load(), 0);
    EXPECT_TRUE(d1.is_provisioned_pool_instance());
    EXPECT_EQ(d1.client_address_filter(), "10.1.0.0/16");
    EXPECT_EQ(d1.allow_num(), "2");
}

TEST_F(Provision, UndeployRecycleBinAndTestOnly) {
    MAVO::Composite_user alice("alice", false);
    MAVO::Session g4(MAVO::Mc_user::get(), "gold4", false);
    MAVO::Session g2(MAVO::Mc_user::get(), "gold2", false);
    // Desktops from earlier tables: a VDI one (to go), a static one (stays), and gold2, which
    // sits in the recycle bin.
    MAVO::Session old(alice, "gold4", false);
    ASSERT_EQ(g4.deploy(old, "", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "-"), 0);
    MAVO::Session st(alice, "gold3", false);
    // Only the session record is written, without a deploy(), and flagged static. A desktop with
    // this flag survives a run whose table does not name it for the user.
    ASSERT_EQ(st.update_provisioned_session_info(PELOR_SFLG_PROVISIONED_STATIC, g4.dir(), "org-0", "-", "-", "0", "0", 0),
              0);
    // Membership in sales brings in the rule for gold2, so the recycled desktop is one the table
    // still grants.
    alice.set_groups({"sales"});
    MAVO::Session rb(alice, "gold2", false);
    rb.update_storage_location(S);
    ASSERT_EQ(g2.deploy(rb, "", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "-"), 0);
    // The entry names user, desktop and storage place, so rb had to be placed on S before it was
    // deployed.
    write_file(H + "/.mavo/recycletab", "alice:gold2:" + S + "=1\n");
    const std::string rb_info = read_file(rb.dir() + "/.session-info");

    // Test only: everything is read and logged, nothing changes.
    const std::vector<std::string> roots{H, S, "/var/run/mavo"};
    // Taken after the set-up is done and before the first run, so a difference can only come from
    // the test-only run. It covers the home, S and the run directory.
    const std::string before = tree_fingerprint(roots);
    {
        desktop_test::Log_capture cap(PELOR_LOG_VERBOSE);
        ASSERT_EQ(MAVO::Provision::desktops(alice, nullptr, true), 0);
        EXPECT_TRUE(cap.contains("Undeploying alice:gold4")) << cap.all();
        EXPECT_TRUE(cap.contains("pushing gold2"));
    }
    EXPECT_EQ(tree_fingerprint(roots), before);

    ASSERT_EQ(MAVO::Provision::desktops(alice, nullptr, false), 0);
    // old goes because no rule that applies to alice or to sales names gold4.
    EXPECT_FALSE(exists(old.dir() + "/.session-info"));
    EXPECT_TRUE(exists(st.dir() + "/.session-info"));
    // Not redeployed, but still provisioned, so not undeployed either.
    EXPECT_EQ(read_file(rb.dir() + "/.session-info"), rb_info);
    EXPECT_TRUE(exists(MAVO::Session(alice, "gold1", false).dir() + "/.session-info"));
}

TEST_F(Provision, BadRulesAndFailedDeployments) {
    MAVO::Composite_user alice("alice", false);
    // The rest of a rule after the deployment type: six fields with the storage place last, ten in
    // a whole rule. substr(1) in the cases below drops the leading tab, so the type is empty while
    // the columns still line up.
    const std::string loc = "\t-\t-\t-\t0\t0\t" + S + "\n";
    struct Case {
        std::string table, message;
        int rc;
    } cases[] = {
        {"*\tgold1\t\tvdi\t-\t-\t-\t0\t0\n", "rule 1: missing required fields: ", -85},
        {"#c\n*\t\t\tvdi" + loc, "rule 1: missing required fields: ", -85},
        {"*\tgold1\t\tnonsense" + loc, "rule 1: bad deployment type nonsense: ", -85},
        {"*\tgold1\t\t\t" + loc.substr(1), "missing required fields: ", -85},
        {"*\t../../../etc\t\tvdi" + loc, "bad desktop name: ", -85},
        {"*\tgold1\t../x\tvdi" + loc, "bad policy name: ", -85},
        {"*\tgold1\t\tvdi\t-\t-\t-\t0\t0\t" + S + "\t../l\n", "bad dispatch list name: ", -85},
        {"*\tnopool\t\tpooled" + loc, "failed to get pool nopool", -85},
        {"*\tgold1\t\tvdi" + loc + "alice\tgold2\t\tvdi" + loc, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        write_file(H + "/pt", c.table);
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        EXPECT_EQ(MAVO::Provision::desktops(alice, H + "/pt", false), c.rc);
        EXPECT_TRUE(cap.contains(c.message)) << cap.all();
    }
    // An empty desktop name is a bad table for every reader.
    write_file(H + "/pt", "*\t\tx\n");
    MAVO::Provision::Desktop_list_t names;
    EXPECT_EQ(MAVO::Provision::get_desktops(H + "/pt", names), -85);

    // A deployment that fails stops the run with -33 and undeploys nothing.
    MAVO::Session blocked(alice, "gold3", false);
    blocked.update_storage_location(S);
    MAVO::Session g1(MAVO::Mc_user::get(), "gold1", false);
    // gold4 is not in the table used below, so a run that got as far as undeploying would remove
    // it. Its survival shows that the undeploy step was not reached.
    MAVO::Session kept(alice, "gold4", false);
    ASSERT_EQ(MAVO::Session(MAVO::Mc_user::get(), "gold4", false).deploy(kept, "", 0x1000, "-", "-", "-", 0, "0",
                                                                         "0", "-"),
              0);
    // Whatever stands at the path is cleared first, then a plain file takes the directory's place,
    // so that deploying gold3 there cannot create its directory.
    MAVO::Sys::rmdir(blocked.dir(), false);
    write_file(blocked.dir(), "a file where the directory goes");
    write_file(H + "/pt", "*\tgold3\t\tvdi" + loc);
    EXPECT_EQ(MAVO::Provision::desktops(alice, H + "/pt", false), -33);
    EXPECT_TRUE(exists(kept.dir() + "/.session-info"));
}

// ---- pools

TEST_F(Provision, PoolsDeployedAndRemoved) {
    MAVO::Provision::pool_map_t pools;
    ASSERT_EQ(MAVO::Provision::pools(pools), 0);
    MAVO::Pooled_session p1("pool1"), p2("pool2");
    ASSERT_EQ(p1.load(), 0);
    ASSERT_EQ(p2.load(), 0);
    EXPECT_EQ(p1.flags(), 4104u);
    EXPECT_EQ(read_file(p2.dir() + "/mavo.pool"), "TITLE=\"Second Pool\"\nSLOTS=\"3\"\n");
    // Layers join the policy file only where the table gives them: pool1 has app-a/1, while pool2
    // has "-" and the map passed in was empty.
    EXPECT_EQ(read_file(p2.dir() + "/settings.local.policy"), "PELOR_POLICY=\"p2\"\n");
    EXPECT_EQ(read_file(p1.dir() + "/settings.local.policy"), "PELOR_POLICY=\"p1\"\nMAVO_APP_LAYERS=\"app-a/1\"\n");
    EXPECT_TRUE(p2.stor_is_sep());
    // The images of pool2 are on S, so this file lets the later removal be checked in both places.
    write_file(p2.imgdir() + "/DISK.IMG", "pool data");

    // A missing table removes nothing.
    ::rename((H + "/.mavo/pooltab").c_str(), (H + "/.mavo/pooltab.off").c_str());
    MAVO::Provision::pool_map_t none;
    ASSERT_EQ(MAVO::Provision::pools(none), 0);
    EXPECT_TRUE(exists(p1.dir() + "/.session-info"));
    EXPECT_TRUE(exists(p2.dir() + "/.session-info"));

    // pool2 leaves the table: both of its directories go, pool1 stays.
    write_file(H + "/.mavo/pooltab", "pool1\tgold1\tp1\tapp-a/1\t4\t0\t-\n");
    MAVO::Provision::pool_map_t one;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(MAVO::Provision::pools(one), 0);
    EXPECT_TRUE(cap.contains("Undeploying pool pool-mgr:pool2")) << cap.all();
    EXPECT_FALSE(exists(p2.dir()));
    EXPECT_FALSE(exists(p2.imgdir()));
    EXPECT_TRUE(exists(p1.dir() + "/.session-info"));

    // An empty table means no pools.
    write_file(H + "/.mavo/pooltab", "");
    // Here the file exists and is empty, so unlike after the rename above it is read, and pool1
    // goes too.
    MAVO::Provision::pool_map_t empty;
    ASSERT_EQ(MAVO::Provision::pools(empty), 0);
    EXPECT_FALSE(exists(p1.dir()));

    // A pool whose gold is missing stops the run.
    write_file(H + "/.mavo/pooltab", "pool1\tnogold\tp\t-\t4\t0\t-\n");
    // The table has to name pool1, or the pool would be skipped as unused before its missing gold
    // mattered.
    write_file(H + "/.mavo/provtab", "*\tpool1\t\tpooled\t-\t-\t-\t0\t0\t" + S + "\n");
    MAVO::Provision::pool_map_t bad;
    EXPECT_EQ(MAVO::Provision::pools(bad), -85);
}

}  // namespace
