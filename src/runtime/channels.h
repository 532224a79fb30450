// The runtime's channels to QEMU and to the node service, polled by the one select loop: the
// registry that fills the read set and dispatches, the socket-pair base whose far end QEMU
// inherits, the monitor (HMP on QEMU's standard input and output), the one-byte event channel
// and the node-service connection. The guest-agent, user-agent and QMP channels are present
// with empty behaviour until their own units fill them in.
#pragma once

#include <sys/select.h>

#include <map>
#include <string>
#include <vector>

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

private:
    void echo_complete();
    void raw_char(int ch);
    void redraw();
    void line_end(char c);
    // The raw copy hides the words after "set_password <protocol>" as the editor types them.
    int raw_filter(int ch);

    char history[2] = {0, 0};
    std::string line, echo, output, commands;
    bool raw = false;
    std::string migrate_status, migrate_total, migrate_processed, migrate_remaining;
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

class Guest_io : public Unix_socket_connection {
public:
    Guest_io() : Unix_socket_connection(true) {}
    int handle_io() override;
    void reset() {}
    bool vm_start_status() const { return false; }
};

class User_agent : public Unix_socket_connection {
public:
    explicit User_agent(const std::string& home) : Unix_socket_connection(true), m_home(home) {}
    int handle_io() override;

private:
    std::string m_home;
};

class Qmp_io : public Connection {
public:
    explicit Qmp_io(const std::string& socket) : Connection(false), m_socket(socket) {}
    int handle_io() override { return 0; }
    void activate() override {}
    void deactivate() override {}
    void close_qmp() {}
    int connect_qmp() { return -1; }
    bool is_valid_fd() const { return m_fd >= 0; }
    void send_qmpcmd(const std::string&, const std::string&, const std::string&) {}

private:
    std::string m_socket;
};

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
