// "download-finished" on a VOI client: this test program's own /etc carries the VOI marker (an
// overlay in the sandbox's mount namespace), the gold layer and the user-disk base are real
// qcow2 files made by qemu-img, and the stand-in node service answers "netcfg_query".
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <sstream>
#include <stdexcept>

#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "overlay.h"
#include "qemu_img.h"
#include "tevod_fixture.h"

namespace {

class Voi_client : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!pelor_test::in_sandbox())
            throw std::runtime_error("the VOI marker needs the test sandbox");
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error("cannot make a private mount namespace");
        const std::string etc = pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-voi", {"passwd", "group", "hosts"});
        pelor_test::write_file(etc + "/yum.repos.d/voi.repo.baseurl", "baseurl=http://voi.example/\n");
    }
};
const auto* const voi_client = ::testing::AddGlobalTestEnvironment(new Voi_client);

class VoiFinish : public tevod_test::Device {
protected:
    std::string backing_of(const std::string& image)
    {
        std::string backing;
        EXPECT_EQ(MAVO::Disk_image::query_backing_file(image, backing), 0) << image;
        return backing;
    }
};

TEST_F(VoiFinish, OverlayOnTheGoldLayerUserDiskAndSettings)
{
    ASSERT_TRUE(MAVO::Env::is_voi_client());
    d->remote_user().login();
    struct Case {
        unsigned type;      // PELOR_SI_TYPE of the local desktop
        const char* overlay;
        const char* other;  // the overlay that must not appear
    } cases[] = {{0x2000, "SNAPSHOT.IMG", "DELTA.IMG"}, {0x2400, "DELTA.IMG", "SNAPSHOT.IMG"},
                 {0x22000, "DELTA.IMG", "SNAPSHOT.IMG"}};
    ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", std::string(ETCPATH) + "/HOME.16384", "1M"}), 0);
    for (auto& c : cases) {
        MAVO::Sys::rmdir(home + "/win");
        local("win", true, c.type);
        int n;
        ASSERT_EQ(d->refresh_local_desktop_list(&n), 0);
        Desktop& dt = d->desktops().at("win");
        const std::string gold = dt.get_gold_dir();
        MAVO::Sys::rmdir(gold);
        pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=2\n");
        const std::string layer = gold + "/" + MAVO::Disk_image::layer_name(2);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", layer, "3G"}), 0);
        // The answer lacks the gateway: address, mask and gateway all stay empty.
        pelor_test::write_file(tevod_test::svc_dir + "/fixture/netcfg_query.reply",
                               "ipaddr: 10.0.0.7\nnetmask: 255.255.255.0\ndns1: 10.0.0.53\n");

        std::ostringstream out;
        EXPECT_EQ(d->handle_desktop_op("?download-finished,win", out), 0) << c.type;
        const std::string dir = home + "/win";
        EXPECT_EQ(backing_of(dir + "/" + c.overlay), layer) << c.type;
        int gigs = 0;
        EXPECT_EQ(MAVO::Disk_image::query_size(dir + "/" + c.overlay, gigs), 0);
        EXPECT_EQ(gigs, 3);
        EXPECT_FALSE(MAVO::file_exists(dir + "/" + c.other)) << c.type;
        EXPECT_EQ(MAVO::Disk_image::query_size(dir + "/USER.IMG", gigs), 0);
        EXPECT_EQ(gigs, 20000 / 1024) << "the base resized to the desktop's user-image size";
        EXPECT_EQ(pelor_test::read_file(home + "/mavo.gold.last"), "type=qcow2\nversion=2\n");
        std::string settings = pelor_test::read_file(dir + "/.voisettings");
        EXPECT_NE(settings.find("Voiip=\"\"\nVoimask=\"\"\nVoigateway=\"\"\nVoidns1=\"10.0.0.53\"\n"), std::string::npos)
            << settings;
    }
}

}  // namespace
