// The uuid pair of qcow2 layers, the chain of an image directory and the comparison report, on
// layers made by the real qemu-img.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/disk_image.h"
#include "mavo/qcow2_chain.h"
#include "mavo/session.h"
#include "sandbox.h"

namespace {

using MAVO::Disk_image;
using MAVO::Session;
using pelor_test::read_file;

// Fixed uuids so that the reports can be compared byte for byte.
const std::string A = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string B = "bbbbbbbb-2222-4222-8222-222222222222";
const std::string C = "cccccccc-3333-4333-8333-333333333333";
const std::string D = "dddddddd-4444-4444-8444-444444444444";
const std::string E = "eeeeeeee-5555-4555-8555-555555555555";

class Qcow2ChainTest : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"qcow2-chain"};
    std::string dir = tmp.path();

    // Layers 1..n as a real backing chain, GUEST.IMG at the bottom.
    void make_layers(int n)
    {
        for (int v = 1; v <= n; ++v) {
            const std::string backing = v == 1 ? "" : dir + "/" + Disk_image::layer_name(v - 1);
            ASSERT_EQ(Disk_image::create(dir + "/" + Disk_image::layer_name(v), "64M", "qcow2", backing), 0);
        }
    }
    // Pairs (uuids[0], uuids[1]), (uuids[1], uuids[2]), ... into layers 1, 2, ...
    void fill_chain(const std::vector<std::string>& uuids)
    {
        for (size_t v = 1; v < uuids.size(); ++v)
            ASSERT_EQ(Session::fill_qcow2_head(uuids[v - 1], uuids[v], dir, static_cast<int>(v)), 0);
    }
    std::string layer(int v) const { return dir + "/" + Disk_image::layer_name(v); }
};

TEST_F(Qcow2ChainTest, PairChangesOnlyItsBytesAndTheLayerStaysValid)
{
    make_layers(2);
    const std::string before = read_file(layer(2));
    ASSERT_GT(before.size(), 2121u);

    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(Session::fill_qcow2_head_base_file(A, B, layer(2)), 0);
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "[fill_qcow2_head_base_file] fill qcow2 head, and uuid str is " + A +
                                            "_" + B));

    const std::string after = read_file(layer(2));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(2048, 73), A + "_" + B);
    EXPECT_EQ(after.substr(0, 2048), before.substr(0, 2048));
    EXPECT_EQ(after.substr(2121), before.substr(2121));

    EXPECT_EQ(Disk_image::check_wholeness(layer(2)), 0);
    std::string backing;
    EXPECT_EQ(Disk_image::query_backing_file(layer(2), backing), 0);
    EXPECT_EQ(backing, layer(1));

    std::string s = "old", e = "old";
    ASSERT_EQ(Session::obtain_one_qcow2_head(s, e, dir, 2), 0);
    EXPECT_EQ(s, A);
    EXPECT_EQ(e, B);
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "[obtain_one_qcow2_head_base_file] obtain file " + layer(2) +
                                            " qcow2 head, and uuid str chain is " + A + "_" + B));
}

TEST_F(Qcow2ChainTest, InvalidPairsReadAsFailures)
{
    make_layers(1);
    const std::string f = layer(1);
    struct Case {
        const char* what;
        std::string area;  // written at 2048 (73 bytes, NUL padded)
        pelor_log_level_t level;
    } cases[] = {
        {"never filled", std::string(73, '\0'), PELOR_LOG_ERR},
        {"72 characters", A + "_" + B.substr(0, 35) + std::string(1, '\0'), PELOR_LOG_ERR},
        {"separator off centre", A.substr(0, 35) + "_" + B + "x", PELOR_LOG_INFO},
        {"three parts", A.substr(0, 18) + "_" + A.substr(19) + "_" + B, PELOR_LOG_INFO},
        {"no separator", A + "-" + B, PELOR_LOG_INFO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string area = c.area;
        area.resize(73, '\0');
        ASSERT_EQ(MAVO::Qcow2_head::write_area(f, area), 0);
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        std::string s = "stale", e = "stale";
        EXPECT_EQ(Session::obtain_one_qcow2_head_base_file(s, e, f), -1);
        EXPECT_EQ(s, "");
        EXPECT_EQ(e, "");
        EXPECT_TRUE(cap.has(c.level, "[obtain_one_qcow2_head_base_file] file " + f + " uuid is not right"))
            << cap.all();
    }

    desktop_test::Log_capture cap;
    std::string s, e;
    EXPECT_EQ(Session::obtain_one_qcow2_head_base_file(s, e, dir + "/missing.img"), -1);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "[obtain_one_qcow2_head_base_file] open file " + dir +
                                           "/missing.img failed: No such file or directory"));
    EXPECT_EQ(Session::fill_qcow2_head_base_file(A, B, dir + "/missing.img"), -1);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "[fill_qcow2_head_base_file] open file " + dir +
                                           "/missing.img failed: No such file or directory"));
    struct stat st;
    EXPECT_NE(::stat((dir + "/missing.img").c_str(), &st), 0) << "writing must not create the file";
    // A version without a layer is a failure, not the end of the process.
    EXPECT_EQ(Session::obtain_one_qcow2_head(s, e, dir, 0), -1);
    EXPECT_EQ(Session::fill_qcow2_head(A, B, dir, 0), -1);
}

TEST_F(Qcow2ChainTest, ChainReadsBackAndBreaksAtAForeignLayer)
{
    make_layers(3);
    fill_chain({A, B, C, D});

    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    std::vector<std::string> list{"stale"};
    ASSERT_EQ(Session::obtain_all_qcow2_head(list, dir, 3), 0);
    EXPECT_EQ(list, (std::vector<std::string>{A, B, C, D}));
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO,
                        "[obtain_all_qcow2_head] dir " + dir + " uuid str is " + A + "_" + B + "_" + C + "_" + D));
    // Up to a lower version reads only the layers below it.
    ASSERT_EQ(Session::obtain_all_qcow2_head(list, dir, 2), 0);
    EXPECT_EQ(list, (std::vector<std::string>{A, B, C}));

    // Layer 2 that does not start where layer 1 ends.
    ASSERT_EQ(Session::fill_qcow2_head(E, C, dir, 2), 0);
    EXPECT_EQ(Session::obtain_all_qcow2_head(list, dir, 3), -1);
    EXPECT_EQ(list, (std::vector<std::string>{A, B}));
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "[obtain_all_qcow2_head] uuid is not right, ver:1 end uuid is " + B +
                                           ",but ver:2 start uuid is " + E))
        << cap.all();

    // A layer without a pair ends the walk; so does a version below 1.
    ASSERT_EQ(MAVO::Qcow2_head::write_area(layer(1), std::string(73, '\0')), 0);
    EXPECT_EQ(Session::obtain_all_qcow2_head(list, dir, 3), -1);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(Session::obtain_all_qcow2_head(list, dir, 0), -1);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "[obtain_all_qcow2_head] uuid str chain is null at dir " + dir));
}

TEST_F(Qcow2ChainTest, ComparisonReports)
{
    struct Case {
        const char* what;
        std::vector<std::string> centre;
        std::string client;
        std::string del, merge, add, bt;
    } cases[] = {
        {"client merged two of the centre's layers", {A, B, D, E}, A + "_" + B + "_" + C + "_" + D, "", "2-3 ",
         "3 ", "3_dddddddd "},
        {"client one version behind", {A, B, C}, A + "_" + B, "", "", "2 ", "2_bbbbbbbb "},
        {"different base", {A, B, C}, "Q_R", "1 ", "", "1 2 ", "1_aaaaaaaa 2_bbbbbbbb "},
        {"same chain", {A, B, C}, A + "_" + B + "_" + C, "", "", "", ""},
        {"client ahead of the centre", {A, B}, A + "_" + B + "_" + C + "_" + D, "2 3 ", "", "", ""},
        {"client went its own way after version 1", {A, B, C}, A + "_" + B + "_" + D, "2 ", "", "2 ",
         "2_bbbbbbbb "},
        {"empty client chain", {A, B}, "", "", "", "1 ", "1_aaaaaaaa "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pelor_test::Temp_dir sub{"qcow2-report"};
        dir = sub.path();
        const int version = static_cast<int>(c.centre.size()) - 1;
        make_layers(version);
        fill_chain(c.centre);
        std::string centre_text;
        for (const auto& u : c.centre)
            centre_text += (centre_text.empty() ? "" : "_") + u;

        std::ostringstream out;
        out << "kept\n";
        ASSERT_EQ(Session::analysis_qcow2_head(out, c.client, dir, version), 0);
        EXPECT_EQ(out.str(), "kept\nzor uuid chain: " + c.client + "\ncenter uuid chain: " + centre_text +
                                 "\ndel: " + c.del + "\nmerge: " + c.merge + "\nadd:" + c.add +
                                 "\nbt file: " + c.bt + "\n");
    }

    // The centre's chain cannot be read: nothing is written.
    pelor_test::Temp_dir broken{"qcow2-report"};
    dir = broken.path();
    make_layers(2);
    fill_chain({A, B});  // layer 2 has no pair
    std::ostringstream out;
    EXPECT_EQ(Session::analysis_qcow2_head(out, A + "_" + B, dir, 2), -85);
    EXPECT_EQ(out.str(), "");
}

TEST_F(Qcow2ChainTest, RebaseThroughTheLibraryKeepsThePair)
{
    make_layers(3);
    fill_chain({A, B, C, D});
    const std::string other = dir + "/other.img";
    ASSERT_EQ(Disk_image::create(other, "64M", "qcow2"), 0);

    // What qemu-img alone does to the pair.
    const std::string copy = dir + "/copy.img";
    pelor_test::write_file(copy, read_file(layer(3)));
    int status = pelor_test::run_in_child([&] {
        execl("/usr/bin/qemu-img", "qemu-img", "rebase", "-u", "-F", "qcow2", "-b", other.c_str(), copy.c_str(),
              static_cast<char*>(nullptr));
        return 79;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string area;
    ASSERT_EQ(MAVO::Qcow2_head::read_area(copy, area), 0);
    EXPECT_EQ(area, std::string(73, '\0')) << "qemu-img kept the pair: the library's guard is no longer needed";

    ASSERT_EQ(Disk_image::create(dir + "/x.img", "64M", "qcow2"), 0);
    {
        // Through the library: kept.
        ASSERT_EQ(Disk_image::change_backing_store(layer(3), other), 0);
        std::string backing;
        ASSERT_EQ(Disk_image::query_backing_file(layer(3), backing), 0);
        EXPECT_EQ(backing, other);
        std::string s, e;
        ASSERT_EQ(Session::obtain_one_qcow2_head(s, e, dir, 3), 0);
        EXPECT_EQ(s, C);
        EXPECT_EQ(e, D);
        EXPECT_EQ(Disk_image::check_wholeness(layer(3)), 0);
        // and back onto the layer below: the chain reads whole again
        ASSERT_EQ(Disk_image::change_backing_store(layer(3), layer(2)), 0);
        std::vector<std::string> list;
        ASSERT_EQ(Session::obtain_all_qcow2_head(list, dir, 3), 0);
        EXPECT_EQ(list, (std::vector<std::string>{A, B, C, D}));
    }

    // A layer that never had a pair gets none.
    ASSERT_EQ(Disk_image::change_backing_store(other, dir + "/x.img"), 0);
    ASSERT_EQ(MAVO::Qcow2_head::read_area(other, area), 0);
    EXPECT_EQ(area, std::string(73, '\0'));
    EXPECT_EQ(Disk_image::check_wholeness(other), 0);
}

TEST_F(Qcow2ChainTest, KeeperRestoresOnlyOverZeroes)
{
    make_layers(1);
    ASSERT_EQ(Session::fill_qcow2_head(A, B, dir, 1), 0);

    // The header cluster rewritten: the area is zero afterwards and the pair comes back.
    MAVO::Qcow2_head::Keeper zeroed(layer(1));
    EXPECT_TRUE(zeroed.had_pair());
    ASSERT_EQ(MAVO::Qcow2_head::write_area(layer(1), std::string(73, '\0')), 0);
    EXPECT_EQ(zeroed.restore(), 0);
    std::string area;
    ASSERT_EQ(MAVO::Qcow2_head::read_area(layer(1), area), 0);
    EXPECT_EQ(area, A + "_" + B);

    // Something else lies there now: left alone and reported.
    MAVO::Qcow2_head::Keeper overwritten(layer(1));
    const std::string foreign = std::string(40, 'z') + std::string(33, '\0');
    ASSERT_EQ(MAVO::Qcow2_head::write_area(layer(1), foreign), 0);
    desktop_test::Log_capture cap;
    EXPECT_EQ(overwritten.restore(), -1);
    ASSERT_EQ(MAVO::Qcow2_head::read_area(layer(1), area), 0);
    EXPECT_EQ(area, foreign);
    EXPECT_TRUE(cap.contains("was overwritten by the layer's header"));
}

}  // namespace
