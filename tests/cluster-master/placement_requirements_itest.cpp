// What desktops demand of their node, read from desktops deployed with the library in the
// sandbox's service home: GPU settings, resource tags and virtual switches, the policy's NIC
// file and the console's extra session information, the cached gold version.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "../desktop/deploy_fixture.h"
#include "log_capture.h"
#include "mavo/env.h"
#include "placement_requirements.h"

namespace {

using pelor_test::write_file;

// Deploys alice's desktop "win" from a gold of the same name, with policy "p1", into the sandbox.
// The tests then rewrite the gold's settings, the policy's NIC file or the desktop's own
// description, and check what the placement functions read from them.
class Requirements : public deploy_test::Deploy_env {
protected:
    void SetUp() override
    {
        Deploy_env::SetUp();
        owner = std::make_unique<MAVO::Composite_user>("alice", false);
        gold_dir = make_gold("win");
        // The gold is opened as a session of the Mc_user, and alice's session of the same name is
        // deployed from it. The "p1" given to deploy() is the policy that PolicyOfTheDesktop reads
        // back.
        MAVO::Session g(MAVO::Mc_user::get(), "win", false);
        ASSERT_TRUE(g.exists());
        MAVO::Session d(*owner, "win", false);
        ASSERT_EQ(0, g.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "-"));
        desktop_dir = d.dir();
    }
    // The gold's settings and GPU file, as a new session of the desktop reads them.
    std::unique_ptr<MAVO::Session> desktop(const std::string& settings = "", const std::string& gpu = "")
    {
        // Both files are written anew on each call, so nothing carries over from an earlier case.
        // With the default arguments only the title is left, and the GPU file is empty.
        write_file(gold_dir + "/settings.local", "PELOR_TITLE=\"win\"\n" + settings);
        write_file(gold_dir + "/mavo.gold.gpu", gpu);
        // The session is created after the files are written, so that it sees this case's content.
        auto s = std::make_unique<MAVO::Session>(*owner, "win", false);
        EXPECT_TRUE(s->exists());
        return s;
    }
    // The text is written unchecked, so a test can also supply a file that is not valid JSON.
    void nic_file(const std::string& policy, const std::string& json)
    {
        write_file(H + "/.mavo/nics/nic." + policy, json);
    }

    std::unique_ptr<MAVO::Composite_user> owner;
    std::string gold_dir, desktop_dir;
};

TEST_F(Requirements, GpuModes)
{
    using K = Gpu_requirement;
    // The model name contains spaces and brackets, so the case that uses it puts it in quotes in
    // the settings line.
    const std::string mx = "Tonga XTV GL [FirePro S7150V] 2048MB";
    // "filter" means that nodes without the GPU are ruled out, "compare" that nodes are ranked by
    // it. A required vGPU sets both and an optional one only compares. A passed-through GPU
    // filters when required and compares when optional. Its ids are read as hexadecimal without a
    // prefix: "10de" gives 0x10de, which is 4318.
    struct Case {
        const char* what;
        std::string gpu, settings;
        K::Kind kind;
        bool filter, compare;
        std::string model;
        int profile;
        uint32_t vendor, device;
    } cases[] = {
        {"no GPU", "is_gpu=no\ngpu_model=vgpu\n", "", K::none, false, false, "", 0, 0, 0},
        {"a client device's desktop", "is_gpu=yes\nis_rud=yes\n", "", K::none, false, false, "", 0, 0, 0},
        {"disabled", "is_gpu=yes\ngpu_model=vgpu\n", "PELOR_GPU_USAGE_MODE=disable\nPELOR_VGPU_MODE=grid-2q\n",
         K::none, false, false, "", 0, 0, 0},
        {"vGPU required", "is_gpu=yes\ngpu_model=vgpu\n", "PELOR_VGPU_MODE=grid-2q\n", K::vgpu, true, true, "grid-2q",
         0, 0, 0},
        {"vGPU optional: ranked only", "is_gpu=yes\ngpu_model=vgpu\n",
         "PELOR_GPU_USAGE_MODE=optional\nPELOR_VGPU_MODE=grid-2q\n", K::vgpu, false, true, "grid-2q", 0, 0, 0},
        {"vGPU model NONE", "is_gpu=yes\ngpu_model=vgpu\n", "PELOR_VGPU_MODE=NONE\n", K::none, false, false, "", 0, 0, 0},
        {"MxGPU profile", "is_gpu=yes\ngpu_model=mxgpu\n", "PELOR_MXGPU_MODE=\"" + mx + "\"\n", K::mxgpu, true, true,
         mx, 4, 0, 0},
        {"MxGPU unknown model: profile 0", "is_gpu=yes\ngpu_model=mxgpu\n", "PELOR_MXGPU_MODE=other\n", K::mxgpu, true,
         true, "other", 0, 0, 0},
        {"MxGPU model NONE", "is_gpu=yes\ngpu_model=mxgpu\n", "PELOR_MXGPU_MODE=NONE\n", K::none, false, false, "", 0, 0,
         0},
        {"passed through: filter only", "is_gpu=yes\ngpu_model=pass\ngpu_vid=10de\ngpu_pid=1eb8\n", "", K::passthrough,
         true, false, "", 0, 0x10de, 0x1eb8},
        {"passed through, optional: comparator only", "is_gpu=yes\ngpu_vid=10de\ngpu_pid=1eb8\n",
         "PELOR_GPU_USAGE_MODE=optional\n", K::passthrough, false, true, "", 0, 0x10de, 0x1eb8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = desktop(c.settings, c.gpu);
        Gpu_requirement r = gpu_requirement(*s);
        EXPECT_EQ(c.kind, r.kind);
        EXPECT_EQ(c.filter, r.filter);
        EXPECT_EQ(c.compare, r.compare);
        EXPECT_EQ(c.model, r.model);
        EXPECT_EQ(c.profile, r.profile);
        EXPECT_EQ(c.vendor, r.vendor);
        EXPECT_EQ(c.device, r.device);
        // No case sets a strategy, so this checks the default, and only for the two kinds that
        // share a GPU by profile.
        if (r.kind == K::vgpu || r.kind == K::mxgpu) {
            EXPECT_EQ("density", r.strategy);
        }
    }
}

TEST_F(Requirements, VirtualServerTags)
{
    // Resource tags come first, as written, followed by one NETWORK tag for each switch. The NAT
    // bridge mavoinat0 and empty entries give none. A list with ManagementDVS yields the single
    // tag NETWORK:Vize, and br1 in the same list is not named.
    struct Case {
        std::string settings, tags;
    } cases[] = {
        {"", ""},
        {"MAVO_RESOURCE_TAGS=\"ssd, gpu\"\n", "ssd, gpu"},
        {"VIR_SWITCH=\"ManagementDVS,,br1\"\n", "NETWORK:Vize"},
        {"VIR_SWITCH=\"mavoinat0,br1\"\n", "NETWORK:br1"},
        {"MAVO_RESOURCE_TAGS=ssd\nVIR_SWITCH=\"br0,br1\"\n", "ssd, NETWORK:br0, NETWORK:br1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        auto s = desktop(c.settings);
        EXPECT_EQ(c.tags, server_resource_tags(*s, "win"));
    }
}

TEST_F(Requirements, PolicyOfTheDesktop)
{
    auto s = desktop();
    std::string policy;
    // The policy file written by the deployment is still there, so it decides the answer.
    ASSERT_EQ(0, desktop_policy_uuid(*s, policy));
    EXPECT_EQ("p1", policy);
    // Without a policy file, the desktop's own description names it.
    ASSERT_EQ(0, unlink(s->policy_path().c_str()));
    // The old content is read in full before write_file() is called, as arguments are evaluated
    // first, so the line is added to the description and does not replace it.
    write_file(desktop_dir + "/.session-info", pelor_test::read_file(desktop_dir + "/.session-info") +
                                                   "PELOR_POLICY=\"p2\"\n");
    ASSERT_EQ(0, desktop_policy_uuid(*s, policy));
    EXPECT_EQ("p2", policy);
    // A uuid that would leave the NIC directory is no uuid.
    write_file(s->policy_path(), "PELOR_POLICY=\"../../x\"\n");
    EXPECT_EQ(-1, desktop_policy_uuid(*s, policy));
    // The variable still held "p2" from the call before, so a refused uuid must also clear the
    // result.
    EXPECT_EQ("", policy);
    ASSERT_EQ(0, unlink(s->policy_path().c_str()));
    ASSERT_EQ(0, unlink((desktop_dir + "/.session-info").c_str()));
    pelor_test::Log_capture log;
    // With both sources removed, the error names .session-info, the one used when there is no
    // policy file.
    EXPECT_EQ(-1, desktop_policy_uuid(*s, policy));
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "failed to get policy_path:" + desktop_dir + "/.session-info"));
}

TEST_F(Requirements, NetworkTagsFromTheNicFile)
{
    // A missing file and valid JSON that is not a list both return -1, while text that is not JSON
    // returns 0 and adds nothing. In the first case br1, mavoinat0, br1, br2 become NETWORK:br1
    // and NETWORK:br2.
    struct Case {
        const char* what;
        const char* json;  // nullptr: no file
        int rc;
        std::string tags;
    } cases[] = {
        {"each bridge once, the NAT bridge never",
         R"([{"id":"n1","bridge":"br1"},{"id":"n2","bridge":"mavoinat0"},{"id":"n3","bridge":"br1"},)"
         R"({"id":"n4","bridge":"br2"}])",
         0, "ssd, NETWORK:br1, NETWORK:br2"},
        {"no NICs", "[]", 0, "ssd"},
        {"not JSON: no tags", "nic list", 0, "ssd"},
        {"not a list", R"({"id":"n1"})", -1, "ssd"},
        {"no file", nullptr, -1, "ssd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((H + "/.mavo/nics/nic.p1").c_str());
        // For the null case nothing is written, so the removal just above is what makes the file
        // missing. Otherwise the previous case's file would be read.
        if (c.json)
            nic_file("p1", c.json);
        // Tags are appended to what the caller already has, so "ssd" must survive every case, the
        // failing ones included.
        std::string tags = "ssd";
        EXPECT_EQ(c.rc, tags_from_nic_file(tags, "p1", "win"));
        EXPECT_EQ(c.tags, tags);
    }
}

TEST_F(Requirements, NetworkTagsFromTheConsolesAnswer)
{
    // The console names the desktop's NICs only by id. This file is where the ids are turned into
    // bridges.
    nic_file("p1", R"([{"id":"n1","bridge":"br1"},{"id":"n2","bridge":"mavoinat0"},{"id":"n3","bridge":"br3"}])");
    // In the first case n3 gives br3, n9 is unknown, n2 is the NAT bridge and n1 gives br1. From
    // the NIC list br3 is already present and br4 is added, so the order is br3, br1, br4. A
    // bridge name with a comma or a space is dropped, because a comma separates tags.
    struct Case {
        const char* what;
        std::string info;
        int rc;
        std::string tags;
    } cases[] = {
        {"desktop NICs by id, then the NIC list; unknown ids skipped",
         R"({"desktopniclist":[{"id":"n3"},{"id":"n9"},{"id":"n2"},{"id":"n1"}],)"
         R"("niclist":[{"bridge":"br3"},{"bridge":"br4"},{"bridge":"mavoinat0"}]})",
         0, "NETWORK:br3, NETWORK:br1, NETWORK:br4"},
        {"empty answer: no tags", "", 0, ""},
        {"not JSON: no tags", "<error/>", 0, ""},
        {"no lists", "{}", 0, ""},
        {"a list of the wrong shape", R"({"niclist":{"bridge":"br1"}})", -1, ""},
        {"a name that would add tags of its own is ignored",
         R"({"niclist":[{"bridge":"br2, NETWORK:evil"},{"bridge":"br 5"},{"bridge":"br2"}]})", 0, "NETWORK:br2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tags;
        EXPECT_EQ(c.rc, tags_from_extra_sessioninfo(tags, c.info, "p1", "win"));
        EXPECT_EQ(c.tags, tags);
    }
    std::string bridge;
    EXPECT_EQ(0, get_nic_bridge_by_id("n3", bridge, "p1"));
    EXPECT_EQ("br3", bridge);
    EXPECT_EQ(-1, get_nic_bridge_by_id("n9", bridge, "p1"));
    EXPECT_EQ(-1, get_nic_bridge_by_id("n1", bridge, "../nics/nic.p1")) << "the uuid is checked before the path";
}

TEST_F(Requirements, CachedGoldVersion)
{
    MAVO::Gold_list cached;
    mavo_gold_t v;
    // Starts as true, so the first check shows that the function itself sets it to false when
    // cache I/O is off.
    bool needed = true;
    auto s = desktop();
    MAVO::Disk_image gold(gold_dir);
    ASSERT_TRUE(gold.exists());
    EXPECT_EQ(0, cacheio_requirement(cached, *s, "win", gold, needed, v)) << "cache I/O off";
    EXPECT_FALSE(needed);

    // Turns cache I/O on for the calls that follow. The file is written whole, so it has to name
    // the service user as well.
    write_file("/var/lib/mavo/settings.node",
               "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\nMAVO_CACHEIO_ENABLE=yes\n");
    EXPECT_EQ(-104, cacheio_requirement(cached, *s, "win", gold, needed, v)) << "no node caches it";
    cached.versions["win"].parse("0:2+0");
    EXPECT_EQ(-104, cacheio_requirement(cached, *s, "win", gold, needed, v)) << "the image is older than the cache";
    // Equal versions are enough: the cached version now matches the image, and the same request
    // succeeds.
    cached.versions["win"] = gold.gold_version();
    // The list has an entry for "win" only, so "win/3" must be looked up under the name before the
    // slash.
    EXPECT_EQ(0, cacheio_requirement(cached, *s, "win/3", gold, needed, v)) << "an instance is its pool's gold";
    EXPECT_TRUE(needed);
    EXPECT_EQ(gold.gold_version(), v);
    MAVO::Session g(MAVO::Mc_user::get(), "win", false);
    ASSERT_TRUE(g.exists());
    // Even an empty list is accepted for a gold's own session, and "needed", true since the call
    // before, goes back to false.
    EXPECT_EQ(0, cacheio_requirement(MAVO::Gold_list(), g, "win", gold, needed, v)) << "a gold itself";
    EXPECT_FALSE(needed);
}

}  // namespace
