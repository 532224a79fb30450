// prepare: the desktop image packed into one gzip tar archive by the real tar, over real qcow2
// chains and a sparse RAZ3 image.
#include <gtest/gtest.h>
#include <glob.h>

#include <fstream>
#include <set>

#include "../../image/chain_fixture.h"
#include "../../image/image_test_util.h"
#include "img_fixture.h"

namespace {

using namespace img_test;

std::set<std::string> scratch_dirs()
{
    std::set<std::string> out;
    glob_t g;
    if (glob("/tmp/mavo-img.*", 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i)
            out.insert(g.gl_pathv[i]);
    globfree(&g);
    return out;
}

// The archive's members with their sizes, from "tar -tzvf" (owner and time left out).
std::string members(const std::string& archive)
{
    auto r = image_test::run_tool({"/bin/tar", "-tzvf", archive});
    EXPECT_EQ(0, r.status) << r.err;
    std::istringstream in(r.out);
    std::string out;
    for (std::string perms, owner, size, date, time, name; in >> perms >> owner >> size >> date >> time >> name;)
        out += name + " " + (name.find(".IMG") == std::string::npos ? size : "-") + "\n";
    return out;
}

class Prepare : public Img_env {
protected:
    std::string gold_dir(const std::string& name) { return H + "/mavo-orgs/org-0/gold/" + name; }
    void add_gold(const std::string& name)
    {
        write_file(H + "/.mavo/imagetab", "qg=\"" + H + "\"\nrg=\"" + H + "\"\nbad=\"" + H + "\"\n");
        std::filesystem::create_directories(gold_dir(name));
    }
    void flag_gold(const std::string& name)
    {
        MAVO::Session gold(MAVO::Mc_user::get(), name, false);
        ASSERT_EQ(0, gold.update_gold_flags(PELOR_SFLG_GOLD, ""));
        chown_tree(H);
    }
};

TEST_F(Prepare, PacksTheLayersAndTheFormatsMetadata)
{
    start_service();
    add_gold("qg");
    chain_fixture::make_gold(gold_dir("qg"), 3);
    flag_gold("qg");
    add_gold("rg");
    image_test::make_raz3(gold_dir("rg") + "/GUEST.IMG", 16);
    ASSERT_EQ(0, MAVO::Disk_image::create_new_mavo_gold(gold_dir("rg"), "raz3"));
    write_file(gold_dir("rg") + "/settings.local", "PELOR_TITLE=\"raz\"\n");
    flag_gold("rg");
    const auto before = scratch_dirs();

    const std::string q_out = tmp / "qg.tgz";
    Img_run q = img({"-o", "prepare", "-d", "qg", "--output", q_out});
    ASSERT_EQ(0, q.status) << q.err;
    EXPECT_EQ("", q.out);
    EXPECT_NE(std::string::npos, q.err.find("qg/GUEST-2.IMG")) << q.err;  // tar's listing
    expect_golden("prepare-qcow2.txt", members(q_out));
    struct stat st;
    ASSERT_EQ(0, ::stat(q_out.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "a gold's layers and settings are the service account's alone";

    const std::string r_out = tmp / "rg.tgz";
    Img_run r = img({"-o", "prepare", "-d", "rg", "--output", r_out});
    ASSERT_EQ(0, r.status) << r.err;
    expect_golden("prepare-raz3.txt", members(r_out));
    auto info = image_test::run_tool({"/bin/tar", "-xzOf", r_out, "rg/.session-info"});
    EXPECT_EQ("# Created by mavo-img prepare\nPELOR_SI_TYPE=\"7020\"\n", info.out);
    auto head = image_test::run_tool({"/bin/tar", "-xzOf", r_out, "rg/GUEST.IMG.dl"});
    EXPECT_TRUE(head.out == read_file(gold_dir("rg") + "/GUEST.IMG"));

    // Refusals and failures; none leaves a scratch directory.
    add_gold("bad");
    write_file(gold_dir("bad") + "/GUEST.IMG", "guest");  // no "mavo.gold" to say what it is
    write_file(gold_dir("bad") + "/settings.local", "PELOR_TITLE=\"b\"\n");
    flag_gold("bad");
    ASSERT_TRUE(MAVO::Session(MAVO::Mc_user::get(), "bad", false).exists());
    set_running(svc_name, "rg");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    const Case cases[] = {
        {{"-d", "qg", "--output", "out.tgz"}, 85, "output file must be specified as an absolute path"},
        {{"-d", "qg"}, 20, "operation requires --output"},
        {{"-d", "rg", "--output", tmp / "running.tgz"}, 43, "cannot operate on running desktop"},
        {{"-d", "bad", "--output", tmp / "bad.tgz"}, 85, " is not a valid disk image directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err_part);
        std::vector<std::string> args = {"-o", "prepare"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Img_run run = img(args);
        EXPECT_EQ(c.status, run.status) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(c.err_part)) << run.err;
    }
    EXPECT_FALSE(exists(tmp / "running.tgz"));
    EXPECT_FALSE(exists(tmp / "bad.tgz"));

    // A layer gone from under the image makes tar fail.
    std::filesystem::remove(gold_dir("qg") + "/GUEST-2.IMG");
    EXPECT_EQ(85, img({"-o", "prepare", "-d", "qg", "--output", tmp / "broken.tgz"}).status);
    EXPECT_EQ(before, scratch_dirs());
}

}  // namespace
