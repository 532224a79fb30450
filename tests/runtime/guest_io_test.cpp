// The guest-service agent's frames over a socket pair: the answer code and size of every
// command, the commands that go unanswered, the drain after a bad or oversized frame, the
// early end of a body, the watchdog, the status poll and the masked log lines.
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/msg.h>

#include "guest_fixture.h"
#include "guest_io.h"
#include "mavo/session.h"
#include "usb_redirection.h"

using namespace guest_test;

namespace {

using Sizes = std::vector<size_t>;

Sizes sizes_of(const std::vector<Frame>& frames, uint32_t cmd)
{
    Sizes out;
    for (auto& f : frames) {
        EXPECT_EQ(f.cmd, cmd + GUEST_REPLY_BASE) << "answer to " << cmd;
        out.push_back(f.body.size());
    }
    return out;
}

class GuestFrames : public Guest_channel_test {};

TEST_F(GuestFrames, EveryCommandGetsItsCodeAndSizeWhileRunning)
{
    start_service();
    const struct {
        uint32_t cmd;
        Sizes sizes;
    } table[] = {
        {10, {0}},        {13, {0}},     {'1', {0}},       {'A', {1024}},    {'C', {16}},  {'D', {1}},
        {'F', {1}},       {'I', {784}},  {'L', {0}},       {'M', {1}},       {'O', {1}},   {'P', {32}},
        {'Q', {1}},       {'R', {1024, 1024}},             {'S', {0}},       {'T', {12}},  {'U', {1}},
        {'V', {0}},       {'d', {4096}}, {'f', {1}},       {'i', {16, 16}},  {'j', {16}},  {'l', {0}},
        {'q', {1}},       {'t', {0}},    {'u', {288}},     {'v', {1}},       {'z', {256}}, {0x81, {0}},
        {0xFF, {0}},
    };
    for (auto& row : table)
        EXPECT_EQ(sizes_of(command(row.cmd), row.cmd), row.sizes) << "command " << row.cmd;
    // "p" carries its mask while the service runs.
    EXPECT_EQ(sizes_of(exchange(header('p', 4) + u32(4)), 'p'), Sizes{0});
    EXPECT_EQ(state.report.pmask, 4u);
}

TEST_F(GuestFrames, UnansweredCommands)
{
    // Before "S" the polls, the domain parameters, the time and the time zone go unanswered.
    for (uint32_t cmd : {'A', 'Q', 'T', 'z', 'q'})
        EXPECT_TRUE(command(cmd).empty()) << char(cmd);
    // Values without a row, below 10 and above 255 included.
    for (uint32_t cmd : {0u, 9u, 11u, 12u, 14u, 32u, uint32_t('2'), uint32_t('B'), uint32_t('Z'), uint32_t('e'),
                         256u, 50081u}) {
        EXPECT_TRUE(command(cmd).empty()) << cmd;
        EXPECT_EQ(logs.count(PELOR_LOG_INFO, "CG: unknown guest cmd 0x" + [&] {
            char hex[16];
            snprintf(hex, sizeof hex, "%x", cmd);
            return std::string(hex) + " (";
        }()), 1) << cmd;
    }
    // After "s", "X" and "x" they go unanswered again.
    for (uint32_t stop : {'s', 'X', 'x'}) {
        start_service();
        EXPECT_EQ(command(stop).size(), 1u);
        EXPECT_FALSE(io.vm_start_status());
        for (uint32_t cmd : {'A', 'Q', 'T', 'z'})
            EXPECT_TRUE(command(cmd).empty()) << char(stop) << " then " << char(cmd);
    }
}

TEST_F(GuestFrames, WrongMagicIsDrainedBeforeTheNextFrame)
{
    put(header('C', 0, 0xDEADBEEF) + std::string(300, 'j'));
    io.handle_io();
    EXPECT_TRUE(answers().empty());
    int left = -1;
    ASSERT_EQ(ioctl(io.fd(), FIONREAD, &left), 0);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "bad data,len:300"), 1);
    EXPECT_EQ(sizes_of(command('C'), 'C'), Sizes{16});
}

TEST_F(GuestFrames, TextLengthLimit)
{
    // 65536 bytes of text are read and run; one more is refused and drained.
    auto text_of = [](size_t size) {
        std::string text = "guest_cmd: get_guest_idle_time\n";
        while (text.size() + 8 <= size)
            text += "k: vvvv\n";
        return text + std::string(size - text.size(), '\n');
    };
    const auto read = exchange(text_frame(text_of(65536), 65536));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].cmd, 50035u);
    EXPECT_EQ(read[0].body, std::string("\x0f\0\0\0", 4));

    EXPECT_TRUE(exchange(text_frame(text_of(65537), 65537)).empty());
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "message from guest is too large: 65537"), 1);
    EXPECT_EQ(sizes_of(command('C'), 'C'), Sizes{16});
}

TEST_F(GuestFrames, ProtocolMaskNotReadWhileStoppedFailsTheNextHeader)
{
    EXPECT_EQ(sizes_of(exchange(header('p', 4) + u32(0x20)), 'p'), Sizes{0});
    EXPECT_EQ(state.report.pmask, 0u);
    // The four mask bytes now start the next header.
    EXPECT_TRUE(exchange(header('C')).empty());
    EXPECT_EQ(logs.count(PELOR_LOG_DBG, "error message from guest:20000"), 1);
    EXPECT_EQ(sizes_of(command('C'), 'C'), Sizes{16});
}

// A body cut short by the end of the stream runs nothing; the next header read closes.
TEST_F(GuestFrames, BodyEndingEarlyRunsNothing)
{
    const std::string text = "guest_cmd: get_guest_idle_time\n";
    put(text_frame(text, 100));
    put(header('G', 50) + "E short line");
    ASSERT_EQ(::shutdown(guest, SHUT_WR), 0);
    io.handle_io();
    EXPECT_TRUE(answers().empty());
    EXPECT_GE(io.fd(), 0);
    io.handle_io();
    // With the "#" drained the "G" never came through; the channel sees the end.
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "CG: guest disconnected"), 1);
    EXPECT_EQ(io.fd(), -1);
    EXPECT_EQ(logs.count("G: short line"), 0);
}

TEST_F(GuestFrames, LogLineBodyEndingEarlyIsNotLogged)
{
    put(header('G', 50) + "E short line");
    ASSERT_EQ(::shutdown(guest, SHUT_WR), 0);
    io.handle_io();
    // "G" is answered before its body is read.
    EXPECT_EQ(sizes_of(answers(), 'G'), Sizes{0});
    EXPECT_EQ(logs.count("G: short line"), 0);
}

TEST_F(GuestFrames, GuestLogLinesAndMasking)
{
    const struct {
        std::string body;
        pelor_log_level_t level;
        std::string logged;
    } table[] = {
        {"E disk failed", PELOR_LOG_ERR, "G: disk failed"},
        {"W low memory", PELOR_LOG_WARN, "G: low memory"},
        {"N started", PELOR_LOG_NOTE, "G: started"},
        {"plain line", PELOR_LOG_INFO, "G: plain line"},
        {"cscript joinad.vbs corp.example joiner Pw-secret-1", PELOR_LOG_INFO, "G: cscript joinad.vbs <hidden>"},
        {"cscript joinad.vbs 123456789", PELOR_LOG_INFO, "G: cscript joinad.vbs"},
        // UTF-16 text of ASCII characters.
        {std::string("h\0i\0 \0t\0h\0e\0r\0e\0", 16), PELOR_LOG_INFO, "G: hi there"},
    };
    state.log_level = PELOR_LOG_DBG;
    for (auto& row : table) {
        logs.lines.clear();
        EXPECT_EQ(sizes_of(exchange(header('g', uint32_t(row.body.size())) + row.body), 'g'), Sizes{0});
        EXPECT_EQ(logs.exact(row.level, row.logged), 1) << row.logged;
    }
    EXPECT_EQ(logs.count("Pw-secret-1"), 0);
    EXPECT_EQ(logs.count("123456789"), 0);
    EXPECT_TRUE(exchange(header('g', 65537) + std::string(65537, 'x')).size() == 1);
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "GCMD_LOGMSGA message from guest is too large: 65537"), 1);
    EXPECT_EQ(sizes_of(command('C'), 'C'), Sizes{16});
}

TEST_F(GuestFrames, WatchdogArmedByStartAndRearmedByEveryHeader)
{
    command('Q');
    EXPECT_EQ(state.crash_watchdog, -1);
    start_service();
    EXPECT_EQ(state.crash_watchdog, 30);
    state.crash_watchdog = 3;
    // A second "S" is only answered; its header re-arms.
    EXPECT_EQ(sizes_of(command('S'), 'S'), Sizes{0});
    EXPECT_EQ(state.crash_watchdog, 30);
    state.crash_watchdog = 3;
    exchange(header('C', 0, 0x12345678));
    EXPECT_EQ(state.crash_watchdog, 30) << "re-armed before the magic is tested";
    command('s');
    EXPECT_EQ(state.crash_watchdog, -1);
    command('C');
    EXPECT_EQ(state.crash_watchdog, -1);
    state.set_flag(State_flag::watchdog_rearm);
    command('C');
    EXPECT_EQ(state.crash_watchdog, 30);
    EXPECT_FALSE(state.flag(State_flag::watchdog_rearm));

    // A poll after the watchdog declared the guest hung clears the status for the next report.
    start_service();
    state.report.sess_status = 1;
    command('Q');
    EXPECT_EQ(state.report.sess_status, 0);
    EXPECT_TRUE(state.flag(State_flag::report_due));
}

TEST_F(GuestFrames, StatusPollBits)
{
    start_service();
    state.set_flag(State_flag::session_started);
    auto poll = [&] {
        const auto a = command('Q');
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? -1 : int(uint8_t(a[0].body[0]));
    };
    EXPECT_EQ(poll(), 0);
    state.set_flag(State_flag::shutdown_requested);
    state.set_flag(State_flag::notify_timezone);
    state.set_flag(State_flag::vcpus_resumed);
    state.set_flag(State_flag::notify_clock_resumed);
    state.set_flag(State_flag::notify_password_rewrite);
    state.set_flag(State_flag::user_assigned);
    state.messages_to_guest.push_back("text");
    EXPECT_EQ(poll(), 0x01 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40 | 0x80);
    // The shutdown request and the waiting text stay; the others were reported once.
    EXPECT_EQ(poll(), 0x01 | 0x20);
    // A user of a desktop with a domain-join script is available once the join is acknowledged.
    cfg.linux_domain_join_script = "join";
    state.set_flag(State_flag::user_assigned);
    EXPECT_EQ(poll() & 0x04, 0);
    state.set_flag(State_flag::domain_join_acked);
    EXPECT_EQ(poll() & 0x04, 0x04);
}

TEST_F(GuestFrames, LinuxStartQueuesConfigurationForTheNextPoll)
{
    cfg.os_type = 5;
    cfg.set_flag(Cfg_flag2::linux_auto_eject_agent_cd);
    state.set_flag(State_flag::session_started);
    EXPECT_TRUE(command('S').empty());
    EXPECT_TRUE(io.vm_start_status());
    EXPECT_EQ(hmp_lines(), "eject -f ide1-cd1\n");
    const auto q = command('Q');
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(uint8_t(q[0].body[0]), 0x20);
    const auto text = exchange(text_frame("guest_cmd: get_text_message\n", 28));
    ASSERT_EQ(text.size(), 2u);
    const std::string expected = "mavo_cmd: guest_configure\ninitial_delay: 10\n";
    EXPECT_EQ(text[0].body, u32(uint32_t(expected.size())));
    EXPECT_EQ(text[1].body, expected);
    // An empty queue gets no answer.
    EXPECT_TRUE(exchange(text_frame("guest_cmd: get_text_message\n", 28)).empty());
}

TEST_F(GuestFrames, WindowsStartSwapsTheToolsDisc)
{
    cfg.vmagentcd = "/iso/tools.iso";
    cfg.path_cdrom1 = "/iso/user.iso";
    const time_t before = time(nullptr);
    EXPECT_EQ(sizes_of(command('S'), 'S'), Sizes{0});
    EXPECT_EQ(hmp_lines(), "eject -f ide1-cd0\ninfo block\n");
    EXPECT_GE(state.cdrom_change_at, before + 2);
    // "!" acts only while the service is not running.
    EXPECT_TRUE(command('!').empty());
    command('s');
    EXPECT_EQ(sizes_of(command('!'), '!'), Sizes{0});
    EXPECT_EQ(hmp_lines(), "change ide1-cd0 \"/iso/tools.iso\"\ninfo block\n");
}

// On a client device the guest's start tells the USB monitor once, through a queue that only
// the runtime's own account may use; a monitor that stopped reading never holds up the channel.
TEST_F(GuestFrames, ClientDeviceStartTellsTheUsbMonitorOnce)
{
    // A queue namespace of this test's own: the machine's queues stay out of reach.
    ASSERT_EQ(unshare(CLONE_NEWIPC), 0);
    state.tevo_mode = 1;
    EXPECT_EQ(sizes_of(command('S'), 'S'), Sizes{0});
    EXPECT_EQ(sizes_of(command('S'), 'S'), Sizes{0});
    const int queue = msgget(ftok("/tmp", 12852), 0);
    ASSERT_GE(queue, 0);
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    ASSERT_EQ(info.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(info.msg_qnum, 1u) << "one command for one start";
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "send:1 to usb monitor"), 1);

    // Room for the one command already waiting: the next start's command is dropped.
    info.msg_qbytes = usb_monitor_msg_size;
    ASSERT_EQ(msgctl(queue, IPC_SET, &info), 0);
    command('s');
    EXPECT_EQ(sizes_of(command('S'), 'S'), Sizes{0});
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "usb monitor queue is full, dropped command 1"), 1);
    struct {
        long type;
        char text[64];
    } msg{};
    EXPECT_EQ(msgrcv(queue, &msg, sizeof msg.text, 0, IPC_NOWAIT), usb_monitor_msg_size);
    EXPECT_EQ(msg.type, usb_monitor_msg_type);
    EXPECT_EQ(std::string(msg.text, usb_monitor_msg_size), std::string(1, '\1') + std::string(15, '\0'));
    EXPECT_LT(msgrcv(queue, &msg, sizeof msg.text, 0, IPC_NOWAIT), 0);
}

TEST_F(GuestFrames, SessionStartOfAPoolInstancePausesIt)
{
    cfg.pool_instance = 3;
    state.pool_start_deadline = 99;
    state.report.ipv4addr = "10.0.2.15";
    state.report.guest_states = "300, 341, ";
    start_service();
    command('Q');
    command('Q');
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_NE(sink.events[0].find("Session Started"), std::string::npos) << sink.events[0];
    EXPECT_TRUE(state.flag(State_flag::session_started));
    EXPECT_TRUE(state.flag(State_flag::welcome_message_pending));
    EXPECT_EQ(hmp_lines(), "stop\n");
    EXPECT_TRUE(state.vcpus_paused);
    EXPECT_EQ(state.pool_start_deadline, 0);
}

TEST_F(GuestFrames, ShutdownAndRebootReports)
{
    const struct {
        uint32_t cmd;
        bool immediate_spice;
        unsigned pmask;
    } table[] = {{'X', true, 4}, {'X', false, 0}, {'x', true, 0x25}, {'x', false, 0x25}};
    for (auto& row : table) {
        start_service();
        state.report.pmask = 0x25;
        state.report.flags = DESKTOP_AVAILABLE;
        state.clear_flag(State_flag::report_now);
        cfg.set_flag(Cfg_flag::immediate_spice_availability, row.immediate_spice);
        EXPECT_EQ(command(row.cmd).size(), 1u);
        EXPECT_EQ(state.report.pmask, row.pmask) << char(row.cmd) << row.immediate_spice;
        EXPECT_EQ(state.report.flags, DESKTOP_AVAILABLE | DESKTOP_SHUTTING_DOWN);
        EXPECT_TRUE(state.flag(State_flag::report_now));
    }
}

TEST_F(GuestFrames, CharacteristicsOfADomainJoinedGold)
{
    const struct {
        unsigned pelor_flags;
        bool kill_on_reboot;
        int trust_warning;
    } table[] = {
        {PELOR_SFLG_PROVISIONED_FOR_VDI, true, 0},
        {PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_LONG_VDI, false, 1},
        {PELOR_SFLG_GOLD, false, 0},
    };
    for (auto& row : table) {
        state.clear_flag(State_flag::kill_on_reboot);
        logs.lines.clear();
        cfg.pelor_flags = row.pelor_flags;
        EXPECT_EQ(command(0x81).size(), 1u);
        EXPECT_EQ(state.flag(State_flag::kill_on_reboot), row.kill_on_reboot) << row.pelor_flags;
        EXPECT_EQ(logs.count(PELOR_LOG_ERR, "may lead to trust errors"), row.trust_warning);
    }
    // Without the domain bit nothing changes.
    state.clear_flag(State_flag::kill_on_reboot);
    cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    command(0x80);
    EXPECT_FALSE(state.flag(State_flag::kill_on_reboot));
}

TEST_F(GuestFrames, TextCommandsWithoutHandlers)
{
    const auto unknown = exchange(text_frame("guest_cmd: no_such_thing\n", 25));
    EXPECT_EQ(sizes_of(unknown, '#'), Sizes{0});
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "unknown guest_cmd [no_such_thing]"), 1);
    // Servers report no read-only USB storage.
    cfg.usb_readonly = 1;
    EXPECT_EQ(exchange(text_frame("guest_cmd: usb_readonly_state\n", 30))[0].body, u32(0));
    state.tevo_mode = 1;
    EXPECT_EQ(exchange(text_frame("guest_cmd: usb_readonly_state\n", 30))[0].body, u32(1));
    cfg.usb_readonly = 0;
}

}  // namespace

namespace {

// The runtime's periodic work counts the armed watchdog down every 2 seconds: a guest that says
// nothing for about a minute after "S" is reported hung, and its next frame re-arms the watch.
TEST_F(GuestFrames, SilenceAfterStartIsReportedAfterAboutAMinute)
{
    start_service();
    const time_t t0 = time(nullptr) + 100000;
    int hung_at = -1;
    for (int s = 0; s <= 70 && hung_at < 0; ++s) {
        do_periodical_ops(t0 + s);
        if (state.report.sess_status == 1)
            hung_at = s;
    }
    EXPECT_GE(hung_at, 58);
    EXPECT_LE(hung_at, 62);
    EXPECT_TRUE(state.flag(State_flag::report_due));
    command('C');
    EXPECT_EQ(state.crash_watchdog, 30);
    command('Q');
    EXPECT_EQ(state.report.sess_status, 0);
    state.clear_flag(State_flag::report_due);
}

}  // namespace
