// The guest-service agent's channel: the frame reader and writer, one frame per readiness of the
// descriptor, the table of binary commands and the dispatch of the text commands. The guest
// drives every exchange; a frame that is given up on is drained, so that the next call starts on
// a fresh header.
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "configuration_phases.h"
#include "guest_io.h"
#include "h5_whitelist.h"
#include "mavo/debug.h"
#include "mavo/pubaddr.h"
#include "mavo/session_list.h"
#include "mavo/unix.h"
#include "runtime_core.h"
#include "usb_redirection.h"

namespace Runtime {

namespace {

constexpr int guest_watchdog_rearm = 30;

uint64_t now_ms()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool has_pending_input(int fd)
{
    int waiting = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

void drain_guest_channel(int fd, int timeout_ms)
{
    int count = 0;
    while (has_pending_input(fd)) {
        char byte;
        if (pelor_unix_recv_nb(fd, &byte, 1, timeout_ms) <= 0)
            break;
        ++count;
    }
    if (count > 0)
        MAVO::log.printf(PELOR_LOG_INFO, "bad data,len:%d", count);
}

int response_timeout_ms() { return cfg.guest_response_timeout * 1000; }

bool is_timeout(int error) { return error == EINTR || error == EAGAIN || error == ETIMEDOUT; }

// The "Q" and "q" status texts: a bit that is set adds its text, and its side effect runs.
struct Status_builder {
    uint8_t byte = 0;
    std::string text;
    void add(bool on, uint8_t bit, const char* what)
    {
        if (!on)
            return;
        byte |= bit;
        text += what;
    }
};

bool take_flag(State_flag bit)
{
    const bool on = state.flag(bit);
    state.clear_flag(bit);
    return on;
}

}  // namespace

H5Whitelist4TQBrowser* guest_whitelist()
{
    static std::unique_ptr<H5Whitelist4TQBrowser> list;
    if (!list)
        list = std::make_unique<H5Whitelist4TQBrowser>();
    return list.get();
}

// --- Frames ---

long Guest_io::send_to_guest(uint32_t cmd, const void* data, size_t len)
{
    guest_msg_header h{GUEST_MSG_MAGIC, 0, now_ms(), cmd, static_cast<uint32_t>(len)};
    std::vector<char> frame(len + sizeof h, 0);
    memcpy(frame.data(), &h, sizeof h);
    if (len > 0 && data)
        memcpy(frame.data() + sizeof h, data, len);
    const ssize_t written = m_fd >= 0 ? pelor_unix_send(m_fd, frame.data(), frame.size()) : -1;
    if (written != static_cast<ssize_t>(frame.size()))
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to send command response[%u], msglen[%zu], sendlen[%ld].", cmd,
                         frame.size(), static_cast<long>(written));
    else if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "Send command response[%u] ok, msglen[%zu], sendlen[%ld],tick=%llu,time used:%llu",
                         cmd, frame.size(), static_cast<long>(written), static_cast<unsigned long long>(h.tick),
                         static_cast<unsigned long long>(now_ms() - h.tick));
    return written;
}

int Guest_io::recv_from_agent(int& fd, void* buf, size_t len)
{
    const ssize_t n = pelor_unix_recv_nb(fd, buf, len, response_timeout_ms());
    if (n > 0 || (n == 0 && len == 0))
        return 0;
    if (n == 0) {
        // The stream ended inside the body: nothing is run on a partly filled buffer, and the
        // next header read sees the end and closes the channel.
        MAVO::log.printf(PELOR_LOG_NOTE, "guest agent closed after a partial body of %zu byte/s", len);
        return -1;
    }
    if (is_timeout(errno)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "Call recv_from_agent() failed, errno:%d", errno);
        return -1;
    }
    MAVO::log.printf(PELOR_LOG_ERR, "failed to receive %zu byte/s from guest agent, closing %d, errno:%d", len, fd,
                     errno);
    ::close(fd);
    fd = -1;
    return -1;
}

void Guest_io::drain() { drain_guest_channel(m_fd, response_timeout_ms()); }

void Guest_io::answer_u32(uint32_t value) { send_to_guest('#' + GUEST_REPLY_BASE, &value, sizeof value); }

int Guest_io::empty_text_answer() { return send_to_guest('#' + GUEST_REPLY_BASE, nullptr, 0) < 0 ? -1 : 0; }

void Guest_io::activate()
{
    vm_started = false;
    renice_done = 0;
    Unix_socket_connection::activate();
}

void Guest_io::reset()
{
    vm_started = false;
    renice_done = 0;
    protocol_version = 0;
}

const Guest_io::Frame_row Guest_io::frame_rows[] = {
    {10, &Guest_io::on_empty},
    {13, &Guest_io::on_empty},
    {'!', &Guest_io::on_install_finished},
    {'#', &Guest_io::on_text},
    {'$', &Guest_io::on_credentials},
    {'1', &Guest_io::on_protocol_start},
    {'@', &Guest_io::on_share},
    {'A', &Guest_io::on_ad_params},
    {'C', &Guest_io::on_computer_name},
    {'D', &Guest_io::on_data_copy},
    {'F', &Guest_io::on_features},
    {'G', &Guest_io::on_log_line},
    {'I', &Guest_io::on_nics},
    {'L', &Guest_io::on_available},
    {'M', &Guest_io::on_deployment_mode},
    {'O', &Guest_io::on_image_type},
    {'P', &Guest_io::on_management_address},
    {'Q', &Guest_io::on_status_poll},
    {'R', &Guest_io::on_nic_models},
    {'S', &Guest_io::on_service_start},
    {'T', &Guest_io::on_host_time},
    {'U', &Guest_io::on_gpu_image},
    {'V', &Guest_io::on_vdagent},
    {'X', &Guest_io::on_shutting_down},
    {'Y', &Guest_io::on_whitelist},
    {'d', &Guest_io::on_disks},
    {'f', &Guest_io::on_service_features},
    {'g', &Guest_io::on_log_line},
    {'i', &Guest_io::on_nat_addresses},
    {'j', &Guest_io::on_user_net},
    {'l', &Guest_io::on_pre_start},
    {'p', &Guest_io::on_protocols},
    {'q', &Guest_io::on_status_poll2},
    {'s', &Guest_io::on_service_stop},
    {'t', &Guest_io::on_deprecated},
    {'u', &Guest_io::on_watermark},
    {'v', &Guest_io::on_client_image},
    {'x', &Guest_io::on_shutting_down},
    {'y', &Guest_io::on_whitelist_length},
    {'z', &Guest_io::on_timezone},
};

int Guest_io::handle_io()
{
    static const auto table = [] {
        std::array<Frame_cmd, 256> t{};
        for (const Frame_row& row : frame_rows)
            t[row.cmd] = row.handler;
        for (unsigned c = 128; c < 256; ++c)
            t[c] = &Guest_io::on_characteristics;
        return t;
    }();

    guest_msg_header h{};
    size_t got = 0;
    const ssize_t n = pelor_unix_recv_nb(m_fd, &h, sizeof h, response_timeout_ms(), &got);
    if (n < 0) {
        if (is_timeout(errno)) {
            drain();
            return 0;
        }
        const int error = errno;
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to read from guest:errno(%d): %s", error, strerror(error));
        ::close(m_fd);
        m_fd = -1;
        return 0;
    }
    if (n == 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "CG: guest disconnected, m_fd=%d", m_fd);
        ::close(m_fd);
        m_fd = -1;
        return 0;
    }
    if (crash_watchdog_armed() || state.flag(State_flag::watchdog_rearm)) {
        state.crash_watchdog = guest_watchdog_rearm;
        state.clear_flag(State_flag::watchdog_rearm);
    }
    if (h.magic != GUEST_MSG_MAGIC) {
        const auto* b = reinterpret_cast<const unsigned char*>(&h);
        MAVO::log.printf(PELOR_LOG_DBG, "error message from guest:%x%x%x%x:%d,len:%d", b[0], b[1], b[2], b[3], b[4],
                         static_cast<int>(got));
        drain();
        return 0;
    }
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "receive cmd:%u(%c), recvlen:%u, msghdsize:%lu, datalen=%u, tick=%lu.", h.cmd,
                         static_cast<char>(h.cmd & 0xFF), static_cast<unsigned>(got), sizeof h, h.datalen,
                         static_cast<unsigned long>(h.tick));
    guest_whitelist();
    const Frame_cmd handler = h.cmd < table.size() ? table[h.cmd] : nullptr;
    if (!handler) {
        MAVO::log.printf(PELOR_LOG_INFO, "CG: unknown guest cmd 0x%x ('%c')", h.cmd, static_cast<char>(h.cmd & 0xFF));
        drain();
        return 0;
    }
    (this->*handler)(h);
    return 0;
}

// --- Commands without a payload of their own ---

void Guest_io::on_empty(const guest_msg_header& h) { answer(h); }

void Guest_io::on_install_finished(const guest_msg_header& h)
{
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (!) guest indicates initial install finished");
    if (vm_started || !cfg.vmagentcd)
        return;
    state.monitor->printf("change ide1-cd0 \"%s\"\n", cfg.vmagentcd.c_str());
    state.monitor->send("info block\n");
    answer(h);
}

void Guest_io::on_credentials(const guest_msg_header&) { handle_dollar(); }

void Guest_io::on_share(const guest_msg_header&) { handle_samba2(); }

void Guest_io::on_protocol_start(const guest_msg_header& h)
{
    protocol_version = 1;
    MAVO::log.printf(PELOR_LOG_NOTE, "CG: guest completed initialization of the protocol ,protocol ver %d",
                     protocol_version);
    if (renice_done == 0) {
        renice_done = 1;
        if (state.spice_connected == 0 && !is_tevo_mode())
            kvm_renice(cfg.background_nice);
    }
    drain();
    answer(h);
}

void Guest_io::on_available(const guest_msg_header& h)
{
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (L) guest indicates desktop is Available");
    state.report.flags |= DESKTOP_AVAILABLE;
    state.set_flag(State_flag::report_now);
    answer(h);
}

void Guest_io::on_service_start(const guest_msg_header& h)
{
    if (vm_started) {
        answer(h);
        return;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (S) [watchdog]guest service entering running state");
    vm_started = true;
    state.crash_watchdog = guest_watchdog_rearm;
    msg_send_to_usbmonitor(1);
    if (guest_is_linux()) {
        if (cfg.flag(Cfg_flag2::linux_auto_eject_agent_cd) && !is_mc_root_user())
            state.monitor->send(m_arch_type == 0 ? "eject -f ide1-cd1\n" : "eject -f drive-scsi0-0-3\n");
        state.messages_to_guest.push_back("mavo_cmd: guest_configure\ninitial_delay: " +
                                          std::to_string(cfg.linux_initial_delay) + "\n");
        MAVO::log.printf(PELOR_LOG_NOTE, "queuing linux guest configuration");
        return;
    }
    if (cfg.vmagentcd) {
        state.monitor->send("eject -f ide1-cd0\n");
        if (cfg.path_cdrom1)
            state.cdrom_change_at = time(nullptr) + 2;
        state.monitor->send("info block\n");
    }
    answer(h);
}

void Guest_io::on_service_stop(const guest_msg_header& h)
{
    if (vm_started) {
        MAVO::log.printf(PELOR_LOG_INFO, "CG: (s) [watchdog]guest service stopped");
        crash_watchdog_disarm();
        vm_started = false;
    }
    answer(h);
}

void Guest_io::on_shutting_down(const guest_msg_header& h)
{
    const bool halt = h.cmd == 'X';
    MAVO::log.printf(PELOR_LOG_INFO, halt ? "CG: (X) guest indicated it is shutting down"
                                          : "CG: (x) guest indicated it is rebooting");
    vm_started = false;
    state.report.flags |= DESKTOP_SHUTTING_DOWN;
    if (halt)
        state.report.pmask = cfg.flag(Cfg_flag::immediate_spice_availability) ? 4 : 0;
    state.set_flag(State_flag::report_now);
    answer(h);
}

void Guest_io::on_protocols(const guest_msg_header& h)
{
    if (vm_started && !state.flag(State_flag::notify_onetime_reboot)) {
        uint32_t mask = 0;
        if (recv_from_guest(&mask, sizeof mask) < 0) {
            drain();
            return;
        }
        MAVO::log.printf(PELOR_LOG_DBG, "Recv message[%u] body from guest,len:%lu", h.cmd, sizeof mask);
        static const std::pair<uint32_t, const char*> names[] = {{1, "RDP, "},     {2, "NX, "},     {4, "SPICE, "},
                                                                 {0x20, "VNC, "}, {0x400, "QZD, "}, {0x4000, "QLEX_3D, "}};
        std::string list;
        for (auto& [bit, name] : names)
            if (mask & bit)
                list += name;
        MAVO::log.printf(PELOR_LOG_INFO, "CG: (p) got protocol availability: 0x%u %s", mask, list.c_str());
        state.report.pmask |= mask;
        state.set_flag(State_flag::report_now);
    }
    answer(h);
}

void Guest_io::on_status_poll(const guest_msg_header& h)
{
    if (!vm_started)
        return;
    if (!state.flag(State_flag::session_started) && is_session_start_up_complete()) {
        state.set_flag(State_flag::session_started);
        state.set_flag(State_flag::welcome_message_pending);
        report_session_mssage("Session Started", "info", "");
        MAVO::log.printf(PELOR_LOG_NOTE, "Session start complete");
        if (is_pool_instance()) {
            state.pool_start_deadline = 0;
            state.monitor->send("stop\n");
            state.vcpus_paused = true;
            MAVO::log.printf(PELOR_LOG_NOTE, "VCPUs stopped in KVM");
        }
    }
    Status_builder s;
    s.add(state.flag(State_flag::shutdown_requested), 0x01, "shutdown, ");
    const bool available = state.flag(State_flag::user_assigned) &&
                           (state.flag(State_flag::domain_join_acked) || cfg.linux_domain_join_script.empty());
    if (available)
        state.clear_flag(State_flag::user_assigned);
    s.add(available, 0x04, "user available, ");
    s.add(take_flag(State_flag::notify_timezone), 0x08, "timezone, ");
    s.add(take_flag(State_flag::vcpus_resumed), 0x40, "clock resumed, ");
    s.add(take_flag(State_flag::notify_clock_resumed), 0x80, "restart-vgagent, ");
    s.add(!state.messages_to_guest.empty(), 0x20, "text messages ready, ");
    s.add(take_flag(State_flag::notify_password_rewrite), 0x10, "passwdrewrite, ");
    if (state.report.sess_status != 0) {
        state.report.sess_status = 0;
        state.set_flag(State_flag::report_due);
    }
    answer_byte(h, s.byte);
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "CG: (Q) sending status 0x%02x %s%s", s.byte, s.text.c_str(),
                         s.byte == 0 ? "\33[1A" : "");
}

void Guest_io::on_status_poll2(const guest_msg_header& h)
{
    const bool migrated_in = static_cast<bool>(cfg.migrate_info);
    if (!vm_started && !migrated_in)
        return;
    Status_builder s;
    if (!vm_started && migrated_in) {
        MAVO::log.printf(PELOR_LOG_INFO, "CG: send guest should reconnect status");
        s.add(true, 0x04, "reconnect, ");
    }
    s.add(take_flag(State_flag::notify_reboot), 0x01, "reboot, ");
    s.add(state.spice_connected != 0, 0x08, " spice connected, ");
    s.add(take_flag(State_flag::notify_hibernate), 0x10, "hibernate, ");
    answer_byte(h, s.byte);
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "CG: (q) sending status2 0x%02x %s%s", s.byte, s.text.c_str(),
                         s.byte == 0 ? "\33[1A" : "");
}

void Guest_io::on_characteristics(const guest_msg_header& h)
{
    const unsigned mask = h.cmd & 0x7F;
    std::string text;
    if (mask & 1) {
        text += "<AD> ";
        if (is_not_gold() && !cfg.flag(Cfg_flag::ad_joinable_guest)) {
            if (is_long_provisioned())
                MAVO::log.printf(PELOR_LOG_ERR, "long-life provisioned based on an AD-joined gold may lead to trust errors");
            else
                state.set_flag(State_flag::kill_on_reboot);
        }
    }
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (0x80) got guest characteristics mask: 0x%1d: %s", mask, text.c_str());
    answer(h);
}

void Guest_io::on_vdagent(const guest_msg_header& h)
{
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (V) SPICE vdagent started");
    if (is_gold() && cfg.session)
        cfg.session->gold_flags_on(PELOR_SFLG_VDAGENT);
    answer(h);
}

void Guest_io::on_pre_start(const guest_msg_header& h)
{
    answer(h);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (l) guest indicates pre-start hook");
}

void Guest_io::on_deprecated(const guest_msg_header& h)
{
    MAVO::log.printf(PELOR_LOG_ERR, "guest sent deprecated 't' command");
    answer(h);
}

// --- Browser whitelist ---

void Guest_io::on_whitelist_length(const guest_msg_header& h)
{
    uint32_t length = 0;
    H5Whitelist4TQBrowser* list = guest_whitelist();
    if (!list->initWhiteListOfTQBrowser())
        MAVO::log.printf(PELOR_LOG_ERR, "initiate h5whitelist of TQBrowser failed!");
    else if (!list->WhitelistBuf())
        MAVO::log.printf(PELOR_LOG_ERR, "no h5whitelist of TQBrowser data!");
    else if (*list->WhitelistBuf() < 1)
        MAVO::log.printf(PELOR_LOG_WARN, "whitelist buff is invalid!");
    else
        length = static_cast<uint32_t>(*list->WhitelistBuf());
    answer(h, &length, sizeof length);
}

void Guest_io::on_whitelist(const guest_msg_header& h)
{
    H5Whitelist4TQBrowser* list = guest_whitelist();
    if (!list->initWhiteListOfTQBrowser())
        MAVO::log.printf(PELOR_LOG_ERR, "Y,initiate h5whitelist of TQBrowser failed!");
    else if (!list->WhitelistBuf())
        MAVO::log.printf(PELOR_LOG_ERR, "Y,no h5whitelist of TQBrowser data!");
    else if (*list->WhitelistBuf() < 1)
        MAVO::log.printf(PELOR_LOG_WARN, "Y,whitelist buffer is invalid!");
    else
        answer(h, list->WhitelistBuf() + 1, static_cast<size_t>(*list->WhitelistBuf()));
}

// --- Guest log lines ---

void Guest_io::on_log_line(const guest_msg_header& h)
{
    answer(h);
    if (h.datalen > GUEST_MAX_BODY) {
        MAVO::log.printf(PELOR_LOG_ERR, "GCMD_LOGMSGA message from guest is too large: %u", h.datalen);
        drain();
        return;
    }
    std::vector<char> body(h.datalen + 1, 0);
    if (recv_from_guest(body.data(), h.datalen) < 0) {
        drain();
        return;
    }
    MAVO::log.printf(PELOR_LOG_DBG, "Recv message[%u] body from guest,len:%d", h.cmd, static_cast<int>(h.datalen));
    if (h.cmd == 'G') {
        guest_log_message(body.data());
        return;
    }
    if (!MAVO::log.level_info())
        return;
    guest_log_message(unmask_guest_text(body.data(), h.datalen).c_str());
}

std::string unmask_guest_text(char* body, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (body[i] != '\0')
            continue;
        memmove(body + i, body + i + 1, len - i - 1);
        body[len - 1] = '\0';
    }
    std::string text(body, strnlen(body, len));
    const std::string word = "joinad.vbs";
    const size_t at = text.find(word);
    if (at != std::string::npos) {
        const size_t end = at + word.size();
        const bool hide = text.size() - end > 10;
        text.resize(end);
        if (hide)
            text += " <hidden>";
    }
    return text;
}

void Guest_io::guest_log_message(const char* text)
{
    const bool info = MAVO::log.level_info();
    if (text[0] && text[1] == ' ') {
        const char* rest = text + 2;
        switch (text[0]) {
        case 'E':
            MAVO::log.printf(PELOR_LOG_ERR, "G: %s", rest);
            return;
        case 'W':
            MAVO::log.printf(PELOR_LOG_WARN, "G: %s", rest);
            return;
        case 'N':
            MAVO::log.printf(PELOR_LOG_NOTE, "G: %s", rest);
            return;
        case 'I':
            if (state.log_level >= PELOR_LOG_INFO && info)
                MAVO::log.printf(PELOR_LOG_INFO, "G: %s", rest);
            return;
        case 'D':
            if (state.log_level >= PELOR_LOG_DBG)
                MAVO::log.printf(PELOR_LOG_DBG, "G: %s", rest);
            return;
        default:
            break;
        }
    }
    if (info)
        MAVO::log.printf(PELOR_LOG_INFO, "G: %s", text);
}

// --- Text commands ---

void Guest_io::on_text(const guest_msg_header& h)
{
    uint32_t len = 0;
    if (recv_from_guest(&len, sizeof len) < 0) {
        drain();
        return;
    }
    MAVO::log.printf(PELOR_LOG_DBG, "Recv message[%u] bodylen from guest,len:%u", h.cmd, len);
    if (len > GUEST_MAX_BODY) {
        MAVO::log.printf(PELOR_LOG_ERR, "message from guest is too large: %u", len);
        drain();
        return;
    }
    std::string text(len, '\0');
    if (recv_from_guest(text.data(), len) < 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "case #: recv_from_guest text_msg < 0, len = %d", static_cast<int>(len));
        drain();
        return;
    }
    MAVO::log.printf(PELOR_LOG_DBG, "Recv message[%u] body from guest,len:%d", h.cmd, static_cast<int>(len));
    MAVO::log.dump_multi_line("From guest:", text, 0, PELOR_LOG_IO);
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "receive text-base message, len = %d, text:%s", static_cast<int>(len),
                         text.c_str());
    MAVO::Util::Map record;
    record.parse(text, '0');
    const std::string name = record["guest_cmd"];
    MAVO::log.printf(PELOR_LOG_DBG, "Receive GCMD_HASH(%s)", name.c_str());
    const auto row = g_cmds.find(name);
    if (row != g_cmds.end()) {
        (this->*row->second)(record);
        return;
    }
    handle_agent_cmd(name, record);
    empty_text_answer();
}

const std::map<std::string, Guest_io::Text_cmd> Guest_io::g_cmds = {
    {"status", &Guest_io::status},
    {"performance", &Guest_io::performance},
    {"log", &Guest_io::log},
    {"get_text_message", &Guest_io::get_text_message},
    {"new_user_agent", &Guest_io::new_user_agent},
    {"user_logged_out", &Guest_io::user_logged_out},
    {"add_instance_user_ack", &Guest_io::add_instance_user_ack},
    {"logoff_ack", &Guest_io::logoff_ack},
    {"domain_join_ack", &Guest_io::domain_join_ack},
    {"get_guest_idle_time", &Guest_io::get_guest_idle_time},
    {"usb_readonly_state", &Guest_io::usb_readonly_state},
    {"guest_idle_logoff", &Guest_io::guest_idle_logoff},
};

void Guest_io::handle_agent_cmd(const std::string& name, const MAVO::Util::Map&)
{
    // The routed user agent's requests, served by the classic agent's members.
    using Agent_cmd = void (User_agent::*)();
    static const std::map<std::string, Agent_cmd> agent_cmds = {
        {"agent_display_ack", &User_agent::guest_display_acknowledge},
        {"agent_requesting_shutdown", &User_agent::guest_is_requesting_shutdown},
        {"agent_querying_shared_docs", &User_agent::guest_queries_for_shared_docs},
    };
    if (name.empty())
        return;
    const auto row = agent_cmds.find(name);
    if (row == agent_cmds.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "unknown guest_cmd [%s]", name.c_str());
        return;
    }
    if (state.user_agent)
        (state.user_agent->*row->second)();
}

int Guest_io::get_text_message(const MAVO::Util::Map&)
{
    if (state.messages_to_guest.empty()) {
        MAVO::log.printf(PELOR_LOG_INFO, "state.messages_to_guest.empty()");
        return 0;
    }
    const std::string text = state.messages_to_guest.front();
    state.messages_to_guest.pop_front();
    answer_u32(static_cast<uint32_t>(text.size()));
    send_to_guest('#' + GUEST_REPLY_BASE, text.data(), text.size());
    return 0;
}

int Guest_io::get_guest_idle_time(const MAVO::Util::Map&)
{
    answer_u32(static_cast<uint32_t>(cfg.guest_idle_time));
    return 0;
}

// Servers keep no read-only USB storage setting: it is read on client devices only.
int Guest_io::usb_readonly_state(const MAVO::Util::Map&)
{
    answer_u32(is_tevo_mode() ? static_cast<uint32_t>(cfg.usb_readonly) : 0);
    return 0;
}

int Guest_io::guest_idle_logoff(const MAVO::Util::Map&)
{
    answer_u32(static_cast<uint32_t>(cfg.guest_idle_logoff));
    return 0;
}

}  // namespace Runtime
