// The runtime's channels to QEMU and to the node service, polled by the one select loop: the
// registry that fills the read set and dispatches, the socket-pair base whose far end QEMU
// inherits, the monitor (HMP on QEMU's standard input and output), the one-byte event channel
// and the node-service connection. The guest-agent, user-agent and QMP channels are present
// with empty behaviour until their own units fill them in.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <cstddef>

#include <map>
#include <string>
#include <vector>

#include "mavo/map.h"

namespace Runtime {

class Connection {
public:
    explicit Connection(bool pause_with_vcpus) : m_pause(pause_with_vcpus) {}
    virtual ~Connection() = default;
    virtual int select_proc(fd_set& set);
    virtual int handle_io() = 0;
    virtual void activate() = 0;
    virtual void deactivate() = 0;
    void fd_set_fill(fd_set& set, int& bound);
    int fd() const { return m_fd; }

protected:
    int m_fd = -1;
    bool m_pause;
};

class Unix_socket_connection : public Connection {
public:
    explicit Unix_socket_connection(bool pause_with_vcpus) : Connection(pause_with_vcpus) {}
    ~Unix_socket_connection() override;
    // A fresh non-blocking pair: this end kept, the far end (for the child) returned.
    int new_fd();
    void activate() override;
    void deactivate() override {}
    int peer() const { return peer_fd; }

protected:
    int peer_fd = -1;
};

class Connection_mgr {
public:
    Connection_mgr() = default;
    Connection_mgr(const Connection_mgr&) = delete;
    Connection_mgr& operator=(const Connection_mgr&) = delete;
    ~Connection_mgr();
    Connection*& operator[](const char* name);
    void fd_set_fill(fd_set& set, int& bound);
    void select_proc(fd_set& set);
    void activate();
    bool do_delete() const { return !m_no_delete; }

private:
    std::vector<std::pair<std::string, Connection*>> m_registry;  // in walk order
    bool m_no_delete = false;
};

// What QEMU prints on its monitor: its line editor's redraws taken out, command echoes and
// output lines logged (secrets masked), and the figures of "info migrate" kept.
class Qemu_buffer {
public:
    // Raw when PELOR_DBG_RAW_QEMU_OUTPUT is set: every byte goes to standard error instead.
    Qemu_buffer();
    explicit Qemu_buffer(bool raw) : raw(raw) {}
    // Every character passes a two-character delay line and is interpreted as it leaves it,
    // so "ESC [ D" and "ESC [ K" (the line editor's redraws) leave no trace. Inline: a long
    // command's echo is megabytes of them.
    void queue_char(int ch)
    {
        if (__builtin_expect(raw, false)) {
            raw_char(ch);
            return;
        }
        const char c = history[0];
        if (c == 27 && history[1] == '[' && (ch == 'D' || ch == 'K')) {
            // What was typed so far is the echo; the line starts again empty. Most redraws
            // are the cursor moves after the first, which find the line already empty.
            if (line.empty())
                echo.clear();
            else
                redraw();
            history[0] = history[1] = 0;
            return;
        }
        if (c == '\r' || c == '\n')
            line_end(c);
        else if (c != 0)
            line.push_back(c);
        history[0] = history[1];
        history[1] = static_cast<char>(ch);
    }
    // queue_char of every byte of a chunk, with the same effects in the same order. The line
    // editor's redraws come in long runs and the text between them in long plain stretches:
    // both are taken as a whole instead of a byte at a time.
    void queue_chars(const char* bytes, size_t n);
    // Logs and clears the current line when it is longer than `minimum`.
    bool flush_buf(int minimum);
    void flush_line();
    // The monitor's end: the characters still in the delay line and the pending line logged.
    void end_of_input();
    const std::string& get_output_str() const { return output; }
    const std::string& get_cmd_str() const { return commands; }
    const std::string& get_migrate_status() const { return migrate_status; }
    const std::string& get_migrate_total() const { return migrate_total; }
    const std::string& get_migrate_processed() const { return migrate_processed; }
    const std::string& get_migrate_remaining() const { return migrate_remaining; }
    // The last "info status" answer ("running", "paused (io-error)"), and how many came.
    const std::string& get_vm_status() const { return vm_status; }
    unsigned long get_vm_status_answers() const { return vm_status_answers; }
    static constexpr const char* vm_status_label = "VM status: ";
    // An "info status" is on its way that only the disk watch asked: its echo is no news.
    void quiet_status_question() { ++quiet_status_questions; }
    // After a read: a pending "netdev_del" that the prompt followed without an error line
    // counts as carried out (its card leaves the runtime's list).
    void settle_at_prompt();

private:
    void echo_complete();
    void raw_char(int ch);
    void redraw();
    void line_end(char c);
    // The raw copy hides the words after "set_password <protocol>" as the editor types them.
    int raw_filter(int ch);

    // A "netdev_del" whose verdict is still to come: the next output line (an "Error:" line
    // refuses it) or the prompt.
    void settle_netdev_del(bool refused);
    std::string pending_netdev_del;

    char history[2] = {0, 0};
    std::string line, echo, output, commands;
    bool raw = false;
    std::string migrate_status, migrate_total, migrate_processed, migrate_remaining;
    std::string vm_status;
    unsigned long vm_status_answers = 0;
    unsigned quiet_status_questions = 0;
    // The answer being read is to one of those.
    bool quiet_answer = false;
    std::string raw_segment;
    bool raw_in_escape = false;
};

// Consumes what has arrived on `fd` without blocking: into `buffer` (or standard error when
// there is none) when `keep` is set, dropped otherwise. The count read, or -1 at end of file or
// on an error (the buffer's pending line is logged first).
int drain_fd(int fd, Qemu_buffer* buffer, bool keep);

class Monitor : public Unix_socket_connection {
public:
    Monitor() : Unix_socket_connection(false) {}
    long printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The command as one line, sent unchanged (never used as a format).
    long send(const std::string& command);
    int handle_io() override;
    // Until QEMU printed something or ended (50 ms per try, acting on signals).
    int wait_for_output();
    std::string get_migrate_status() const { return qemu.get_migrate_status(); }
    std::string get_migrate_total() const { return qemu.get_migrate_total(); }
    std::string get_migrate_processed() const { return qemu.get_migrate_processed(); }
    std::string get_migrate_remaining() const { return qemu.get_migrate_remaining(); }
    const Qemu_buffer& buffer() const { return qemu; }
    // "info status" for the disk watch, asked every few seconds: logged only when verbose.
    long ask_status();
    // Lines whose logged form hides a password.
    static std::string masked(const std::string& command);

private:
    // QEMU closed its monitor: out of the read set until the next start's pair.
    void closed();
    Qemu_buffer qemu;
};

class Vmm_io : public Unix_socket_connection {
public:
    Vmm_io() : Unix_socket_connection(false) {}
    int handle_io() override;
    void activate() override;

private:
    bool first_connection_seen = false;
};

// The guest-service agent on QEMU's descriptor 6 (the guest's first serial port): the guest
// sends a 24-byte header and a body, the runtime answers with the command plus 50000.
struct guest_msg_header {
    uint32_t magic;
    uint32_t reserved;
    uint64_t tick;
    uint32_t cmd;
    uint32_t datalen;
};
static_assert(sizeof(guest_msg_header) == 24);
constexpr uint32_t GUEST_MSG_MAGIC = 0x1B18181B;
constexpr uint32_t GUEST_REPLY_BASE = 50000;
constexpr uint32_t GUEST_MAX_BODY = 65536;

class Guest_io : public Unix_socket_connection {
public:
    using Text_cmd = int (Guest_io::*)(const MAVO::Util::Map&);

    Guest_io() : Unix_socket_connection(true) {}
    int handle_io() override;
    void activate() override;
    void reset();
    bool vm_start_status() const { return vm_started; }

    long send_to_guest(uint32_t cmd, const void* data, size_t len);
    int recv_from_guest(void* buf, size_t len) { return recv_from_agent(m_fd, buf, len); }
    static int recv_from_agent(int& fd, void* buf, size_t len);
    void handle_agent_cmd(const std::string& name, const MAVO::Util::Map& msg);
    static void guest_log_message(const char* text);

    // Text commands ("#" with "guest_cmd").
    int status(const MAVO::Util::Map& report);
    int performance(const MAVO::Util::Map& report);
    int log(const MAVO::Util::Map& record);
    int get_text_message(const MAVO::Util::Map&);
    int new_user_agent(const MAVO::Util::Map&);
    int user_logged_out(const MAVO::Util::Map&);
    int add_instance_user_ack(const MAVO::Util::Map&);
    int logoff_ack(const MAVO::Util::Map&);
    int domain_join_ack(const MAVO::Util::Map&);
    int get_guest_idle_time(const MAVO::Util::Map&);
    int usb_readonly_state(const MAVO::Util::Map&);
    int guest_idle_logoff(const MAVO::Util::Map&);
    static const std::map<std::string, Text_cmd> g_cmds;

    // A user of a multi-user desktop has gone: out of the list, logout event filed.
    void user_log_out(const std::string& user);
    // The single sign-on ("$") and share ("@") answers.
    void handle_dollar();
    void handle_samba2();

private:
    using Frame_cmd = void (Guest_io::*)(const guest_msg_header&);
    struct Frame_row {
        uint32_t cmd;
        Frame_cmd handler;
    };
    static const Frame_row frame_rows[];
    void drain();
    void answer(const guest_msg_header& h, const void* data = nullptr, size_t len = 0)
    {
        send_to_guest(h.cmd + GUEST_REPLY_BASE, data, len);
    }
    // Text commands answer with "#" + 50000.
    void answer_u32(uint32_t value);
    int empty_text_answer();
    void answer_byte(const guest_msg_header& h, uint8_t byte) { answer(h, &byte, 1); }

    // One member per command of the frame table.
    void on_empty(const guest_msg_header& h);
    void on_install_finished(const guest_msg_header& h);
    void on_text(const guest_msg_header& h);
    void on_credentials(const guest_msg_header& h);
    void on_protocol_start(const guest_msg_header& h);
    void on_share(const guest_msg_header& h);
    void on_ad_params(const guest_msg_header& h);
    void on_computer_name(const guest_msg_header& h);
    void on_data_copy(const guest_msg_header& h);
    void on_features(const guest_msg_header& h);
    void on_log_line(const guest_msg_header& h);
    void on_nics(const guest_msg_header& h);
    void on_available(const guest_msg_header& h);
    void on_deployment_mode(const guest_msg_header& h);
    void on_image_type(const guest_msg_header& h);
    void on_management_address(const guest_msg_header& h);
    void on_status_poll(const guest_msg_header& h);
    void on_nic_models(const guest_msg_header& h);
    void on_service_start(const guest_msg_header& h);
    void on_host_time(const guest_msg_header& h);
    void on_gpu_image(const guest_msg_header& h);
    void on_vdagent(const guest_msg_header& h);
    void on_shutting_down(const guest_msg_header& h);
    void on_whitelist(const guest_msg_header& h);
    void on_disks(const guest_msg_header& h);
    void on_service_features(const guest_msg_header& h);
    void on_nat_addresses(const guest_msg_header& h);
    void on_user_net(const guest_msg_header& h);
    void on_pre_start(const guest_msg_header& h);
    void on_protocols(const guest_msg_header& h);
    void on_status_poll2(const guest_msg_header& h);
    void on_service_stop(const guest_msg_header& h);
    void on_deprecated(const guest_msg_header& h);
    void on_watermark(const guest_msg_header& h);
    void on_client_image(const guest_msg_header& h);
    void on_whitelist_length(const guest_msg_header& h);
    void on_timezone(const guest_msg_header& h);
    void on_characteristics(const guest_msg_header& h);

    bool vm_started = false;
    uint32_t renice_done = 0;
    uint32_t protocol_version = 0;
};

// The user agent's record, both directions: a type byte, three zero bytes and 32 bytes of
// payload; some types are followed by more bytes.
struct pelor_guestsvc_t {
    uint8_t type;
    uint8_t zero[3];
    uint8_t payload[32];
};
static_assert(sizeof(pelor_guestsvc_t) == 36);
constexpr size_t user_agent_log_line_size = 256;
constexpr size_t cloud_disk_block_size = 768;

class Display_resolution {
public:
    Display_resolution() = default;
    Display_resolution(uint32_t width, uint32_t height, uint32_t depth) : width(width), height(height), depth(depth) {}
    void set(uint32_t w, uint32_t h, uint32_t d)
    {
        width = w;
        height = h;
        depth = d;
    }
    bool equals(const Display_resolution& other) const
    {
        return width == other.width && height == other.height && depth == other.depth;
    }
    uint32_t get_width() const { return width; }
    uint32_t get_height() const { return height; }
    uint32_t get_depth() const { return depth; }

private:
    uint32_t width = 0, height = 0, depth = 0;
};

// The agent in the user's session: the classic one on its own connection (accepted on the
// forwarded guest port 1984), or a new-style one routed through the guest-service agent while
// state.user_agent_port is above 0.
class User_agent : public Unix_socket_connection {
public:
    explicit User_agent(const std::string& home);
    int select_proc(fd_set& set) override;
    int handle_io() override;
    void activate() override;
    using Unix_socket_connection::new_fd;
    // A connection accepted on the forwarded port 1984; it replaces the one before.
    void new_fd(int fd);
    void reset();

    void disconnected();
    void get_guest_locale(const std::string& text);
    void guest_display_acknowledge();
    void guest_is_requesting_shutdown();
    void guest_queries_for_shared_docs();
    void guest_queries_for_docs_share_type();
    void guest_query_cloud_disk_info();
    int guest_query_h5_whitelist4TQBrowser();
    void guest_to_host_file_transmission(const pelor_guestsvc_t& record);
    void guest_ping();
    void check_resolution_change();
    // The locale in its five-character form, or "en" (with the ERR line) for what is not one.
    static std::string normalize_locale(const std::string& text);

    // What a pop-up logs when it goes to a routed and to a classic agent.
    struct Alert_lines {
        const char* routed;
        const char* classic;
    };
    // The pop-ups of the select pass, each requested by its state flag.
    void alert_guest_image_changes();
    void alert_guest_image_changes_rollback();
    void alert_guest_image_message_push();
    void alert_guest_image_welcome_message();
    // Every `needle` replaced; text brought in by a replacement is never replaced again.
    static void replace_all_distinct(std::string& text, const std::string& needle, const std::string& replacement);

    void set_updates_popup_triggered(bool on) { updates_popup_triggered = on; }
    bool updates_popup() const { return updates_popup_triggered; }
    bool is_active() const { return agent_active; }
    const char* guest_locale() const { return locale; }

private:
    // The record, then `extra` bytes, on the classic connection.
    long send_record(const pelor_guestsvc_t& record, const void* extra = nullptr, size_t len = 0);
    void send_resolution(const pelor_guestsvc_t& record);
    void send_alert(const Alert_lines& lines, const std::string& caption, const std::string& text, bool shutdown,
                    int period);
    void handle_pending_alerts();
    void drop();

    std::string home_dir;
    char locale[6] = "C";
    bool agent_active = false;
    bool resolution_ack_pending = false;
    bool updates_popup_triggered = false;
    bool resolution_change_queued = false;
    pelor_guestsvc_t resolution_record{};
    Display_resolution last_resolution;
};

// Free helpers of the user agent.
void send_session_login_event(const std::string& user);
void send_session_logout_event(const std::string& user);
void guest_user_log_message(const char* line);
void get_resolution(Display_resolution& out);
void choose_guest_base_mode(int table, int width, int height, int depth, Display_resolution* out);
bool is_user_agent_routed();
// A text for a routed agent: "mavo_route: <port>", "mavo_cmd: <cmd>", then `lines`.
void push_to_user_agent(const std::string& cmd, const std::string& lines = "");

// QMP client of "qmp.socket" (qmp_io.h).
class Qmp_io;

class Svc_connection : public Connection {
public:
    Svc_connection() : Connection(false) {}
    void set_fd(int fd) { m_fd = fd; }
    // The service never talks first: readable means it went away.
    int handle_io() override;
    void activate() override {}
    void deactivate() override {}
};

}  // namespace Runtime
