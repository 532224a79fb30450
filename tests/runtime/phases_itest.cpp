// Configuration phases 2 and 3 of a desktop laid out with the desktop model, against the
// stand-in node service: the requests the node receives, the exits of the failed exchanges,
// the domain-join decision, the gold-change rule and its record, the delta image on real
// qemu-img chains, the run image, serial and uuid, the configuration dump, and the listeners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <sstream>

#include "mavo/aes.h"
#include "mavo/err.h"
#include "runtime_fixture.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

// Starts the runtime in a desktop laid out for alice and compares what phases 2 and 3 leave in cfg
// and state with expected text. Whole starts go through start, whose callback turns the
// configuration into run.facts; the node's answers, settings and image files must be in place
// before that call. Single rules, such as the gold change or the choice of run image, are called
// directly in a child process, because cfg and state are process-wide and one case would otherwise
// colour the next. Such a child reports through its exit status or through a facts file. The
// helpers at the top and before the listener tests build real qcow2 images, read their backing
// files and occupy TCP ports.
std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// Makes an empty qcow2 image with a virtual size of 16 MB, as an overlay when a backing file is
// given; qemu-img wants the backing format named with it. Paths go into the shell command in
// single quotes, so they must not contain one. A failed ASSERT returns from this helper, and the
// calling test goes on.
void qemu_img_create(const std::string& path, const std::string& backing = "")
{
    std::string command = "/usr/bin/qemu-img create -q -f qcow2 ";
    if (!backing.empty())
        command += "-F qcow2 -b '" + backing + "' ";
    command += "'" + path + "' 16M";
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

// Reads the backing path out of the text of "qemu-img info", from behind the 14 characters of
// "backing file: " to the end of that line; an image without one gives "". The "backing file
// format:" line does not match the search. -U allows reading an image that another process has
// locked.
std::string backing_of(const std::string& path)
{
    const std::string info = command_output("/usr/bin/qemu-img info -U '" + path + "'");
    const size_t at = info.find("backing file: ");
    return at == std::string::npos ? "" : info.substr(at + 14, info.find('\n', at) - at - 14);
}

class PhasesTest : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        d1 = provision("alice", "d1");
        alice_img = d1;
    }
    std::string d1, alice_img;
};

// Describes the domain-join decision and the run image of the process it is called in, so it
// belongs inside a start callback. Tests search for several neighbouring fields as one string;
// changing the order or the spacing here breaks those expectations.
std::string flag_facts()
{
    std::ostringstream f;
    f << "has_ad=" << cfg.flag(Cfg_flag::has_ad_configuration) << " joinable=" << cfg.flag(Cfg_flag::ad_joinable_guest)
      << " join=" << cfg.flag(Cfg_flag::needs_ad_join) << " delta_for_join=" << cfg.flag(Cfg_flag::delta_only_for_ad_join)
      << " reboot=" << state.flag(State_flag::notify_onetime_reboot) << " run=" << cfg.run_img.str()
      << " ro=" << cfg.flag(Cfg_flag::run_image_is_readonly) << " compname=" << cfg.computer_name.str();
    return f.str();
}

}  // namespace

TEST_F(PhasesTest, ADesktopStartsThroughAllPhases)
{
    const Start run = start(runtime_args({}), 3, [] {
        std::ostringstream f;
        f << cfg.serial.str() << " " << cfg.uuid.str() << " " << cfg.system_disk_serial << " " << cfg.disk_serial << "\n"
          << "user_img=" << cfg.user_img.str() << "\n"
          << "tap=" << (state.tap_fd >= 0 ? std::to_string(state.tap_fd) : "none") << " nat=" << state.nic2_nat
          << " report_nat=" << state.report.is_nat << " policy=" << state.report.policy_uuid << "\n"
          << "ha=" << cfg.extra_session_info.advance.server_ha << " vm_ha=" << cfg.extra_session_info.advance.vm_ha
          << " nic2=" << cfg.extra_session_info.nic2 << " seqnum=" << cfg.seqnum << "\n"
          << "gold_changed=" << cfg.flag(Cfg_flag::gold_changed) << " user_assigned=" << state.flag(State_flag::user_assigned)
          << " hibernate_off=" << cfg.flag(Cfg_flag2::disable_hibernate) << "\n"
          << flag_facts() << "\n";
        char link[256] = {};
        // readlink does not terminate its result. The zeroed buffer and the limit of 255 keep a
        // zero byte at the end.
        if (state.tap_fd >= 0 && readlink(("/proc/self/fd/" + std::to_string(state.tap_fd)).c_str(), link, 255) > 0)
            f << "tap_target=" << link << "\n";
        return f.str();
    });
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream facts(run.facts);
    std::string serial, uuid, first, last, line;
    // The stream extraction stops before the line end, so the first getline takes the empty rest
    // of line one and the second the "user_img=" line.
    facts >> serial >> uuid >> first >> last;
    std::getline(facts, line);
    std::getline(facts, line);
    const std::string user_img = line.substr(line.find('=') + 1);
    EXPECT_EQ(user_img, d1 + "/USER.IMG");

    // Serial: the MD5 of the user image's path; uuid: its digits 8-4-4-4-12 with "3" as 13th.
    std::string md5 = command_output("printf '%s' '" + user_img + "' | openssl md5");
    // openssl prints a label, a blank and the digest; this keeps the 32 digits behind the last
    // blank and drops the newline. The printf above adds no newline either, which would change the
    // digest.
    md5 = md5.substr(md5.rfind(' ') + 1, 32);
    EXPECT_EQ(serial, md5);
    // The 13th digit is replaced, not shifted: d41d8cd98f00b204e9800998ecf8427e becomes
    // d41d8cd9-8f00-3204-e980-0998ecf8427e.
    EXPECT_EQ(uuid, md5.substr(0, 8) + "-" + md5.substr(8, 4) + "-3" + md5.substr(13, 3) + "-" + md5.substr(16, 4) +
                        "-" + md5.substr(20));
    // The disk serials are cut from the same digest: its first 8 digits for the system disk, its
    // last 12 for the other.
    EXPECT_EQ(first, md5.substr(0, 8));
    EXPECT_EQ(last, md5.substr(20));

    EXPECT_NE(run.facts.find("tap_target=/dev/null"), std::string::npos) << run.facts;
    EXPECT_NE(run.facts.find("nat=1 report_nat=1 policy=pol1"), std::string::npos) << run.facts;
    EXPECT_NE(run.facts.find("ha=1 vm_ha=2 nic2=tap-alice-d1 seqnum=37"), std::string::npos) << run.facts;
    EXPECT_NE(run.facts.find("gold_changed=1 user_assigned=1 hibernate_off=1"), std::string::npos) << run.facts;
    // A desktop without domain settings runs from its snapshot image, writable.
    EXPECT_NE(run.facts.find("has_ad=0 joinable=0 join=0 delta_for_join=0 reboot=0 run=" + d1 +
                             "/SNAPSHOT.IMG ro=0 compname=MAVOI-VDI-0011"),
              std::string::npos)
        << run.facts;

    // The second network card as the node service received it.
    const auto bridges = recorded("set_up_bridge");
    // Exactly one request is expected: a repeated one would set up the second card twice on the
    // node.
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_NE(bridges[0].find("mavo_cmd: set_up_bridge\n"), std::string::npos);
    EXPECT_NE(bridges[0].find("bridge: mavoinat0\nvlan: 0\nratelimit: 0\nburstlimit: 0\ndownRateLimit: 0\n"
                              "downBurstLimit: 0\nis_nat: true\ntap: tap-alice-d1\n"),
              std::string::npos)
        << bridges[0];
    const auto netcfgs = recorded("netcfg_query");
    ASSERT_EQ(netcfgs.size(), 1u);
    EXPECT_NE(netcfgs[0].find("username: alice\ndesktop: d1\n"), std::string::npos) << netcfgs[0];

    // The gold record of this boot.
    EXPECT_EQ(read_file(d1 + "/mavo.gold.last"), "version=1\ndetails=d1\nmtime=1700000000\n");
}

TEST_F(PhasesTest, FailedExchangesWithTheNodeEndTheRuntime)
{
    // arrange lays one fault over the good answers that the loop restores. A null event means that
    // no event is checked for the case. The node's negative error codes come back as positive exit
    // statuses: -107 ends the runtime with 107, -85 with 85.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int status;
        const char* logged;
        const char* event;
    } cases[] = {
        {"MAC address refused by the console", [&] { answer_mc("mc_mavo_assignMACAddress", "", 500); }, PELOR_ERR_MC,
         "failed to obtain a macaddr", "|message=session.error.failed_macaddr"},
        {"extra session information that is not JSON", [&] { extra_session_info("{not json", ""); }, 2,
         "failed to parse extra session info: {not json", nullptr},
        {"extra session information nested deeper than the reader takes",
         [&] { extra_session_info("{\"a\": " + std::string(3000, '['), ""); }, 2, "wrong json str format", nullptr},
        {"extra session information of the wrong type",
         [&] { extra_session_info("{\"advance\": {\"server_ha\": \"maybe\"}}", ""); }, 3,
         "parse json str failed, ", nullptr},
        {"per-policy information that is not JSON", [&] { extra_session_info("[[[", "pol1"); }, 255,
         "Error: parse String to JSON:[[[", nullptr},
        {"network configuration without a node service", [&] { netcfg("", -107); }, 107, "load_netcfg failed!", nullptr},
        {"the second card refused by the node", [&] { write_file(fixture_dir + "/set_up_bridge.error", "-85"); }, 85,
         "failed to set up networking", "|message=session.error.failed_networking"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The default answers, then this case's fault.
        answer_mc("mc_mavo_assignMACAddress",
                  "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0c\"/>\n");
        // All answers are written again for each case, since the previous one has overwritten one
        // of them and its fault would hide the next.
        extra_session_info("{\"advance\": {\"server_ha\": true, \"vm_ha\": 2}, \"nic2\": \"tap-alice-d1\"}", "");
        extra_session_info("{\"niclist\": [], \"desktopniclist\": [], \"diskList\": []}", "pol1");
        netcfg("");
        c.arrange();
        const Start run = start(runtime_args({}), 3);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(run.logged(c.logged)) << run.err;
        if (c.event) {
            // The event is polled for, as it may be recorded after the process has ended.
            EXPECT_TRUE(pelor_test::wait_until([&] { return events().find(c.event) != std::string::npos; }))
                << events();
        }
        ::unlink((fixture_dir + "/set_up_bridge.error").c_str());
    }
}

// The desktop's directory swapped for a link by the service account (which can write the
// directory holding it): the root runtime ends before it makes or writes anything there.
TEST_F(PhasesTest, ADesktopDirectorySwappedForALinkEndsTheRuntime)
{
    const std::string parent = d1.substr(0, d1.rfind('/')), real = d1 + ".real";
    // Renaming an entry takes write access to the directory holding it, so the parent is handed to
    // the service account to give the layout that the swap presumes.
    ASSERT_EQ(chown(parent.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    ASSERT_EQ(rename(d1.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), d1.c_str()), 0);
    const Start run = start(runtime_args({}), 1);
    EXPECT_NE(run.status, 0) << run.err;
    // A non-zero status alone could come from some other failure; the log line ties the exit to
    // the making of the desktop's directory.
    EXPECT_TRUE(run.logged("mkdir " + d1 + " failed: ")) << run.err;
    // unlink removes the link and leaves the real directory, which then gets its own name back for
    // whatever runs after this test.
    ASSERT_EQ(::unlink(d1.c_str()), 0);
    ASSERT_EQ(rename(real.c_str(), d1.c_str()), 0);
}

TEST_F(PhasesTest, DomainCredentialsOfTheNodeAloneStartAJoin)
{
    netcfg("ipaddr: 10.0.0.5\nnetmask: 255.255.255.0\ngateway: 10.0.0.1\ncompname: PC-17\ndomain: corp.example\n"
           "admin_username: joiner\nadmin_password: s3cret\n");
    // flag_facts ends with compname, so the address and the domain follow it directly and the
    // expectation below can cover both parts as one string.
    const Start run = start(runtime_args({}), 3, [] {
        return flag_facts() + " ip=" + cfg.nic2_ipv4_addr.str() + " domain=" + cfg.ad_domain.str() +
               " report_compname=" + state.report.computer_name;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    // No policy of this test names a domain; the node's answer alone sets has_ad and join. The
    // desktop then runs from the writable DELTA.IMG in place of SNAPSHOT.IMG and asks for one
    // reboot.
    EXPECT_NE(run.facts.find("has_ad=1 joinable=1 join=1 delta_for_join=1 reboot=1 run=" + d1 + "/DELTA.IMG ro=0 "
                             "compname=PC-17 ip=10.0.0.5 domain=corp.example report_compname=PC-17"),
              std::string::npos)
        << run.facts;
    // The password the node sent is in no log line and not in the dump.
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos);
}

TEST_F(PhasesTest, ConfigurationDumpHidesSecrets)
{
    std::string encrypted;
    // The administrator's password is stored encrypted and must come back as plain text, while the
    // disk password is stored plain and must come back in base64: DiskPw9 becomes RGlza1B3OQ==.
    ASSERT_EQ(MAVO::Util::encrypt("Adm1nPw", encrypted), 0);
    write_file(H + "/.mavo/settings.pol1", "PELOR_AD_DOMAIN_FQDN=\"corp.example\"\nPELOR_AD_ADMIN_USERNAME=\"joiner\"\n"
                                           "PELOR_AD_ADMIN_PASSWORD=\"" + encrypted + "\"\nPELOR_USERIMG_PASSWD=\"DiskPw9\"\n"
                                           "PELOR_AD_OU=\"OU=Desks\"\nPELOR_NIC1_MODEL=\"virtio\"\n");
    const Start run = start(runtime_args({"-t", "Desk one"}), 3, [] {
        // Copied before the dump, so the result does not depend on what show_configuration leaves
        // in this field.
        std::string passwd = cfg.userimg_passwd.str();
        show_configuration();
        return "secret=" + cfg.ad_admin_password.str() + " base64=" + passwd;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    // Shows that the process really held both secrets. Without this, their absence from the log
    // would prove nothing.
    EXPECT_NE(run.facts.find("secret=Adm1nPw base64=RGlza1B3OQ=="), std::string::npos) << run.facts;
    for (const char* secret : {"Adm1nPw", "DiskPw9", "RGlza1B3OQ=="})
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;

    // The dump from its title to the flag lines, with the values of this start's process and
    // sandbox put back as names.
    const size_t begin = run.err.find("\n  ------ Configuration for desktop ");
    // Were the title missing, begin would be npos and the substr below would throw; the ASSERT
    // ends the test with the log instead.
    ASSERT_NE(begin, std::string::npos) << run.err;
    std::string dump = run.err.substr(begin);
    dump = dump.substr(0, dump.find("  Guest disk image uses RAZ3 format:"));
    // The search restarts at the beginning after each replacement, so it ends only if the new text
    // does not contain the old one and the old one is not empty.
    auto replace_all = [&](const std::string& from, const std::string& to) {
        for (size_t at; (at = dump.find(from)) != std::string::npos;)
            dump.replace(at, from.size(), to);
    };
    std::istringstream lines(dump);
    std::string line, masked;
    while (std::getline(lines, line)) {
        // The file name holds the process id and the time, which differ at each start; the
        // directory before the last slash is kept and compared.
        if (line.find("printer temp file:") != std::string::npos)
            line = line.substr(0, line.rfind('/')) + "/mavo-print.<pid>.<time>";
        masked += line + "\n";
    }
    dump = masked;
    replace_all(MAVO::host_uuid(0), "<host uuid>");
    const std::string golden = std::string(PELOR_TEST_DATA_DIR) + "/runtime/show_configuration.txt";
    // With PELOR_UPDATE_GOLDEN set, the expected file is rewritten first and the comparison then
    // reads back what was just written. Such a run records the present output and tests nothing
    // about it.
    if (getenv("PELOR_UPDATE_GOLDEN"))
        write_file(golden, dump);
    EXPECT_EQ(dump, read_file(golden));
}

// ---- gold change, delta and run image

TEST_F(PhasesTest, GoldChangeRule)
{
    // Of details and mtime, the part after the last "-" is compared with the record: x-d and y-m
    // match d and m. A merged gold still counts as unchanged when the first two parts of
    // merge=d-m-z equal the recorded details and mtime and the versions fit, as the recorded 4
    // does against the gold's 3; a recorded 5 does not.
    struct Case {
        const char* what;
        const char* last;  // mavo.gold.last; null: none
        const char* gold;  // mavo.gold
        bool changed;
    } cases[] = {
        {"no record of the last boot", nullptr, "version=3\ndetails=x-d\nmtime=y-m\n", true},
        {"the same gold", "version=3\ndetails=d\nmtime=m\n", "version=3\ndetails=x-d\nmtime=y-m\n", false},
        {"a new version", "version=3\ndetails=d\nmtime=m\n", "version=4\ndetails=x-d\nmtime=y-m\n", true},
        {"a merge of layers that changed nothing", "version=4\ndetails=d\nmtime=m\n",
         "version=3\ndetails=x-e\nmtime=y-n\nmerge=d-m-z\n", false},
        {"a merge whose version does not fit", "version=5\ndetails=d\nmtime=m\n",
         "version=3\ndetails=x-e\nmtime=y-n\nmerge=d-m-z\n", true},
        {"a merge of other layers", "version=4\ndetails=d\nmtime=other\n",
         "version=3\ndetails=x-e\nmtime=y-n\nmerge=d-m-z\n", true},
        {"a merge of two parts", "version=3\ndetails=d\nmtime=m\n", "version=3\ndetails=x-e\nmtime=y-n\nmerge=d-m\n",
         true},
        {"a changed gold without merge", "version=3\ndetails=d\nmtime=m\n", "version=3\ndetails=x-e\nmtime=y-m\n", true},
    };
    const std::string inst = tmp / "inst", gold = tmp / "gold";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((inst + "/mavo.gold.last").c_str());
        // The old record was removed just above, so a null entry really means a desktop without
        // one and not the previous case's file.
        if (c.last)
            write_file(inst + "/mavo.gold.last", c.last);
        write_file(gold + "/mavo.gold", c.gold);
        // The child keeps the changed cfg.instdir to itself and hands back the answer as its exit
        // status, 1 for changed.
        const int status = pelor_test::run_in_child([&] {
            cfg.instdir = inst;
            return is_gold_change(gold) ? 1 : 0;
        });
        EXPECT_EQ(WEXITSTATUS(status), c.changed ? 1 : 0);
    }
    // The record keeps the parts after the last "-", written aside and renamed.
    write_file(inst + "/mavo.gold.last", "old", 0600);
    // Two dashes in details show that the last one counts: a-b-c is recorded as c, not b-c, and
    // 1-2 as 2.
    write_file(gold + "/mavo.gold", "version=7\ndetails=a-b-c\nmtime=1-2\n");
    pelor_test::run_in_child([&] {
        cfg.instdir = inst;
        create_mavo_gold_last(gold);
        return 0;
    });
    EXPECT_EQ(read_file(inst + "/mavo.gold.last"), "version=7\ndetails=c\nmtime=2\n");
    struct stat st;
    ASSERT_EQ(stat((inst + "/mavo.gold.last").c_str(), &st), 0);
    // The replaced record had mode 0600. The mask 07777 also covers the special bits, so the new
    // file may have no permission beyond the owner's read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PhasesTest, DeltaImageDecisions)
{
    // A changed gold or a pool instance deletes the delta. The abort marker does so only while
    // uses_delta is off, that is, when the delta served a domain join. An incoming migration
    // overrides all of them: the last row sets every reason for deletion and still keeps the file.
    struct Case {
        const char* what;
        bool gold_changed, pool, marker, uses_delta, incoming;
        bool deleted;
    } cases[] = {
        {"unchanged gold", false, false, false, true, false, false},
        {"changed gold", true, false, false, true, false, true},
        {"pool instance", false, true, false, true, false, true},
        {"aborted during a join", false, false, true, false, false, true},
        {"abort marker while the delta is the desktop's own", false, false, true, true, false, false},
        {"migration destination keeps it whatever changed", true, true, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string marker = tmp / "DELTA.IMG.is_unsafe";
        if (c.marker)
            write_file(marker, "");
        else
            ::unlink(marker.c_str());
        const int status = pelor_test::run_in_child([&] {
            cfg.delta_img = tmp / "DELTA.IMG";
            cfg.set_flag(Cfg_flag::gold_changed, c.gold_changed);
            cfg.set_flag(Cfg_flag::uses_delta_image, c.uses_delta);
            cfg.pool_instance = c.pool ? 2 : 0;
            // Left untouched in the other cases, since a set value is what marks the process as a
            // migration destination.
            if (c.incoming)
                cfg.incoming = "tcp:0:22345";
            return should_delete_delta(marker) ? 1 : 0;
        });
        EXPECT_EQ(WEXITSTATUS(status), c.deleted ? 1 : 0);
    }
}

TEST_F(PhasesTest, DeltaOfAStaticDesktopOnRealImages)
{
    // A statically provisioned desktop runs from its delta over the gold's layer.
    const std::string stat_dir = provision("alice", "st", PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_STATIC);
    // An empty nic2 and vm_ha 0 replace the values that other tests use, for the desktop "st"
    // alone.
    extra_session_info("{\"advance\": {\"server_ha\": false, \"vm_ha\": 0}, \"nic2\": \"\"}", "", "st");
    extra_session_info("{}", "pol1", "st");
    const std::string guest = gold_dir + "/" + MAVO::Disk_image::layer_name(1);
    ::unlink(guest.c_str());
    // The chain needs a real qcow2 file under the layer's name, because qemu-img opens the backing
    // file when the overlay is made and when it is queried.
    qemu_img_create(guest);
    qemu_img_create(tmp / "elsewhere.qcow2");
    const std::string delta = stat_dir + "/DELTA.IMG";
    auto args = std::vector<std::string>{"pelor-runtime", "-C", "st", "-N", "alice"};
    auto run_img = [] { return cfg.run_img.str() + " ro=" + std::to_string(cfg.flag(Cfg_flag::run_image_is_readonly)); };

    // First boot: the gold counts as changed, and an old delta goes.
    qemu_img_create(delta, guest);
    // Both the delta and its marker are there before the first start, so the checks below show
    // that the two are removed together.
    write_file(delta + ".is_unsafe", "");
    Start run = start(args, 3, run_img);
    ASSERT_EQ(run.status, 0) << run.err;
    // run_img names the delta although the file is gone: the choice of path does not depend on the
    // file existing at this point.
    EXPECT_EQ(run.facts, delta + " ro=0");
    EXPECT_FALSE(MAVO::file_exists(delta));
    EXPECT_FALSE(MAVO::file_exists(delta + ".is_unsafe"));
    EXPECT_TRUE(run.logged("Deleting delta file"));

    // Same gold: a delta over another file is rebased onto the guest image and kept.
    qemu_img_create(delta, tmp / "elsewhere.qcow2");
    // Relies on the start above, which left the gold record. Without that record the gold would
    // count as changed and the delta would be deleted, not rebased.
    run = start(args, 3, run_img);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(MAVO::file_exists(delta));
    // A kept file is not enough: the backing path must have moved from elsewhere.qcow2 to the
    // guest layer, and that is read from the image itself.
    EXPECT_EQ(backing_of(delta), guest);

    // A delta whose backing file cannot be read stops a normal start with 50, but not a
    // migration destination.
    write_file(delta, "not an image");
    run = start(args, 3);
    EXPECT_EQ(run.status, 50) << run.err;
    EXPECT_TRUE(run.logged("backing file query failed for " + delta));
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return events().find("|message=session.error.query_delta_failed") != std::string::npos; }));
    // The same unreadable delta is still in place; -A makes this start a migration destination,
    // which leaves the file alone and so gets past the query that stopped the previous start.
    run = start({"pelor-runtime", "-C", "st", "-N", "alice", "-A", "tcp:0:22345", "-g", "7#a#b"}, 3,
                [] { return cfg.migrate_info.str(); });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "7#a#b");
    EXPECT_TRUE(run.logged(", dst migrate and do nothing"));
}

TEST_F(PhasesTest, RunImageChoice)
{
    const std::string guest = tmp / "GUEST.IMG";
    write_file(guest, "");
    ::symlink(guest.c_str(), (tmp / "LINKED.IMG").c_str());
    // run holds the file name without its ending, and the check adds the directory and ".IMG". The
    // delta of a join is writable while needs_ad_join is set and read-only afterwards. A gold is
    // writable when named directly but read-only when reached through a link, and the link's own
    // path is kept as the run image.
    struct Case {
        const char* what;
        unsigned pelor_flags;
        std::vector<Cfg_flag> flags;
        std::string guest;
        std::string run;
        bool readonly;
    } cases[] = {
        {"plain desktop", PELOR_SFLG_PROVISIONED_FOR_VDI, {}, guest, "SNAPSHOT", false},
        {"delta image", PELOR_SFLG_PROVISIONED_FOR_VDI, {Cfg_flag::uses_delta_image}, guest, "DELTA", false},
        {"joining", PELOR_SFLG_PROVISIONED_FOR_VDI,
         {Cfg_flag::has_ad_configuration, Cfg_flag::delta_only_for_ad_join, Cfg_flag::needs_ad_join}, guest, "DELTA",
         false},
        {"joined", PELOR_SFLG_PROVISIONED_FOR_VDI, {Cfg_flag::has_ad_configuration, Cfg_flag::delta_only_for_ad_join},
         guest, "DELTA", true},
        {"local snapshot", PELOR_SFLG_PROVISIONED_FOR_VDI, {Cfg_flag::local_snapshot}, guest, "GUEST", true},
        {"user-requested snapshot of a gold", PELOR_SFLG_GOLD, {Cfg_flag::user_requested_snapshot}, guest, "GUEST", true},
        {"writable gold", PELOR_SFLG_GOLD, {}, guest, "GUEST", false},
        {"gold behind a link", PELOR_SFLG_GOLD, {}, tmp / "LINKED.IMG", "LINKED", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The child's exit status is too narrow for a path, so the facts travel through a file.
        const std::string facts_file = tmp / "facts";
        const int status = pelor_test::run_in_child([&] {
            cfg.pelor_flags = c.pelor_flags;
            cfg.guest_img = c.guest;
            cfg.run_img = c.guest;  // as phase 2 leaves it
            cfg.snapshot_img = tmp / "SNAPSHOT.IMG";
            cfg.delta_img = tmp / "DELTA.IMG";
            for (Cfg_flag f : c.flags)
                cfg.set_flag(f);
            configure_snapshot();
            write_file(facts_file, cfg.run_img.str() + " " + std::to_string(cfg.flag(Cfg_flag::run_image_is_readonly)));
            return 0;
        });
        // All cases share the facts file; stopping here keeps a failed child from being judged by
        // the text of the case before.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(facts_file), tmp / (c.run + ".IMG") + " " + (c.readonly ? "1" : "0"));
    }
}

// ---- listeners

namespace {

std::string bound_address(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return "none";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Occupies a port on all addresses and returns the socket, which the caller must keep open for as
// long as the port is to be taken and then close; -1 means that the port could not be had. The
// socket also listens, because on Linux a bound socket that does not listen can still share its
// port under SO_REUSEADDR.
int hold_port(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the listeners in a child (the records are process-wide) and describes the display
// listener and the others.
std::string listeners(bool direct, int run_mode, const std::string& facts_file)
{
    pelor_test::run_in_child([&] {
        cfg.set_flag(Cfg_flag::client_direct_connection, direct);
        state.run_mode = run_mode;
        cfg.guest_port = 3389;
        cfg.alt_display_port = 8399;
        open_listener_sockets();
        std::ostringstream f;
        f << "spice=" << bound_address(state.spice_listen_fd) << " port=" << state.report.spice_port
          << " vnc=" << bound_address(state.vnc_listen_fd).substr(0, 10)
          << " rdp=" << bound_address(state.rdp_listen_fd).substr(0, 10)
          << " usb=" << bound_address(state.usb_listen_fd).substr(0, 10);
        // Computed before the sockets are closed, while the descriptor can still be asked for its
        // port. A missing RDP listener counts as kept.
        const bool rdp_port_kept = state.rdp_listen_fd < 0 || bound_address(state.rdp_listen_fd).find(
                                                                   ":" + std::to_string(state.report.alt_proto_port)) !=
                                                                   std::string::npos;
        close_listener_sockets();
        // Checks that closing also resets the descriptors of the display, VNC and USB listeners to
        // -1; the RDP one is not part of this check.
        f << " closed=" << (state.spice_listen_fd == -1 && state.vnc_listen_fd == -1 && state.usb_listen_fd == -1)
          << " rdp_port_kept=" << rdp_port_kept;
        write_file(facts_file, f.str());
        return 0;
    });
    return read_file(facts_file);
}

}  // namespace

TEST_F(PhasesTest, ListenersAndTheDirectConnectionPorts)
{
    const std::string facts = tmp / "facts";
    // Port 0: a free port on 127.0.0.1 only.
    std::string f = listeners(false, 2, facts);
    EXPECT_EQ(f.rfind("spice=127.0.0.1:", 0), 0u) << f;
    EXPECT_NE(f.find(" vnc=127.0.0.1: rdp=127.0.0.1: usb=127.0.0.1: closed=1 rdp_port_kept=1"), std::string::npos) << f;
    // Outside a normal run there are no guest display or USB listeners.
    f = listeners(false, 1, facts);
    EXPECT_NE(f.find(" rdp=none usb=none "), std::string::npos) << f;

    // Direct connection with 6001 held: 6002 on all addresses.
    const int held = hold_port(6001);
    // If something else on the host has the port, the test ends here, as the expected 6002 below
    // would then prove nothing.
    ASSERT_GE(held, 0);
    f = listeners(true, 2, facts);
    EXPECT_EQ(f.rfind("spice=0.0.0.0:6002 port=6002 ", 0), 0u) << f;

    // All of 6001-6099 held: the display listener falls back to the report's port (0: a free
    // port, on all addresses for the display server).
    std::vector<int> all = {held};
    // The child that took 6002 has ended, so the port is free to be held here. The sockets stay
    // open in this process while the next child looks for a port.
    for (int port = 6002; port <= 6099; ++port) {
        const int fd = hold_port(port);
        ASSERT_GE(fd, 0) << port;
        all.push_back(fd);
    }
    f = listeners(true, 2, facts);
    EXPECT_EQ(f.rfind("spice=0.0.0.0:", 0), 0u) << f;
    // Skips the six characters of " port="; atoi then stops at the blank before the next field.
    const int fallback = atoi(f.substr(f.find(" port=") + 6).c_str());
    // Above 0 rules out a port that was never filled in, and the range check rules out one of the
    // held ports.
    EXPECT_TRUE(fallback > 0 && (fallback < 6001 || fallback > 6099)) << f;
    for (int fd : all)
        close(fd);
}
