// Gold images cached on nodes and client-device image transfers, over real node links: the
// cluster-wide latest versions, the transfer checks of the image distribution server, the
// transfer table and its sweep, the checks of the image tool and library. Gold images are
// made with the real qemu-img and carry their layer uuid pairs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <sstream>
#include <string>

#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/session.h"
#include "mavo/pelorprod.h"
#include "node_link_fixture.h"
#include "stalled_file.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

class Images : public Node_link {
protected:
    // The answer to one check from node n.
    MAVO::Util::Map ask(Test_node& n, const std::string& cmd, const std::string& keys)
    {
        EXPECT_TRUE(n.send("mavo_cmd: " + cmd + "\nsvc_id: 41\n" + keys));
        auto a = n.recv_cmd(cmd);
        EXPECT_TRUE(a) << cmd;
        if (!a)
            return {};
        EXPECT_EQ("41", (*a)["svc_id"]);
        EXPECT_TRUE(a->as_bool("mavo_response"));
        EXPECT_FALSE(a->has("mavo_error"));
        return *a;
    }
    // A transfer's answer: 0 for "true", else its error code.
    int verdict(Test_node& n, const std::string& cmd, const std::string& keys)
    {
        MAVO::Util::Map a = ask(n, cmd, keys);
        if (a.as_bool(cmd)) {
            EXPECT_FALSE(a.has("error_code"));
            return 0;
        }
        return a.as_int("error_code");
    }
    void report(Test_node& n, const std::string& device, const std::string& desktop, int status)
    {
        ASSERT_TRUE(n.send("mavo_cmd: report_img_state\ntevouuid: " + device + "\ndesktop: " + desktop +
                           "\nstatus: " + std::to_string(status) + "\n"));
        // Requests of one link are served in order: an answered one behind it means it is done.
        ask(n, "should_checkin", "desktop: -\n");
    }
    std::map<std::string, Cm::RUD_Image_Status_t> table()
    {
        return on_main([&] { return std::map<std::string, Cm::RUD_Image_Status_t>(cm->rud_dt_status().begin(),
                                                                                  cm->rud_dt_status().end()); });
    }
    void sweep()
    {
        on_main([&] {
            cm->rud_status_sweep();
            return 0;
        });
    }
    std::string latest(const std::string& gold)
    {
        return on_main([&] {
            auto& v = cm->cached_gold_versions().versions;
            return v.count(gold) ? v.at(gold).str() : std::string("-");
        });
    }
    static std::string cached_gold(const std::map<std::string, std::string>& golds)
    {
        MAVO::Gold_list list;
        for (auto& [name, v] : golds)
            EXPECT_EQ(0, list.versions[name].parse(v));
        std::ostringstream body;
        body << "mavo_cmd: cached_gold\n";
        list.serialize(body);
        return body.str();
    }
};

TEST_F(Images, CachedGoldKeepsTheHighestVersionOfAnyNode)
{
    auto a = join("127.0.0.5", "u5");
    auto b = join("127.0.0.6", "u6");
    ASSERT_TRUE(a->send(cached_gold({{"g1", "1:2+0"}, {"g2", "0:3+1"}})));
    ASSERT_TRUE(b->send(cached_gold({{"g1", "1:10+0"}})));
    ASSERT_TRUE(pelor_test::wait_until([&] { return latest("g1") == "1:10+0"; }));
    EXPECT_EQ("0:3+1", latest("g2"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "Cached gold for 127.0.0.5: g1 1:2+0, g2 0:3+1, "));

    // An empty report empties that node's list; the others' versions stand.
    ASSERT_TRUE(b->send("mavo_cmd: cached_gold\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return latest("g1") == "1:2+0"; }));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "Cached gold for 127.0.0.6: <none>"));

    // A bad version stops the report: the node keeps what came before it, the cluster-wide
    // list is not rebuilt until a good report.
    ASSERT_TRUE(b->send("mavo_cmd: cached_gold\n__SPLIT__0\nname: g1\nversion: 1:11+0\n__SPLIT__0\nname: g3\n"
                        "version: 1.2\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_ERR, "bad gold version: 1.2") == 1; }));
    EXPECT_EQ("1:2+0", latest("g1"));
    EXPECT_EQ("1:11+0", on_main([&] { return cm->get_node_by_ipaddr("127.0.0.6")->cached_golds.versions.at("g1").str(); }));
    ASSERT_TRUE(a->send(cached_gold({{"g1", "1:2+0"}})));
    ASSERT_TRUE(pelor_test::wait_until([&] { return latest("g1") == "1:11+0"; }));
    EXPECT_EQ("-", latest("g2"));
}

TEST_F(Images, TransferChecksOfClientDevices)
{
    auto server = join("127.0.0.5", "u5");
    auto device_node = join("127.0.0.7", "u7", "role: tevo_desktop\n");
    auto image_server = join("127.0.0.6", "u6");
    const std::string desk = "g1#acme", user = "alice#acme";
    enum Vdi { no_vdi, vdi, vdi_on_device };
    struct Case {
        const char* what;
        Vdi vdi;
        int other;  // the other device's transfer: -1 none, 0 download, 3 upload
        int own;    // the asking device's own transfer: -1 none
        const char* cmd;
        bool admin;
        int expect;
    } cases[] = {
        {"downloads never block downloads", no_vdi, 0, -1, "should_download_rud", true, 0},
        {"another device's upload blocks a download", no_vdi, 3, -1, "should_download_rud", true, -138},
        {"a VDI session blocks an administrator's download, before the upload", vdi, 3, -1, "should_download_rud",
         true, -130},
        {"another device's upload blocks a launch", no_vdi, 3, -1, "should_launch_rud", true, -138},
        {"a launch by a user is not checked", vdi, 3, -1, "should_launch_rud", false, 0},
        {"a VDI session blocks a launch", vdi, -1, -1, "should_launch_rud", true, -130},
        {"another device's download blocks an upload", no_vdi, 0, -1, "should_upload_rud", false, -129},
        {"another device's upload blocks an upload", no_vdi, 3, -1, "should_upload_rud", false, -138},
        {"a VDI session blocks an upload always", vdi, -1, -1, "should_upload_rud", false, -130},
        {"a client device's session is no VDI session", vdi_on_device, -1, -1, "should_upload_rud", false, 0},
        {"the device's own upload never blocks it", no_vdi, -1, 3, "should_upload_rud", false, 0},
        {"nor its own download", no_vdi, -1, 0, "should_launch_rud", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Test_node& runner = c.vdi == vdi_on_device ? *device_node : *server;
        auto runs = [&] {
            return on_main([&] {
                return cm->get_node_by_ipaddr(c.vdi == vdi_on_device ? "127.0.0.7" : "127.0.0.5")
                           ->desktops.count(user + ":" + desk) == 1;
            });
        };
        if (c.vdi != no_vdi) {
            ASSERT_TRUE(runner.send("mavo_cmd: desktop_status\n" + record(user, desk, 8)));
            ASSERT_TRUE(pelor_test::wait_until(runs));
        }
        if (c.other >= 0)
            report(*image_server, "devB", desk, c.other);
        if (c.own >= 0)
            report(*image_server, "devA", desk, c.own);
        // A transfer of another image by another device concerns nobody.
        report(*image_server, "devC", "g2#acme", 3);
        EXPECT_EQ(c.expect, verdict(*image_server, c.cmd,
                                    "desktop: " + desk + "\nusername: " + user + "\ntevo_uuid: devA\nmc_master_admin: " +
                                        (c.admin ? "true" : "false") + "\n"));
        if (c.vdi != no_vdi) {
            ASSERT_TRUE(runner.send("mavo_cmd: session_exit\nusername: " + user + "\ndesktop: " + desk + "\n"));
            ASSERT_TRUE(pelor_test::wait_until([&] { return !runs(); }));
        }
        sweep();
        sweep();
        ASSERT_TRUE(table().empty());
    }
}

TEST_F(Images, TransferTableTransitionsAndSweep)
{
    auto n = join("127.0.0.6", "u6");
    using Entry = Cm::RUD_Image_Status_t;
    auto entry = [&](const std::string& key) {
        auto t = table();
        return t.count(key) ? t.at(key) : Entry{-1, "", -1};
    };
    report(*n, "", "d1", 0);
    report(*n, "dev", "d1", 2);
    EXPECT_TRUE(table().empty()) << "no key without a device, and only a start makes an entry";
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "failed to record image status 2"));

    report(*n, "dev", "d1", 0);
    EXPECT_EQ(0, entry("dev:d1").status);
    EXPECT_EQ("d1", entry("dev:d1").desktop);
    EXPECT_EQ(1, entry("dev:d1").dl_or_ul_flag);
    report(*n, "dev", "d1", 5);
    EXPECT_EQ(2, entry("dev:d1").dl_or_ul_flag);
    EXPECT_EQ(0, entry("dev:d1").status) << "progress never changes the state";
    report(*n, "dev", "d1", 4);
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "failed to record new image status:4, old image status:0"));
    report(*n, "dev", "d1", 1);
    EXPECT_EQ(-1, entry("dev:d1").status) << "a finished download ends its entry";

    report(*n, "dev", "d2", 3);
    EXPECT_EQ(2, entry("dev:d2").dl_or_ul_flag);
    report(*n, "dev", "d2", 1);
    EXPECT_EQ(3, entry("dev:d2").status) << "an upload does not end with a download's end";
    report(*n, "dev", "d2", 4);
    EXPECT_EQ(-1, entry("dev:d2").status);

    // The sweep: progress keeps an entry through one sweep; a repeated start is no progress.
    report(*n, "dev", "d3", 0);
    report(*n, "dev", "d4", 0);
    sweep();
    EXPECT_EQ(0, entry("dev:d3").dl_or_ul_flag);
    report(*n, "dev", "d3", 2);
    report(*n, "dev", "d4", 0);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "RUD node in redownloading d4"));
    sweep();
    EXPECT_EQ(0, entry("dev:d3").status);
    EXPECT_EQ(-1, entry("dev:d4").status);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "RUD maybe disconnect delete dev:d4"));
    // A device that went quiet for two sweeps is gone, and its late progress brings nothing back.
    sweep();
    report(*n, "dev", "d3", 2);
    EXPECT_TRUE(table().empty());
}

TEST_F(Images, CheckinLaunchAndMergeChecks)
{
    auto n = join("127.0.0.6", "u6");
    auto device_node = join("127.0.0.7", "u7", "role: tevo_desktop\n");
    auto answer = [&](const char* cmd, const char* key, const std::string& desktop) {
        return ask(*n, cmd, "desktop: " + desktop + "\nusername: bob\n")[key];
    };
    EXPECT_EQ("true", answer("check_vdi_should_launch", "should_launch", "g1"));
    EXPECT_EQ("true", answer("should_checkin", "should_checkin", "g1"));
    report(*n, "dev", "g1", 3);
    EXPECT_EQ("false", answer("check_vdi_should_launch", "should_launch", "g1"));
    EXPECT_EQ("false", answer("should_checkin", "should_checkin", "g1"));
    EXPECT_EQ("true", answer("should_checkin", "should_checkin", "g2"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "check vdi g1 should launch:0"));
    report(*n, "dev", "g1", 4);
    EXPECT_EQ("true", answer("check_vdi_should_launch", "should_launch", "g1"));

    // Any node's desktop of that name blocks a merge, a client device's too, whoever runs it.
    EXPECT_EQ("true", answer("can_merge", "can_merge", "g1"));
    ASSERT_TRUE(device_node->send("mavo_cmd: desktop_status\n" + record("carol", "g1", 8)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return answer("can_merge", "can_merge", "g1") == "false"; }));
    EXPECT_EQ("true", answer("can_merge", "can_merge", "g10"));
}

// The library's question goes through a node service linked to this cluster master.
class Images_library : public Images {
protected:
    Images_library() { node_settings = "PELOR_MAVO_PUBADDR=127.0.0.1\n"; }
    void TearDown() override
    {
        // The stand-in's log is gone with the sandbox: a failure shows its end.
        if (HasFailure())
            if (auto text = pelor_test::try_read_file("/var/log/mavo/fake-svc.log"))
                std::cerr << "---- end of the stand-in node service's log ----\n"
                          << text->substr(text->size() > 8000 ? text->size() - 8000 : 0);
        Images::TearDown();
    }
};

TEST_F(Images_library, CanMergeAskedByTheImageLibrary)
{
    Child svc = start_fake_svc(0, {"-cm", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(pelor_test::wait_until([&] { return registered("127.0.0.1"); }, 20s));
    // A lost link to the stand-in is then a failed check with its message, not the library's
    // silent exit of the whole test program.
    MAVO::Svc::client.handles_service_disconnects();
    ASSERT_EQ(0, MAVO::Svc::client.connect("images-itest", 0));
    EXPECT_TRUE(MAVO::Session::can_merge("g1"));
    auto n = join("127.0.0.5", "u5");
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("alice", "g1", 8)));
    EXPECT_TRUE(pelor_test::wait_until([&] { return !MAVO::Session::can_merge("g1"); }));
    MAVO::Svc::client.silent_disconnect();
}

// A user's download of an organisation's gold image waits for the torrent of every layer.
class Gold_download : public Images {
protected:
    const std::string H = pelor_test::service_home();
    const std::string dir = H + "/mavo-orgs/acme/gold/g1";
    const std::string torrents = H + "/torrent/g1#acme/";
    const std::string A = "aaaaaaaa-1111-4111-8111-111111111111";
    const std::string B = "bbbbbbbb-2222-4222-8222-222222222222";
    const std::string C = "cccccccc-3333-4333-8333-333333333333";

    // Version 2 of g1#acme: two real qcow2 layers paired A-B and `second`-C.
    void make_gold(const std::string& second)
    {
        pelor_test::write_file(H + "/.mavo/imagetab", "g1#acme=\"" + H + "\"\n");
        pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=2\n");
        for (int v = 1; v <= 2; ++v) {
            const std::string backing = v == 1 ? "" : dir + "/" + MAVO::Disk_image::layer_name(1);
            ASSERT_EQ(0, MAVO::Disk_image::create(dir + "/" + MAVO::Disk_image::layer_name(v), "16M", "qcow2", backing));
        }
        ASSERT_EQ(0, MAVO::Session::fill_qcow2_head(A, B, dir, 1));
        ASSERT_EQ(0, MAVO::Session::fill_qcow2_head(second, C, dir, 2));
    }
    int download(Test_node& n, const std::string& desktop)
    {
        return verdict(n, "should_download_rud",
                       "desktop: " + desktop + "\nusername: alice#acme\ntevo_uuid: devA\nmc_master_admin: false\n");
    }
};

TEST_F(Gold_download, TorrentsOfEveryLayer)
{
    auto n = join("127.0.0.6", "u6");
    make_gold(B);
    pelor_test::write_file(torrents + "1_aaaaaaaa.torrent", "t");
    EXPECT_EQ(-236, download(*n, "g1#acme"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "torrent file " + torrents + "2_bbbbbbbb.torrent is not exist"));
    pelor_test::write_file(torrents + "2_bbbbbbbb.torrent", "t");
    EXPECT_EQ(0, download(*n, "g1#acme"));
    // No such gold in that organisation; a name that would leave the gold tree.
    EXPECT_EQ(-85, download(*n, "g1#other"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "bad desktop directory "));
    EXPECT_EQ(-85, download(*n, "../../etc#acme"));
    EXPECT_EQ(-85, download(*n, "g1#.."));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "bad desktop directory ")) << "no path was formed from them";
}

// The gold and its torrents are read off the main thread: while the volume does not answer,
// other nodes' requests are served at once, and the device's check is answered with its
// time-out error (a refusal); once the volume answers the check passes as usual.
TEST_F(Gold_download, AStalledGoldHoldsUpOnlyItsOwnCheck)
{
    setenv("MAVO_CM_REQUEST_TIMEOUT", "2", 1);
    auto n = join("127.0.0.6", "u6");
    auto other = join("127.0.0.7", "u7");
    make_gold(B);
    pelor_test::write_file(torrents + "1_aaaaaaaa.torrent", "t");
    pelor_test::write_file(torrents + "2_bbbbbbbb.torrent", "t");
    ASSERT_EQ(0, unlink((dir + "/mavo.gold").c_str()));
    {
        cm_test::Stalled_file gold(dir + "/mavo.gold");
        ASSERT_TRUE(gold.ok());
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(n->send("mavo_cmd: should_download_rud\nsvc_id: 5\ndesktop: g1#acme\nusername: alice#acme\n"
                            "tevo_uuid: devA\nmc_master_admin: false\n"));
        ASSERT_TRUE(other->send("mavo_cmd: should_checkin\nsvc_id: 6\ndesktop: -\n"));
        EXPECT_TRUE(other->recv_cmd("should_checkin", std::chrono::seconds(1))) << "another node's request";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        auto r = n->recv_cmd("should_download_rud");
        ASSERT_TRUE(r);
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
        EXPECT_EQ("5", (*r)["svc_id"]);
        EXPECT_FALSE(r->as_bool("should_download_rud"));
        EXPECT_EQ(-PELOR_ERR_TIMEOUT, r->as_int("error_code"));
    }
    unsetenv("MAVO_CM_REQUEST_TIMEOUT");
    pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=2\n");
    EXPECT_EQ(0, download(*n, "g1#acme"));
}

TEST_F(Gold_download, BrokenChainOrNoLayers)
{
    auto n = join("127.0.0.6", "u6");
    make_gold(A);  // layer 2 does not continue layer 1
    EXPECT_EQ(-85, download(*n, "g1#acme"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "obtain desktop g1#acme all qcow2 uuid chain failed"));
    pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=0\n");
    EXPECT_EQ(-85, download(*n, "g1#acme"));
}

}  // namespace
