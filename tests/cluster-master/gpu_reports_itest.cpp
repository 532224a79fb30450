// The GPU reports of the real mavocmd, asked on its command socket, over inventories and desktop
// GPU states that nodes in namespaces of their own report on their node links (the rig of
// node_rig.h); the answers are read back with jsoncpp.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

#include "cm_inproc.h"
#include "gpu_json.h"
#include "gpu_reports.h"
#include "node_rig.h"

using namespace cm_test;

namespace {

// Returns the whole file unchanged, so a direct comparison with an answer is exact to the byte,
// while one made through parsed() ignores spacing and member order.
std::string golden(const std::string& name)
{
    return pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/cluster-master/" + name);
}

// A parse error is recorded with the parser's message and the offending text but does not end the
// test, so the caller goes on with whatever value was left.
Json::Value parsed(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors << "\n" << text;
    return v;
}

// One passthrough GPU record of a "gpu_resource_update" report.
std::string gpu_record(const std::string& busid, const std::string& vid, const std::string& pid,
                       const std::string& model, int status = 0)
{
    // The switch name comes from the bus part of the id: "0000:5e:00.0" gives "sw-5e". An id
    // shorter than five characters would make substr throw. The leading split line opens a record,
    // which lets callers simply concatenate several.
    return "__SPLIT__0\nbusid: " + busid + "\nvid: " + vid + "\npid: " + pid + "\nmodel: " + model +
           "\nsvendor: 10de\nswitch: sw-" + busid.substr(5, 2) +
           "\nstatus: " + std::to_string(status) + "\n";
}

// The desktop-status lines of a desktop's GPU states, as the node writes them.
std::string gpu_lines(const MAVO::Session_records::Gpu_states& states)
{
    std::ostringstream out;
    states.serialize(out);
    return out.str();
}

// Bus id and performance state follow from devno: 3 gives "0000:13:00.0" and "P3". Different
// numbers therefore give different bus ids, which the session test relies on when it uses them as
// keys.
MAVO::Session_records::Gpu_state gpu_state(int devno, const std::string& name, int license_status)
{
    MAVO::Session_records::Gpu_state g;
    g.devno = devno;
    g.name = name;
    g.busid = "0000:" + std::to_string(10 + devno) + ":00.0";
    g.performance_state = "P" + std::to_string(devno);
    g.license_status = license_status;
    g.fb_mem_total = 17179869184ull;  // beyond 32 bits
    g.fb_mem_used = 1024;
    // Total minus used: 17179869184 - 1024. The BAR1 numbers below add up in the same way, 6 + 250
    // = 256.
    g.fb_mem_free = 17179868160ull;
    g.bar1_total = 256;
    g.bar1_used = 6;
    g.bar1_free = 250;
    // From here on no two numbers are equal, so two fields swapped on the way to the answer show
    // up in the comparison.
    g.gpu_util = 11;
    g.memory_util = 12;
    g.encoder_util = 13;
    g.decoder_util = 14;
    g.encoder_session_count = 1;
    g.encoder_average_fps = 60;
    g.encoder_average_latency = 7;
    g.fbc_session_count = 2;
    g.fbc_average_fps = 30;
    g.fbc_average_latency = 9;
    return g;
}

class Gpu_reports : public Node_rig {
protected:
    void SetUp() override
    {
        Node_rig::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the lines below would go on with a rig that was not set up.
        if (HasFatalFailure())
            return;
        a_ns = std::make_unique<pelor_test::Node_ns>("cmn1", bridge, "10.78.0.11/24", cm_ip);
        b_ns = std::make_unique<pelor_test::Node_ns>("cmn2", bridge, "10.78.0.12/24", cm_ip);
        rud_ns = std::make_unique<pelor_test::Node_ns>("cmn3", bridge, "10.78.0.13/24", cm_ip);
        a = join(*a_ns, "u-a");
        b = join(*b_ns, "u-b");
        // The one node that joins with a role. The tests give it GPUs too, so that its absence
        // from the lists is due to the role and not to an empty inventory.
        rud = join(*rud_ns, "u-rud", "role: tevo_desktop\n");
        ASSERT_TRUE(a && a->ok() && b && b->ok() && rud && rud->ok());
    }
    // The report, taken in once the node's next request is answered.
    void report(Test_node& n, const std::string& body)
    {
        ASSERT_TRUE(n.send(body));
        // ask() uses a separate socket, which has no order relative to the node link. Without this
        // wait a question could overtake the report it is about.
        n.frames_so_far();
    }
    std::string ask(const std::string& line)
    {
        // A new connection for each question, closed on return, so no answer depends on an earlier
        // one's connection.
        Cmd_client c(sock);
        return c.ask(line);
    }

    // Members are destroyed in reverse order, so the nodes declared below go before the namespaces
    // they were joined in.
    std::unique_ptr<pelor_test::Node_ns> a_ns, b_ns, rud_ns;
    std::unique_ptr<Test_node> a, b, rud;
};

TEST_F(Gpu_reports, PassthroughGpusOfOneAndOfAllNodesInTheirLayout)
{
    // Twelve on one node: the total is decimal, only the two ids are hexadecimal.
    std::string twelve = "mavo_cmd: gpu_resource_update\ntotal: 12\n";
    // Bus numbers run from 20 to 31 and the status alternates between 0 and 1. Record 0 has its
    // vendor id with the "0x" prefix and record 1 its product id, the others without, so both
    // spellings are read.
    for (int i = 0; i < 12; ++i)
        twelve += gpu_record("0000:" + std::to_string(20 + i) + ":00.0", i == 0 ? "0x10de" : "10de",
                             i == 1 ? "0x8" : "1eb8", "T4", i % 2);
    report(*a, twelve);
    // Two records, of which the total counts one; its texts hold what JSON must escape.
    report(*b, "mavo_cmd: gpu_resource_update\ntotal: 1\n" +
                   gpu_record("0000:5e:00.0", "1002", "692f", "Radeon \"Pro\" \\ V520") +
                   gpu_record("0000:5f:00.0", "1002", "692f", "not counted"));
    report(*rud, "mavo_cmd: gpu_resource_update\ntotal: 1\n" +
                     gpu_record("0000:01:00.0", "10de", "1eb8", "client"));

    const std::string all = ask("gpus");
    EXPECT_EQ(golden("gpus.txt"), all);
    // "pci" gives the same list whatever arguments follow, unlike "gpus", which answers an
    // argument with its usage line.
    for (const char* line : {"pci", "pci 1", "pci a b c"})
        EXPECT_EQ(all, ask(line)) << line;

    Json::Value tree = parsed(all);
    // Must stop the test on failure: indexing a non-const Json::Value past its end adds null
    // elements instead of reporting an error.
    ASSERT_EQ(3u, tree["servers"].size()) << "the local node, a and b; not the client device";
    EXPECT_EQ("Radeon \"Pro\" \\ V520", tree["servers"][2]["gpu"]["items"][0]["model"].asString());
    // Read as hexadecimal, the reported "12" would come out as 18.
    EXPECT_EQ(12, tree["servers"][1]["gpu"]["total"].asInt());

    const std::string one = ask("gpu 10.78.0.12");
    EXPECT_EQ(golden("gpu-one.txt"), one);
    EXPECT_EQ(tree["servers"][2], parsed(one));
    EXPECT_EQ(one, ask("gpu u-b"));

    EXPECT_EQ("server 10.78.0.99 not found\n", ask("gpu 10.78.0.99"));
    EXPECT_EQ("usage: gpu <server-id>\n", ask("gpu"));
    EXPECT_EQ("usage: gpus\n", ask("gpus 1"));
}

TEST_F(Gpu_reports, VgpuAndMxgpuDocumentsOfNodesWithAnInventory)
{
    report(*a,
           json_report("vgpu_update", R"({"pgpu":[)" +
                                          pgpu_json("0000:3b:00.0", "45.5", "83.3",
                                                    vtype_json("A16-2Q", 3, 8) + "," +
                                                        vtype_json("A16-4Q", 0, 4)) +
                                          "," + pgpu_json("0000:3c:00.0", "40", "83", "") + "]}"));
    report(*a, json_report("mxgpu_update", R"({"vf_num":2,"pf":[)" +
                                               pf_json("0000:03:00.0", "51.25", 1, 16) + "]}"));
    report(*rud, json_report("vgpu_update",
                             R"({"pgpu":[)" + pgpu_json("0000:01:00.0", "30", "83", "") + "]}"));
    report(*rud, json_report("mxgpu_update", R"({"vf_num":2,"pf":[)" +
                                                 pf_json("0000:01:00.0", "30", 0, 16) + "]}"));

    // Only a has inventories: b, the local node and the client device are left out.
    const std::string vgpus = ask("vgpus");
    const Json::Value vgpu_doc = parsed(golden("vgpus-a.json"));
    // The golden file holds one server's document without the "servers" wrapper. Comparing parsed
    // values first separates wrong content from wrong layout, which the text comparisons below
    // check.
    EXPECT_EQ(vgpu_doc, parsed(vgpus)["servers"][0]);
    EXPECT_EQ(1u, parsed(vgpus)["servers"].size());
    // Written one member per line, in name order, without indentation.
    std::ostringstream styled;
    write_styled(styled, vgpu_doc);
    EXPECT_EQ("{\"servers\": [" + styled.str() + "]}\n", vgpus);
    // A single node's answer is exactly the text that stands for it inside the list, only without
    // the wrapper.
    EXPECT_EQ(styled.str(), ask("vgpus 10.78.0.11"));

    const std::string mxgpus = ask("mxgpus");
    const Json::Value mxgpu_doc = parsed(golden("mxgpus-a.json"));
    std::ostringstream compact;
    // This report goes through the compact writer, the vGPU one through the styled writer, so
    // their expected texts cannot be built alike.
    write_compact(compact, mxgpu_doc);
    EXPECT_EQ("{\"servers\": [" + compact.str() + "]}\n", mxgpus);
    EXPECT_EQ(compact.str(), ask("mxgpus u-a"));

    // Asked by name, a node without an inventory still has its document.
    EXPECT_EQ(parsed(R"({"ip": "10.78.0.12", "pgpu": []})"), parsed(ask("vgpus 10.78.0.12")));
    EXPECT_EQ("{\"ip\":\"10.78.0.12\",\"pf\":[]}\n", ask("mxgpus 10.78.0.12"));
    EXPECT_EQ("server 9 not found\n", ask("vgpus 9"));
    EXPECT_EQ("server nobody not found\n", ask("mxgpus nobody"));

    // An emptied inventory drops the node from the list.
    report(*a, json_report("vgpu_update", R"({"pgpu":[]})"));
    // The new report replaces the old inventory as a whole. The node's mxgpu inventory, still in
    // place, does not keep it in this list.
    EXPECT_EQ("{\"servers\": []}\n", ask("vgpus"));
}

TEST_F(Gpu_reports, SessionGpuStatesOfRunningDesktops)
{
    MAVO::Session_records::Gpu_states four;
    four.driver_version = "535.54";
    four.cuda_version = "12.2";
    // Names paired with license statuses. They cover endings with and without a product, an empty
    // name, and "GRID-X" under two statuses, so that name and status are seen to act separately.
    const std::pair<const char*, int> gpus[] = {{"A16-2Q", -1}, {"A16-4C", 0},  {"A16-8A1", 2},
                                                {"GRID-X", 0},  {"GRID-X", -1}, {"B", -1},
                                                {"", 1}};
    int devno = 0;
    for (auto& [name, status] : gpus) {
        auto g = gpu_state(devno++, name, status);
        // Keyed by bus id, not by name, so the two "GRID-X" entries do not overwrite each other.
        four.info()[g.busid] = g;
    }
    // Only the first entry gets a process, and the quotes in its name must come back intact
    // through the JSON escaping.
    four.info().begin()->second.processes = {{4242, "C+G", "qemu \"guest\"", 805306368ull}};
    // Has a driver version but no GPU, and its CUDA version is left unset, which the query by name
    // further down expects as an empty string.
    MAVO::Session_records::Gpu_states none;
    none.driver_version = "535.54";
    MAVO::Session_records::Gpu_states one;
    one.info()["0000:09:00.0"] = gpu_state(9, "T4-1B", -1);

    report(*a, "mavo_cmd: desktop_status\n" + record("alice", "w1", 2, gpu_lines(four)) +
                   record("bob", "w0", 2, gpu_lines(none)));
    report(*b, "mavo_cmd: desktop_status\n" + record("alice", "w2", 2, gpu_lines(one)));

    const Json::Value expected = parsed(golden("session-gpu-states-alice-w1.json"));
    EXPECT_EQ(expected, parsed(ask("session_gpu_states alice#org-0 w1")));
    const Json::Value all = parsed(ask("session_gpu_states"));
    ASSERT_EQ(2u, all["sessions"].size()) << "bob's desktop has no GPU";
    // The sessions come in a fixed order here: w1 on the first node, then w2 on the second.
    EXPECT_EQ(expected, all["sessions"][0]);
    EXPECT_EQ("w2", all["sessions"][1]["desktop"].asString());
    EXPECT_EQ(
        "vPC",
        all["sessions"][1]["gpus"][0]["grid_licensed_product"]["licensed_product_name"].asString());
    // Equal to the unfiltered answer because bob, the only other user, adds nothing to it.
    EXPECT_EQ(all, parsed(ask("session_gpu_states alice")));
    EXPECT_EQ("{\"sessions\":[]}\n", ask("session_gpu_states carol"));

    // Asked by name, a desktop without GPUs prints its record without "gpus".
    EXPECT_EQ(
        parsed(R"({"username":"bob","desktop":"w0","driver_version":"535.54","cuda_version":""})"),
        parsed(ask("session_gpu_states bob w0")));
    // A username and desktop that match nothing get a plain text refusal, whereas an unknown
    // username alone gets an empty JSON list.
    EXPECT_EQ("no such desktop alice:w9 are running, cannot get gpu states\n",
              ask("session_gpu_states alice w9"));
    EXPECT_TRUE(log_has(instance, "can not find  alice:w9: session is not running"));
    EXPECT_EQ("usage: session_gpu_states [<username>] [<desktop>]\n",
              ask("session_gpu_states a b c"));
}

TEST(Licensed_product, TheLetterTheGpuNameEndsIn)
{
    // The expected product follows the last letter even with a digit behind it, so "A16-8A1"
    // counts as A. A lower-case letter, or digits with no letter before them, as in "A16-12", give
    // an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"A16-2Q", "vWS"}, {"A16-4C", "vCS"}, {"A16-8A1", "vApps"},
        {"T4-1B", "vPC"},  {"GRID-X", ""},    {"Q", "vWS"},
        {"7", ""},         {"", ""},          {"A16-2q", ""},
        {"A16-12", ""},
    };
    for (auto& [name, product] : cases)
        EXPECT_EQ(product, licensed_product_name(name)) << name;
}

// A session only reserved on a node (placed, not yet started) has no GPU states to show.
class Reserved_session : public Inproc_cm {
protected:
    Reserved_session() : Inproc_cm(48597) {}
};

TEST_F(Reserved_session, AnswersAsASessionThatRunsNowhere)
{
    start();
    auto n = join("127.0.0.41", "u-41");
    // The reservation is written straight into the node's table under "username:desktop", on the
    // main thread that owns the state. No desktop status is sent, so the session exists only as a
    // reservation.
    on_main([&] {
        return cm->get_node(cm->find_node("u-41"))->reservations["alice:w1"].time = time(nullptr);
    });
    // The same refusal as for a desktop that does not exist: a reservation alone does not count as
    // running.
    EXPECT_EQ("no such desktop alice:w1 are running, cannot get gpu states\n",
              command("session_gpu_states alice w1"));
}

}  // namespace
