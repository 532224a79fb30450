// Gold image identity commands on real qcow2 layers: sizes, the uuid chain read, compared and
// repaired (with torrents made by the stand-in torrent maker for VOI images), and the two
// listings whose lines other programs parse.
#include <cstdlib>
#include <regex>
#include <sstream>

#include "mavo/disk_image.h"
#include "mavo/session.h"
#include "util_fixture.h"

using namespace util_test;

namespace {

const std::string U1 = "11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string U2 = "22222222-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string U3 = "33333333-cccc-4ccc-8ccc-cccccccccccc";
const std::string U4 = "44444444-dddd-4ddd-8ddd-dddddddddddd";
const std::string U9 = "99999999-eeee-4eee-8eee-eeeeeeeeeeee";

class GoldIdentity : public Util_test {
protected:
    void SetUp() override
    {
        Util_test::SetUp();
        // Organisation separation is on where the service home has "mavo-orgs".
        mkdir((pelor_test::service_home() + "/mavo-orgs").c_str(), 0755);
        pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab",
                               "g3=\"" + m_store + "\"\nplain=\"" + m_store + "\"\n");
        pelor_test::install_fake("create_torrent");
        setenv("PELOR_CREATE_TORRENT_LOG", m_torrent_log.c_str(), 1);
    }
    // A qcow2 gold image of `layers` real 16 MiB layers under the store; pairs[v-1] is written
    // into layer v when not empty ("a_b").
    std::string gold(const std::string& org, const std::string& name, int layers,
                     const std::vector<std::pair<std::string, std::string>>& pairs, bool voi)
    {
        const std::string dir = m_store + "/mavo-orgs/" + org + "/gold/" + name;
        write_file(dir + "/.session-info", ":\nPELOR_SI_TYPE=\"3\"\n");
        write_file(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(layers) + "\n");
        write_file(dir + "/mavo.gold.gpu", std::string("is_voi=\"") + (voi ? "yes" : "no") + "\"\n");
        write_file(dir + "/settings.local", "MAVO_SESSION_UUID=\"sess-" + name + "\"\n");
        for (int v = 1; v <= layers; ++v) {
            const std::string layer = dir + "/" + MAVO::Disk_image::layer_name(v);
            EXPECT_EQ(MAVO::Disk_image::create(layer, "16M", "qcow2"), 0);
            if (v <= static_cast<int>(pairs.size()) && !pairs[v - 1].first.empty()) {
                EXPECT_EQ(MAVO::Session::fill_qcow2_head_base_file(pairs[v - 1].first, pairs[v - 1].second, layer), 0);
            }
        }
        return dir;
    }
    std::pair<std::string, std::string> pair_of(const std::string& dir, int v)
    {
        std::string a, b;
        MAVO::Session::obtain_one_qcow2_head(a, b, dir, v);
        return {a, b};
    }
    int torrent_calls() { return static_cast<int>(count_of(try_read_file(m_torrent_log).value_or(""), "\n\n")); }
    static size_t count_of(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size()))
            ++n;
        return n;
    }
    std::string m_store = "/var/lib/mavo/store";
    std::string m_torrent_log = "/var/log/mavo/fake/create_torrent.log";
};

TEST_F(GoldIdentity, SizesPairsAndTorrentNamesOfAThreeLayerGold)
{
    const std::string dir = gold("org-0", "g3", 3, {{U1, U2}, {U2, U3}, {U3, U4}}, false);
    Util_run sizes = util({"--obtain-virtual-size", "--desktop", "g3"});
    ASSERT_EQ(sizes.status, 0) << sizes.err;
    EXPECT_EQ(sizes.out, dir + "/GUEST.IMG    16777216\n" + dir + "/GUEST-2.IMG    16777216\n" + dir +
                             "/GUEST-3.IMG    16777216\n");

    Util_run chain = util({"--qcow2-head-uuid", "--desktop", "g3", "--value", "0"});
    EXPECT_EQ(chain.status, 0) << chain.err;
    EXPECT_EQ(chain.out, U1 + "_" + U2 + "_" + U3 + "_" + U4 + "\n");
    Util_run one = util({"--qcow2-head-uuid", "--desktop", "g3", "--value", "2"});
    EXPECT_EQ(one.out, U2 + "_" + U3 + "\n");
    Util_run name = util({"--obtain-torrent-name", "--desktop", "g3", "--value", "3"});
    EXPECT_EQ(name.status, 0) << name.err;
    EXPECT_EQ(name.out, "3_33333333\n");

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"--qcow2-head-uuid", "--desktop", "g3", "--value", "4"}, 85, "argc value is except"},
        {{"--qcow2-head-uuid", "--desktop", "g3", "--value", "-1"}, 85, "argc value is except"},
        {{"--obtain-torrent-name", "--desktop", "g3", "--value", "4"}, 85, "argc value is except"},
        {{"--obtain-torrent-name", "--desktop", "g3", "--value", "0"}, 20, "operation requires --value"},
        {{"--obtain-torrent-name", "--value", "1"}, 20, "operation requires --desktop"},
        {{"--analysis-qcow2-head-uuid", "--desktop", "g3"}, 20, "operation requires --data"},
        {{"--obtain-virtual-size", "--desktop", "nosuch"}, 85, "bad desktop directory "},
    };
    for (const auto& c : cases) {
        Util_run r = util(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // The comparison report of a client that holds the first two layers.
    Util_run analysis = util({"--analysis-qcow2-head-uuid", "--desktop", "g3", "--data", U1 + "_" + U2 + "_" + U3});
    ASSERT_EQ(analysis.status, 0) << analysis.err;
    std::istringstream lines(analysis.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line))
        got.push_back(line);
    ASSERT_EQ(got.size(), 6u) << analysis.out;
    const char* heads[] = {"zor uuid chain: ", "center uuid chain: ", "del: ", "merge: ", "add:", "bt file: "};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(got[i].rfind(heads[i], 0), 0u) << got[i];
    EXPECT_EQ(got[0], "zor uuid chain: " + U1 + "_" + U2 + "_" + U3);
    EXPECT_EQ(got[1], "center uuid chain: " + U1 + "_" + U2 + "_" + U3 + "_" + U4);
}

TEST_F(GoldIdentity, FillLinksTheChainAndMakesTorrentsOfVoiLayers)
{
    write_file("/etc/hosts", read_file("/etc/hosts") + "10.20.30.40 managenode1\n10.20.30.41 managenode2\n");
    const std::string dir = gold("org-0", "g3", 3, {{U1, U2}, {U2, U3}}, true);
    const std::string torrents = pelor_test::service_home() + "/torrent/g3";

    // Layer 3 has no pair: the chain cannot be read until it is filled.
    EXPECT_EQ(util({"--qcow2-head-uuid", "--desktop", "g3"}).status, 85);
    Util_run fill = util({"--fill-qcow2-head-uuid", "--desktop", "g3"});
    ASSERT_EQ(fill.status, 0) << fill.err;
    auto third = pair_of(dir, 3);
    EXPECT_EQ(third.first, U3);
    EXPECT_EQ(third.second.size(), 36u);
    EXPECT_EQ(util({"--qcow2-head-uuid", "--desktop", "g3"}).out, U1 + "_" + U2 + "_" + U3 + "_" + third.second + "\n");
    // One torrent, of the written layer, with the management addresses as trackers.
    EXPECT_EQ(torrent_calls(), 1);
    const std::string log = read_file(m_torrent_log);
    EXPECT_TRUE(has(log, "-i\n" + dir + "/GUEST-3.IMG\n-o\n" + torrents + "/3_33333333.torrent\n-n\n10.20.30.40\n10.20.30.41\n\n"))
        << log;
    EXPECT_TRUE(pelor_test::try_read_file(torrents + "/3_33333333.torrent").has_value());

    // A linked chain is left alone: no write, no torrent.
    ASSERT_EQ(util({"--fill-qcow2-head-uuid", "--desktop", "g3"}).status, 0);
    EXPECT_EQ(pair_of(dir, 3), third);
    EXPECT_EQ(torrent_calls(), 1);

    // A broken link in the middle: layer 2 is rewritten onto layer 1, keeping its own second
    // uuid, so layer 3 (linked to it) stays; the stale torrent of version 2 goes.
    ASSERT_EQ(MAVO::Session::fill_qcow2_head(U9, U3, dir, 2), 0);
    write_file(torrents + "/2_stale.torrent", "old");
    ASSERT_EQ(util({"--fill-qcow2-head-uuid", "--desktop", "g3"}).status, 0);
    EXPECT_EQ(pair_of(dir, 2), std::make_pair(U2, U3));
    EXPECT_EQ(pair_of(dir, 3), third);
    EXPECT_EQ(torrent_calls(), 2);
    EXPECT_FALSE(pelor_test::try_read_file(torrents + "/2_stale.torrent").has_value());
    EXPECT_TRUE(pelor_test::try_read_file(torrents + "/2_22222222.torrent").has_value());
}

TEST_F(GoldIdentity, FillWithoutManagementAddressesChangesNothing)
{
    const std::string dir = gold("org-0", "g3", 2, {{U1, U2}}, true);
    Util_run fill = util({"--fill-qcow2-head-uuid", "--desktop", "g3"});
    EXPECT_EQ(fill.status, 85);
    EXPECT_TRUE(has(fill.err, "file /etc/hosts except, and tracker is null")) << fill.err;
    EXPECT_EQ(pair_of(dir, 2).first, "");
}

TEST_F(GoldIdentity, ListingsNameGoldsByOrganisation)
{
    gold("org-0", "g3", 2, {{U1, U2}, {U2, U3}}, true);
    gold("acme", "plain", 1, {{U4, U9}}, false);
    Util_run all = util({"--enumerate-gold-uuid-chain", "--type", "all"});
    ASSERT_EQ(all.status, 0) << all.err;
    std::regex version_re(R"( [0-9]+:[0-9]+\+[0-9]+)");
    std::smatch m;
    std::vector<std::string> lines;
    std::istringstream in(all.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u) << all.out << all.err;
    char want[200];
    snprintf(want, sizeof want, " %-30s %s", "g3", (U1 + "_" + U2 + "_" + U3).c_str());
    EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
    snprintf(want, sizeof want, " %-30s %s", "plain#acme", (U4 + "_" + U9).c_str());
    EXPECT_EQ(lines[1].rfind(want, 0), 0u) << lines[1];
    for (auto& l : lines) {
        std::string tail = l.substr(l.rfind(' '));
        EXPECT_TRUE(std::regex_match(tail, version_re)) << l;
    }

    Util_run voi = util({"--enumerate-gold-uuid-chain", "--type", "voi"});
    EXPECT_EQ(voi.status, 0);
    EXPECT_TRUE(has(voi.out, " g3 ")) << voi.out;
    EXPECT_FALSE(has(voi.out, "plain")) << voi.out;

    Util_run sessions = util({"--enumerate-gold"});
    ASSERT_EQ(sessions.status, 0) << sessions.err;
    snprintf(want, sizeof want, " %-30s sess-g3 ", "g3");
    EXPECT_TRUE(has(sessions.out, want)) << sessions.out;
    snprintf(want, sizeof want, " %-30s sess-plain ", "plain#acme");
    EXPECT_TRUE(has(sessions.out, want)) << sessions.out;

    Util_run caps = util({"--enumerate-gold-uuid-chain", "--type", "VOI"});
    EXPECT_EQ(caps.status, 20);
    EXPECT_TRUE(has(caps.err, "operation requires --type, and value must all or voi")) << caps.err;
    EXPECT_EQ(util({"--enumerate-gold-uuid-chain"}).status, 20);
}

}  // namespace
