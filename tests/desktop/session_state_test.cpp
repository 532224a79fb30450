#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "gtest/gtest.h"
#include "mavo/map.h"
#include "mavo/session_state.h"
#include "sandbox.h"

using State = MAVO::Session_records::State;
using Monitor_state = MAVO::Session_records::Monitor_state;
using Net_state = MAVO::Session_records::Net_state;
using Gpu_state = MAVO::Session_records::Gpu_state;
using Tap_bytes = MAVO::Session_records::Tap_bytes;

namespace {

MAVO::Util::Map parse(const std::string& text) {
    MAVO::Util::Map m;
    m.parse(text, '0');
    return m;
}

// The keys of a record text, in text order (a key per "key:" line).
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            keys.push_back(line.substr(0, colon));
    }
    return keys;
}

// A runtime record with a distinct value in every field.
Monitor_state sample_run() {
    Monitor_state r;
    r.username = "alice#org-7";
    r.desktop = "win10/3";
    r.r_pid = 1234;
    r.v_pid = 1240;
    r.title = "Windows 10";
    r.master = "/home/m/mavo-orgs/org-7/gold/win10";
    r.uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    r.x11vnc_state = "running";
    r.audio_state = "on";
    r.spice_streaming_agent_state = "off";
    r.id = 3;
    r.memsize = 4194304;
    r.max_memsize = 8388608;
    r.vcpus = 2;
    r.max_vcpus = 4;
    r.is_rds = true;
    r.is_nat = false;
    r.is_excl = true;
    r.flags = 8 | 4;
    r.spice_port = 5901;
    r.vnc_port = 5902;
    r.pulseaudio_port = 4713;
    r.sinker_port = 7000;
    for (int i = 0; i < 4; ++i)
        r.camera_port[i] = 6000 + i;
    r.alt_proto_port = 3389;
    r.alt_qzd_port = 4000;
    r.usb_port = 4001;
    r.pmask = 4 | 32;
    r.idleoff = 600;
    r.max_shutdown_secs = 120;
    r.start_time = 1700000000;
    r.macaddr = "52:54:00:12:34:56";
    r.macaddr_id = "77";
    r.policy_uuid = "p-uuid";
    r.ipv4addr = "10.0.0.5";
    r.computer_name = "DESK-0001";
    r.usb_state = "none";
    r.message = "all good: yes";
    r.sess_cpu_use = 11;
    r.sess_mem_use = 12;
    r.sess_swappiness = 13;
    r.sess_sysdisk_use = 14;
    r.sess_userdisk_use = 15;
    r.guest_states = "agent=up";
    r.vnc_socket = "/var/run/mavo/vnc.sock";
    r.storage_location = "/mnt/stor1";
    r.total_disks_info = "C=40G";
    r.total_networks_info = "eth0=up";
    r.sess_diskwrite_speed = 16;
    r.sess_diskread_speed = 17;
    r.sess_diskwr_times = 18;
    r.disk_status = "ok";
    r.nic_info = "e1000";
    r.sess_status = 1;
    r.is_migrate_session = 1;
    r.migrate_progress = 50;
    r.migrate_result = "running";
    r.is_server = 0;
    r.is_ha = 1;
    r.tap_rkbps = 21;
    r.tap_xkbps = 22;
    r.disklist = "vda vdb";
    r.serial_port[0] = "/dev/ttyS0";
    r.serial_port[15] = "tcp";
    r.parallel_port[0] = 1;
    r.parallel_port[7] = 8;
    r.net_state.vlan = 10;
    r.net_state.is_persist = true;
    r.net_state.tap_fd = 9;
    r.net_state.ratelimit = 100;
    r.net_state.burstlimit = 200;
    r.net_state.downRateLimit = 300;
    r.net_state.downBurstLimit = 400;
    r.net_state.bridge = "br0";
    r.net_state.tap = "tap-1";
    r.rds_users.info()["bob"].start_time = 1700000100;
    r.net_states.info()["eth1"].bridge = "br1";
    r.net_states.info()["eth1"].vlan = 11;
    r.gpu_states.driver_version = "535.1";
    r.gpu_states.cuda_version = "12.2";
    Gpu_state& g = r.gpu_states.info()["0000:3b:00.0"];
    g.busid = "0000:3b:00.0";
    g.name = "GPU A";
    g.fb_mem_total = 1ULL << 34;
    g.gpu_util = 55;
    g.processes.push_back({42, "C", "qemu", 1024});
    return r;
}

void expect_same_run(const Monitor_state& a, const Monitor_state& b) {
    std::ostringstream sa, sb;
    a.serialize(sa);
    b.serialize(sb);
    EXPECT_EQ(sa.str(), sb.str());
}

}  // namespace

// ---- record text

TEST(MonitorState, RoundTripKeepsEveryField) {
    const Monitor_state r = sample_run();
    std::ostringstream out;
    r.serialize(out);
    const Monitor_state back(parse(out.str()));

    EXPECT_EQ(back.username, "alice#org-7");
    EXPECT_EQ(back.message, "all good: yes");  // a colon inside a value stays
    EXPECT_EQ(back.vnc_port, 5902);
    EXPECT_EQ(back.camera_port[3], 6003);
    EXPECT_EQ(back.start_time, 1700000000);
    EXPECT_FALSE(back.is_nat);
    EXPECT_TRUE(back.is_rds);
    EXPECT_EQ(back.serial_port[0], "/dev/ttyS0");
    EXPECT_EQ(back.serial_port[15], "tcp");
    EXPECT_EQ(back.parallel_port[7], 8);
    EXPECT_EQ(back.net_state.bridge, "br0");
    EXPECT_EQ(back.net_state.tap_fd, 9);
    EXPECT_EQ(back.rds_users.info().at("bob").start_time, 1700000100u);
    EXPECT_EQ(back.gpu_states.info().at("0000:3b:00.0").processes.at(0).pname, "qemu");
    // Migration progress and result are written, not read back.
    EXPECT_EQ(back.migrate_progress, 0);
    EXPECT_EQ(back.migrate_result, "");
    Monitor_state expected = r;
    expected.migrate_progress = 0;
    expected.migrate_result.clear();
    expect_same_run(back, expected);
}

TEST(MonitorState, KeysWithoutBlankAndSerialPorts) {
    Monitor_state r;
    std::ostringstream out;
    r.serialize(out);
    const std::string text = out.str();
    for (const char* line : {"\nvnc_port:0\n", "\npulseaudio_port:0\n", "\ncamera_port[2]:0\n", "\nis_ha:0\n",
                             "\ndisklist:\n", "\nspice_port: 0\n", "\nparallel_port:0,0,0,0,0,0,0,0,\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("\nserial_port:" + std::string(16, ',') + "\n"), std::string::npos);

    // Both forms of a line read alike; sixteen empty ports read back as sixteen empty texts.
    Monitor_state a(parse("vnc_port:5905\n")), b(parse("vnc_port: 5905\n"));
    EXPECT_EQ(a.vnc_port, 5905);
    EXPECT_EQ(b.vnc_port, 5905);
    Monitor_state c;
    for (auto& s : c.serial_port)
        s = "x";
    c.deserialize(parse("serial_port:" + std::string(16, ',') + "\n"));
    for (const auto& s : c.serial_port)
        EXPECT_EQ(s, "");
    // Fewer pieces leave the remaining entries as they were.
    c.serial_port[5] = "keep";
    c.deserialize(parse("serial_port:a,b,\n"));
    EXPECT_EQ(c.serial_port[0], "a");
    EXPECT_EQ(c.serial_port[5], "keep");
}

TEST(MonitorState, NewRecordDefaults) {
    Monitor_state r;
    EXPECT_EQ(r.vcpus, 1);
    EXPECT_TRUE(r.is_nat);
    EXPECT_EQ(r.net_state.tap_fd, -1);
    // A missing key reads as 0 / false / empty, not as the constructor's default.
    Monitor_state e(parse("username: u\n"));
    EXPECT_EQ(e.vcpus, 0);
    EXPECT_FALSE(e.is_nat);
}

TEST(State, SerializeAndReadBack) {
    State s;
    s.init(7, 2);
    s.run() = sample_run();
    s.set_cpu_usage(33);
    s.user_conn().protocol = 2;
    s.user_conn().broker_refcnt = 1;
    s.user_conn().set_disp_kbps(1, 40);
    s.user_conn().last_disconnected_at = 99;
    s.tap_rkbps().kbps = 500;  // the node service's own figure
    s.tap_xkbps().kbps = 600;
    std::ostringstream drop;
    s.report_to_cm(drop);  // last_cpu_usage = 33
    ASSERT_EQ(s.last_cpu_usage(), 33);

    std::ostringstream out;
    s.serialize(out);
    const State back(parse(out.str()));
    EXPECT_EQ(back.sid(), 7);
    EXPECT_EQ(back.cpu_usage(), 33);
    EXPECT_EQ(back.last_cpu_usage(), 0);
    // The runtime's later "tap_rkbps" line wins.
    State& b = const_cast<State&>(back);
    EXPECT_EQ(b.tap_rkbps().kbps, 21u);
    EXPECT_EQ(b.tap_xkbps().kbps, 22u);
    EXPECT_EQ(back.user_conn().protocol, 2u);
    EXPECT_EQ(back.user_conn().broker_refcnt, 1);
    EXPECT_EQ(back.user_conn().disp_kbps, 40u);
    EXPECT_EQ(back.user_conn().last_disconnected_at, 99);
    EXPECT_EQ(back.vncport(), -1);  // not carried
    expect_same_run(back.run(), [] {
        Monitor_state r = sample_run();
        r.migrate_progress = 0;
        r.migrate_result.clear();
        return r;
    }());
}

// ---- report to the cluster master

TEST(State, ReportToCmKeyOrderAndGolden) {
    State s;
    s.init(1, 0);
    s.run() = sample_run();
    s.run().is_server = 1;  // a server desktop reports the runtime's tap figures
    s.set_cpu_usage(12);
    s.user_conn().protocol = 2;
    s.rds_conn("bob").broker_refcnt = 2;
    std::ostringstream out;
    s.report_to_cm(out);
    const std::string text = out.str();

    ASSERT_EQ(text.rfind("__SPLIT__0\n", 0), 0u);
    const std::vector<std::string> expected = {
        "username", "desktop", "id", "computer_name", "storage_location", "total_disks_info", "total_networks_info",
        "ipv4addr", "macaddr", "flags", "start_time", "memsize", "max_memsize", "vcpus", "max_vcpus", "cpu_usage",
        "cpu_per_thread", "tap_rkbps", "tap_xkbps", "sess_cpu_use", "sess_mem_use", "sess_swappiness",
        "sess_sysdisk_use", "sess_userdisk_use", "bridge", "tap", "vlan", "sess_diskwrite_speed",
        "sess_diskread_speed", "sess_diskwr_times", "sess_status", "guest_states", "is_server", "disk_status",
        "nic_info", "protocol", "broker_refcnt", "disp_kbps", "last_disconnected_at", "rds_users", "net_states",
        "driver_version", "cuda_version", "gpu_states"};
    EXPECT_EQ(keys_of(text.substr(11)), expected);
    EXPECT_NE(text.find("\ntap_rkbps: 21\n"), std::string::npos);
    // Each RDS user carries its connection from the table.
    EXPECT_NE(text.find("rds_users: username: bob;start_time: 1700000100;protocol: 4294967295;broker_refcnt: 2;"),
              std::string::npos);

    const std::string golden_path = std::string(PELOR_TEST_DATA_DIR) + "/desktop/report_to_cm.txt";
    if (getenv("PELOR_UPDATE_GOLDEN"))
        std::ofstream(golden_path) << text;
    std::ifstream golden(golden_path);
    ASSERT_TRUE(golden) << "golden file missing";
    std::stringstream want;
    want << golden.rdbuf();
    EXPECT_EQ(text, want.str());
}

TEST(State, MetricsChanged) {
    struct Case {
        int reported, now;
        bool changed;
    } cases[] = {{50, 55, false}, {50, 56, true}, {50, 45, false}, {50, 44, true}, {50, 50, false}};
    for (const Case& c : cases) {
        State s;
        s.set_cpu_usage(c.reported);
        std::ostringstream drop;
        s.report_to_cm(drop);
        EXPECT_FALSE(s.metrics_changed()) << "right after a report nothing changed";
        s.set_cpu_usage(c.now);
        EXPECT_EQ(s.metrics_changed(), c.changed) << c.reported << " -> " << c.now;
    }
    State s;
    std::ostringstream drop;
    s.report_to_cm(drop);
    s.user_conn().set_disp_kbps(3, 10);
    EXPECT_TRUE(s.metrics_changed());
    s.report_to_cm(drop);
    EXPECT_FALSE(s.metrics_changed());
    s.tap_xkbps().kbps = 1;
    EXPECT_TRUE(s.metrics_changed());
    s.report_to_cm(drop);
    EXPECT_FALSE(s.metrics_changed());
    // The reported halves of the in-guest counters follow the report.
    s.run().sess_mem_use = 80;
    s.report_to_cm(drop);
    EXPECT_EQ(s.run().reported.sess_mem_use, 80);
}

// ---- guest texts cannot add keys

TEST(State, GuestTextWithLineEndCannotOverrideKeys) {
    State s;
    s.run() = sample_run();
    s.run().computer_name = "EVIL\nv_pid: 1\r\nsid: 99";
    s.run().message = "hi\n__SPLIT__0\nusername: mallory";
    s.run().guest_states = "x__DATA__";
    s.run().net_states.info()["eth2"].bridge = "br;vlan: 4000|nic_name: eth9";
    s.run().gpu_states.info()["0000:3b:00.0"].processes[0].pname = "p,pid: 7&pid: 8";

    std::ostringstream out;
    s.serialize(out);
    const State back(parse(out.str()));
    EXPECT_EQ(back.run().v_pid, 1240);
    EXPECT_EQ(back.sid(), 0);
    EXPECT_EQ(back.run().username, "alice#org-7");
    EXPECT_EQ(back.run().computer_name, "EVIL v_pid: 1  sid: 99");
    EXPECT_EQ(back.run().disklist, "vda vdb");  // nothing after "__DATA__" lost
    EXPECT_EQ(back.run().net_states.info().size(), 2u);
    EXPECT_EQ(back.run().net_states.info().at("eth2").vlan, 0);
    const auto& procs = back.run().gpu_states.info().at("0000:3b:00.0").processes;
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(procs[0].pid, 42);

    std::ostringstream report;
    s.report_to_cm(report);
    MAVO::Util::Map outer;
    outer.parse(report.str(), '0');
    ASSERT_EQ(outer.inner().size(), 1u);
    EXPECT_EQ(outer.inner()[0]["username"], "alice#org-7");
}

// Values are checked a word at a time as they are copied into a report: at every length and with
// each byte the texts replace at every position, the report writes what state_text and
// state_list_text make of the value, and a stream the same. Bytes the word check only suspects
// (a tab, a NUL, the byte below a carriage return) come out unchanged.
TEST(State, ValuesInAReportAreDefusedAtAnyLengthAndPosition)
{
    const std::string bytes = std::string("\r\n_|;&,\t\x0c") + '\0';
    for (size_t n = 1; n <= 19; ++n)
        for (size_t at = 0; at < n; ++at)
            for (const char c : bytes) {
                std::string value;
                for (size_t i = 0; i < n; ++i)
                    value += char('a' + i % 26);
                value[at] = c;
                if (c == '_' && at + 1 < n)
                    value = value.substr(0, at) + "__DATA__" + value.substr(at + 1);
                std::string text;
                {
                    MAVO::Text_out out(text);
                    out << MAVO::Util::As_state_text{value} << '|'
                        << MAVO::Util::As_state_list_text{value};
                }
                std::ostringstream stream;
                stream << MAVO::Util::As_state_text{value} << '|'
                       << MAVO::Util::As_state_list_text{value};
                const std::string want =
                    MAVO::Util::state_text(value) + "|" + MAVO::Util::state_list_text(value);
                ASSERT_EQ(text, want) << n << " " << at << " " << int(c);
                ASSERT_EQ(stream.str(), want) << n << " " << at << " " << int(c);
                if (c == '\t' || c == '\x0c' || c == '\0') {
                    EXPECT_EQ(MAVO::Util::state_text(value), value);
                }
            }
}

// ---- nested lists

TEST(NestedLists, EncodingAndReading) {
    Monitor_state r;
    std::ostringstream empty;
    r.rds_users.serialize(empty);
    r.net_states.serialize(empty);
    r.gpu_states.serialize(empty);
    EXPECT_EQ(empty.str(), "driver_version: \ncuda_version: \n");

    r.net_states.info()["eth1"].tap = "t1";
    r.net_states.info()["eth0"].tap = "t0";
    r.net_states.info()["eth0"].is_persist = true;
    std::ostringstream nets;
    r.net_states.serialize(nets);
    EXPECT_EQ(nets.str(),
              "net_states: nic_name: eth0;vlan: 0;is_persist: true;ratelimit: 0;burstlimit: 0;downRateLimit: 0;"
              "downBurstLimit: 0;bridge: ;tap: t0;tap_fd: -1;|nic_name: eth1;vlan: 0;is_persist: false;ratelimit: 0;"
              "burstlimit: 0;downRateLimit: 0;downBurstLimit: 0;bridge: ;tap: t1;tap_fd: -1;\n");

    // Reading a text without eth5 keeps eth5; "is_persist" reads true/false/empty.
    MAVO::Session_records::Net_states target;
    target.info()["eth5"].tap = "kept";
    target.info()["eth0"].is_persist = false;
    EXPECT_FALSE(target.deserialize(parse(nets.str())));
    EXPECT_EQ(target.info().size(), 3u);
    EXPECT_EQ(target.info().at("eth5").tap, "kept");
    EXPECT_TRUE(target.info().at("eth0").is_persist);
    EXPECT_FALSE(target.info().at("eth1").is_persist);
    EXPECT_TRUE(target.deserialize(parse("username: x\n")));

    Gpu_state g;
    g.busid = "b1";
    g.processes = {{1, "C", "a", 10}, {2, "G", "b", 20}};
    std::ostringstream gs;
    g.serialize(gs, ';');
    EXPECT_NE(gs.str().find(";processes: pid: 1,type: C,pname: a,mem_use: 10,&pid: 2,type: G,pname: b,mem_use: 20,;"),
              std::string::npos);

    MAVO::Session_records::Gpu_states gpus;
    gpus.info()["b1"] = g;
    gpus.info()["b1"].license_status = 1;
    std::ostringstream gtext;
    gpus.serialize(gtext);
    MAVO::Session_records::Gpu_states read;
    read.info()["old"].busid = "old";
    read.deserialize(parse(gtext.str()));
    ASSERT_EQ(read.info().size(), 1u);  // the GPU map is replaced
    const Gpu_state& rg = read.info().at("b1");
    EXPECT_EQ(rg.license_status, 1);
    ASSERT_EQ(rg.processes.size(), 2u);
    EXPECT_EQ(rg.processes[1].pname, "b");
    EXPECT_EQ(rg.processes[1].mem_use, 20u);
}

// The node service composes the lists straight into its report text; the state carried across
// a restart still goes through a stream. Both must write the same bytes, also for guest texts
// that need their line ends and list separators defused.
TEST(NestedLists, TextAndStreamWriteTheSameBytes) {
    Monitor_state r = sample_run();
    r.net_states.info()["eth0\n__SPLIT__0"].bridge = "br|0;x&y,z";
    r.net_states.info()["eth1"].tap = "t_1";
    r.rds_users.info()["eve;\r\nusername: root"].start_time = 7;
    MAVO::map<std::string, MAVO::Session_records::User_connection> conns;
    conns["eve;\r\nusername: root"].broker_refcnt = 3;
    r.gpu_states.driver_version = "535\n__DATA__";
    r.gpu_states.info()["b2"].name = "A|B";
    r.gpu_states.info()["b2"].processes = {{3, "C,G", "q&emu", 5}};

    std::ostringstream stream;
    r.rds_users.serialize(stream, &conns);
    r.net_states.serialize(stream);
    r.gpu_states.serialize(stream);
    std::string text = "before\n";
    {
        MAVO::Text_out out(text);
        r.rds_users.serialize(out, &conns);
        r.net_states.serialize(out);
        r.gpu_states.serialize(out);
    }
    EXPECT_EQ(text, "before\n" + stream.str());
    EXPECT_EQ(text.find("__SPLIT__"), std::string::npos);
    EXPECT_EQ(text.find("__DATA__"), std::string::npos);
    EXPECT_EQ(text.find("\nusername"), std::string::npos);
}

TEST(NestedLists, NetStateName) {
    Net_state n;
    n.tap_fd = 5;
    n.bridge = "br0";
    n.tap = "tap9";
    EXPECT_EQ(n.name(), "fd=5 br0/tap9");
    n.vlan = 3;
    n.downBurstLimit = 4;
    EXPECT_EQ(n.name(), "fd=5 br0/tap9 VLAN=3 uplink limits=0,0, downlink limits=0,4");
}

// A list value of many pieces without a colon is one mistake of its sender: one report and one
// stack trace for the whole list (nested lists included), and the good fields still read.
TEST(NestedLists, BadPiecesOfAListAreReportedOnce) {
    std::string many;
    for (int i = 0; i < 500; ++i)
        many += "bad" + std::to_string(i) + "|";
    const MAVO::Util::Map record = parse("username: a\nnet_states: " + many + "nic_name: eth0;tap: t0;junk\n"
                                         "gpu_states: busid: b1;processes: p&q|busid: b2;processes: pid: 3,r\n");
    struct Case {
        const char* what;
        std::function<void()> read;
        const char* count;
        const char* first;
    } cases[] = {
        {"net states",
         [&] {
             MAVO::Session_records::Net_states nets;
             nets.deserialize(record);
             EXPECT_EQ(nets.info().at("eth0").tap, "t0");
         },
         "501 line(s)", "first: bad0"},
        {"GPU states and their processes",
         [&] {
             MAVO::Session_records::Gpu_states gpus;
             gpus.deserialize(record);
             EXPECT_EQ(gpus.info().count("b1"), 1u);
             ASSERT_EQ(gpus.info().at("b2").processes.size(), 1u);
             EXPECT_EQ(gpus.info().at("b2").processes[0].pid, 3);
         },
         "3 line(s)", "first: p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        c.read();
        const std::string err = testing::internal::GetCapturedStderr();
        const size_t at = err.find("assignment is missing colon in: ");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find("assignment is missing colon", at + 1), std::string::npos) << err;
        EXPECT_NE(err.find(c.count, at), std::string::npos) << err;
        EXPECT_NE(err.find(c.first, at), std::string::npos) << err;
        const size_t trace = err.find("Call stack:");
        EXPECT_NE(trace, std::string::npos) << err;
        EXPECT_EQ(err.find("Call stack:", trace + 1), std::string::npos) << err;
    }
}

// ---- measurements

TEST(TapBytes, RateBaselineAndRestart) {
    Tap_bytes t;
    t.update(1000000, 100);  // baseline only
    EXPECT_EQ(t.kbps, 0u);
    t.update(1000000 + 128 * 1000 * 2, 102);  // 128000 bytes/s = 1000 kbit/s
    EXPECT_EQ(t.kbps, 1000u);
    t.update(5000000, 102);  // same second: nothing changes
    EXPECT_EQ(t.kbps, 1000u);
    EXPECT_EQ(t.last_count, 1000000u + 256000u);
    t.update(10, 103);  // counter went backwards: new baseline, no bogus rate
    EXPECT_EQ(t.kbps, 1000u);
    EXPECT_EQ(t.last_count, 10u);
    t.update(10 + 128 * 50, 104);
    EXPECT_EQ(t.kbps, 50u);
}

TEST(State, IdleShutdown) {
    State s;
    s.run().idleoff = 60;
    EXPECT_FALSE(s.need_idle_shutdown(1000));  // starts the count
    EXPECT_EQ(s.idle_since(), 1000);
    EXPECT_FALSE(s.need_idle_shutdown(1059));
    EXPECT_TRUE(s.need_idle_shutdown(1060));
    EXPECT_EQ(s.idle_since(), 0);

    s.user_conn().last_disconnected_at = 2000;
    EXPECT_FALSE(s.need_idle_shutdown(2059));
    EXPECT_TRUE(s.need_idle_shutdown(2060));
    s.user_conn().broker_refcnt = 1;
    EXPECT_FALSE(s.need_idle_shutdown(9999));
    s.user_conn().broker_refcnt = 0;
    s.set_shutdown_requested(true);
    EXPECT_FALSE(s.need_idle_shutdown(9999));
    s.set_shutdown_requested(false);
    s.run().idleoff = 0;
    EXPECT_FALSE(s.need_idle_shutdown(9999));
}

TEST(State, CpuUsageSampling) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        volatile unsigned long spin = 0;
        for (;;)
            spin = spin + 1;
    }
    State s;
    s.run().v_pid = child;
    s.run().vcpus = 1;
    s.update_cpu_usage(100);
    const int first = s.last_utime();
    EXPECT_EQ(s.cpu_usage(), 0);
    EXPECT_EQ(s.last_cpu_usage_at(), 100);
    // Wait until the child has used a measurable amount of CPU.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        State probe;
        probe.run().v_pid = child;
        probe.update_cpu_usage(1);
        return probe.last_utime() > first + 20;
    }));
    s.update_cpu_usage(100);  // same second: nothing
    EXPECT_EQ(s.last_utime(), first);
    s.update_cpu_usage(101);
    EXPECT_GT(s.last_utime(), first);
    EXPECT_GE(s.cpu_usage(), 0);
    EXPECT_LE(s.cpu_usage(), 100);
    EXPECT_GE(s.cpu_per_thread(), s.cpu_usage());
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A vanished process clears v_pid.
    s.update_cpu_usage(102);
    EXPECT_EQ(s.run().v_pid, 0);
}

TEST(State, KillSignalsOnlyChildrenOfTheRuntime) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    State s;
    s.run().v_pid = child;
    s.run().r_pid = getpid() + 1;  // a report naming another runtime
    EXPECT_EQ(s.kill(SIGTERM), -1);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "child must still run";

    s.run().r_pid = getpid();
    EXPECT_EQ(s.kill(SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    State none;
    none.init(-3, 0);
    EXPECT_EQ(none.kill(SIGTERM), -3);
    State nopid;
    nopid.run().v_pid = 1;
    EXPECT_EQ(nopid.kill(SIGTERM), 1);
}

// ---- helpers

TEST(Helpers, HostList) {
    pelor_test::Temp_dir dir;
    pelor_test::write_file(dir / "hosts",
                           "# comment managenode\n"
                           "\n"
                           "10.0.0.1 managenode1 cm\n"
                           "10.0.0.2\tmanagenode2\n"
                           "10.0.0.3  managenode3\n"
                           "10.0.0.1 managenode-again\n"
                           "10.0.0.4 node4\n"
                           "10.0.0.5 managenode5");
    std::vector<std::string> list = {"stale"};
    MAVO::Util::host_list(list, dir / "hosts");
    EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.1", "10.0.0.5"}));
    MAVO::Util::host_list(list, dir / "missing");
    EXPECT_TRUE(list.empty());
}

TEST(Helpers, UuidGenerator) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string u = MAVO::Util::uuid_generator();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(State, ShowDump) {
    State s;
    s.run().pmask = 4 | 32 | 2048;
    s.run().flags = 4 | 8;
    s.run().is_nat = false;
    s.user_conn().protocol = 5;
    std::ostringstream out;
    s.show(out);
    const std::string text = out.str();
    for (const char* line :
         {"  session flags              0x000c\n    display is connected     0x0004\n    desktop is available     0x0008\n"
          "  memory size (kilobytes)  0\n",
          "  supported protocol mask  SPICE, VNC (0x824)\n", "  networking type          bridged\n\n",
          "  expiration time          n/a\n\n", "  display protocol         VNC\n",
          "  TAP recv bandwidth avg   0 Kbps\n", "  in-session disk read and write times  0%\n",
          "  in-session nic info  \n\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    s.set_expiration(-10, "test");
    std::ostringstream later;
    s.show(later);
    EXPECT_NE(later.str().find("  expiration time          reached\n"), std::string::npos);
}

TEST(State, ProtocolsAndDisplayFlags) {
    State s;
    s.set_protocol("alice", "VNC");
    EXPECT_EQ(s.user_conn().protocol, 5u);
    s.run().is_rds = true;
    s.set_protocol("bob", "RDP");
    EXPECT_EQ(s.rds_conn("bob").protocol, 0u);
    EXPECT_EQ(s.user_conn().protocol, 5u);
    s.set_protocol("carol", "no-such");
    EXPECT_EQ(s.rds_conn("carol").protocol, 2u);  // unknown names mean SPICE

    s.user_conn().set_disp_kbps(1, 30);
    s.user_conn().set_disp_kbps(2, 12);
    EXPECT_EQ(s.user_conn().disp_kbps, 42u);
    s.set_display_connected();
    EXPECT_TRUE(s.display_connected());
    s.set_display_disconnected();
    EXPECT_FALSE(s.display_connected());
    EXPECT_TRUE(s.user_conn().conn_kbps.empty());
    EXPECT_EQ(s.user_conn().disp_kbps, 42u);  // kept until the next rate arrives
    EXPECT_GT(s.user_conn().last_disconnected_at, 0);
    s.run().pmask = 4;
    EXPECT_TRUE(s.spice_is_ready());
    s.run().flags = 8;
    EXPECT_TRUE(s.is_available());
}
