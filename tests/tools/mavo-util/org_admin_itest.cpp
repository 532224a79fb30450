// Administration commands of the utility as real child processes in the sandbox: organisation
// data in the service home, a session log as HTML, the NTP schedule sent to the stand-in node
// service, the master administrators from the console stand-in.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../../libpelorpro/svc_test_util.h"
#include "../../node-service/svc_itest_util.h"
#include "fake_mc.h"
#include "mavo/pelorprod.h"
#include "util_fixture.h"

using namespace util_test;

namespace {

constexpr int instance = 22;

class Org_admin : public Util_test {
protected:
    std::string home() const { return pelor_test::service_home(); }
    // A file and a sub-directory owned by the service account under dir.
    void make_tree(const std::string& dir)
    {
        // The outer directory comes first because mkdir creates a single level; the parent of dir
        // must already exist.
        for (const std::string& d : {dir, dir + "/sub"}) {
            mkdir(d.c_str(), 0755);
            // mkdir's result is not checked, so an existing directory is accepted; a directory
            // that could not be made fails here. ASSERT leaves only this helper, not the test that
            // called it.
            ASSERT_EQ(chown(d.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
        }
        write_file(dir + "/sub/file", "x");
        ASSERT_EQ(chown((dir + "/sub/file").c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    }
    void make_parent(const std::string& dir)
    {
        mkdir(dir.c_str(), 0755);
        ASSERT_EQ(chown(dir.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    }
    bool exists(const std::string& path) const
    {
        // lstat does not follow links, so a dangling symbolic link still counts as existing.
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

TEST_F(Org_admin, DeleteOrgDryRunTouchesNothingAndForceRemoves)
{
    // mavo-custom gets its parent but no org-5 below it, which yields the "does not exist" line
    // while the other two places have a tree to delete.
    for (const char* p : {"/mavo-orgs", "/mavo-custom", "/.mavo-pools"})
        make_parent(home() + p);
    make_tree(home() + "/mavo-orgs/org-5");
    make_tree(home() + "/.mavo-pools/org-5");

    Util_run r = util({"--delete-org", "--org", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "--force not specified, this is a dry run")) << r.err;
    EXPECT_TRUE(has(r.err, home() + "/mavo-custom/org-5 does not exist"));
    EXPECT_TRUE(has(r.err, "MAVO_CACHEIO_DIR is empty"));
    EXPECT_TRUE(has(r.err, "not calling: unlink " + home() + "/mavo-orgs/org-5/sub/file")) << r.err;
    EXPECT_TRUE(has(r.err, "not calling: rmdir " + home() + "/.mavo-pools/org-5/sub")) << r.err;
    // "will delete" is the wording of a real run, so it must be missing from a dry run.
    EXPECT_FALSE(has(r.err, "will delete"));
    EXPECT_TRUE(exists(home() + "/mavo-orgs/org-5/sub/file"));
    EXPECT_TRUE(exists(home() + "/.mavo-pools/org-5/sub/file"));

    r = util({"--delete-org", "--org", "5", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "will delete " + home() + "/mavo-orgs/org-5")) << r.err;
    EXPECT_FALSE(exists(home() + "/mavo-orgs/org-5"));
    EXPECT_FALSE(exists(home() + "/.mavo-pools/org-5"));
    // Only the organisation's own directory goes; the parent shared with other organisations
    // stays.
    EXPECT_TRUE(exists(home() + "/mavo-orgs"));
}

TEST_F(Org_admin, DeleteOrgRefusesTheGlobalOrgAndIdsThatAreNoPathComponent)
{
    make_parent(home() + "/mavo-orgs");
    make_tree(home() + "/mavo-orgs/org-0");
    make_tree(home() + "/keep");
    // The id becomes part of a path: mavo-orgs/org-5/../.. would resolve to the service home
    // itself, and ../keep would step out of the settings directory. Organisation 0 is a valid id
    // and gets a different status, 85, even with --force.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--delete-org", "--org", "0", "--force"}, 85, "cannot delete org-0, the global org"},
        {{"--delete-org"}, 20, "operation requires --org"},
        {{"--delete-org", "--org", "5/../..", "--force"}, 20, "invalid org"},
        {{"--delete-org", "--org", "..", "--force"}, 20, "invalid org"},
        {{"--get-info", "--org", "../keep"}, 20, "invalid org"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        Util_run r = util(k.args);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_TRUE(has(r.err, k.message)) << r.err;
    }
    // Checked after all cases, so one refused command that deleted something after all is caught
    // here.
    EXPECT_TRUE(exists(home() + "/mavo-orgs/org-0/sub/file"));
    EXPECT_TRUE(exists(home() + "/keep/sub/file"));
}

TEST_F(Org_admin, GetInfoPrintsTheLowerCasedOrganisationsSettings)
{
    make_parent(home() + "/.mavo");
    // 14 + 3000 + 1 = 3015 bytes, so a copy that stops after a first smaller block fails the exact
    // comparison.
    std::string settings = "ORG_NAME=Acme\n" + std::string(3000, 'z') + "\n";  // more than one block
    // The file name is in lower case while the command is given "Acme"; on a case-sensitive file
    // system only the lowered name finds it.
    write_file(home() + "/.mavo/settings.org_acme", settings);
    Util_run r = util({"--get-info", "--org", "Acme"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, settings);

    r = util({"--get-info", "--org", "nosuch"});
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(has(r.err, home() + "/.mavo/settings.org_nosuch does not exist")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Org_admin, LogToHtmlColoursLevelsAndEscapes)
{
    pelor_test::Temp_dir dir("log2html");
    const std::string log = dir / "session.log";
    // One line for each level letter, and a last one in a different layout that also carries an E.
    write_file(log,
               "Dec-19 18:40:41 E disk <script>alert(1)</script>\n"
               "Dec-19 18:40:41 W low memory\n"
               "Dec-19 18:40:42 N started\n"
               "Dec-19 18:40:42 I running\n"
               "Dec-19 18:40:43 D poll fd=7\n"
               "2026-12-19 18:40:43.120 [77] E pelorprod: own layout & more\n");
    // Only the first --path is converted; the second names no file and must not cause an error.
    Util_run r = util({"--log-to-html", "--path", log, "--path", "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The coloured line has a pre element of its own inside the span, and a new pre is opened
    // after it for the plain lines that follow.
    EXPECT_TRUE(has(r.out, "<span class=\"session-log-error\"><pre>Dec-19 18:40:41 E disk "
                           "&lt;script&gt;alert(1)&lt;/script&gt;</pre></span><pre>\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "<span class=\"session-log-warning\"><pre>Dec-19 18:40:41 W low memory</pre>"));
    EXPECT_TRUE(has(r.out, "\nDec-19 18:40:42 N started\n"));
    EXPECT_TRUE(has(r.out, "<span class=\"session-log-info\"><pre>Dec-19 18:40:42 I running</pre>"));
    EXPECT_FALSE(has(r.out, "poll fd=7")) << "debug lines are above the level info";
    // A line in the other layout is not coloured despite its E, but it is still escaped.
    EXPECT_TRUE(has(r.out, "\n2026-12-19 18:40:43.120 [77] E pelorprod: own layout &amp; more\n"));
    EXPECT_FALSE(has(r.out, "<script>"));
    EXPECT_TRUE(has(r.out, "href=\"/mc/css/console_master.css\""));

    EXPECT_EQ(util({"--log-to-html"}).status, 20);
    r = util({"--log-to-html", "--path", dir / "none.log"});
    EXPECT_EQ(r.status, 7);
    // Nothing is printed for a missing log, not even the head of the page.
    EXPECT_EQ(r.out, "");
}

TEST_F(Org_admin, ConfigNtpChecksItsOptionsAndForwardsTheSchedule)
{
    pelor_test::Temp_dir rec("ntp-record");
    chmod(rec.path().c_str(), 0777);
    svc_test::Fake_service svc(MAVO::Svc::get_socket(instance), {"-record", rec.path()}, "/var/log/mavo/fake-svc22.txt");
    ASSERT_TRUE(svc.ready());
    // Only the method and the period vary between the cases; everything else is fixed here.
    auto ntp = [&](const std::string& method, const std::string& period) {
        return util({"--config-ntp", "--ntp-server", "10.0.0.1", "--ntp-method", method, "--ntp-period", period,
                     "--test-instance", std::to_string(instance)});
    };
    // 0 and 25 lie just outside the range and 24 on its edge, while -1 is accepted as a special
    // value. An empty period counts as a missing argument, not as a bad number.
    const struct {
        const char* method;
        const char* period;
        int status;
        const char* message;
    } cases[] = {
        {"ntp", "0", 20, "bad period, valid range 1~24"},
        {"ntp", "25", 20, "bad period, valid range 1~24"},
        {"sntp", "3", 20, "unsupported method"},
        {"ntp", "", 20, "command missing argument(s), required: --ntp-ip, --method, --period"},
        {"ntp", "-1", 0, ""},
        {"ntp", "24", 0, ""},
        {"chrony", "24", 0, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.period);
        Util_run r = ntp(k.method, k.period);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_TRUE(has(r.err, k.message)) << r.err;
    }
    // Three messages: -1, then the same for ntp and chrony.
    std::vector<std::string> texts;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        // Cleared on each poll, or files read in an earlier round would be counted again.
        texts.clear();
        if (DIR* d = opendir(rec.path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).find("set_ntp_task") != std::string::npos)
                    texts.push_back(read_file(rec / e->d_name));
            closedir(d);
        }
        // Exactly the three accepted cases may leave a message; the refused ones must send none.
        return texts.size() == 3;
    })) << texts.size();
    // Directory order is arbitrary. The texts first differ in the period, and '-' sorts before
    // '2', so the message with -1 comes first and the two with 24 follow.
    std::sort(texts.begin(), texts.end());
    EXPECT_TRUE(has(texts[0], "period: -1\n")) << texts[0];
    EXPECT_EQ(texts[1], texts[2]) << "the method is not sent";
    EXPECT_TRUE(has(texts[1], "mavo_cmd: set_ntp_task\nperiod: 24\nserver: 10.0.0.1\n")) << texts[1];
}

TEST_F(Org_admin, MasterAdminsComeFromTheConsoleWithoutALineEnd)
{
    pelor_test::Fake_mc mc;
    ASSERT_TRUE(mc.ready());
    svc_test::Fake_service svc(MAVO::Svc::get_socket(instance), {"-cm-addr", "127.0.0.1"},
                               "/var/log/mavo/fake-svc22.txt");
    ASSERT_TRUE(svc.ready());
    setenv("PELOR_HTTPS_CA_FILE", pelor_test::Fake_mc::ca_file().c_str(), 1);
    setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
    setenv("MAVO_CLUSTER_UUID", "cluster-uuid-9", 1);
    mc.set_reply("/mc/rest/app/getMasterAdmin.reply", "HTTP/1.0 200 OK\n\nadmin,root");
    Util_run r = util({"--mc-admin-users", "--test-instance", std::to_string(instance)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "admin,root");
    EXPECT_TRUE(has(mc.last_request(), "\r\nAuthorization: cluster-uuid-9\r\n")) << mc.last_request();

    // The failure is logged as -32 and becomes exit status 32.
    mc.set_reply("/mc/rest/app/getMasterAdmin.reply", "HTTP/1.0 500 Oops\n\nsorry");
    r = util({"--mc-admin-users", "--test-instance", std::to_string(instance)});
    EXPECT_EQ(r.status, 32);
    EXPECT_EQ(r.out, "sorry") << "the body is printed after a failed request";
    EXPECT_TRUE(has(r.err, "/mc/rest/app/getMasterAdmin failed -32")) << r.err;
    // Removed so that later tests in this process do not run against a console that is gone.
    for (const char* v : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_CLUSTER_UUID"})
        unsetenv(v);
}

}  // namespace

// Org_admin can still be used after its unnamed namespace has closed, because its names stay
// visible in the rest of the same source file.
TEST_F(Org_admin, UpdateMavoCustomNeedsAHostAndReportsAFailedLoginWithoutItsPassword)
{
    Util_run r = util({"--update-mavo-custom"});
    EXPECT_EQ(r.status, 20);
    EXPECT_TRUE(has(r.err, "operation requires --hostname")) << r.err;

    // Nobody answers on the image-transfer port here.
    r = util({"--update-mavo-custom", "--hostname", "127.0.0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "smart connection failed, cannot update mavo-custom.zip")) << r.err;
    // Without the environment variable the tool says that it falls back to the built-in password,
    // but must not print the password itself.
    EXPECT_TRUE(has(r.err, "the built-in gateway password is used")) << r.err;
    EXPECT_FALSE(has(r.err, "rk-tumble")) << r.err;

    setenv("MAVO_GATEWAY_PASSWORD", "Gw-Secret-7", 1);
    r = util({"--update-mavo-custom", "--hostname", "127.0.0.1"});
    // Unset as soon as the tool has ended, before any check, so the value does not reach later
    // tests.
    unsetenv("MAVO_GATEWAY_PASSWORD");
    EXPECT_EQ(r.status, 1);
    // With the variable set the fallback notice has to disappear, which shows that the given
    // password was taken up.
    EXPECT_FALSE(has(r.err, "built-in gateway password")) << r.err;
    EXPECT_FALSE(has(r.err, "Gw-Secret-7")) << r.err;
}
