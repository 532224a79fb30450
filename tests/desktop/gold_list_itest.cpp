// Gold lists over organisation trees: the walk's rules, the record text, chain modes with real
// qcow2 layers, session uuids and reuse of one list.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/gold_list.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::write_file;

std::string golden(const std::string& name)
{
    const std::string path = std::string(PELOR_TEST_DATA_DIR) + "/lists/" + name;
    return read_file(path);
}

// Neighbouring layers of a chain share one of these: layer 1 carries U1 and U2, layer 2 carries U2
// and U3, and the list joins them into U1_U2_U3.
const std::string U1 = "11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string U2 = "22222222-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string U3 = "33333333-cccc-4ccc-8ccc-cccccccccccc";

class GoldListTest : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"gold-list"};
    // tmp has to stay declared above base, since members are initialised in declaration order and
    // base takes its value from tmp.
    std::string base = tmp.path();

    void SetUp() override
    {
        write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        MAVO::Mc_user::get();
        // Separation is a process-wide switch that a test may turn off, so it is set here and
        // again in TearDown; otherwise the setting of one test would reach the next.
        MAVO::Env::set_multi_tenant_separation(true);
    }
    void TearDown() override { MAVO::Env::set_multi_tenant_separation(true); }

    // A desktop directory holding a gold image of `version` (layer files left empty); `gpu`
    // is the text of its "mavo.gold.gpu".
    std::string gold(const std::string& rel, int version, const std::string& gpu = "")
    {
        const std::string dir = base + "/" + rel;
        write_file(dir + "/.session-info", ":\nPELOR_SI_TYPE=\"3\"\n");
        write_file(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(version) + "\n");
        if (!gpu.empty())
            write_file(dir + "/mavo.gold.gpu", gpu);
        // Layers run from 1 to version, so version 3 writes three files. They are empty, which is
        // enough for listing but holds no uuid pair, so a test that wants chains has to call
        // real_layers() afterwards.
        for (int v = 1; v <= version; ++v)
            write_file(dir + "/" + MAVO::Disk_image::layer_name(v), "");
        return dir;
    }
    // Real qcow2 layers 1..n with the chain pairs of `uuids`.
    void real_layers(const std::string& dir, const std::vector<std::string>& uuids)
    {
        // One uuid more than layers is needed: {U1, U2, U3} makes two layers, the second with the
        // pair U2, U3. With fewer than two uuids the loop does nothing.
        for (size_t v = 1; v < uuids.size(); ++v) {
            const std::string layer = dir + "/" + MAVO::Disk_image::layer_name(static_cast<int>(v));
            ::unlink(layer.c_str());
            // A failed ASSERT leaves only this helper, not the test that called it, so the test
            // would go on with the layers made so far.
            ASSERT_EQ(MAVO::Disk_image::create(layer, "16M", "qcow2"), 0);
            ASSERT_EQ(MAVO::Session::fill_qcow2_head_base_file(uuids[v - 1], uuids[v], layer), 0);
        }
    }
    // The organisation tree used by most tests.
    void org_tree()
    {
        gold("org-0/gold/b", 2);
        gold("org-0/gold/a", 1);
        gold("org-0/gold/,hidden", 1);                  // never looked at
        write_file(base + "/org-0/gold/plain/x", "");  // no ".session-info": not a desktop
        gold("org-5/gold/c", 3);
        gold("org-7/d", 1);                             // an organisation without "gold"
        gold("org-8/gold/pooled", 1);                   // "gold" holding mavo.pool: not walked
        write_file(base + "/org-8/gold/mavo.pool", "TITLE=\"p\"\n");
        gold("org-8/e", 1);
        gold("top", 4);                                 // a desktop directly under the base
        write_file(base + "/,org-9/gold/f/.session-info", ":\n");
        write_file(base + "/file", "not a directory");
    }
};

TEST_F(GoldListTest, OrganisationTreeSerialisesSorted)
{
    org_tree();
    MAVO::Gold_list list;
    list.set_basedir(base);
    ASSERT_EQ(list.enumerate(false), 0);
    const std::string expected = golden("gold_list_orgs.txt");
    std::ostringstream out;
    EXPECT_EQ(list.serialize(out), 0);
    EXPECT_EQ(out.str(), expected);
    EXPECT_TRUE(list.chains.empty());
    EXPECT_TRUE(list.session_uuids.empty());

    // The serialised text is a record with one nested record per gold.
    MAVO::Util::Map record;
    // The '0' is the digit of the __SPLIT__0 line that opens each nested record. Eight golds were
    // made in the tree; without the hidden and the pooled one, six remain.
    record.parse(out.str(), '0');
    ASSERT_EQ(record.inner().size(), 6u);
    EXPECT_EQ(record.inner()[2]["name"], "c#org-5");
    EXPECT_EQ(record.inner()[2]["version"], "3:0+0");

    // Without separation only the base's own desktops count.
    MAVO::Env::set_multi_tenant_separation(false);
    // The organisation directories have no .session-info of their own, so with separation off only
    // "top" is left of the tree.
    MAVO::Gold_list flat;
    flat.set_basedir(base);
    ASSERT_EQ(flat.enumerate(false), 0);
    ASSERT_EQ(flat.versions.size(), 1u);
    EXPECT_EQ(flat.versions.begin()->first, "top");
}

TEST_F(GoldListTest, ChainModesAndSessionUuids)
{
    const std::string voi = gold("org-0/gold/voi", 2, "is_voi=yes\n");
    real_layers(voi, {U1, U2, U3});
    write_file(voi + "/settings.local", "MAVO_SESSION_UUID=\"sess-voi\"\n");
    const std::string vdi = gold("org-3/gold/vdi", 1);
    real_layers(vdi, {U3, U1});
    gold("org-0/gold/nopair", 1);  // empty layer: no pair, no chain

    // Mode 0 lists every gold and builds no chains. Mode 1 drops a gold whose chain cannot be
    // read, here nopair. Mode 2 also drops golds that are not marked is_voi=yes, which leaves only
    // voi.
    struct Case {
        int mode;
        std::set<std::string> golds;
        std::set<std::string> chained;
    } cases[] = {
        {0, {"voi", "vdi#org-3", "nopair"}, {}},
        {1, {"voi", "vdi#org-3"}, {"voi", "vdi#org-3"}},
        {2, {"voi"}, {"voi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        // Each mode gets a new list, since chains outlive clearData() and would carry over from
        // one mode to the next.
        MAVO::Gold_list list;
        list.set_basedir(base);
        list.chain_mode = c.mode;
        ASSERT_EQ(list.enumerate(true), 0);
        std::set<std::string> golds, chained;
        for (const auto& [name, v] : list.versions)
            golds.insert(name);
        for (const auto& [name, chain] : list.chains)
            chained.insert(name);
        EXPECT_EQ(golds, c.golds);
        EXPECT_EQ(chained, c.chained);
        if (c.mode != 0) {
            // Two layers give three uuids, because U2, the end of layer 1 and the start of layer
            // 2, is written once.
            EXPECT_EQ(list.chains["voi"], U1 + "_" + U2 + "_" + U3);
            EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "data in dir " + base + "/org-0/gold/nopair" +
                                                    " is exception, but traverse continue"));
        }
        if (c.mode == 2) {
            EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "image vdi is not voi"));
        }
        EXPECT_EQ(list.session_uuids["voi"], "sess-voi");
        if (c.golds.count("vdi#org-3")) {
            // at() throws on a missing key, so this shows that vdi has an entry although its
            // directory has no settings.local to take a uuid from.
            EXPECT_EQ(list.session_uuids.at("vdi#org-3"), "");
        }
        EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "found gold voi version 2:0+0"));
    }
}

TEST_F(GoldListTest, ReuseClearsVersionsButKeepsChains)
{
    const std::string voi = gold("org-0/gold/voi", 1, "is_voi=yes\n");
    real_layers(voi, {U1, U2});
    MAVO::Gold_list list;
    list.set_basedir(base);
    list.chain_mode = 1;
    ASSERT_EQ(list.enumerate(true), 0);
    ASSERT_EQ(list.versions.size(), 1u);

    // With voi gone from the disk, a chain still found under its name later can only come from the
    // first enumeration.
    MAVO::Sys::rmdir(voi);
    gold("org-0/gold/other", 1);
    list.clearData();
    EXPECT_TRUE(list.versions.empty());
    EXPECT_TRUE(list.session_uuids.empty());
    EXPECT_EQ(list.chains.size(), 1u);
    // other has only an empty layer, so chain mode 1 would drop it; mode 0 lists it and adds no
    // chain.
    list.chain_mode = 0;
    ASSERT_EQ(list.enumerate(false), 0);
    std::ostringstream out;
    list.serialize(out);
    EXPECT_EQ(out.str(), "__SPLIT__0\nname: other\nversion: 1:0+0\n");
    EXPECT_EQ(list.chains.count("voi"), 1u);
    // uuid() adds an entry for a name it does not know and returns its empty value, so even a
    // lookup changes session_uuids.
    EXPECT_EQ(list.uuid("new"), "");
    EXPECT_EQ(list.session_uuids.count("new"), 1u);

    // A copy is independent of the original.
    MAVO::Gold_list copy = list;
    copy.clearData();
    EXPECT_EQ(list.versions.size(), 1u);
}

TEST_F(GoldListTest, LogLinesAndFailures)
{
    MAVO::Gold_list list;
    {
        // The block ends this capture before the next one starts, because the destructor of a
        // capture removes whatever observer is set.
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        list.to_log("golds", PELOR_LOG_INFO);
        EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "golds: no images"));
    }
    gold("org-0/gold/b", 2);
    gold("org-0/gold/a", 1);
    write_file(base + "/org-0/gold/broken/.session-info", ":\n");  // no mavo.gold
    list.set_basedir(base);
    {
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        ASSERT_EQ(list.enumerate(false), 0);
        EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "enumerating gold images in " + base));
        EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "Failed to query version from " + base + "/org-0/gold/broken"));
        list.to_log("golds", PELOR_LOG_INFO);
        EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "golds: 2 image(s)"));
        EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "Gold: a version 1:0+0"));
        EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "Gold: b version 2:0+0"));
        const size_t before = cap.lines.size();
        list.to_log("golds", PELOR_LOG_DBG);  // the process logs at INFO only
        EXPECT_EQ(cap.lines.size(), before);
    }

    // A base that cannot be opened, and none at all.
    MAVO::Gold_list missing;
    missing.set_basedir(base + "/nowhere");
    desktop_test::Log_capture cap;
    EXPECT_EQ(missing.enumerate(false), -1);
    EXPECT_TRUE(cap.contains("opendir " + base + "/nowhere failed: No such file or directory"));
    // Enumerating without a base directory ends the process with status 85, so it has to run in a
    // child. Reaching return 0 would mean that enumerate() came back, and the check below would
    // fail.
    int status = pelor_test::run_in_child([] {
        MAVO::Gold_list none;
        none.enumerate(false);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 85);
}

// A walker whose first desktop removes every other one: entries the directory stream already
// returned are gone when the walk reaches them.
struct Removing_walker : MAVO::Desktop_directory_iterator {
    std::vector<std::string> seen;
    std::string base;
    int handle_entry(const std::string& dir, const std::string&, const std::string& name) override
    {
        // seen is empty only on the first call, so the removal happens once. If d3 comes first,
        // d1, d2, d4, d5, o1 and o2 go and d3 itself stays.
        if (seen.empty())
            for (const char* n : {"d1", "d2", "d3", "d4", "d5", "o1", "o2"})
                if (n != name)
                    MAVO::Sys::rmdir(base + "/" + n);
        seen.push_back(dir + "/" + name);
        return 0;
    }
};

TEST_F(GoldListTest, DesktopsRemovedDuringTheWalkAreSkipped)
{
    // A directory stream promises no order, so the test cannot know which entry comes first and
    // checks only that one desktop was handled. Desktops and organisations are mixed so that both
    // kinds of entry can vanish.
    for (const char* n : {"d1", "d2", "d3", "d4", "d5"})
        write_file(base + "/" + n + "/.session-info", ":\n");
    for (const char* n : {"o1", "o2"})  // organisation directories
        write_file(base + "/" + n + "/gold/g/.session-info", ":\n");
    Removing_walker w;
    w.base = base;
    desktop_test::Log_capture cap;
    EXPECT_EQ(w.traverse(base, "", true), 0) << cap.all();
    EXPECT_EQ(w.seen.size(), 1u);
    // A vanished entry must be logged as a skip and not as a failure, and it leaves the result of
    // the walk at 0.
    EXPECT_TRUE(cap.contains("vanished during the walk, skipped")) << cap.all();
    EXPECT_FALSE(cap.contains("failed")) << cap.all();
}

}  // namespace
