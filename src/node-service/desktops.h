// Records of the desktops the node runs: the clients waiting for a launched desktop and its
// display protocol, the desktops whose runtime has gone and whose QEMU is being stopped, and
// the process handles through which the service signals runtimes and their QEMU.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "mavo/session_state.h"
#include "mavo/sys.h"

// Parent of `pid` from /proc, -1 when unknown.
pid_t parent_of(pid_t pid);

// The pool manager's user name.
std::string pool_manager_name();

// A process handle (pidfd): signals sent through it reach the process it was opened for or
// nobody, never a later process that was given the same pid.
class Pidfd {
public:
    Pidfd() = default;
    explicit Pidfd(pid_t pid);
    ~Pidfd();
    Pidfd(Pidfd&& other) noexcept;
    Pidfd& operator=(Pidfd&& other) noexcept;
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;

    bool valid() const { return m_fd >= 0; }
    pid_t pid() const { return m_pid; }
    // 0, or -1 with errno (ESRCH without a handle or once the process is gone).
    int signal(int sig) const;
    bool alive() const { return signal(0) == 0; }
    void reset();

private:
    int m_fd = -1;
    pid_t m_pid = 0;
};

// The runtime of a registered desktop and its QEMU process.
struct Session_pids {
    Pidfd runtime;
    Pidfd vm;
};

// A client waiting for a display protocol of a launched desktop.
struct Desktop_proto_observer {
    std::string name;  // as the client gave it
    int protocol = 2;  // mpc_protocol_t of the name; unknown names count as SPICE
    int sfd = -1;
};

// A desktop launched by this node, under the launcher's process id.
class Desktop_observer {
public:
    void set(const std::string& username, const std::string& desktop, const std::string& id)
    {
        m_username = username;
        m_desktop = desktop;
        m_id = id;
    }
    void add(const std::string& protocol_name, int sfd);
    const std::string& username() const { return m_username; }
    const std::string& desktop() const { return m_desktop; }
    const std::string& id() const { return m_id; }
    std::vector<Desktop_proto_observer>& proto_observers() { return m_proto_observers; }
    bool& cm_notified_on_exit() { return m_cm_notified_on_exit; }
    // Made for a runtime that registered without being launched by this worker (it outlived
    // the worker that launched it): no reaping ends it, its session's end does.
    bool& adopted() { return m_adopted; }

private:
    bool m_cm_notified_on_exit = false;
    bool m_adopted = false;
    std::string m_username;
    std::string m_desktop;
    std::string m_id;
    std::vector<Desktop_proto_observer> m_proto_observers;
};

// A desktop whose runtime has gone while its QEMU process is being stopped.
struct Terminating_session {
    MAVO::Session_records::State state;
    int count = 3;  // seconds left before SIGKILL; 0 when no live QEMU was found
    Pidfd vm;
};

// A value a launched program gets as one argument of its own: none may pass for an option or
// carry a control character, and a task text (split at "#" by the runtime) holds no "#".
bool launch_value_ok(const std::string& value, bool task_text = false);

// Runs the desktop launcher as the service account (or, on a device set up for it, as root)
// with a clean environment.
class Desktop_launcher : public MAVO::Sys::Launcher {
public:
    Desktop_launcher(const std::string& path, const std::string& username, const std::string& home, bool server_mode);
    int child_preparation() override;
    // The arguments every launch starts with: the pool instance with its label, a test
    // instance, the fake guest, server mode, then the user and the desktop.
    void push_desktop(const std::string& desktop, const std::string& pool_instance, const std::string& id,
                      const std::string& label, int test_instance, bool fake_guest);

    const std::string& username;
    const std::string& home;
    bool server_mode;

private:
    std::string m_resource_tags;
    bool m_gvt_or_igd;
    // The service account's ids and groups for the child, when it switches to them.
    bool m_switch_ids = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
};

// Binds a probe socket to the IPv4 port on any address and closes it: 0 when the bind
// succeeded, 1 when it failed, -1 when no socket could be opened.
int probe_port(int port);
// 0 when the port can be bound at this moment, else -1.
int port_allocator_bind_to_port(int port);
// Ports handed out for programs that bind them later (a migration destination's QEMU, a USB
// redirection server): each is skipped by the next allocations until the launched runtime
// given it registers, it is released, or 180 s pass.
class Port_holds {
public:
    void hold(int port, time_t now) { m_holds[port] = Hold{now, 0}; }
    bool held(int port, time_t now);
    // The launched runtime that was given the port.
    void give(int port, pid_t pid);
    void release(int port) { m_holds.erase(port); }
    // The runtime registered (it has taken its ports over).
    void release_pid(pid_t pid);
    // Seconds of the clock the holds age by (monotonic unless a test sets it).
    time_t (*clock)() = nullptr;
    time_t now() const;

private:
    struct Hold {
        time_t since = 0;
        pid_t pid = 0;
    };
    std::map<int, Hold> m_holds;
};

// The first port from start up to end (exclusive) that can be bound and, with `holds`, is not
// held, in `port` (then held); 0 or -1.
int allocate_port(int start, int end, int& port, Port_holds* holds = nullptr);
