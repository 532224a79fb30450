// Image and desktop test commands: fresh blocks in a real RAZ3 image, a desktop made to look
// freshly installed (its files and the operation event at the stand-in node service), and the
// removal of the desktops on one storage location.
#include <sys/stat.h>

#include <vector>

#include "../../libpelorpro/svc_test_util.h"
#include "mavo/raz3.h"
#include "mavo/pubaddr.h"
#include "util_fixture.h"

using namespace util_test;

namespace {

class ImageTest : public Util_test {
protected:
    void SetUp() override
    {
        Util_test::SetUp();
        mkdir((pelor_test::service_home() + "/mavo-orgs").c_str(), 0755);
        write_file(pelor_test::service_home() + "/.mavo/imagetab", "sim=\"" + m_store + "\"\n");
    }
    std::string desktop(const std::string& name, const std::string& info, const std::string& local)
    {
        const std::string dir = m_store + "/mavo-orgs/org-0/gold/" + name;
        write_file(dir + "/.session-info", info);
        write_file(dir + "/settings.local", local);
        return dir;
    }
    std::string m_store = "/var/lib/mavo/store";
};

struct Block {
    std::vector<unsigned char> data = std::vector<unsigned char>(65536);
    uint32_t slot = 0, version = 0;
};

std::vector<Block> blocks_of(const std::string& path, uint32_t& allocated)
{
    MAVO::Raz3 image;
    EXPECT_EQ(image.open(path, MAVO::Raz3::MODE_READ), 0);
    allocated = image.header()[2];
    std::vector<Block> out(image.size());
    for (uint32_t b = 0; b < image.size(); ++b) {
        out[b].version = *image.version_block(b);
        image.read_block(b, out[b].data.data(), out[b].slot, out[b].version);
    }
    image.close();
    return out;
}

TEST_F(ImageTest, Raz3ModifyWritesFreshBlocksOrBumpsOneVersion)
{
    pelor_test::Temp_dir tmp("raz3-modify");
    const std::string image = tmp / "GUEST.IMG";
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {1, 2, 3};
    ASSERT_EQ(MAVO::Raz3::create(image, 3, sig, 1), 0);
    uint32_t allocated = 0;
    auto before = blocks_of(image, allocated);
    ASSERT_EQ(allocated, 0u);

    Util_run r = util({"--raz3-modify", "--path", image, "--blocks", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Modified 5 blocks in " + image)) << r.err;
    auto after = blocks_of(image, allocated);
    EXPECT_EQ(allocated, 3u) << "three new slots";
    for (uint32_t b = 0; b < 3; ++b) {
        EXPECT_EQ(after[b].slot, b);
        EXPECT_EQ(after[b].version, before[b].version + 1) << b;
        EXPECT_EQ(after[b].data, std::vector<unsigned char>(65536, 0xAA)) << b;
    }

    Util_run header = util({"--raz3-modify", "--path", image, "--blocks", "0"});
    ASSERT_EQ(header.status, 0) << header.err;
    EXPECT_TRUE(has(header.err, "Modified header info in " + image)) << header.err;
    uint32_t allocated2 = 0;
    auto bumped = blocks_of(image, allocated2);
    EXPECT_EQ(allocated2, allocated);
    EXPECT_EQ(bumped[0].version, after[0].version + 1);
    EXPECT_EQ(bumped[1].version, after[1].version);
    EXPECT_EQ(bumped[0].data, after[0].data);

    // No slot is left: the write fails, the command still gives 0 and claims nothing.
    Util_run full = util({"--raz3-modify", "--path", image, "--blocks", "1"});
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_FALSE(has(full.err, "Modified 1 blocks")) << full.err;
    EXPECT_EQ(blocks_of(image, allocated2)[0].version, bumped[0].version);

    Util_run missing = util({"--raz3-modify", "--path", tmp / "none.IMG"});
    EXPECT_EQ(missing.status, 85);
    EXPECT_TRUE(has(missing.err, "failed to open " + tmp / "none.IMG")) << missing.err;
    EXPECT_EQ(util({"--raz3-modify"}).status, 20);
}

TEST_F(ImageTest, SimulateInstallRewritesTheDesktopAndReportsTheOperation)
{
    pelor_test::Temp_dir record("simulate-install");
    const std::string events = record / "events.txt";
    svc_test::Fake_service svc(MAVO::Svc::get_socket(6), {"-events", events}, "/var/log/mavo/fake-svc6.txt");
    ASSERT_TRUE(svc.ready());
    const std::string user = pelor_test::service_user();

    // Without an operation id nothing changes.
    const std::string dir = desktop("sim", ":\nPELOR_SI_TYPE=\"1\"\n", "PELOR_TITLE=\"Win 10\"\n");
    const std::string image = dir + "/GUEST.IMG";
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {7};
    ASSERT_EQ(MAVO::Raz3::create(image, 12, sig, 1), 0);
    const std::string raz3_before = read_file(image);
    Util_run none = util({"--simulate-install", "--username", user, "--desktop", "sim", "--path", image,
                          "--test-instance", "6"});
    EXPECT_EQ(none.status, 85);
    EXPECT_TRUE(has(none.err, "no OP_ID in " + dir + "/.session-info")) << none.err;
    EXPECT_EQ(read_file(dir + "/.session-info"), ":\nPELOR_SI_TYPE=\"1\"\n");
    EXPECT_EQ(read_file(dir + "/settings.local"), "PELOR_TITLE=\"Win 10\"\n");
    EXPECT_EQ(read_file(image), raz3_before);

    desktop("sim", ":\nPELOR_SI_TYPE=\"1\"\nOP_ID=\"op-42\"\n",
            "PELOR_TITLE=\"Win 10\"\nMAVO_SESSION_UUID=\"uuid-7\"\nPELOR_RAM_SIZE=\"4096\"\n");
    Util_run r = util({"--simulate-install", "--username", user, "--desktop", "sim", "--path", image, "--op-id",
                       "ignored", "--test-instance", "6"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/.session-info"),
              ":\n# Created by mavo-util --simulate-install \nPELOR_SI_TYPE=\"0001\"\n# Desktop flags:\n"
              "#      gold image                    0x0001\n");
    EXPECT_EQ(read_file(dir + "/settings.local"),
              ":\n# Created by mavo-util --simulate-install \nPELOR_INST_VERSION=\"7\"\nPELOR_TITLE=\"Win 10\"\n"
              "PELOR_LIMIT_TIME=\"10\"\nPELOR_RAM_SIZE=\"512\"\nPELOR_MACH_TYPE=\"75\"\nPELOR_GUEST_CPU_CORES=\"1\"\n"
              "PELOR_MAX_GUEST_CPU_CORES=\"1\"\nPELOR_GUEST_CPU_BITS=\"32\"\nMAVO_SESSION_UUID=\"uuid-7\"\n");
    EXPECT_NE(read_file(image), raz3_before) << "the image got new blocks";
    EXPECT_TRUE(has(r.err, "Modified 10 blocks in " + image)) << r.err;
    ASSERT_TRUE(pelor_test::wait_until([&] { return has(try_read_file(events).value_or(""), "op_id=op-42|"); }));
    const std::string filed = read_file(events);
    EXPECT_EQ(filed.rfind("Image Op Status|", 0), 0u) << filed;
    EXPECT_TRUE(has(filed, "|info|op_id=op-42|progress=100|error_code=0|")) << filed;

    // Without --path the session file is rewritten and then the command stops.
    desktop("sim", ":\nPELOR_SI_TYPE=\"1\"\nOP_ID=\"op-43\"\n", "PELOR_TITLE=\"T\"\n");
    Util_run nopath = util({"--simulate-install", "--username", user, "--desktop", "sim", "--test-instance", "6"});
    EXPECT_EQ(nopath.status, 20);
    EXPECT_TRUE(has(read_file(dir + "/.session-info"), "PELOR_SI_TYPE=\"0001\"\n"));
    EXPECT_EQ(read_file(dir + "/settings.local"), "PELOR_TITLE=\"T\"\n");

    EXPECT_EQ(util({"--simulate-install", "--username", user, "--desktop", "nosuch", "--path", image}).status, 41);
    EXPECT_EQ(util({"--simulate-install", "--desktop", "sim"}).status, 20);
}

TEST_F(ImageTest, DeleteSessionBaseonStorageRemovesOnlyThatLocationsDesktops)
{
    const std::string orgs = pelor_test::service_home() + "/mavo-orgs";
    write_file(orgs + "/org-0/alice/d1/.session-info", "PELOR_STORAGE_LOCATION=\"/mnt/a\"\n");
    write_file(orgs + "/org-0/alice/d1/sub/x", "x");
    write_file(orgs + "/org-0/bob/d2/.session-info", "PELOR_STORAGE_LOCATION=\"/mnt/b\"\n");
    write_file(orgs + "/acme/carol/d3/.session-info", "PELOR_STORAGE_LOCATION=\"/mnt/a\"\n");

    Util_run unused = util({"--delete-session-baseon-storage", "--storageLocation", "/mnt/none"});
    EXPECT_EQ(unused.status, 0) << unused.err;
    EXPECT_TRUE(pelor_test::try_read_file(orgs + "/org-0/alice/d1/.session-info").has_value());

    Util_run r = util({"--delete-session-baseon-storage", "--storageLocation", "/mnt/a"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    EXPECT_NE(stat((orgs + "/org-0/alice/d1").c_str(), &st), 0);
    EXPECT_NE(stat((orgs + "/acme/carol/d3").c_str(), &st), 0);
    EXPECT_EQ(stat((orgs + "/org-0/bob/d2/.session-info").c_str(), &st), 0);
    EXPECT_EQ(stat((orgs + "/org-0/alice").c_str(), &st), 0) << "only desktop directories go";
    EXPECT_EQ(util({"--delete-session-baseon-storage"}).status, 20);
}

}  // namespace
