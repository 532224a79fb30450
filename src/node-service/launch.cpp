// Launching desktops through the desktop launcher, the clients that wait for a launched
// desktop's display protocol, the protocol of a running desktop, and the small port allocator.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/mpc.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "svc.h"

// Starts a runtime process for a desktop, answers clients that want one of its protocols, and
// finds free TCP ports. launch_desktop starts the process through Desktop_launcher and files an
// observer under its pid, the same pid that wait_for_protocol_availability looks up. That call
// either answers at once or parks the client's descriptor in the observer. A parked client is
// answered later by ack_dt_observer, when the protocol's bit is reported, or by
// release_dt_observers, when it will not come. allocate_port stands apart and combines a bind
// probe with the holds kept in Port_holds.
static thread_local MAVO::Log_func flog("", "");

namespace {


// One existing path is enough. Desktop_launcher asks once, in its constructor, and a true answer
// means the child keeps the ids of this service.
bool host_has_gvt_or_igd()
{
    return MAVO::file_exists("/sys/kernel/vgt/control/foreground_vm") ||
           MAVO::file_exists("/sys/bus/pci/devices/0000:00:02.0/mdev_supported_types") ||
           MAVO::file_exists("/etc/.igd_passthrough");
}

// A mask has 32 bits, so the number wraps: protocol 3 gives 8, and so does 35. The cast keeps the
// shift in range for a negative number too: -1 becomes bit 31.
unsigned protocol_bit(int protocol) { return 1u << (unsigned(protocol) % 32); }

}  // namespace

void Desktop_observer::add(const std::string& protocol_name, int sfd)
{
    // The name is resolved to its number once, so ack_dt_observer only compares bits; the name
    // itself is kept for the log and for set_protocol.
    m_proto_observers.push_back(Desktop_proto_observer{protocol_name, MAVO::Mpc::protocol(protocol_name), sfd});
}

// Decides whether a request value may become a launcher argument. A leading dash is refused
// because the value could be read as an option. An empty value passes. With task_text '#' is
// refused as well, because the migration code joins three values with it: "a#b" passes as a
// desktop but not as a task id.
bool launch_value_ok(const std::string& value, bool task_text)
{
    if (!value.empty() && value[0] == '-')
        return false;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and fall under
    // the control character test.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f || (task_text && c == '#'))
            return false;
    return true;
}

// ---- Desktop_launcher

Desktop_launcher::Desktop_launcher(const std::string& path, const std::string& username_, const std::string& home_,
                                   bool server_mode_)
    : MAVO::Sys::Launcher(path), username(username_), home(home_), server_mode(server_mode_),
      m_resource_tags(MAVO::env->get_def("MAVO_INITIAL_RESOURCE_TAGS", "")), m_gvt_or_igd(host_has_gvt_or_igd())
{
    // Known before the fork: between fork and exec the child may not take the locks of the
    // settings, the account database, the log or the allocator, so its environment, ids and
    // groups are all made here.
    MAVO::mc_user.initialize();
    // 2.
    if (m_resource_tags.find("RUD") != std::string::npos && !m_gvt_or_igd) {
        // This branch returns without setting m_switch_ids, so root's environment goes together
        // with the ids the service already has.
        set_environment({"HOME=/root", "SHELL=/bin/sh", "USER=root", "LOGNAME=root", "PATH=/bin:/usr/bin",
                         "DISPLAY=:0.0"});
        return;
    }
    // 3.
    set_environment({"HOME=" + home, "SHELL=/bin/sh", "USER=" + username, "LOGNAME=" + username, "PATH=/bin:/usr/bin"});
    // With such a device the child gets the user's environment, but the id switch below is
    // skipped.
    if (m_gvt_or_igd)
        return;
    m_switch_ids = true;
    m_uid = MAVO::mc_user.uid();
    m_gid = MAVO::mc_user.gid();
    // 64 is a first guess. If the user has more groups, getgrouplist returns -1 and writes the
    // needed count to n: with 70 groups the vector grows to 70 and the second call fills it. On
    // success n is the real count, so the final resize trims the unused entries.
    int n = 64;
    m_groups.resize(size_t(n));
    if (getgrouplist(MAVO::mc_user.name().c_str(), m_gid, m_groups.data(), &n) < 0) {
        m_groups.resize(size_t(n));
        if (getgrouplist(MAVO::mc_user.name().c_str(), m_gid, m_groups.data(), &n) < 0)
            n = 0;
    }
    m_groups.resize(size_t(n));
    // Reached with an empty list when the second call failed too; the child then gets its primary
    // group alone.
    if (m_groups.empty())
        m_groups.push_back(m_gid);
}

// Appends the arguments that a plain launch and a migration launch have in common; callers push
// their own options after the two names. The id and the label travel only with a pool instance:
// pool "p1" and id "7" give "-I p1:7".
void Desktop_launcher::push_desktop(const std::string& desktop, const std::string& pool_instance,
                                    const std::string& id, const std::string& label, int test_instance, bool fake_guest)
{
    if (!pool_instance.empty()) {
        push("-I");
        push(pool_instance + ":" + id);
        push("-comment");
        push(label);
    }
    if (test_instance > 0) {
        push("-T");
        push(std::to_string(test_instance));
    }
    if (fake_guest)
        push("-Z");
    if (server_mode)
        push("-S");
    push(username);
    push(desktop);
}

int Desktop_launcher::child_preparation()
{
    // Async-signal-safe calls only (see the constructor).
    if (!m_switch_ids)
        return 0;
    // The order matters: once setuid has given up root, setgid and setgroups would fail. The first
    // failing call ends the chain and makes the result -1.
    if (geteuid() == 0)
        return setgid(m_gid) == 0 && setgroups(m_groups.size(), m_groups.data()) == 0 && setuid(m_uid) == 0 ? 0 : -1;
    // Without root the ids cannot be changed to another user's, so this succeeds only if the
    // service already runs as the wanted one.
    return geteuid() == m_uid ? 0 : -1;
}

// ---- Requests

int Svc::launch_desktop(int sfd, const MAVO::Util::Map& request)
{
    bool rsvp = request.as_bool("rsvp");
    Msg msg(*this);
    // 1.
    if (terminating) {
        if (MAVO::log.level_info()) {
            flog.ss << "will not launch desktops, terminating";
            flog.log(PELOR_LOG_INFO);
        }
        return msg.send(sfd, -PELOR_ERR_REFUSED);
    }
    // 2.
    const std::string& username = request["username"];
    const std::string& home = request["home"];
    const std::string& desktop = request["desktop"];
    const std::string& pool_instance = request["pool_instance"];
    const std::string& id = request["id"];
    const std::string& op_id = request["op_id"];
    bool server_mode = request.as_bool("server_mode");
    // Built as user:desktop/pool.id, for example alice:win/p1.7. It is assembled before the values
    // are checked, which is why the refusal logs it through printable.
    std::string name = username + ":" + desktop;
    if (!pool_instance.empty())
        name += "/" + pool_instance;
    if (!id.empty())
        name += "." + id;
    // These values can end up as launcher arguments, so they are checked before the launcher is
    // built and anything is started.
    for (const std::string* v : {&username, &desktop, &pool_instance, &id, &op_id}) {
        if (!launch_value_ok(*v)) {
            flog.ss << "refusing to launch " << MAVO::Log::printable(name) << " for " << peer(sfd) << ": bad value '"
                    << MAVO::Log::printable(*v) << "'";
            flog.log(PELOR_LOG_ERR);
            return rsvp ? msg.send(sfd, -PELOR_ERR_SYSTEM) : -PELOR_ERR_SYSTEM;
        }
    }
    Desktop_launcher launcher(launcher_path, username, home, server_mode);
    launcher.push_desktop(desktop, pool_instance, id, name, test_instance, fake_guest);
    if (!op_id.empty()) {
        launcher.push("-P");
        launcher.push(op_id);
    }
    // 3.
    int fds[3] = {-1, 1, 2};
    pid_t pid = launcher.launch(fds, 3);
    // 4.
    if (pid > 0) {
        if (MAVO::log.level_info()) {
            flog.ss << "adding dt observer for pelor-runtime/" << pid << ": " << name;
            flog.log(PELOR_LOG_INFO);
        }
        // Replaces a record left under the same pid by an earlier process. release_dt_observers
        // empties only the list of waiting clients, so an old record could still carry the
        // notified flag and suppress the exit report of the new desktop.
        Desktop_observer& o = observers[pid];
        o = Desktop_observer();
        o.set(username, pool_instance.empty() ? desktop : desktop + "/" + pool_instance, id);
    }
    // 5.
    if (!rsvp)
        return pid > 0 ? 0 : -PELOR_ERR_SYSTEM;
    if (pid <= 0) {
        flog.ss << "failed to launch " << name;
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_SYSTEM);
    }
    msg << "pid: " << pid << "\n";
    return msg.send(sfd, 0);
}

// Either sends a reply or parks the client and returns 0 without one. A parked client hears
// nothing until ack_dt_observer or release_dt_observers answers it.
int Svc::wait_for_protocol_availability(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    const std::string& protocol = request["protocol"];
    pid_t pid = pid_t(request.as_int("pid"));
    Msg msg(*this);
    // 2.
    auto o = observers.find(pid);
    if (o == observers.end()) {
        flog.ss << "no observer found for pid " << pid << "(" << username << ":" << desktop << ")";
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_SYSTEM);
    }
    // 3. The pid is this service's own unreaped child, or a taken-over runtime whose record goes
    // with its connection, so it cannot have been reused.
    if (pid <= 0 || kill(pid, 0) != 0) {
        // Zero and negative pids also end here; they are not handed to kill, which would take them
        // as process groups.
        flog.ss << "pid " << pid << " not found, awaiting " << protocol << " failed";
        flog.log(PELOR_LOG_WARN);
        return msg.send(sfd, -PELOR_ERR_NOT_FOUND);
    }
    // 4.
    int found_sfd = -1;
    // The runtime may have reported the protocol before this client asked, so the current mask is
    // checked before waiting. A failed lookup is no error here: the desktop may not have
    // registered yet, and the client is parked.
    if (session_lookup(username, desktop, found_sfd) >= 0) {
        auto& entry = sessions[found_sfd];
        entry.set_protocol(username, protocol);
        unsigned bit = protocol_bit(MAVO::Mpc::protocol(protocol));
        if (MAVO::log.level_info()) {
            flog.ss << "p.run().pmask " << entry.run().pmask << " needed " << bit;
            flog.log(PELOR_LOG_INFO);
        }
        // Protocol 2 needs bit 4: a pmask of 6 answers at once, a pmask of 3 leads to the wait
        // below.
        if (entry.run().pmask & bit) {
            if (MAVO::log.level_info()) {
                flog.ss << protocol << " is available for " << username << ":" << desktop;
                flog.log(PELOR_LOG_INFO);
            }
            msg << "dbg.comment: protocol is available\n";
            return msg.send(sfd, 0);
        }
    }
    // 5.
    if (MAVO::log.level_info()) {
        flog.ss << "adding observer sfd=" << sfd << " for " << username << ":" << desktop << " on pid " << pid << ", "
                << protocol;
        flog.log(PELOR_LOG_INFO);
    }
    o->second.add(protocol, sfd);
    return 0;
}

// Answers the clients parked under pid whose bit is in pmask and leaves the rest for a later
// report. An answered client leaves the list, so the next report does not answer it again.
void Svc::ack_dt_observer(pid_t pid, unsigned pmask, MAVO::Session_records::State& entry)
{
    auto o = observers.find(pid);
    if (o == observers.end() || pmask == 0)
        return;
    if (MAVO::log.level_verbose()) {
        flog.ss << "checking ack for " << pid << " with mask " << pmask;
        flog.log(PELOR_LOG_VERBOSE);
    }
    auto& list = o->second.proto_observers();
    for (auto p = list.begin(); p != list.end();) {
        if (!(pmask & protocol_bit(p->protocol))) {
            if (MAVO::log.level_verbose()) {
                flog.ss << "observer " << peer(p->sfd) << " still not satisfied for " << p->name << " pid " << pid;
                flog.log(PELOR_LOG_VERBOSE);
            }
            ++p;
            continue;
        }
        entry.set_protocol(o->second.username(), p->name);
        if (MAVO::log.level_info()) {
            flog.ss << "notifying " << peer(p->sfd) << " that protocol " << p->name << " is available";
            flog.log(PELOR_LOG_INFO);
        }
        Msg msg(*this);
        msg << "dbg.comment: protocol is available\n";
        msg.send(p->sfd, 0);
        // erase returns the following element, so only the branch that keeps an observer advances
        // the iterator itself.
        p = list.erase(p);
    }
}

// Ends the waiting for a pid: reports the session's exit and tells the parked clients that their
// protocol will not come. A repeated call does no harm, because the flag is set and the list is
// empty by then.
void Svc::release_dt_observers(pid_t pid, const std::string& username, const std::string& desktop)
{
    auto o = observers.find(pid);
    if (o == observers.end()) {
        // A pid without a record has no id to report, and without both names there is nothing to
        // identify the session by.
        if (!username.empty() && !desktop.empty())
            report_session_exit_to_cm(username, desktop, "");
        return;
    }
    Desktop_observer& obs = o->second;
    if (!obs.cm_notified_on_exit()) {
        // The desktop comes from the record, where it includes the pool instance, as in "win/p1";
        // only the user name may be overridden by the caller.
        report_session_exit_to_cm(username.empty() ? obs.username() : username, obs.desktop(), obs.id());
        obs.cm_notified_on_exit() = true;
    }
    for (auto& p : obs.proto_observers()) {
        if (MAVO::log.level_info()) {
            flog.ss << "notifying " << peer(p.sfd) << " that " << p.name << " won't become available for " << pid;
            flog.log(PELOR_LOG_INFO);
        }
        Msg msg(*this);
        msg << "dbg.comment: protocol won't be available\n";
        msg.send(p.sfd, -PELOR_ERR_NOT_FOUND);
    }
    if (MAVO::log.level_info()) {
        flog.ss << "erasing all observers for pid " << pid;
        flog.log(PELOR_LOG_INFO);
    }
    obs.proto_observers().clear();
}

// Forgets a client without answering it. The system reuses descriptor numbers, so an entry left
// behind after a close could send its reply to an unrelated connection. One client may wait on
// several pids, hence the walk over all observers.
void Svc::release_dt_observer_for_sfd(int sfd)
{
    for (auto& [pid, obs] : observers) {
        auto& list = obs.proto_observers();
        for (auto p = list.begin(); p != list.end();) {
            if (p->sfd != sfd) {
                ++p;
                continue;
            }
            if (MAVO::log.level_info()) {
                flog.ss << "releasing observer for sfd " << peer(sfd);
                flog.log(PELOR_LOG_INFO);
            }
            p = list.erase(p);
        }
    }
}

int Svc::get_protocol(int sfd, const MAVO::Util::Map& request)
{
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    Msg msg(*this);
    int found = -1;
    if (session_lookup(username, desktop, found) < 0) {
        flog.ss << peer(sfd) << " " << username << ":" << desktop << " not found";
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_NOT_FOUND);
    }
    // The client gets the number; the name is only looked up for the log.
    unsigned protocol = sessions[found].user_conn().protocol;
    if (MAVO::log.level_info()) {
        flog.ss << "protocol for " << username << ":" << desktop << " is " << MAVO::Mpc::protocol_name(int(protocol));
        flog.log(PELOR_LOG_INFO);
    }
    msg << "protocol: " << protocol << "\n";
    return msg.send(sfd, 0);
}

// ---- Ports

int probe_port(int port)
{
    // The result is 0 if the port can be bound, 1 if bind fails for whatever reason, and -1 if
    // there is no socket to try with.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binding the wildcard address also detects a port that is taken on just one local address.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The port is free again from here on, so a successful probe reserves nothing; that is what
    // Port_holds is for.
    close(fd);
    return rc == 0 ? 0 : 1;
}

// Folds "taken" and "could not test" into -1, so allocate_port skips the port in both cases.
int port_allocator_bind_to_port(int port) { return probe_port(port) == 0 ? 0 : -1; }

bool Port_holds::held(int port, time_t now)
{
    auto h = m_holds.find(port);
    if (h == m_holds.end())
        return false;
    // A hold lasts 180 seconds: taken at 1000, it still counts at 1179 and is dropped at 1180.
    // Expired holds are removed only when their port is asked about.
    if (now - h->second.since < 180)
        return true;
    m_holds.erase(h);
    return false;
}

// Ties an existing hold to the process that will use the port, so that release_pid can find it.
// Without a hold for the port nothing happens.
void Port_holds::give(int port, pid_t pid)
{
    auto h = m_holds.find(port);
    if (h != m_holds.end())
        h->second.pid = pid;
}

void Port_holds::release_pid(pid_t pid)
{
    if (pid <= 0)
        return;
    for (auto h = m_holds.begin(); h != m_holds.end();)
        h = h->second.pid == pid ? m_holds.erase(h) : std::next(h);
}

// The monotonic clock keeps a change of the system time from stretching or cutting short a hold; a
// clock that has been set takes precedence.
time_t Port_holds::now() const { return clock ? clock() : time_t(MAVO::Sys::time_monotonic()); }

// Finds the first port from start up to, but not including, end that is neither held nor taken,
// and holds it before returning. On failure port keeps its old value. Without holds only the probe
// decides, and two quick calls may return the same port.
int allocate_port(int start, int end, int& port, Port_holds* holds)
{
    if (start > end)
        return -1;
    time_t now = holds ? holds->now() : 0;
    for (int p = start; p < end; ++p) {
        if ((!holds || !holds->held(p, now)) && port_allocator_bind_to_port(p) == 0) {
            port = p;
            if (holds)
                holds->hold(p, now);
            return 0;
        }
    }
    return -1;
}
