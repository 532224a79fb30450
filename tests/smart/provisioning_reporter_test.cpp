// The provisioning reports over a fixture service home: settings files, alerts, provisioning,
// pool and image tables, a real qemu-img gold and a RAZ3 gold with their torrents. All files
// are dated before the since time unless a case makes one newer. Records are compared against
// golden files in name order (a directory is walked in the order the system returns it).
#include <ftw.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "../desktop/deploy_fixture.h"
#include "../desktop/log_capture.h"
#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/provisioning_reporter.h"
#include "mavo/raz3.h"

namespace {

using MAVO::Smart::Mode;
using MAVO::Smart::Provisioning_reporter;

constexpr time_t T0 = 1700000000;
const std::string torrent("d8:announce\0\x01\x02", 14);

void set_mtime(const std::string& path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

int age(const char* path, const struct stat*, int, struct FTW*)
{
    struct timeval tv[2] = {{T0 - 100, 0}, {T0 - 100, 0}};
    lutimes(path, tv);
    return 0;
}

std::string cwd()
{
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

// The report with the records of each section in name order.
std::string sorted(const std::string& text)
{
    std::string out;
    size_t start = 0;
    std::vector<std::string> sections;
    while (start < text.size()) {
        size_t next = text.find("__SPLIT__0\n", start + 1);
        if (start == 0 && text.compare(0, 11, "__SPLIT__0\n") != 0)
            next = text.find("__SPLIT__0\n");
        sections.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
        start = next == std::string::npos ? text.size() : next;
    }
    for (const std::string& s : sections) {
        std::string head = s.compare(0, 11, "__SPLIT__0\n") == 0 ? "__SPLIT__0\n" : "";
        std::vector<std::string> records;
        size_t at = head.size();
        while (at < s.size()) {
            size_t next = s.find("__SPLIT__1\n", at + 1);
            records.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next == std::string::npos ? s.size() : next;
        }
        std::sort(records.begin(), records.end());
        out += head;
        for (const std::string& r : records)
            out += r;
    }
    return out;
}

// Records of one level (all beginning with the marker) in name order.
std::string sorted_records(const std::string& text, const std::string& marker)
{
    std::vector<std::string> records;
    for (size_t at = 0; at < text.size();) {
        size_t next = text.find(marker, at + 1);
        records.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? text.size() : next;
    }
    std::sort(records.begin(), records.end());
    std::string out;
    for (const std::string& r : records)
        out += r;
    return out;
}

class ProvisioningReporter : public deploy_test::Deploy_env {
protected:
    void SetUp() override
    {
        Deploy_env::SetUp();
        setenv("MAVO_SERVER_UUID", "srv-1", 1);
        const std::string M = H + "/.mavo";
        write(M + "/settings.server.srv-1", "MAVO_RESOURCE_TAGS=\"GPU:A, other\"\n");
        write(M + "/settings.users", "secret users\n");
        write(M + "/settings.pol1", "PELOR_TITLE=\"policy one\"\n");
        write(M + "/settings.polrud", "MAVO_RESOURCE_TAGS=\" HARDWARE:RUD \"\n");
        write(M + "/settings.empty", "");
        write(M + "/timezones.txt", "UTC\n");
        write(M + "/locationtab", "loc\n");
        write(M + "/disks.a", "d\n");
        write(M + "/netcfg.csv",
              "# user,desktop,ip,mask,gw,name,domain,admin,password,dns1,dns2\n"
              "Alice,q1,10.0.0.5,255.0.0.0,10.0.0.1,pc1,dom,adm,alice-pw,1.1.1.1,8.8.8.8\n"
              "bob,q1,10.0.0.6,255.0.0.0,10.0.0.1,pc2,dom,adm,bob-pw,1.1.1.1,8.8.8.8\n");
        const std::string rules = "*\tq1\tpol1\tvdi\n*\tp1\tpol1\tpooled\n*\tp2\tpol1\tpooled\n*\tr1\tpolrud\tvdi\n"
                                  "*\t-\tpol1\tvdi\n";
        write(M + "/provtab", rules);
        write(M + "/provtab.br1", rules);
        write(M + "/pooltab", "p1\tq1\tpol1\t-\t1\t1\t-\np2\tq1\tpol1\t-\t1\t1\t-\n");
        ASSERT_EQ(MAVO::mkdir_p(M + "/alerts/x", nullptr), 0);
        write(M + "/alerts/x/a.txt", "alert a\n");
        write(M + "/alerts/x/b.log", "not an alert\n");
        write(M + "/alerts/plain.txt", "directly in alerts\n");

        std::string q1 = make_gold("q1");
        ::unlink((q1 + "/GUEST.IMG").c_str());
        ASSERT_EQ(system(("/usr/bin/qemu-img create -q -f qcow2 " + q1 + "/GUEST.IMG 64M").c_str()), 0);
        write(q1 + "/mavo.gold", "type=qcow2\nversion=1\ndetails=\"196624\"\nmtime=\"111\"\ndistro=win10\n");
        write(q1 + "/mavo-gen-smbconf.sh", "#!/bin/sh\necho smb");
        write(q1 + "/notes.bin", "not metadata\n");
        std::string r1 = make_gold("r1");
        ::unlink((r1 + "/GUEST.IMG").c_str());
        const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'r', '1'};
        ASSERT_EQ(MAVO::Raz3::create(r1 + "/GUEST.IMG", 16, sig, 1), 0);
        write(r1 + "/mavo.gold", "type=raz3\nversion=1\n");
        ASSERT_EQ(MAVO::mkdir_p(H + "/torrent", nullptr), 0);
        // A torrent is binary: its last byte is no line end.
        write(H + "/torrent/q1.torrent", torrent);
        nftw(H.c_str(), age, 16, FTW_PHYS);
        m_cwd = cwd();
    }
    void TearDown() override
    {
        unsetenv("MAVO_SERVER_UUID");
        unsetenv("MAVO_BRANCH_SYNC_NETCFG");
        MAVO::Sys::rmdir(H + "/torrent", false);
        Deploy_env::TearDown();
    }
    void write(const std::string& path, const std::string& text) { pelor_test::write_file(path, text); }

    std::string m_cwd;
};

TEST_F(ProvisioningReporter, ReportsByModeAndChange)
{
    const std::string M = H + "/.mavo";
    struct Case {
        const char* what;
        Mode mode;
        long since;
        std::function<void()> prepare;
        int rv;
        bool changed;
        const char* golden;  // null: no records at all
    } cases[] = {
        {"client device: everything", Mode::TEVO, T0 + 5000, [] {}, 0, true, "report-tevo.txt"},
        {"branch, nothing newer", Mode::BRANCH, T0, [] {}, 0, false, nullptr},
        {"branch provtab newer: every gold", Mode::BRANCH, T0, [&] { set_mtime(M + "/provtab.br1", T0 + 10); }, 0, true,
         "report-branch-all.txt"},
        {"settings newer: all settings, changed golds only", Mode::BRANCH, T0,
         [&] {
             set_mtime(M + "/settings.pol1", T0 + 10);
             set_mtime(H + "/mavo-orgs/org-0/gold/r1/GUEST.IMG", T0 + 10);
         },
         0, true, "report-branch-settings.txt"},
        {"branch with netcfg", Mode::BRANCH, T0,
         [&] {
             setenv("MAVO_BRANCH_SYNC_NETCFG", "yes", 1);
             set_mtime(M + "/provtab.br1", T0 + 10);
         },
         0, true, "report-branch-netcfg.txt"},
        {"a changed torrent changes its gold", Mode::BRANCH, T0, [&] { set_mtime(H + "/torrent/q1.torrent", T0 + 10); },
         0, true, "report-branch-torrent.txt"},
        {"RUD node skips untagged policies", Mode::BRANCH, T0,
         [&] {
             write(M + "/settings.server.srv-1", "MAVO_RESOURCE_TAGS=\"GPU:A, HARDWARE:RUD\"\n");
             nftw(H.c_str(), age, 16, FTW_PHYS);
             set_mtime(M + "/provtab.br1", T0 + 10);
         },
         0, true, "report-branch-rud.txt"},
        {"no server settings file", Mode::BRANCH, T0,
         [&] {
             ::unlink((M + "/settings.server.srv-1").c_str());
             set_mtime(M + "/provtab.br1", T0 + 10);
         },
         -PELOR_ERR_SYSTEM, true, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.prepare();
        Provisioning_reporter reporter("", "");
        reporter.set_session_user("alice");
        desktop_test::Log_capture cap(PELOR_LOG_VERBOSE);
        EXPECT_EQ(reporter.report_all("br1", c.since, c.mode), c.rv) << cap.all();
        EXPECT_EQ(cwd(), m_cwd);
        if (c.rv < 0)
            continue;
        EXPECT_EQ(reporter.provisioning_changed(), c.changed) << cap.all();
        if (!c.golden) {
            EXPECT_EQ(reporter.data(), "__SPLIT__0\n");  // the counting walk's marker only
            continue;
        }
        deploy_test::expect_golden(c.golden, sorted(reporter.data()));
        // Read back as the update feed's receiver does: the files first, the golds second.
        MAVO::Util::Map parsed;
        parsed.parse("__SPLIT__0\n" + reporter.data(), '0');
        ASSERT_FALSE(parsed.inner().empty());
        EXPECT_EQ(static_cast<size_t>(reporter.get_n_files()), parsed.inner().front().inner().size());
    }
}

TEST_F(ProvisioningReporter, OneGoldsFilesAndTorrent)
{
    const std::string q1 = H + "/mavo-orgs/org-0/gold/q1";
    {
        Provisioning_reporter reporter("", "");
        ASSERT_EQ(reporter.report_one_gold("q1", Mode(Mode::UNKNOWN)), 0);
        EXPECT_EQ(cwd(), m_cwd);
        deploy_test::expect_golden("report-one-gold.txt", sorted_records(reporter.data(), "__SPLIT__0\n"));
        // Exactly the bytes arrive: the torrent's and the script's without an added line end.
        MAVO::Util::Map parsed;
        parsed.parse("__DATA__\n" + reporter.data(), '0');
        std::map<std::string, std::string> files;
        for (const MAVO::Util::Map& r : parsed.inner())
            files[r["path"]] = r.data().substr(0, r.as_ulong_long("size"));
        EXPECT_EQ(files["q1.torrent"], torrent);
        EXPECT_EQ(files["mavo-gen-smbconf.sh"], "#!/bin/sh\necho smb");
        EXPECT_EQ(files.count("notes.bin"), 0u);
        EXPECT_EQ(files.count("GUEST.IMG"), 0u);
    }
    {
        // A device's or branch's own copy: the torrent lies beside the image directory.
        const std::string base = H + "/mavo-orgs/org-0/gold";
        pelor_test::write_file(base + "/q1.torrent", "beside\n");
        Provisioning_reporter reporter(base, base);
        ASSERT_EQ(reporter.report_one_gold("q1", Mode(Mode::BRANCH)), 0);
        EXPECT_NE(reporter.data().find("__SPLIT__0\npath: q1.torrent\nsize: 7\n__DATA__\nbeside\n"), std::string::npos)
            << reporter.data();
    }
    {
        // Text that would cut the record apart is not sent.
        pelor_test::write_file(q1 + "/settings.bad", "a\n__DATA__\nb\n");
        pelor_test::write_file(q1 + "/hints-text.txt", "x__SPLIT__1\n");
        Provisioning_reporter reporter("", "");
        desktop_test::Log_capture cap(PELOR_LOG_WARN);
        ASSERT_EQ(reporter.report_one_gold("q1", Mode(Mode::UNKNOWN)), 0);
        EXPECT_EQ(reporter.data().find("settings.bad"), std::string::npos);
        EXPECT_EQ(reporter.data().find("hints-text.txt"), std::string::npos);
        EXPECT_TRUE(cap.contains("settings.bad holds a record marker line, not reported")) << cap.all();
        EXPECT_TRUE(cap.contains("hints-text.txt holds a record marker line, not reported")) << cap.all();
    }
    {
        Provisioning_reporter reporter("", "");
        EXPECT_EQ(reporter.report_one_gold("missing", Mode(Mode::UNKNOWN)), -1);
        EXPECT_EQ(cwd(), m_cwd);
    }
    {
        Provisioning_reporter reporter("", "");
        ASSERT_EQ(reporter.report_torrent_file("q1"), 0);
        EXPECT_EQ(reporter.data(), "__SPLIT__0\npath: q1.torrent\nsize: 14\n__DATA__\n" + torrent + "\n");
        Provisioning_reporter none("", "");
        ASSERT_EQ(none.report_torrent_file("r1"), 0);
        EXPECT_EQ(none.data(), "");
    }
}

TEST_F(ProvisioningReporter, GoldVersionsOfABranch)
{
    Provisioning_reporter reporter("", "");
    ASSERT_EQ(reporter.report_gold_versions("br1"), 0);
    deploy_test::expect_golden("report-gold-versions.txt", sorted(reporter.data()));
    Provisioning_reporter none("", "");
    ASSERT_EQ(none.report_gold_versions("br-unknown"), 0);
    EXPECT_EQ(none.data(), "");
    EXPECT_EQ(cwd(), m_cwd);
}

}  // namespace
