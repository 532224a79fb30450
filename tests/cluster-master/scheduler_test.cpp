// Placement filters, comparators and their lists, and the GPU inventories' density answers,
// over node records built here.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "compare.h"
#include "filter.h"
#include "gpu_resource.h"
#include "log_capture.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

// A node that passes every common stage: ready, online, 25 % memory, room for 10 sessions, x86_64.
Node good_node(int id)
{
    // Left unset on purpose of the rows below: the architecture default must pass machine type 0,
    // and the load figures start equal, so two nodes made here differ just in id, address and
    // hostname.
    Node n;
    n.id = id;
    // The id is the last part of the address, so reports, address lists and affinity members in
    // the tests can name a node as 10.0.0.<id>.
    n.management_address = "10.0.0." + std::to_string(id);
    n.hostname = "h" + std::to_string(id);
    n.ready = n.online = true;
    n.mem_total = 65536;
    n.mem_used = 16384;
    n.mem_threshold = 90;
    n.max_sessions = 10;
    return n;
}

// Names restart at d0 on each call and emplace keeps an existing key, so a second call with the
// same count on one node adds nothing. Call it once per node with the full number wanted.
void add_desktops(Node& n, int count)
{
    for (int i = 0; i < count; ++i)
        n.desktops.emplace("u:d" + std::to_string(i), Desktop("u", "d" + std::to_string(i)));
}

// Field order matters: the tables below fill this with brace lists in the order code, message,
// key. A filter with nothing to report gives {0, "", ""}.
struct Report {
    int code;
    std::string message, key;
};

Report report_of(FiterInterface& f)
{
    // Fresh streams for each call, so that text from an earlier report of the same filter cannot
    // run into this one.
    std::stringstream m, k;
    int code = f.report_error_to_mc(m, k);
    return {code, m.str(), k.str()};
}

// One vGPU type entry: how many instances are in use and how many the GPU can hold. vtype("A", 1,
// 4) is a quarter full; an entry with both numbers equal is full and offers nothing.
vgpu_t vtype(const std::string& name, uint32_t instances, uint32_t max)
{
    vgpu_t v;
    v.name = name;
    v.instances = instances;
    v.maxinstances = max;
    return v;
}

// The same used-and-maximum pair for one MxGPU function holder. It counts for a request only if
// the inventory's SetVfNum value equals the requested number, so tests set both.
pf_t pf(uint32_t instances, uint32_t max)
{
    pf_t p;
    p.instances = instances;
    p.maxinstances = max;
    return p;
}

// Status 0 is a free GPU and 1 a busy one. The record is read only within the total given to
// SetTotal, so an Insert alone makes nothing available.
GPU_Instance_t gpu(uint32_t vid, uint32_t pid, uint32_t status)
{
    GPU_Instance_t g;
    g.vid = vid;
    g.pid = pid;
    g.status = status;
    return g;
}

}  // namespace

TEST(FilterResults, CodesTextsAndListingLines)
{
    // The position in this array is the filter code, so the order is fixed: the codes returned by
    // is_satify in the tests below index it. Code 9, for example, is gpu_resource_not_match.
    const char* texts[] = {"<success>",         "not_ready",         "memory_not_enough",  "compute_resource_not_match",
                           "resource_not_match", "exceed_sessions",  "arch_not_match",     "cacheio_not_match",
                           "storage_not_match", "gpu_resource_not_match", "affinegroup_not_match"};
    for (int i = 0; i <= 10; ++i)
        EXPECT_STREQ(texts[i], filter_err_to_str(i)) << i;
    // One past the last code and one before the first: both ends must be range-checked before the
    // text is looked up.
    EXPECT_STREQ("<unknown>", filter_err_to_str(11));
    EXPECT_STREQ("<unknown>", filter_err_to_str(-1));

    // The values are id, management address and filter code. The code appears as a number and as
    // its text in both listing forms.
    _FilterNode f{3, "10.0.0.3", 9};
    std::ostringstream terse, verbose;
    f.show(terse, false);
    f.show(verbose, true);
    EXPECT_EQ("3|10.0.0.3|9|gpu_resource_not_match\n", terse.str());
    EXPECT_EQ("\nid 3: mgmt address: 10.0.0.3\n      code: 9 msg: gpu_resource_not_match\n", verbose.str());
}

// Each row's node fails at one stage (or passes); a cluster of only such nodes gets that stage's
// report. Earlier stages win: the not-ready node also has the wrong architecture.
TEST(FilterCommonTest, StagesInOrderAndTheirReports)
{
    // The architecture rows pair a machine type with the node's number: type 0 wants 0 (x86_64), 9
    // wants 1 (aarch64), 20 wants 2 (mips64) and 21 wants 3 (sw_64). Type 53 shows that a type
    // near none of these does not get mips64.
    struct Case {
        const char* what;
        int machine_type;
        // Megabytes the session would add to the 16384 in use. With 43254 the sum is 59638 of
        // 65536, just over 91 %, and is rejected; with 42599 it is 58983, a hair over 90 %, and
        // still passes the threshold of 90.
        int memory;
        std::function<void(Node&)> change;
        int code;
        Report report;
    } cases[] = {
        {"not ready (and wrong arch)", 9, 0, [](Node& n) { n.ready = false; }, 1,
         {-208, "all servers are not ready yet", "session.error.not_ready"}},
        {"offline", 0, 0, [](Node& n) { n.online = false; }, 1,
         {-209, "all servers are offline", "session.error.server_offline"}},
        {"memory over threshold", 0, 43254, [](Node&) {}, 2, {-210, "no server has mem capacity", "session.error.no_mem"}},
        {"memory at threshold passes", 0, 42599, [](Node&) {}, 0, {0, "", ""}},
        {"no memory total counts as 0 %", 0, 4096, [](Node& n) { n.mem_total = 0; }, 0, {0, "", ""}},
        {"full of desktops and reservations", 0, 0,
         [](Node& n) {
             // Nine desktops and one reservation make ten, the node's maximum. Neither count alone
             // would fill it, so the row fails if reservations are left out of the sum.
             add_desktops(n, 9);
             n.reservations["u:r"] = reservation_sess_t{};
         },
         5, {-211, "all servers are at session capacity", "session.error.at_session_capacity"}},
        {"maximum sessions 0", 0, 0, [](Node& n) { n.max_sessions = 0; }, 5,
         {-211, "all servers are at session capacity", "session.error.at_session_capacity"}},
        {"type 0 on aarch64", 0, 0, [](Node& n) { n.architecture = 1; }, 6,
         {-206, "no server has the corresponding architetcure for this session", "session.error.no_required_arch"}},
        {"type 0 on x86_64", 0, 0, [](Node& n) { n.architecture = 0; }, 0, {0, "", ""}},
        {"type 9 on aarch64", 9, 0, [](Node& n) { n.architecture = 1; }, 0, {0, "", ""}},
        {"type 9 on x86_64", 9, 0, [](Node& n) { n.architecture = 0; }, 6,
         {-206, "no server has the corresponding architetcure for this session", "session.error.no_required_arch"}},
        {"type 20 on mips64", 20, 0, [](Node& n) { n.architecture = 2; }, 0, {0, "", ""}},
        {"type 20 on sw_64", 20, 0, [](Node& n) { n.architecture = 3; }, 6,
         {-206, "no server has the corresponding architetcure for this session", "session.error.no_required_arch"}},
        {"type 21 on sw_64", 21, 0, [](Node& n) { n.architecture = 3; }, 0, {0, "", ""}},
        {"type 53 on mips64", 53, 0, [](Node& n) { n.architecture = 2; }, 6,
         {-206, "no server has the corresponding architetcure for this session", "session.error.no_required_arch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilterCommon f(c.machine_type, c.memory);
        // Two nodes with the same defect, because the report speaks for the whole cluster: a stage
        // is reported only if neither node got past it.
        Node a = good_node(1), b = good_node(2);
        c.change(a);
        c.change(b);
        EXPECT_EQ(c.code, f.is_satify(a));
        EXPECT_EQ(c.code, f.is_satify(b));
        // The report is read after both nodes were asked, since the filter gathers it from the
        // is_satify calls. Passing rows must leave code and texts empty.
        Report r = report_of(f);
        EXPECT_EQ(c.report.code, r.code);
        EXPECT_EQ(c.report.message, r.message);
        EXPECT_EQ(c.report.key, r.key);
    }
}

TEST(FilterCommonTest, TheFirstStageNoNodeReachedIsReported)
{
    // One node is offline, the other is full: both passed readiness, only one was online, the
    // online one had memory, nobody had session room.
    FilterCommon f(0, 0);
    // Node 1 fails at the online stage with code 1, node 2 with one desktop of one allowed at the
    // session stage with code 5.
    Node off = good_node(1), full = good_node(2);
    off.online = false;
    full.max_sessions = 1;
    add_desktops(full, 1);
    EXPECT_EQ(1, f.is_satify(off));
    EXPECT_EQ(5, f.is_satify(full));
    // The offline node alone would give -209, as in the table above. Node 2 was online, which
    // clears that stage, so the report moves on to session capacity.
    EXPECT_EQ(-211, report_of(f).code);
}

// A filter that no node passed reports; the same filter reports nothing once any node passed.
TEST(Filters, ReportsOnlyWhenNoNodePassed)
{
    // The plain node lacks whatever each row's filter asks for, the rich one has it all. For the
    // reservation row, plain has 49152 MB free but 45000 plus the 8192 reserve need 53192.
    Node plain = good_node(1);
    Node rich = good_node(2);
    rich.set_resource_tags("GPU:A");
    rich.deserialize_storage_info("Local|online|st1");
    mavo_gold_t v12;
    // The cached gold row builds its filter from this same value, so the rich node's cached
    // version matches the requested one exactly.
    v12.carry = 1;
    v12.version = 2;
    rich.cached_golds.versions["g1"] = v12;
    // The total must cover the record inserted next, otherwise the passthrough query would not
    // read it.
    rich.gpu_resource.SetTotal(1);
    rich.gpu_resource.Insert(gpu(0x10de, 0x1eb8, 0));
    pgpu_t p;
    p.vgpu.push_back(vtype("A16-2Q", 1, 8));
    rich.vgpu_resource.Append(p);
    rich.mxgpu_resource.Append(pf(0, 4));
    rich.mxgpu_resource.SetVfNum(4);
    rich.mem_used = 0;  // 64 GB free: room for the 8 GB reserve and 45000 MB

    struct Case {
        const char* what;
        // Returns a new filter for each run, owned by the unique_ptr in the loop. The cached gold
        // row captures the local version by reference, so the table must not outlive this test
        // body.
        std::function<FiterInterface*()> make;
        int plain_code;
        Report report;
    } cases[] = {
        {"tags", [] { return new FilterResourceTags("GPU:A"); }, 4,
         {-100, "no server has the required resources, as follows 10.0.0.1:GPU:A;",
          "session.error.no_required_resources|10.0.0.1:GPU:A;"}},
        {"cached gold", [&] { return new FilterCacheIO("g1", v12); }, 7, {-104, "no server has gold", "session.error.no_gold"}},
        {"storage", [] { return new FilterStorageLocation("/home/marun-data/st1"); }, 8,
         {-218, "no server has storage of st1", "session.error.no_required_storage"}},
        {"mxgpu", [] { return new FilterMxGPU(4); }, 9,
         {-205, "no server has the mxgpu for this session", "session.error.no_required_gpu"}},
        {"vgpu", [] { return new FilterVGPU("A16-2Q"); }, 9,
         {-205, "no server has the vgpu for this session", "session.error.no_required_gpu"}},
        {"gpu", [] { return new FilterGPU(0x10de, 0x1eb8); }, 9,
         {-205, "no server has the gpu for this session", "session.error.no_required_gpu"}},
        {"affinity keep together", [] { return new FilterAffineGroup({"g", "1", "0", "vm1"}, {"10.0.0.2"}); }, 10,
         {-302, "affinegroup filter, no server for this session", "session.error.no_sever_affinegroup_filter"}},
        {"reservation", [] { return new FilterResourceReservation(45000); }, 2,
         {-210, "no server has mem capacity", "session.error.no_mem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FiterInterface> f(c.make());
        // The plain node goes first and the report is read in between: once the rich node has
        // passed, the same filter object has nothing left to report.
        EXPECT_EQ(c.plain_code, f->is_satify(plain));
        Report r = report_of(*f);
        EXPECT_EQ(c.report.code, r.code);
        EXPECT_EQ(c.report.message, r.message);
        EXPECT_EQ(c.report.key, r.key);
        EXPECT_EQ(0, f->is_satify(rich));
        r = report_of(*f);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("", r.message + r.key);
    }
}

TEST(Filters, TagSummaryKindDecidesTheCode)
{
    // The kind of the missing tag picks the code: NETWORK gives -230, OTHER -207, a bare ORG -229,
    // and a tag of another kind such as GPU:A the general -100.
    struct Case {
        const char* required;
        int code;
    } cases[] = {
        {"NETWORK:vlan7,ORG", -230}, {"OTHER:a,OTHER:b", -207}, {"ORG", -229}, {"GPU:A", -100},
    };
    for (const Case& c : cases) {
        FilterResourceTags f(c.required);
        Node a = good_node(1);
        EXPECT_EQ(4, f.is_satify(a)) << c.required;
        EXPECT_EQ(c.code, report_of(f).code) << c.required;
    }
    // Node 1 misses NETWORK, node 2 has it and misses ORG: the first entry decides.
    FilterResourceTags f("NETWORK:vlan7,ORG");
    Node a = good_node(1), b = good_node(2);
    b.set_resource_tags("NETWORK:vlan7");
    // The order of these two calls sets the order of the summary. Node 1 asked first puts NETWORK
    // in front, hence -230; the ORG entry of node 2 comes second and does not change the code.
    f.is_satify(a);
    f.is_satify(b);
    Report r = report_of(f);
    EXPECT_EQ(-230, r.code);
    EXPECT_EQ("session.error.no_required_resources|10.0.0.1:NETWORK:vlan7;10.0.0.2:ORG;", r.key);
}

TEST(Filters, TagsKeepClientDevicesOutEvenWhenEmpty)
{
    // With no tags required a server passes, but a node with the client device role is still
    // refused, so the role check does not depend on the tag list.
    FilterResourceTags f("");
    Node server = good_node(1), device = good_node(2);
    device.role = "tevo_desktop";
    // The device is asked and the report read before the server passes, because a pass would empty
    // the report.
    EXPECT_EQ(4, f.is_satify(device));
    EXPECT_EQ(-100, report_of(f).code);  // nothing in the summary
    EXPECT_EQ(0, f.is_satify(server));
    // Alternatives: one held suffices.
    FilterResourceTags alt("OTHER:a,OTHER:b");
    server.set_resource_tags("OTHER:b");
    EXPECT_EQ(0, alt.is_satify(server));
}

// The filter reads its tags once for all nodes; each node must get the answer the node's own
// test gives on the raw tags: blanks trimmed, groups ("<kind>:*") holding their kind's tags,
// organisation tags never missing, and the first missing tag named.
TEST(Filters, TagsPreparedOnceAnswerAsTheNodeTestOfTheRawTags)
{
    // Mixed on purpose: blanks around tags, an empty entry between two commas, an organisation tag
    // and two OTHER alternatives. The filter gets the string, the node's own test the pieces split
    // from it.
    const std::string required = " ssd, NETWORK:br1 ,ORG:acme,, OTHER:x ,OTHER:y";
    std::vector<std::string> raw;
    MAVO::Util::split(raw, required, ',');
    for (const char* held : {"ssd, NETWORK:br1, OTHER:y", "ssd, NETWORK:*, OTHER:x", "ssd, OTHER:x", "NETWORK:br1",
                             "ssd, NETWORK:br1", ""}) {
        SCOPED_TRACE(held);
        // A new filter for each set of held tags, since one passing node would silence the reports
        // for the sets after it.
        FilterResourceTags f(required);
        Node n = good_node(1);
        n.set_resource_tags(held);
        std::string missing;
        // The expected answer comes from the node's own test rather than from a table, so the two
        // implementations are held to each other for both the verdict and the named tag.
        const bool has = n.has_resources(raw, missing);
        EXPECT_EQ(has ? 0 : 4, f.is_satify(n));
        if (!has) {
            EXPECT_EQ("session.error.no_required_resources|10.0.0.1:" + missing + ";", report_of(f).key);
        }
    }
    // The loop above shows only that both sides agree; these fixed answers show what they agree
    // on.
    std::string missing;
    Node n = good_node(1);
    n.set_resource_tags("ssd, OTHER:x");
    EXPECT_FALSE(n.has_resources(raw, missing));
    // OTHER:x is held and NETWORK is the tag missing. It is named without the blank that follows
    // it in the requirement.
    EXPECT_EQ(missing, "NETWORK:br1");
    n.set_resource_tags("ssd, NETWORK:br1");
    EXPECT_FALSE(n.has_resources(raw, missing));
    // Neither alternative is held, so both are named together as one missing entry. ORG:acme comes
    // earlier in the list and is not held either, yet it is not named.
    EXPECT_EQ(missing, "OTHER:x,OTHER:y");
}

TEST(Filters, StoragePrefixRules)
{
    // A storage name is taken from a path below /home/marun-data/. The bare /home/marun-mavo path
    // has a fixed name of its own, but a path below it has none, and neither has /home/marun-data
    // without a last part.
    struct Case {
        const char* prefix;
        const char* name;
    } cases[] = {
        {"/home/marun-mavo", "ZUzozozo"},
        {"/home/marun-data/st1", "st1"},
        {"/home/marun-data", ""},
        {"/home/marun-mavo/x", ""},
        {"/srv/st1", ""},
    };
    pelor_test::Log_capture log;
    for (const Case& c : cases)
        EXPECT_EQ(c.name, FilterStorageLocation(c.prefix).storage_name()) << c.prefix;
    // One error for each of the three rows without a name. The count is taken here because the
    // unnamed filter built further down uses such a prefix too.
    EXPECT_EQ(3, log.count(PELOR_LOG_ERR, "Storage location is not contain keywords /home/marun-data/"));

    Node on = good_node(1), off = good_node(2);
    // The fields are kind, state and name. The two nodes differ only in the state, so the offline
    // one shows that a matching name is not enough.
    on.deserialize_storage_info("GlusterFS|online|st1");
    off.deserialize_storage_info("GlusterFS|offline|st1");
    FilterStorageLocation st1("/home/marun-data/st1"), unnamed("/srv/st1");
    EXPECT_EQ(0, st1.is_satify(on));
    EXPECT_EQ(8, st1.is_satify(off));
    // A filter that found no storage name refuses a node even though that node has online storage.
    EXPECT_EQ(8, unnamed.is_satify(on));
}

TEST(Filters, AddressListDropsNullAndNeverReports)
{
    Node a = good_node(1), b = good_node(2);
    // Dropping "null" leaves an empty list, and an empty list restricts nothing, so the node
    // passes.
    FilterClusterIP only_null("null");
    EXPECT_TRUE(only_null.addresses().empty());
    EXPECT_EQ(0, only_null.is_satify(a));
    // The last entry is a prefix of node 1's address. Node 1 is still refused, so addresses are
    // compared whole.
    FilterClusterIP list("null,10.0.0.2,10.0.0");
    EXPECT_EQ(3, list.is_satify(a));
    EXPECT_EQ(0, list.is_satify(b));
    FilterClusterIP nobody("10.9.9.9");
    EXPECT_EQ(3, nobody.is_satify(a));
    // The only node asked was refused with code 3, yet the report stays 0. The verdict has to be
    // taken from is_satify here.
    EXPECT_EQ(0, report_of(nobody).code);
}

TEST(Filters, AffinityModesAndEmptyGroups)
{
    Node member = good_node(2), other = good_node(3);
    // The third field is the mode: 0 keeps the session with the group's nodes and 2 keeps it away
    // from them. The second list holds the addresses of those nodes, so the same two nodes get
    // opposite answers from the two filters.
    FilterAffineGroup together({"g", "1", "0", "vm1"}, {"10.0.0.2", "10.0.0.5"});
    FilterAffineGroup apart({"g", "1", "2", "vm1"}, {"10.0.0.2", "10.0.0.5"});
    EXPECT_EQ(0, together.is_satify(member));
    EXPECT_EQ(10, together.is_satify(other));
    EXPECT_EQ(10, apart.is_satify(member));
    EXPECT_EQ(0, apart.is_satify(other));
    // No members, or a line that is not four fields: everyone passes, nobody counts as passed.
    FilterAffineGroup empty({"g", "1", "0", "vm1"}, {});
    FilterAffineGroup short_line({"g", "1", "0"}, {"10.0.0.2"});
    EXPECT_EQ(0, empty.is_satify(other));
    EXPECT_EQ(0, short_line.is_satify(other));
    EXPECT_EQ(-302, report_of(empty).code);
}

TEST(Filters, ReservationKeepsTheReserveFree)
{
    // Default reserve 8 GB: 65536 - 16384 = 49152 MB free.
    Node n = good_node(1);
    // 40960 MB plus the 8192 reserve is exactly the 49152 free: equality passes, and one megabyte
    // more, below, does not.
    EXPECT_EQ(0, FilterResourceReservation(49152 - 8192).is_satify(n));
    pelor_test::Log_capture log;
    EXPECT_EQ(2, FilterResourceReservation(49152 - 8192 + 1).is_satify(n));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN,
                           "node:10.0.0.1 memtotal:65536MB memused:16384MB sessionmem:40961MB threshold:8192MB"));
    // No memory total is refused here even for a request of 0 MB, while FilterCommon counts the
    // same node as 0 % used and lets it through.
    Node empty = good_node(2);
    empty.mem_total = 0;
    EXPECT_EQ(2, FilterResourceReservation(0).is_satify(empty));
    // A reserve of its own: 4 GB.
    EXPECT_EQ(0, FilterResourceReservation(49152 - 4096, 4).is_satify(n));
    // The second argument is in gigabytes: 4 means 4096 MB, so 45056 is the largest request that
    // fits and 45057 fails.
    EXPECT_EQ(2, FilterResourceReservation(49152 - 4096 + 1, 4).is_satify(n));
}

namespace {

// Counts the nodes it was asked about and fails the listed ids.
class Probe : public FiterInterface {
public:
    // The count goes into the caller's variable because the test keeps no pointer to a probe once
    // it is in a list. That variable must live as long as the probe is used.
    Probe(std::vector<int> fail, int code, int& asked) : m_fail(std::move(fail)), m_code(code), m_asked(asked) {}
    int is_satify(Node& n) override
    {
        ++m_asked;
        if (std::find(m_fail.begin(), m_fail.end(), n.id) != m_fail.end())
            return m_code;
        m_passed = true;
        return 0;
    }
    // Follows the rule of the real filters: silent once a node has passed, otherwise the negated
    // code. The key stream is left alone.
    int report_error_to_mc(std::stringstream& m, std::stringstream&) override
    {
        if (m_passed)
            return 0;
        m << "probe " << m_code;
        return -m_code;
    }

private:
    std::vector<int> m_fail;
    int m_code;
    int& m_asked;
};

}  // namespace

TEST(FilterListTest, FirstRejectionWinsAndStopsTheNode)
{
    int first = 0, second = 0;
    FilterList list;
    // Node 2 is in both fail lists, so its answer shows which filter speaks first: it must be 4,
    // from the filter added first, not 9.
    list.Add(new Probe({1, 2}, 4, first));
    list.Add(new Probe({2, 3}, 9, second));
    Node n1 = good_node(1), n2 = good_node(2), n3 = good_node(3), n4 = good_node(4);
    EXPECT_EQ(4, list.is_satify(n1));
    EXPECT_EQ(4, list.is_satify(n2));
    EXPECT_EQ(9, list.is_satify(n3));
    EXPECT_EQ(0, list.is_satify(n4));
    EXPECT_EQ(4, first);
    // Only nodes 3 and 4 got past the first probe, so the second was asked twice.
    EXPECT_EQ(2, second);  // nodes 1 and 2 never reached it
    std::stringstream m, k;
    EXPECT_EQ(0, list.report_error_to_mc(m, k));  // both filters were passed by someone

    int a = 0, b = 0;
    FilterList none;
    // This probe is passed by node 1 and the next one is not, so the list has to skip the first
    // filter's empty report and give the second's.
    none.Add(new Probe({}, 4, a));
    none.Add(new Probe({1}, 9, b));
    none.is_satify(n1);
    EXPECT_EQ(-9, none.report_error_to_mc(m, k));
    // The stream is the one from the earlier list. The text matches exactly because that list,
    // with both filters passed, wrote nothing to it.
    EXPECT_EQ("probe 9", m.str());
}

TEST(CompareListTest, WeightText)
{
    // The rows fix the parsing: the first of two equal names wins, entries without exactly one
    // colon are dropped, a number is read up to the first other character (9x is 9, x is 0), and a
    // name that no comparator here uses is kept.
    struct Case {
        const char* text;
        std::map<std::string, int> weights;
    } cases[] = {
        {"", {}},
        {"cpu:3,session:5", {{"cpu", 3}, {"session", 5}}},
        {"cpu:3,,cpu:7,session", {{"cpu", 3}}},
        {"gpu:9x,storage:x,a:b:c", {{"gpu", 9}, {"storage", 0}}},
        {"foo:5", {{"foo", 5}}},
    };
    for (const Case& c : cases) {
        CompareList list(c.text);
        EXPECT_EQ(c.weights, list.weights()) << c.text;
        EXPECT_EQ(!c.weights.empty(), list.has_schedule_weight()) << c.text;
    }
    // Weights are looked up by comparator name when it is added. Storage is not in the text and
    // gets 0; the memory comparator calls itself "unknown" and so picks up the 2. The result keeps
    // the order of the Add calls.
    CompareList list("cpu:3,session:5,unknown:2");
    list.Add(new CpuUtilCompare);
    list.Add(new SessionUtilCompare);
    list.Add(new StorageNodeCompare("h1"));
    list.Add(new MemUtilCompare);
    std::vector<int> got;
    for (auto& [c, w] : list.comparators())
        got.push_back(w);
    EXPECT_EQ((std::vector<int>{3, 5, 0, 2}), got);
}

TEST(CompareListTest, OrderAndTies)
{
    Node a = good_node(1), b = good_node(2);
    CompareList empty;
    // The first argument is the node held so far and the second the candidate. True means the
    // candidate replaces it, so an empty list keeps the first node.
    EXPECT_FALSE(empty.Compare(a, b));
    // Equal for both comparators: the node held stays best.
    CompareList list;
    list.Add(new SessionUtilCompare);
    list.Add(new CpuUtilCompare);
    EXPECT_FALSE(list.Compare(a, b));
    EXPECT_FALSE(list.Compare(b, a));
    // The first comparator that is not tied decides, even against a later one.
    b.loadavg = 0.5;   // b wins on cpu
    add_desktops(b, 1);  // but loses on sessions, which comes first
    EXPECT_FALSE(list.Compare(a, b));
    EXPECT_TRUE(list.Compare(b, a));
}

TEST(Comparators, WhoWins)
{
    Node a = good_node(1), b = good_node(2);
    // Priority answers 2 if its second node is better, 0 if the first is and 1 on a tie. Each row
    // changes the twins so that the second one should win.
    struct Case {
        const char* what;
        std::function<CompareInterface*()> make;
        std::function<void(Node&, Node&)> make_b_better;
    } cases[] = {
        {"cpu", [] { return new CpuUtilCompare; }, [](Node& x, Node& y) { x.loadavg = 2; y.loadavg = 1.5; }},
        {"memory", [] { return new MemUtilCompare; },
         [](Node& x, Node& y) { x.mem_util = 50; y.mem_util = 40; }},
        {"sessions", [] { return new SessionUtilCompare; }, [](Node& x, Node&) { add_desktops(x, 1); }},
        {"disk", [] { return new DiskUtilCompare; }, [](Node& x, Node& y) { x.disk_io_sum = 3; y.disk_io_sum = 1; }},
        // The load score is compared unsigned: -2 (no sessions allowed) is the worst.
        {"load", [] { return new LoadUtilCompare; }, [](Node& x, Node& y) { x.load_score = -2; y.load_score = 90000; }},
        {"storage", [] { return new StorageNodeCompare("h9,h2"); }, [](Node&, Node&) {}},
        {"gpu", [] { return new GPUNodeCompare(0x10de, 1); },
         [](Node&, Node& y) {
             y.gpu_resource.SetTotal(1);
             y.gpu_resource.Insert(gpu(0x10de, 1, 0));
         }},
        {"vgpu spread", [] { return new VGPUNodeCompare("density", "T"); },
         [](Node& x, Node& y) {
             // With the "density" policy the fuller node wins: y has 2 of 4 instances in use
             // against 1 of 4 on x, so new sessions gather on GPUs already in use.
             pgpu_t p, q;
             p.vgpu.push_back(vtype("T", 1, 4));
             q.vgpu.push_back(vtype("T", 2, 4));
             x.vgpu_resource.Append(p);
             y.vgpu_resource.Append(q);
         }},
        {"vgpu performance", [] { return new VGPUNodeCompare("performance", "T"); },
         [](Node& x, Node& y) {
             // The "performance" policy turns this round: y wins with 1 of 4 in use against 2 of
             // 4.
             pgpu_t p, q;
             p.vgpu.push_back(vtype("T", 2, 4));
             q.vgpu.push_back(vtype("T", 1, 4));
             x.vgpu_resource.Append(p);
             y.vgpu_resource.Append(q);
         }},
        {"mxgpu spread", [] { return new MxGPUNodeCompare("", 4); },
         [](Node& x, Node& y) {
             // Here too the fuller node wins: 3 of 4 in use on y beats 0 of 4 on x.
             x.mxgpu_resource.SetVfNum(4);
             y.mxgpu_resource.SetVfNum(4);
             x.mxgpu_resource.Append(pf(0, 4));
             y.mxgpu_resource.Append(pf(3, 4));
         }},
        {"mxgpu performance", [] { return new MxGPUNodeCompare("performance", 4); },
         [](Node& x, Node& y) {
             x.mxgpu_resource.SetVfNum(4);
             y.mxgpu_resource.SetVfNum(4);
             y.mxgpu_resource.Append(pf(0, 4));  // x has no open function: its minimum is the sentinel
         }},
        {"prefer together", [] { return new AffineGroupCompare({"g", "1", "1", "vm"}, {"10.0.0.2"}); },
         [](Node&, Node&) {}},
        {"prefer apart", [] { return new AffineGroupCompare({"g", "1", "3", "vm"}, {"10.0.0.1"}); },
         [](Node&, Node&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CompareInterface> cmp(c.make());
        // Fresh copies for each row, so that a change made for one comparator does not reach the
        // next.
        Node x = a, y = b;
        // Untouched twins tie (the storage and affinity rows name node 2 already).
        if (std::string(c.what) != "storage" && std::string(c.what).rfind("prefer", 0) != 0) {
            // A tie before the change shows that the win afterwards comes from the change alone
            // and not from the differing ids or names.
            EXPECT_EQ(1, cmp->Priority(x, y));
        }
        c.make_b_better(x, y);
        EXPECT_EQ(2, cmp->Priority(x, y));
        // The same pair with the sides swapped must give the opposite answer, or the best node
        // would depend on the order in which nodes are visited.
        EXPECT_EQ(0, cmp->Priority(y, x));
    }
}

TEST(Comparators, Weights)
{
    Node n = good_node(1);
    // A higher weight is better, so load counts negative: -10000 times the load, with loads below
    // 1 counted as 1. That makes nearly idle nodes equal, and 2.5 gives -25000.
    CpuUtilCompare cpu;
    for (double l : {0.0, 0.4, 0.99, 1.0}) {
        n.loadavg = l;
        EXPECT_EQ(-10000, cpu.Weight(n)) << l;
    }
    n.loadavg = 2.5;
    EXPECT_EQ(-25000, cpu.Weight(n));
    SessionUtilCompare sessions;
    add_desktops(n, 5);
    // The free share of the session limit on a scale of 10000: 5 of 10 taken leaves 5000. A limit
    // of 0 gives 0, as there is no share to divide by.
    EXPECT_EQ(5000, sessions.Weight(n));
    n.max_sessions = 0;
    EXPECT_EQ(0, sessions.Weight(n));
    StorageNodeCompare storage("h1, h2");
    EXPECT_EQ(10000, storage.Weight(n));
    n.hostname = "h2";  // " h2" was kept with its blank
    EXPECT_EQ(0, storage.Weight(n));
    // This name is what ties the memory comparator to an "unknown" entry in the weight text. Its
    // weight of 0 means such an entry adds nothing to a total.
    EXPECT_STREQ("unknown", MemUtilCompare().Name());
    EXPECT_EQ(0, MemUtilCompare().Weight(n));
}

// The MxGPU minimum sentinel times a weight of 2 does not fit in 32 bits; the total must still
// rank the node that has a free function first.
TEST(CompareListTest, GpuWeightOfTwoRanksWithoutOverflow)
{
    Node open = good_node(1), other_model = good_node(2);
    open.mxgpu_resource.SetVfNum(4);
    open.mxgpu_resource.Append(pf(1, 4));
    // This node also has free functions, but its number is 8 and the request is for 4, so it gets
    // the sentinel instead of a real density.
    other_model.mxgpu_resource.SetVfNum(8);
    other_model.mxgpu_resource.Append(pf(1, 8));
    CompareList list("gpu:2,cpu:1");
    list.Add(new MxGPUNodeCompare("performance", 4));
    list.Add(new CpuUtilCompare);
    // 1 of 4 in use leaves 7500, doubled by the gpu weight, and the idle node's cpu weight of
    // -10000 counts once: 5000 in total.
    EXPECT_EQ(2 * 7500 - 10000, list.cal_weight_total(open));
    // The total is -4294957294, far below the 32-bit minimum. The cast is needed in the expected
    // value as well, or the multiplication here would overflow.
    EXPECT_EQ(2 * int64_t(10000 - 2147483647) - 10000, list.cal_weight_total(other_model));
    EXPECT_GT(list.cal_weight_total(open), list.cal_weight_total(other_model));
    // Unweighted comparators are not asked.
    CompareList plain("session:1");
    plain.Add(new MxGPUNodeCompare("performance", 4));
    EXPECT_EQ(0, plain.cal_weight_total(other_model));
}

TEST(GpuInventories, DensityAnswers)
{
    // Type A: (1 of 4) on the first GPU, (3 of 8) on the second; each entry's fill is over its own
    // maximum. A full type B counts nowhere.
    VGPU_Resource v;
    // The density calls return the used count of an entry, the weight calls its share of 10000.
    // The minimum is weighted by what is free, 3 of 4 or 7500; the maximum by what is used, 3 of 8
    // or 3750.
    pgpu_t g1, g2;
    g1.vgpu = {vtype("A", 1, 4), vtype("B", 2, 2)};
    g2.vgpu = {vtype("A", 3, 8), vtype("B", 2, 2)};
    v.Append(g1);
    v.Append(g2);
    EXPECT_TRUE(v.resource_issatify("A"));
    EXPECT_EQ(1u, v.get_min_density("A"));
    EXPECT_EQ(3u, v.get_max_density("A"));
    EXPECT_EQ(7500, v.min_density_weight("A"));
    EXPECT_EQ(3750, v.max_density_weight("A"));
    EXPECT_FALSE(v.resource_issatify("B"));
    EXPECT_EQ(0u, v.get_max_density("B"));
    // No open entry of the type: the minimum stays at its starting value, the largest signed
    // 32-bit number, and the maximum at 0. Both vGPU weights turn this into 0.
    EXPECT_EQ(2147483647u, v.get_min_density("B"));
    EXPECT_EQ(0, v.min_density_weight("B"));
    EXPECT_EQ(0, v.max_density_weight("B"));
    v.Clear();
    EXPECT_TRUE(v.empty());

    MXGPU_Resource m;
    // The second holder is full and is left out, so the first one, half used, gives both minimum
    // and maximum, and both weights are 5000.
    m.Append(pf(2, 4));
    m.Append(pf(4, 4));
    m.SetVfNum(4);
    EXPECT_TRUE(m.resource_issatify(4));
    EXPECT_EQ(2u, m.get_max_density(4));
    EXPECT_EQ(5000, m.max_density_weight(4));
    EXPECT_EQ(5000, m.min_density_weight(4));
    EXPECT_FALSE(m.resource_issatify(2));
    EXPECT_EQ(0u, m.get_max_density(2));
    EXPECT_EQ(0, m.max_density_weight(2));
    // Unlike the vGPU weight above, the MxGPU one carries the sentinel through when the number
    // does not match. This large negative value is the one the weight test above multiplies by 2.
    EXPECT_EQ(10000 - 2147483647, m.min_density_weight(2));
    m.SetVfNum(0);
    EXPECT_EQ(0, m.min_density_weight(0));
    m.SetVfNum(4);
    m.Clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(4u, m.vf_num);  // kept for the next report
}

TEST(GpuInventories, PassthroughQueryCountsOnlyReportedFreeRecords)
{
    // The total limits how many records are read, in the order of their insertion. With a total of
    // 2 the third record is invisible although it is free.
    GPU_Resource g;
    g.Insert(gpu(0x10de, 1, 1));  // busy
    g.Insert(gpu(0x10de, 2, 0));
    g.Insert(gpu(0x10de, 3, 0));  // beyond total
    EXPECT_FALSE(g.QueryGpuResources(0x10de, 2));  // total 0
    g.SetTotal(2);
    EXPECT_FALSE(g.QueryGpuResources(0x10de, 1));
    EXPECT_TRUE(g.QueryGpuResources(0x10de, 2));
    EXPECT_FALSE(g.QueryGpuResources(0x10de, 3));
    // Device 2 is free, but under another vendor id: both ids have to match.
    EXPECT_FALSE(g.QueryGpuResources(0x1002, 2));
    g.SetTotal(7);  // more than received: only the three that exist are read
    EXPECT_TRUE(g.QueryGpuResources(0x10de, 3));
    // Clear drops the records and keeps the total, so queries fail until new records come; Reset
    // sets the total to 0 as well.
    g.Clear();
    EXPECT_EQ(7u, g.GetTotal());
    EXPECT_FALSE(g.QueryGpuResources(0x10de, 3));
    g.Reset();
    EXPECT_EQ(0u, g.GetTotal());
}

// The desktop-taking constructors read the desktop's own settings.
TEST(FilterCommonTest, ReadsMachineTypeAndMemoryFromTheDesktop)
{
    // The settings, directories and image table are put in place first, because the session built
    // below finds its directory through them. The node settings go to a fixed system path, so the
    // test needs write access there.
    const std::string home = pelor_test::service_home();
    pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
    for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
        ASSERT_EQ(0, MAVO::mkdir_p(home + d, nullptr));
    // Maps the image name to the service home; the desktop's directory is then expected below it,
    // which the check on dir() confirms before anything relies on it.
    pelor_test::write_file(home + "/.mavo/imagetab", "arm1=\"" + home + "\"\n");
    const std::string dir = home + "/mavo-orgs/org-0/gold/arm1";
    ASSERT_EQ(0, MAVO::mkdir_p(dir, nullptr));
    MAVO::Session desktop(MAVO::Mc_user::get(), "arm1", false);
    ASSERT_EQ(dir, desktop.dir());
    ASSERT_EQ(0, desktop.update_gold_flags(PELOR_SFLG_GOLD, ""));
    // Written after the session object exists, and the filter still sees both values. Type 9 asks
    // for aarch64 and the memory size is in megabytes.
    pelor_test::write_file(dir + "/settings.local", "PELOR_MACH_TYPE=\"9\"\nPELOR_RAM_SIZE=\"32768\"\n");

    // Info level is needed for the lines counted below, and the capture has to start before the
    // filter is built, because its constructor logs the machine type.
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    FilterCommon common(desktop);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "PELOR_MACH_TYPE is 9"));
    Node x86 = good_node(1), arm = good_node(2);
    arm.architecture = 1;
    // Both nodes have the same memory and sessions, so only the machine type read from the
    // settings can tell them apart.
    EXPECT_EQ(6, common.is_satify(x86));
    EXPECT_EQ(0, common.is_satify(arm));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "node 10.0.0.2 memutil 75 match memthreshold 90"));  // 16384 + 32768 of 65536
    // 49152 MB free: the 8 GB reserve and 32768 MB fit, with 8193 MB less free they do not.
    FilterResourceReservation reserve(desktop.get_env().get_int("PELOR_RAM_SIZE", 0));
    EXPECT_EQ(0, reserve.is_satify(arm));
    arm.mem_used += 8192 + 1;
    EXPECT_EQ(2, reserve.is_satify(arm));
}
