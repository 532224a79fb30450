// The guest's status and performance reports in the session report: which change is sent at
// once and which waits for the periodic report, the address checks, the domain-join script
// queued for a Linux guest, the error status and the GPU list.
#include <unistd.h>

#include "guest_fixture.h"
#include "guest_io.h"
#include "mavo/err.h"
#include "sandbox.h"

using namespace guest_test;

namespace {

// Feeds parsed records straight to io.status() and io.performance() instead of sending text
// frames, then checks the session report, the state flags and the captured log. The two wrappers
// clear one report flag before the call and drain the guest's answer after it, so a flag or frame
// left by one call can't satisfy the check on the next. Other flags last until the test clears
// them itself.
class GuestReports : public Guest_channel_test {
protected:
    MAVO::Util::Map record(const std::string& text)
    {
        MAVO::Util::Map m;
        m.parse(text, '0');
        return m;
    }
    // Clears only report_now, so a test that looks at report_due or restart_on_exit must clear
    // that flag itself. Reading the answer here also empties the socket for the next call.
    int status(const std::string& text)
    {
        state.clear_flag(State_flag::report_now);
        const int rc = io.status(record(text));
        EXPECT_EQ(answers().size(), 1u) << "the empty answer first";
        return rc;
    }
    // Clears report_due rather than report_now, because performance figures wait for the periodic
    // report.
    void performance(const std::string& text)
    {
        state.clear_flag(State_flag::report_due);
        io.performance(record(text));
        EXPECT_EQ(answers().size(), 1u);
    }
};

TEST_F(GuestReports, AddressChangesAreFiled)
{
    status("ipaddr: 10.0.2.15\n");
    EXPECT_EQ(state.report.ipv4addr, "10.0.2.15");
    EXPECT_TRUE(state.flag(State_flag::report_now));
    status("ipaddr: 10.0.2.15\n");
    // Still no event after two reports: neither the first address nor a repeat of it counts as a
    // change.
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(logs.count("session ip is changed"), 0);
    status("ipaddr: 10.0.2.16\n");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_NE(sink.events[0].find("Session IpChange"), std::string::npos);
    // The event carries the old and new address joined by a slash.
    EXPECT_NE(sink.events[0].find("|message=10.0.2.15/10.0.2.16"), std::string::npos) << sink.events[0];
}

TEST_F(GuestReports, OnlyDottedIpv4AddressesAreKept)
{
    // Four decimal parts of 0 to 255 and nothing else: 256, a four-digit part, an empty part, a
    // fifth part or a trailing space each fail.
    const struct {
        const char* text;
        bool ok;
    } table[] = {{"10.0.2.15", true},  {"255.255.255.255", true}, {"0.0.0.0", true},   {"10.0.2", false},
                 {"10.0.2.256", false}, {"10.0.2.15 ", false},     {"a.b.c.d", false},  {"10.0.2.15;rm", false},
                 {"1.2.3.4.5", false},  {"1..2.3", false},         {"1234.1.1.1", false}, {"fe80::1", false}};
    for (auto& row : table)
        EXPECT_EQ(is_dotted_ipv4(row.text), row.ok) << row.text;
    // With an address already stored, accepting the malformed one would show up as a changed
    // field, an IpChange event and report_now. The event text puts a "|" before its fields, as in
    // "|message=", so a "|" inside an address would read as another field.
    state.report.ipv4addr = "10.0.2.15";
    status("ipaddr: 10.0.2.15|x=1\n");
    EXPECT_EQ(state.report.ipv4addr, "10.0.2.15");
    EXPECT_TRUE(sink.events.empty());
    EXPECT_FALSE(state.flag(State_flag::report_now));
}

TEST_F(GuestReports, GuestStatesAccumulate)
{
    status("guest_state: 341\n");
    status("guest_state: 320\n");
    // Codes are kept in order of arrival, each followed by a comma and a space, so the list ends
    // in a separator.
    EXPECT_EQ(state.report.guest_states, "341, 320, ");
    EXPECT_TRUE(state.flag(State_flag::ad_join_reported));
    // A stopped service turns the watchdog off.
    state.crash_watchdog = 12;
    status("guest_state: 301\n");
    EXPECT_EQ(state.crash_watchdog, -1);
    // The restart of a desktop joining its domain at this start is taken as a restart, once.
    cfg.set_flag(Cfg_flag::needs_ad_join);
    status("guest_state: 310\n");
    EXPECT_TRUE(state.flag(State_flag::restart_on_exit));
    state.clear_flag(State_flag::restart_on_exit);
    // needs_ad_join is still set here, so ad_joined alone keeps the second 310 from being taken as
    // a restart.
    state.set_flag(State_flag::ad_joined);
    status("guest_state: 310\n");
    EXPECT_FALSE(state.flag(State_flag::restart_on_exit));
}

TEST_F(GuestReports, ErrorStatusEndsTheSession)
{
    EXPECT_EQ(status("computer_name: DESK-1\n"), 0);
    EXPECT_EQ(state.report.computer_name, "DESK-1");
    EXPECT_EQ(state.guest_exit_code, 0);
    // Zero is success and leaves the message empty; a positive status comes back negated, so 5
    // becomes -5 in the return code, the exit code and the message lookup.
    EXPECT_EQ(status("mavo_status: 0\n"), 0);
    EXPECT_EQ(state.report.message, "");
    cfg.pool_instance = 2;
    const time_t before = time(nullptr);
    EXPECT_EQ(status("mavo_status: 5\n"), -5);
    EXPECT_EQ(state.guest_exit_code, -5);
    EXPECT_EQ(state.report.message, pelor_err_to_str(-5));
    EXPECT_TRUE(state.flag(State_flag::report_now));
    // The timeout is in minutes and the deadline in absolute seconds. The time was read before the
    // call, so the lower bound holds even if the clock ticks meanwhile.
    EXPECT_GE(state.shutdown_deadline, before + cfg.guest_term_timeout * 60);
}

TEST_F(GuestReports, StoredFieldsAndTheirReport)
{
    // Three of the four keys land in fields of another name: termination_message in message,
    // x11qzd_state in x11vnc_state and 3d_licence_status in spice_streaming_agent_state.
    status("usb_state: on\ntermination_message: bye\nx11qzd_state: running\n3d_licence_status: licensed\n");
    EXPECT_EQ(state.report.usb_state, "on");
    EXPECT_EQ(state.report.message, "bye");
    EXPECT_EQ(state.report.x11vnc_state, "running");
    EXPECT_EQ(state.report.spice_streaming_agent_state, "licensed");
    EXPECT_TRUE(state.flag(State_flag::report_now));
    // An empty report changes nothing and is still answered.
    status("");
    EXPECT_FALSE(state.flag(State_flag::report_now));
}

// The MAC links a reported card to a configured one to find its type. The first card is configured
// as "auto" and gets nic1_default_model, the second keeps its own e1000, and the unmatched "x"
// gets an empty type. Keys the guest left out are written as empty strings.
TEST_F(GuestReports, NicInfoGetsTheModels)
{
    _NetCardCfg d, e;
    d.mac = "52:54:00:00:00:01";
    d.type = "auto";
    e.mac = "52:54:00:00:00:02";
    e.type = "e1000";
    cfg.desktop_nics = {d};
    cfg.extra_nics = {e};
    cfg.nic1_default_model = "rtl8139";
    state.clear_flag(State_flag::report_due);
    status("nic_info: [{\"nic_name\":\"eth0\",\"ipaddr\":\"10.1.0.5\",\"mac\":\"52:54:00:00:00:01\"},"
           "{\"nic_name\":\"eth1\",\"mac\":\"52:54:00:00:00:02\",\"gateway\":\"10.1.0.1\"},{\"mac\":\"x\"}]\n");
    EXPECT_EQ(state.report.nic_info,
              "[{\"gateway\":\"\",\"ipaddr\":\"10.1.0.5\",\"mac\":\"52:54:00:00:00:01\",\"netmask\":\"\","
              "\"nic_name\":\"eth0\",\"type\":\"rtl8139\"},{\"gateway\":\"10.1.0.1\",\"ipaddr\":\"\",\"mac\":"
              "\"52:54:00:00:00:02\",\"netmask\":\"\",\"nic_name\":\"eth1\",\"type\":\"e1000\"},{\"gateway\":\"\","
              "\"ipaddr\":\"\",\"mac\":\"x\",\"netmask\":\"\",\"nic_name\":\"\",\"type\":\"\"}]");
    EXPECT_TRUE(state.flag(State_flag::report_due));
    // Unreadable text replaces the stored list with an empty one, unlike gpu_states, where the old
    // list stays.
    status("nic_info: not json\n");
    EXPECT_EQ(state.report.nic_info, "[]");
    // Emptied first, or the "[]" of the previous report would pass the next check.
    state.report.nic_info.clear();
    status("nic_info: " + std::string(1200, '[') + "\n");
    EXPECT_EQ(state.report.nic_info, "[]") << "nested past the reader's limit";
}

TEST_F(GuestReports, LinuxDomainJoinScriptIsQuotedAndQueuedUntilAcknowledged)
{
    cfg.os_type = 5;
    cfg.linux_ad_agent = "Centrify";
    cfg.ad_domain = "corp.example";
    cfg.ad_admin_username = "o'brien";
    cfg.ad_admin_password = "p w;$(x)";
    status("ipaddr: 10.0.2.15\n");
    // Each value is single-quoted for the shell, and a quote inside it closes the string, adds an
    // escaped quote and reopens it: o'brien becomes 'o'\''brien'. The space, semicolon and $(x) of
    // the password thus stay literal.
    EXPECT_EQ(cfg.linux_domain_join_script,
              "/usr/sbin/adjoin -w 'corp.example' -u 'o'\\''brien' -p 'p w;$(x)'");
    ASSERT_EQ(state.messages_to_guest.size(), 1u);
    // The header lines carry the raw values; only the script after __DATA__ is quoted.
    EXPECT_EQ(state.messages_to_guest[0],
              "mavo_cmd: domain_join\ndomain: corp.example\nadmin: o'brien\npassword: p w;$(x)\ntimeout: 120\n"
              "__DATA__\n/usr/sbin/adjoin -w 'corp.example' -u 'o'\\''brien' -p 'p w;$(x)'");
    EXPECT_EQ(logs.count("-p <hidden>"), 1);
    // The text $(x) occurs only in the password, so finding none of it shows the password stayed
    // out of the log.
    EXPECT_EQ(logs.count("$(x)"), 0);
    status("ipaddr: 10.0.2.15\n");
    // The same address again queues a second copy; after the acknowledgement the count stays at 2.
    EXPECT_EQ(state.messages_to_guest.size(), 2u);
    state.set_flag(State_flag::domain_join_acked);
    status("ipaddr: 10.0.2.15\n");
    EXPECT_EQ(state.messages_to_guest.size(), 2u);
    // A gold image joins nothing.
    state.clear_flag(State_flag::domain_join_acked);
    cfg.pelor_flags = PELOR_SFLG_GOLD;
    status("ipaddr: 10.0.2.15\n");
    EXPECT_EQ(state.messages_to_guest.size(), 2u);
}

TEST_F(GuestReports, PerformanceFiguresAreDueOnlyWhenChanged)
{
    performance("cpu_use: 12\n");
    EXPECT_EQ(state.report.sess_cpu_use, 12);
    EXPECT_TRUE(state.flag(State_flag::report_due));
    performance("cpu_use: 12\n");
    EXPECT_FALSE(state.flag(State_flag::report_due));
    performance("mem_use: 40\nswappiness: 3\nsysdisk_use: 4\nuserdisk_use: 5\ndiskwrite_speed: 6\n"
                "diskread_speed: 7\ndiskwr_times: 8\n");
    // A reference, so the disk_status check below sees the result of the later call.
    const auto& r = state.report;
    EXPECT_EQ((std::vector<int>{r.sess_mem_use, r.sess_swappiness, r.sess_sysdisk_use, r.sess_userdisk_use,
                                r.sess_diskwrite_speed, r.sess_diskread_speed, r.sess_diskwr_times}),
              (std::vector<int>{40, 3, 4, 5, 6, 7, 8}));
    performance("disk_status: ok\n");
    EXPECT_EQ(r.disk_status, "ok");
    EXPECT_TRUE(state.flag(State_flag::report_due));
}

TEST_F(GuestReports, GpuStates)
{
    performance(
        "gpu_states: {\"driver_version\":\"535.1\",\"cuda_version\":\"12.2\",\"gpus\":[{\"devno\":0,\"name\":\"A16\","
        "\"busid\":\"00:05.0\",\"fb_mem_usage\":{\"total\":16384,\"used\":\"x\",\"free\":100},\"utilization\":"
        "{\"gpu_util\":7},\"encoder_stats\":{\"session_count\":2},\"grid_licensed_product\":{\"license_status\":1},"
        "\"processes\":[{\"pid\":42,\"pname\":\"app.exe\",\"mem_use\":900}]},{\"name\":\"no bus\"}]}\n");
    const auto& g = state.report.gpu_states;
    EXPECT_EQ(g.driver_version, "535.1");
    EXPECT_EQ(g.cuda_version, "12.2");
    // GPUs are keyed by bus id, so the second entry, which has none, is dropped.
    ASSERT_EQ(g.info().size(), 1u);
    const auto& gpu = g.info().at("00:05.0");
    EXPECT_EQ(gpu.name, "A16");
    EXPECT_EQ(gpu.fb_mem_total, 16384u);
    EXPECT_EQ(gpu.fb_mem_used, 0u) << "a value of another type keeps the default";
    EXPECT_EQ(gpu.fb_mem_free, 100u);
    EXPECT_EQ(gpu.gpu_util, 7u);
    EXPECT_EQ(gpu.encoder_session_count, 2u);
    EXPECT_EQ(gpu.license_status, 1);
    ASSERT_EQ(gpu.processes.size(), 1u);
    EXPECT_EQ(gpu.processes[0].pid, 42);
    EXPECT_EQ(gpu.processes[0].mem_use, 900u);
    EXPECT_TRUE(state.flag(State_flag::report_due));
    // A report that is not JSON keeps the stored list.
    performance("gpu_states: {not json\n");
    EXPECT_EQ(g.info().size(), 1u);
    EXPECT_FALSE(state.flag(State_flag::report_due));
    MAVO::Session_records::Gpu_states out;
    EXPECT_NE(JsonToGpuStates("[1,2", out), 0);
}

TEST_F(GuestReports, LogRecordAtItsLevel)
{
    io.log(record("message: disk is slow\nlog_level: 1\nprefix: agent\n"));
    EXPECT_EQ(answers().size(), 1u);
    // The prefix and a colon go before the message, and log_level 1 maps to the warning level.
    EXPECT_EQ(logs.exact(PELOR_LOG_WARN, "agent: disk is slow"), 1);
}

TEST_F(GuestReports, DistributionNameOfAGold)
{
    pelor_test::Temp_dir dir("gold");
    cfg.dir = dir.path();
    cfg.pelor_flags = PELOR_SFLG_GOLD;
    const std::string gold = dir / "mavo.gold";
    pelor_test::write_file(gold, "version=2\n");
    // Line breaks and NULs would add keys of their own to the metadata.
    status(std::string("distribution_name: ubuntu\rversion=9\n"));
    // The explicit length of 7 keeps the NUL and what follows it in the string. A refused name is
    // logged but still returns 0.
    EXPECT_EQ(save_distro(std::string("deb\0ian", 7)), 0);
    EXPECT_EQ(save_distro("deb\nversion=9"), 0);
    EXPECT_EQ(pelor_test::read_file(gold), "version=2\n");
    EXPECT_GE(logs.count(PELOR_LOG_WARN, "distribution name holds a line break or NUL"), 2);
    status("distribution_name: debian\n");
    status("distribution_name: centos\n");
    // The first accepted name is appended once; the later "centos" changes nothing.
    EXPECT_EQ(pelor_test::read_file(gold), "version=2\ndistro=debian\n");
    // A provisioned desktop records nothing; an unwritable gold directory fails.
    cfg.dir = dir / "missing";
    EXPECT_EQ(save_distro("debian"), -85);
    cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    // cfg.dir still names the missing directory, so 0 here means the file was not even tried.
    EXPECT_EQ(save_distro("debian"), 0);
}

TEST_F(GuestReports, DistributionNameIsNotAppendedThroughALink)
{
    // The gold's directory is the service account's: a link it plants at the metadata's name
    // is refused, and the file it points at keeps its content.
    pelor_test::Temp_dir dir("gold");
    cfg.dir = dir.path();
    cfg.pelor_flags = PELOR_SFLG_GOLD;
    const std::string secret = dir / "secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    ASSERT_EQ(symlink(secret.c_str(), (dir / "mavo.gold").c_str()), 0);
    // Following the link would have appended a distro line to the target, which the next check
    // would catch.
    EXPECT_EQ(save_distro("debian"), -85);
    EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
}

}  // namespace
