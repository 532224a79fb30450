// The image tool's small desktop operations on real directories: the property listing with
// sizes from real qemu-img, settings read through the layered chain and written back, rename
// and resize of golds made of real qcow2 layers, the list of ready golds and the storage
// location.
#include <gtest/gtest.h>

#include "../../image/chain_fixture.h"
#include "img_fixture.h"
#include "mavo/disk_image.h"

namespace {

using namespace img_test;

const unsigned PLAIN = PELOR_SFLG_SERVER;  // a desktop that is no gold image

class DesktopOps : public Img_env {
protected:
    std::unique_ptr<MAVO::Composite_user> alice;
    const std::string loc = "/var/lib/mavo/stor";

    void SetUp() override
    {
        Img_env::SetUp();
        pelor_test::write_service_settings("PELOR_NODE_ONLY=\"from-node\"\n");
        alice = std::make_unique<MAVO::Composite_user>("alice", false);
        start_service();
    }
    void TearDown() override
    {
        std::filesystem::remove_all(loc);
        Img_env::TearDown();
    }
    // The service account's gold `name`: one real qcow2 layer, listed in imagetab.
    std::string make_gold(const std::string& name)
    {
        write_file(H + "/.mavo/imagetab", name + "=\"" + H + "\"\n");
        const std::string dir = H + "/mavo-orgs/org-0/gold/" + name;
        std::filesystem::create_directories(dir);
        chain_fixture::make_gold(dir, 1);
        MAVO::Session gold(MAVO::Mc_user::get(), name, false);
        EXPECT_EQ(0, gold.update_gold_flags(PELOR_SFLG_GOLD, ""));
        chown_tree(H);
        return dir;
    }
    std::vector<std::string> p(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"-o", "property", "-u", "alice", "-d", "d1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(DesktopOps, PropertyListsReadsAndWritesSettings)
{
    const std::string dir = make_desktop(*alice, "d1", PLAIN);
    chain_fixture::run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "raw", dir + "/GUEST.IMG", "10G"});
    const std::string settings = "# comment\n\n  PELOR_INDENTED=\"1\"\n:colon\nPELOR_TITLE=\"Office PC\"\nPELOR_RAM_SIZE=2048\n";
    write_file(dir + "/settings.local", settings);
    chown_tree(dir);

    Img_run r = img(p({}));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("PELOR_TITLE=\"Office PC\"\nPELOR_RAM_SIZE=2048\nPELOR_GUEST_SIZE=\"10\"\n", r.out);
    chain_fixture::run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", dir + "/USER.IMG", "2G"});
    chown_tree(dir);
    r = img(p({}));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("PELOR_TITLE=\"Office PC\"\nPELOR_RAM_SIZE=2048\nPELOR_GUEST_SIZE=\"10\"\nPELOR_USER_SIZE=\"2\"\n", r.out);

    // A last line without its line end: what came before it is printed, then 22.
    write_file(dir + "/settings.local", "PELOR_TITLE=\"t\"\nPELOR_RAM_SIZE=1");
    r = img(p({}));
    EXPECT_EQ(22, r.status) << r.err;
    EXPECT_EQ("PELOR_TITLE=\"t\"\n", r.out);

    // One value, through the layered settings: the desktop's own or the node's.
    write_file(dir + "/settings.local", settings);
    r = img(p({"--property", "PELOR_NODE_ONLY"}));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("from-node\n", r.out);
    EXPECT_EQ("Office PC\n", img(p({"--property", "PELOR_TITLE"})).out);
    r = img(p({"--property", "PELOR_NOWHERE"}));
    EXPECT_EQ(7, r.status);
    EXPECT_NE(std::string::npos, r.err.find("property PELOR_NOWHERE not found"));

    // Writing: an absent key is appended, a present one replaced in place.
    ASSERT_EQ(0, img(p({"--property", "PELOR_NEW", "--value", "n 1"})).status);
    ASSERT_EQ(0, img(p({"--property", "PELOR_TITLE", "--value", "Lab"})).status);
    const std::string written = read_file(dir + "/settings.local");
    EXPECT_EQ("# comment\n\n  PELOR_INDENTED=\"1\"\n:colon\nPELOR_TITLE=\"Lab\"\nPELOR_RAM_SIZE=2048\nPELOR_NEW=\"n 1\"\n",
              written);
    // The file is sourced by shells: names and values that would leave their quotes are refused.
    struct Bad {
        const char* name;
        const char* value;
    } const refused[] = {
        {"PELOR_X", "a\nPELOR_Y=1"}, {"PELOR_X", "a\"b"}, {"PELOR_X", "$(id)"}, {"PELOR_X", "`id`"},
        {"PELOR_X", "a\\"},          {"pelor_x", "1"},    {"X=Y", "1"},         {"1X", "1"},
        {"A B", "1"},
    };
    for (const auto& b : refused) {
        SCOPED_TRACE(std::string(b.name) + "=" + b.value);
        EXPECT_EQ(22, img(p({"--property", b.name, "--value", b.value})).status);
        EXPECT_EQ(written, read_file(dir + "/settings.local"));
    }

    std::filesystem::remove(dir + "/settings.local");
    r = img(p({}));
    EXPECT_EQ(41, r.status) << r.err;
}

TEST_F(DesktopOps, RenameAndResizeGolds)
{
    const std::string g1 = make_gold("g1");
    const std::string S = svc_name;
    // The console lists a gold's new name before it renames.
    write_file(H + "/.mavo/imagetab", "g1=\"" + H + "\"\ng2=\"" + H + "\"\ntaken=\"" + H + "\"\n");

    set_running(S, "g1");
    EXPECT_EQ(43, img({"-o", "rename", "-u", S, "-d", "g1", "-D", "g2"}).status);
    EXPECT_EQ(43, img({"-o", "resize", "-u", S, "-d", "g1", "--value", "9"}).status);
    std::filesystem::remove(tmp / "sessions/" + (S + "-g1"));

    std::filesystem::create_directories(H + "/mavo-orgs/org-0/gold/taken");
    chown_tree(H);
    Img_run r = img({"-o", "rename", "-u", S, "-d", "g1", "-D", "taken"});
    EXPECT_EQ(85, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot rename, " + H + "/mavo-orgs/org-0/gold/taken already exists"));
    EXPECT_TRUE(exists(g1 + "/GUEST.IMG"));

    // resize: the head layer grows through qemu-img.
    int gigs = 0;
    ASSERT_EQ(0, MAVO::Disk_image::query_size(g1 + "/GUEST.IMG", gigs));
    const std::string bigger = std::to_string(gigs + 3);
    r = img({"-o", "resize", "-u", S, "-d", "g1", "--value", bigger});
    ASSERT_EQ(0, r.status) << r.err;
    int after = 0;
    ASSERT_EQ(0, MAVO::Disk_image::query_size(g1 + "/GUEST.IMG", after));
    EXPECT_EQ(gigs + 3, after);
    r = img({"-o", "resize", "-u", S, "-d", "g1"});
    EXPECT_EQ(20, r.status);
    EXPECT_NE(std::string::npos, r.err.find("error: operation requires --value"));
    for (const char* v : {"-2", "+2", "2G", "0"})
        EXPECT_EQ(20, img({"-o", "resize", "-u", S, "-d", "g1", "--value", v}).status) << v;

    // A desktop without a valid image: nothing is resized, and the caller is told.
    MAVO::Composite_user& a = *alice;
    const std::string d1 = make_desktop(a, "d1", PELOR_SFLG_GOLD);
    std::filesystem::remove(d1 + "/mavo.gold");
    r = img({"-o", "resize", "-u", "alice", "-d", "d1", "--value", "9"});
    EXPECT_EQ(85, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(d1 + " is not a valid disk image directory"));
    EXPECT_EQ("guest", read_file(d1 + "/GUEST.IMG"));

    const auto content = tree(g1);
    r = img({"-o", "rename", "-u", S, "-d", "g1", "-D", "g2"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(g1));
    EXPECT_EQ(content, tree(H + "/mavo-orgs/org-0/gold/g2"));
}

TEST_F(DesktopOps, ListAndStorageLocation)
{
    make_desktop(*alice, "ready", PELOR_SFLG_GOLD);
    make_desktop(*alice, "installing", PELOR_SFLG_GOLD | PELOR_SFLG_INSTALLATION_IN_PROGRESS);
    make_desktop(*alice, "running", PELOR_SFLG_GOLD);
    make_desktop(*alice, "plain", PLAIN);
    make_desktop(*alice, "placed", PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, loc);
    set_running("alice", "running");
    Img_run r = img({"-o", "list", "-u", "alice"});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> names;
    for (size_t s = 0, nl; (nl = r.out.find('\n', s)) != std::string::npos; s = nl + 1)
        names.push_back(r.out.substr(s, nl - s));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"placed", "ready"}), names);
    EXPECT_EQ("", img({"-o", "list", "-u", "bob"}).out);

    r = img({"-o", "get-storage-location", "-u", "alice", "-d", "ready"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    r = img({"-o", "get-storage-location", "-u", "alice", "-d", "placed"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(loc + "\n", r.out);
    EXPECT_EQ(0, img({"-o", "cleanup"}).status);
}

}  // namespace
