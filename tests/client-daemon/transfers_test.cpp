// The download job's finishing steps and the desktop handlers of the local API, on a daemon
// object of alice beside the stand-in node service; transfers themselves run in pelorvded_itest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "log_capture.h"
#include "mavo/file.h"
#include "mavo/smart_socket.h"
#include "tevo_image_download.h"
#include "tevod_fixture.h"

namespace {

class Transfers : public tevod_test::Device {
protected:
    // A listed desktop (remote image version 1) with its local directory.
    Desktop& desktop(const std::string& name)
    {
        local(name, true);
        EXPECT_EQ(merge(record(name, "10")), 0);
        return d->desktops().at(name);
    }
    int finish(Desktop& dt, bool flags_too = false)
    {
        MAVO::Smart::Socket socket;
        MAVO::Smart::Client session;
        Tevo_image_download job(socket, dt.get_name(), session, *d, dt, false, "dev-1", "alice");
        int rc = job.finalize_gold_files();
        if (flags_too)
            job.update_session_info_flags();
        return rc;
    }
};

TEST_F(Transfers, SettingsFilesPutInPlaceByRename)
{
    Desktop& dt = desktop("win");
    const std::string dir = dt.get_dir();
    pelor_test::write_file(dir + "/settings.local", "PELOR_X=\"old\"\n");
    pelor_test::write_file(dir + "/settings.local.dl", "PELOR_X=\"new\"\nmacaddr=\"52:54:00:aa:bb:cc\"\n");
    pelor_test::write_file(dir + "/mavo-gen-smbconf.sh", "old script");
    pelor_test::write_file(dir + "/settings.local.policy", "old policy");
    pelor_test::write_file(dir + "/settings.local.policy.dl", "new policy");
    ASSERT_EQ(finish(dt, true), 0);
    EXPECT_EQ(pelor_test::read_file(dir + "/settings.local"), "PELOR_X=\"new\"\nmacaddr=\"52:54:00:aa:bb:cc\"\n");
    EXPECT_FALSE(MAVO::file_exists(dir + "/mavo-gen-smbconf.sh")) << "the server did not send it again";
    EXPECT_EQ(pelor_test::read_file(dir + "/settings.local.policy"), "new policy");
    for (const char* f : {"/settings.local.dl", "/settings.local.policy.dl"})
        EXPECT_FALSE(MAVO::file_exists(dir + f)) << f;

    // Without PELOR_SFLG_OTHER the type flags are 0x7200; the MAC address became the property.
    std::string info = pelor_test::read_file(dir + "/.session-info");
    EXPECT_NE(info.find("PELOR_SI_TYPE=\"7200\""), std::string::npos) << info;
    EXPECT_NE(info.find("/mavo-orgs/org-0/gold/win\""), std::string::npos) << info;
    EXPECT_EQ(info.find("/home/marun-mavo/mavo-orgs") == std::string::npos,
              MAVO::Mc_user::get().home() != "/home/marun-mavo")
        << "the gold path follows the service account's home";
    EXPECT_NE(pelor_test::read_file(dir + "/macaddr").find("52:54:00:aa:bb:cc"), std::string::npos);
    EXPECT_EQ(dt.get_settings_hash().empty(), false);

    pelor_test::write_file(dir + "/settings.local", "PELOR_SFLG_OTHER=\"0x2020\"\n");
    ASSERT_EQ(finish(dt, true), 0) << "nothing new: every settings file goes";
    EXPECT_FALSE(MAVO::file_exists(dir + "/settings.local"));
}

// A run that only synchronises settings also fetched the image's metadata: it goes in place
// rather than staying as ".dl" beside the whole file.
TEST_F(Transfers, ImageMetadataOfTheRunPutInPlace)
{
    Desktop& dt = desktop("win");
    const std::string dir = dt.get_dir();
    pelor_test::write_file(dir + "/mavo.gold.gpu", "is_gpu=\"old\"\n");
    pelor_test::write_file(dir + "/mavo.gold.gpu.dl", "is_gpu=\"no\"\n");
    MAVO::Smart::Socket socket;
    MAVO::Smart::Client session;
    Tevo_image_download job(socket, dt.get_name(), session, *d, dt, false, "dev-1", "alice");
    const std::string gold = pelor_test::try_read_file(dir + "/mavo.gold").value_or("<none>");
    ASSERT_EQ(job.commit_image_metadata(), 0);
    EXPECT_EQ(pelor_test::read_file(dir + "/mavo.gold.gpu"), "is_gpu=\"no\"\n");
    EXPECT_FALSE(MAVO::file_exists(dir + "/mavo.gold.gpu.dl"));
    EXPECT_EQ(pelor_test::try_read_file(dir + "/mavo.gold").value_or("<none>"), gold) << "no new one: kept";
}

TEST_F(Transfers, AFailedRenameKeepsTheSettingsAndStops)
{
    Desktop& dt = desktop("win");
    const std::string dir = dt.get_dir();
    pelor_test::write_file(dir + "/settings.local", "PELOR_X=\"old\"\n");
    // A directory cannot be renamed over a file: the rename fails.
    MAVO::mkdir_p(dir + "/settings.local.dl/x", nullptr);
    pelor_test::write_file(dir + "/settings.local.policy.dl", "new policy");
    pelor_test::Log_capture capture(PELOR_LOG_WARN);
    EXPECT_EQ(finish(dt), -1);
    EXPECT_EQ(pelor_test::read_file(dir + "/settings.local"), "PELOR_X=\"old\"\n");
    EXPECT_TRUE(MAVO::file_exists(dir + "/settings.local.policy.dl")) << "later files are left alone";
    EXPECT_TRUE(capture.has(PELOR_LOG_ERR, "failed to rename " + dir + "/settings.local.dl, " + dir + "/settings.local: "));
}

// The desktop's directory swapped for a link by the service account: the finishing steps
// neither rename over nor remove what lies where it points.
TEST_F(Transfers, ADesktopDirectorySwappedForALinkTakesNoRenameOrRemoval)
{
    Desktop& dt = desktop("win");
    const std::string dir = dt.get_dir();
    ASSERT_EQ(chown(home.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    pelor_test::Temp_dir root_dir{"tevo-root"};
    for (const char* f : {"settings.local", "mavo.gold"})
        pelor_test::write_file(root_dir / f, "root only\n", 0600);
    pelor_test::write_file(root_dir / "mavo.gold.dl", "forged\n");
    MAVO::Sys::rmdir(dir, false);
    ASSERT_EQ(symlink(root_dir.path().c_str(), dir.c_str()), 0);
    ASSERT_EQ(lchown(dir.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    MAVO::Smart::Socket socket;
    MAVO::Smart::Client session;
    Tevo_image_download job(socket, dt.get_name(), session, *d, dt, false, "dev-1", "alice");
    EXPECT_EQ(job.commit_image_metadata(), -1);
    EXPECT_EQ(job.finalize_gold_files(), -1);
    for (const char* f : {"settings.local", "mavo.gold"})
        EXPECT_EQ(pelor_test::try_read_file(root_dir / f).value_or("<gone>"), "root only\n") << f;
    ::unlink(dir.c_str());
}

TEST_F(Transfers, DesktopOperationRefusals)
{
    std::ostringstream none;
    EXPECT_EQ(d->handle_desktop_op("?info,win", none), -21);
    EXPECT_EQ(none.str(), "Must be logged in to invoke this operation\n");

    d->remote_user().login();
    desktop("win");
    struct Case {
        std::string query;
        int rc;
        std::string out;
    } cases[] = {
        {"", -82, "Invalid request \n"},
        {"info,win", -82, "Invalid request info,win\n"},
        {"?frob,win", -82, "Invalid request frob,win\n"},
        {"?info", -82, "Invalid request info\n"},
        {"?info,nope", -7, "Desktop nope not found\n"},
        {"?download,nope#org-0", -7, "Desktop nope not found\n"},
        // Disconnected: the server is not asked.
        {"?download,win", -93, "cannot download desktop when disconnected\n"},
        {"?resume,win", -93, "cannot download desktop when disconnected\n"},
        {"?upload,win#org-0", -93, "cannot upload desktop when disconnected\n"},
        {"?update,win", -93, "cannot update desktop when disconnected\n"},
        {"?download-finished,win", 0, ""},
    };
    for (auto& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(d->handle_desktop_op(c.query, out), c.rc) << c.query;
        EXPECT_EQ(out.str(), c.out) << c.query;
    }
    EXPECT_FALSE(d->desktops().at("win").get_user_requested_download());

    running("win", getpid());
    std::ostringstream out;
    d->refresh_local_desktop_list(nullptr);
    ASSERT_EQ(d->desktops().at("win").get_state(), RUNNING);
    EXPECT_EQ(d->handle_desktop_op("?delete,win", out), -1);
    EXPECT_TRUE(MAVO::is_directory(home + "/win"));
}

TEST_F(Transfers, GoldAndUserDeletes)
{
    for (const char* s : {"mavo-vdeimg-ctl.py"})
        pelor_test::write_file(std::string("/usr/lib/mavo/bin/") + s,
                               pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/" + s), 0755);
    MAVO::mkdir_p("/var/log/mavo/fake", nullptr);
    const std::string argv_file = "/var/log/mavo/fake/mavo-vdeimg-ctl.argv";
    unlink(argv_file.c_str());
    d->remote_user().login();
    desktop("win");
    running("win", getpid());
    d->refresh_local_desktop_list(nullptr);
    ASSERT_EQ(d->desktops().at("win").get_state(), RUNNING);

    std::ostringstream out;
    EXPECT_EQ(d->handle_img_op("?gold_delete,win#org-0", out), -43);
    EXPECT_FALSE(MAVO::file_exists(argv_file)) << "no script for a running desktop";
    // A name not in the map runs the script and does not enter the map.
    EXPECT_EQ(d->handle_img_op("?gold_delete,other", out), 0);
    EXPECT_EQ(pelor_test::read_file(argv_file), "-o\ngold\n-a\ndelete\n-t\nother\n\n");
    EXPECT_EQ(d->desktops().count("other"), 0u);

    EXPECT_EQ(d->handle_img_op("?user_delete,bob", out), 0);
    EXPECT_TRUE(d->remote_user().logged_in()) << "another user";
    EXPECT_EQ(d->desktops().size(), 1u);
    EXPECT_EQ(d->handle_img_op("?user_delete,alice#org-0", out), 0);
    EXPECT_FALSE(d->remote_user().logged_in());
    EXPECT_TRUE(d->desktops().empty());
}

TEST_F(Transfers, DesktopInformationReportsAFailedDownloadOnce)
{
    d->remote_user().login();
    desktop("win");
    d->set_asynch_op_res(-75);
    std::ostringstream first, second;
    EXPECT_EQ(d->get_desktop_info(first), -75);
    EXPECT_NE(first.str().find("win"), std::string::npos) << first.str();
    EXPECT_EQ(d->get_desktop_info(second), 0);
    d->set_asynch_op_res(-1);
    std::ostringstream third;
    EXPECT_EQ(d->get_desktop_info(third), 0) << "-1 is not reported";
    EXPECT_EQ(d->asynch_op_res(), 0);
}

TEST_F(Transfers, ScreenshotOfAKnownDesktopOrTheDefault)
{
    std::string path;
    EXPECT_EQ(d->get_screenshot_path("nope", path), -7);
    Desktop& dt = desktop("win");
    ASSERT_EQ(d->get_screenshot_path("win#org-0", path), 0);
    EXPECT_EQ(path, dt.get_screenshot());
    pelor_test::write_file(d->webroot() + "/img/none.png", "png");
    std::ostringstream out;
    ASSERT_EQ(d->configure("default-screenshot=" + d->webroot() + "/img/none.png", out), 0);
    ASSERT_EQ(d->get_screenshot_path("win", path), 0);
    EXPECT_EQ(path, d->webroot() + "/img/none.png");
}

}  // namespace
