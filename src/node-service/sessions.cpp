// The registry of the desktops running on the node: registration and updates from their
// runtimes, lookups, queries, the end of a session with the stopping of its QEMU, and the two
// timed jobs that end desktops (expired assignments, idle desktops).
#include <poll.h>
#include <pwd.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/http_client.h"
#include "mavo/org.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

using Monitor_state = MAVO::Session_records::Monitor_state;
using State = MAVO::Session_records::State;

namespace {

bool is_pool_instance(const std::string& desktop) { return desktop.find('/') != std::string::npos; }

// Uuids name a file of libvirt's: only hex digits and "-" may go into its path.
bool plain_uuid(const std::string& uuid)
{
    if (uuid.empty())
        return false;
    for (char c : uuid)
        if (!isxdigit(static_cast<unsigned char>(c)) && c != '-')
            return false;
    return true;
}

pid_t read_qemu_pid(const std::string& uuid)
{
    if (!plain_uuid(uuid)) {
        flog.ss << "not reading a qemu pid file for uuid '" << MAVO::Log::printable(uuid) << "'";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    std::string path = "/var/run/libvirt/qemu/" + uuid + ".pid";
    std::ifstream in(path);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) {
        flog.ss << "failed to read qemu pid file: " << path;
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "read qemu pid from " << path << ", pid is " << pid;
        flog.log(PELOR_LOG_INFO);
    }
    return pid_t(pid);
}

// The event texts of a session's start and end share their first fields.
std::string event_head(const State& s, const std::string& host_uuid)
{
    std::string user, org;
    MAVO::Util::separate_org(s.username(), user, org);
    if (is_pool_instance(s.desktop()))
        org = MAVO::Util::get_org(s.desktop());
    return "user=" + user + "|user_org=" + org + "|dbg.gold=" + s.desktop() + "|gold_uuid=" + s.uuid() +
           "|host_uuid=" + host_uuid;
}

}  // namespace

pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return -1;
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = 0;
    long ppid = -1;
    if (sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
        return -1;
    return pid_t(ppid);
}

std::string pool_manager_name()
{
    // The pool manager refuses to exist without its home; its name is still the one to compare.
    if (!MAVO::dir_exists(MAVO::Env::service_home() + "/.mavo-pools"))
        return MAVO::Util::pool_mgr_name;
    return MAVO::Pool_mgr::get().name();
}

// ---- Pidfd

Pidfd::Pidfd(pid_t pid) : m_pid(pid)
{
    if (pid > 0)
        m_fd = int(syscall(SYS_pidfd_open, pid, 0));
}

Pidfd::~Pidfd() { reset(); }

Pidfd::Pidfd(Pidfd&& other) noexcept : m_fd(other.m_fd), m_pid(other.m_pid)
{
    other.m_fd = -1;
    other.m_pid = 0;
}

Pidfd& Pidfd::operator=(Pidfd&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = other.m_fd;
        m_pid = other.m_pid;
        other.m_fd = -1;
        other.m_pid = 0;
    }
    return *this;
}

void Pidfd::reset()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_pid = 0;
}

int Pidfd::signal(int sig) const
{
    if (m_fd < 0) {
        errno = ESRCH;
        return -1;
    }
    return int(syscall(SYS_pidfd_send_signal, m_fd, sig, nullptr, 0));
}

// ---- Lookups

int Svc::session_lookup(const std::string& username, const std::string& desktop, int& sfd) const
{
    for (auto& [fd, s] : sessions) {
        const std::string& d = s.desktop();
        bool hit = d == desktop && (is_pool_instance(d) || s.username() == username);
        if (!hit && s.username() == username && is_pool_instance(d))
            hit = d.substr(0, d.find('/')) == desktop;
        if (hit) {
            sfd = fd;
            return s.sid();
        }
    }
    return -1;
}

namespace {

// Whether the client on sfd may see this desktop: privileged clients see all, others only
// the desktops of their own account.
bool may_see(const Svc& svc, int sfd, const State& s)
{
    long uid = svc.peer_uid(sfd);
    if (sfd == 0 || uid == 0 || (svc.service_uid >= 0 && uid == svc.service_uid))
        return true;
    if (uid < 0)
        return false;
    struct passwd pw{}, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid_t(uid), &pw, buf, sizeof(buf), &res) != 0 || !res)
        return false;
    std::string user, org;
    MAVO::Util::separate_org(s.username(), user, org);
    return user == res->pw_name;
}

// Takes the runtime's report only from the runtime itself.
bool from_runtime(Svc& svc, int sfd, const Monitor_state& report, const char* what)
{
    auto c = svc.peer_creds.find(sfd);
    if (c != svc.peer_creds.end() && c->second.known && report.r_pid > 0 && c->second.pid == report.r_pid)
        return true;
    flog.ss << "refusing " << what << " from " << svc.peer(sfd) << ": r_pid " << report.r_pid << " is not the peer's pid "
            << (c != svc.peer_creds.end() && c->second.known ? long(c->second.pid) : -1L);
    flog.log(PELOR_LOG_WARN);
    return false;
}

// Adopts the report's QEMU pid when it is new: a reported one only while it is the runtime's
// child, one read from libvirt's pid file as it is. Anything else keeps the known pid.
void adopt_vm_pid(Svc& svc, int sfd, Monitor_state& report, int known, bool from_pid_file)
{
    Session_pids& pids = svc.session_pids[sfd];
    if (report.v_pid == known)
        return;
    if (report.v_pid <= 0) {
        report.v_pid = 0;
        pids.vm.reset();
        return;
    }
    Pidfd vm(report.v_pid);
    // The handle is checked after it was opened, so it cannot name a later process.
    bool ok = vm.valid() && (from_pid_file || parent_of(report.v_pid) == report.r_pid);
    if (!ok) {
        flog.ss << svc.peer(sfd) << " v_pid " << report.v_pid << " is not a child of r_pid " << report.r_pid
                << ", keeping v_pid " << known;
        flog.log(PELOR_LOG_WARN);
        report.v_pid = known;
        return;
    }
    pids.vm = std::move(vm);
}

}  // namespace

int Svc::choose_vnc_index(int sfd, bool use_fake_guest)
{
    if (use_fake_guest && fake_guest)
        return 0;
    std::vector<int> used;
    for (auto& s : sessions)
        if (s.second.vncport() >= 0)
            used.push_back(s.second.vncport());
    std::sort(used.begin(), used.end());
    for (int candidate = 0; candidate <= max_vnc_index; ++candidate) {
        if (std::binary_search(used.begin(), used.end(), candidate))
            continue;
        int rc = probe_port(5900 + candidate);
        if (rc < 0) {
            flog.ss << peer(sfd) << " cannot open a socket to test VNC ports: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        if (rc == 0)
            return candidate;
    }
    flog.ss << peer(sfd) << " no free VNC display index up to " << max_vnc_index;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_AT_RESOURCE_CAPACITY;
}

// A runtime that registers with its QEMU already running (it outlived the worker that
// launched it) names the display that QEMU serves; that display stays its own unless another
// registered desktop holds it. Otherwise -1: a new index is chosen.
int Svc::running_vnc_index(int sfd, const MAVO::Util::Map& request, const Monitor_state& report)
{
    const std::string& text = request["vnc_display"];
    if (text.empty() || report.v_pid <= 0)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long display = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || display < 0 || display > max_vnc_index)
        return -1;
    if (fake_guest)
        return -1;
    for (auto& s : sessions) {
        if (s.second.vncport() == display) {
            flog.ss << peer(sfd) << " VNC display " << display << " of the running desktop is held by sid "
                    << s.second.sid() << ", choosing another";
            flog.log(PELOR_LOG_WARN);
            return -1;
        }
    }
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " keeps the VNC display " << display << " of its running QEMU";
        flog.log(PELOR_LOG_INFO);
    }
    return int(display);
}

void Svc::adopt_runtime(int sfd, const Monitor_state& report)
{
    if (report.r_pid <= 0 || kill(report.r_pid, 0) != 0)
        return;
    Desktop_observer& o = observers[report.r_pid];
    o = Desktop_observer();
    o.set(report.username, report.desktop, report.id > 0 ? std::to_string(report.id) : "");
    o.adopted() = true;
    flog.ss << peer(sfd) << " taking over pelor-runtime/" << report.r_pid << ": " << report.username << ":"
            << report.desktop;
    flog.log(PELOR_LOG_NOTE);
}

// ---- Registration

int Svc::register_new_session(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    Monitor_state report(request);
    Msg msg(*this);
    msg << "host_ipaddr: " << our_public_ipaddr << "\n";
    if (!from_runtime(*this, sfd, report, "register_new_session"))
        return msg.send(sfd, -PELOR_ERR_REFUSED);

    // 2.
    int found_sfd = -1;
    int found = session_lookup(report.username, report.desktop, found_sfd);
    bool tevo = MAVO::Env::is_tevo();
    if (found >= 0) {
        flog.ss << peer(sfd) << " new session: " << report.username << ":" << report.desktop << " already registered, sid="
                << found;
        if (tevo) {
            flog.log(PELOR_LOG_INFO);
            msg << "sid: " << found << "\n" << "resuming: true\n";
            return msg.send(sfd, 0);
        }
        flog.ss << ", pid= " << sessions[found_sfd].run().r_pid;
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_SESS_EXISTS);
    }
    // 3.
    if (tevo) {
        if (report.is_excl && !sessions.empty()) {
            flog.ss << peer(sfd) << ": exclusive session requires exclusivity";
            flog.log(PELOR_LOG_ERR);
            return msg.send(sfd, -PELOR_ERR_AT_RESOURCE_CAPACITY);
        }
        for (auto& s : sessions) {
            if (s.second.run().is_excl) {
                flog.ss << peer(sfd) << ": an exclusive session is running";
                flog.log(PELOR_LOG_ERR);
                return msg.send(sfd, -PELOR_ERR_AT_RESOURCE_CAPACITY);
            }
        }
    }
    // 4.
    if (sessions.size() >= max_sessions) {
        flog.ss << peer(sfd) << ": " << sessions.size() << " sessions are running. m_max_sessions:" << max_sessions;
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_AT_RESOURCE_CAPACITY);
    }
    // 5.
    int sid = next_session_id++;
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " new session with sid " << sid;
        flog.log(PELOR_LOG_INFO);
    }
    // 6.
    int index = running_vnc_index(sfd, request, report);
    if (index < 0)
        index = choose_vnc_index(sfd, true);
    if (index < 0)
        return msg.send(sfd, index);
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " new session with vncport " << index;
        flog.log(PELOR_LOG_INFO);
    }
    // 7.
    State& entry = sessions[sfd];
    entry.init(sid, index);
    session_pids[sfd].runtime = Pidfd(report.r_pid);
    port_holds.release_pid(report.r_pid);
    adopt_vm_pid(*this, sfd, report, 0, false);
    set_session(sfd, report);
    update_ha_vm_list(entry);
    note_runtime(report.r_pid);
    // 8.
    auto o = observers.find(report.r_pid);
    if (MAVO::log.level_info()) {
        if (o == observers.end()) {
            flog.ss << "pid " << report.r_pid << " has no observers";
        } else if (o->second.proto_observers().empty()) {
            flog.ss << "pid " << report.r_pid << " has no proto observers";
        } else {
            flog.ss << "initial proto for " << peer(sfd) << " is " << o->second.proto_observers().front().name;
        }
        flog.log(PELOR_LOG_INFO);
    }
    if (o != observers.end() && !o->second.proto_observers().empty())
        entry.set_protocol(o->second.username(), o->second.proto_observers().front().name);
    if (o == observers.end())
        adopt_runtime(sfd, report);
    // 9.
    std::string text = event_head(entry, host_uuid()) + "|desktopname=" + entry.desktop() + "|disklist=" + entry.disklist();
    if (is_pool_instance(entry.desktop()))
        text += "|pool=" + entry.desktop();
    if (report.is_server != 0) {
        text += "|type=session_start";
        events.put("virtualserver start", "info", text);
    } else {
        events.put("Session Start", "info", text);
    }
    // 10.
    update_all_gpu_resources();
    if (!cpufreq_disabled && sessions.size() == 1)
        cpu_frequency_set("performance");
    // 11.
    msg << "sid: " << sid << "\n" << "vnc_port: " << index << "\n";
    return msg.send(sfd, 0);
}

int Svc::register_session_info(int sfd, const MAVO::Util::Map& request)
{
    Monitor_state report(request);
    int sid = next_session_id++;
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " new session with sid " << sid;
        flog.log(PELOR_LOG_INFO);
    }
    Msg msg(*this);
    msg << "host_ipaddr: " << our_public_ipaddr << "\n";
    int index = choose_vnc_index(sfd, false);
    if (index < 0)
        return msg.send(sfd, index);
    sessions[sfd].init(sid, index);
    // A migration destination registers this way: relayed messages must be able to signal it
    // before its first report, and its migration port is its QEMU's from now on.
    auto cred = peer_creds.find(sfd);
    if (cred != peer_creds.end() && cred->second.known && report.r_pid > 0 && cred->second.pid == report.r_pid) {
        session_pids[sfd].runtime = Pidfd(report.r_pid);
        port_holds.release_pid(report.r_pid);
        note_runtime(report.r_pid);
    }
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " new session with vncport " << index;
        flog.log(PELOR_LOG_INFO);
    }
    msg << "sid: " << sid << "\n" << "vnc_port: " << index << "\n";
    return msg.send(sfd, 0);
}

// The runtime's report with the service's NIC records in place of the report's: a NIC the
// service does not hold (one the runtime set up before this service ran) is described as
// reported, without a descriptor of the service's.
static void keep_service_nics(State& entry, const Monitor_state& report)
{
    typedef MAVO::Session_records::Net_state Net_state;
    Net_state primary = entry.net_state();
    auto nics = entry.net_states().info();
    entry.run() = report;
    if (!primary.tap.empty() || primary.tap_fd > 0) {
        entry.net_state() = primary;
    } else {
        entry.net_state().tap_fd = -1;
    }
    auto& info = entry.net_states().info();
    for (auto& [name, ns] : info)
        ns.tap_fd = -1;
    for (auto& [name, ns] : nics)
        info[name] = ns;
}

void Svc::set_session(int sfd, const Monitor_state& report)
{
    State& entry = sessions[sfd];
    bool just_assigned = false;
    // 1.
    if (is_pool_instance(report.desktop)) {
        if (!entry.is_available() && (report.flags & DESKTOP_AVAILABLE) && cm_fd >= 0) {
            MAVO::Cm::Msg msg;
            msg << "mavo_cmd: set_pool_instance_state\n" << "desktop: " << report.desktop << "\n" << "id: " << report.id
                << "\n" << "state: available\n";
            if (msg.send(cm_fd) < 0) {
                flog.ss << "failed to send pool instance update to CM";
                flog.log(PELOR_LOG_ERR);
            }
        }
        just_assigned = entry.username() != report.username && report.username != pool_manager_name();
    }
    // 2. The NIC records are the service's own: set_up_bridge and destroy_bridge keep them, with
    // the tap descriptors the service holds for the session's life. A report's "tap_fd" numbers
    // the runtime's duplicate; taken over, the service's descriptor (and with it the tap) would
    // outlive the desktop, and its end would close whatever the runtime's number names here.
    keep_service_nics(entry, report);
    // 3.
    ack_dt_observer(report.r_pid, report.pmask, entry);
    // 4.
    if (entry.user_conn().broker_connected()) {
        entry.set_display_connected();
    } else if (just_assigned) {
        entry.set_expiration(MAVO::env->get_int("MAVO_DISCONNECTED_SESSION_EXPIRATION", 5) * 60, "assignment");
    }
    // 5.
    if (report.is_migrate_session == 0)
        report_session_to_cm(entry);
}

int Svc::update_session(int sfd, const MAVO::Util::Map& request)
{
    auto e = sessions.find(sfd);
    if (e == sessions.end()) {
        if (MAVO::log.level_info()) {
            flog.ss << peer(sfd) << " update session: not registered";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    Monitor_state report(request);
    if (!from_runtime(*this, sfd, report, "update_session"))
        return -PELOR_ERR_REFUSED;
    if (!session_pids[sfd].runtime.valid())
        session_pids[sfd].runtime = Pidfd(report.r_pid);
    int known = e->second.run().v_pid;
    // A migration destination registered without a report; the first report that says the
    // desktop runs here protects it here, as a desktop that registered.
    const bool arriving = e->second.run().username.empty() || e->second.run().is_migrate_session != 0;
    // 1.
    bool from_pid_file = false;
    if (report.v_pid == report.r_pid) {
        report.v_pid = known;
        if (report.v_pid == 0) {
            report.v_pid = read_qemu_pid(report.uuid);
            from_pid_file = report.v_pid != 0;
        }
    }
    adopt_vm_pid(*this, sfd, report, known, from_pid_file);
    // 2.
    if (cpu_affinity_set && report.v_pid != 0 && report.v_pid != known) {
        int cpu = int(sessions.size() % size_t(cpus));
        CPU_ZERO_S(cpu_affinity_size, cpu_affinity_set);
        if (size_t(cpu / 8) < cpu_affinity_size)
            CPU_SET_S(size_t(cpu), cpu_affinity_size, cpu_affinity_set);
        if (sched_setaffinity(report.v_pid, cpu_affinity_size, cpu_affinity_set) == 0) {
            flog.ss << "CPU affinity pinned to " << cpu << " for v_pid=" << report.v_pid;
            flog.log(PELOR_LOG_WARN);
        } else {
            flog.ss << "sched_setaffinity() to " << cpu << " failed for v_pid=" << report.v_pid << ": " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
    }
    // 3.
    if (report.v_pid != known)
        update_all_gpu_resources();
    // 4.
    set_session(sfd, report);
    if (arriving && report.is_migrate_session == 0 && !report.username.empty())
        update_ha_vm_list(e->second);
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " updated";
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Svc::query_sessions(int sfd, const MAVO::Util::Map& request)
{
    Msg msg(*this);
    msg << request.str();
    if (!request.str().empty() && request.str().back() != '\n')
        msg << "\n";
    if (request.as_bool("all")) {
        for (auto& [fd, s] : sessions) {
            if (!may_see(*this, sfd, s))
                continue;
            s.update_cpu_usage();
            msg << "__SPLIT__0\n";
            s.serialize(msg);
        }
        return msg.send(sfd, 0);
    }
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    int sid = request.as_int("sid");
    int found = -1;
    if (!username.empty() && !desktop.empty()) {
        sid = session_lookup(username, desktop, found);
    } else if (!request["sid"].empty()) {
        auto s = std::find_if(sessions.begin(), sessions.end(), [&](auto& e) { return e.second.sid() == sid; });
        if (s != sessions.end())
            found = s->first;
        else
            sid = -1;
    }
    if (sid >= 0 && found >= 0 && sessions.count(found) && !may_see(*this, sfd, sessions[found]))
        sid = -1;
    if (sid < 0) {
        pelor_log_level_t level = request["sid"].empty() ? PELOR_LOG_INFO : PELOR_LOG_ERR;
        if (MAVO::log.level() >= level) {
            flog.ss << peer(sfd) << " query " << username << ":" << desktop << " not found";
            flog.log(level);
        }
        return msg.send(sfd, -PELOR_ERR_NOT_FOUND);
    }
    auto s = sessions.find(found);
    if (s == sessions.end()) {
        flog.ss << "no session at sfd " << found;
        flog.log(PELOR_LOG_ERR);
        return msg.send(sfd, -PELOR_ERR_SYSTEM);
    }
    s->second.update_cpu_usage();
    if (MAVO::log.level_verbose()) {
        flog.ss << peer(sfd) << " query " << username << ":" << desktop << " found sid " << sid;
        flog.log(PELOR_LOG_VERBOSE);
    }
    msg << "__SPLIT__0\n";
    s->second.serialize(msg);
    return msg.send(sfd, 0);
}

// ---- The end of a session

void Svc::clean_session(int sfd)
{
    // 1.
    auto e = sessions.find(sfd);
    if (e == sessions.end())
        return;
    Terminating_session ts;
    ts.state = e->second;
    ts.count = 3;
    auto p = session_pids.find(sfd);
    if (p != session_pids.end()) {
        ts.vm = std::move(p->second.vm);
        session_pids.erase(p);
    }
    sessions.erase(e);
    const State& s = ts.state;
    update_ha_vm_list(s);
    const Monitor_state& run = s.run();
    forget_runtime(run.r_pid);
    std::string user, org;
    MAVO::Util::separate_org(s.username(), user, org);

    // 2.
    if (MAVO::log.level_info()) {
        flog.ss << "-----release macaddr id: " << run.macaddr_id << "policyuuid:" << run.policy_uuid << "user:"
                << s.username() << "image:" << s.desktop();
        flog.log(PELOR_LOG_INFO);
    }
    // 3. The values are the runtime's: each is encoded so none can add to the query.
    if (!run.macaddr_id.empty() || !run.policy_uuid.empty()) {
        if (cm_fd >= 0) {
            std::string url = "/mc/mavo/releaseMACAddress?id=";
            MAVO::Http::url_encode(run.macaddr_id, url);
            url += "&policyuuid=";
            MAVO::Http::url_encode(run.policy_uuid, url);
            url += "&username=";
            MAVO::Http::url_encode(user, url);
            url += "&imagename=";
            MAVO::Http::url_encode(s.desktop(), url);
            MAVO::Cm::Msg msg;
            msg << "mavo_cmd: mc_request\n" << "url: " << url << "\n";
            if (msg.send(cm_fd) < 0) {
                flog.ss << "Failed to release macaddr id " << run.macaddr_id;
                flog.log(PELOR_LOG_ERR);
            }
        } else {
            flog.ss << "CM not connected, cannot release macaddr " << run.macaddr_id;
            flog.log(PELOR_LOG_WARN);
        }
    }
    // 4.
    std::string text = event_head(s, host_uuid());
    if (is_pool_instance(s.desktop()))
        text += "|pool=" + s.desktop();
    std::string message = run.message;
    const char* level = "info";
    if (message.size() >= 2 && message[1] == ' ' && strchr("EWNI", message[0])) {
        level = message[0] == 'E' ? "error" : message[0] == 'W' ? "warn" : "info";
        message.erase(0, 2);
    }
    if (!message.empty())
        text += "|message=" + message;
    if (run.is_server != 0) {
        text += "|type=session_termination|desktopname=" + s.desktop();
        events.put("virtualserver shutdown", level, text);
    } else {
        events.put("Session Termination", level, text);
    }
    // 5.
    release_dt_observers(run.r_pid, s.username(), s.desktop());
    auto adopted = observers.find(run.r_pid);
    if (adopted != observers.end() && adopted->second.adopted())
        observers.erase(adopted);
    // 6.
    if (run.v_pid >= 2 && ts.vm.alive()) {
        flog.ss << "sending SIGTERM to qemu_kvm pid=" << run.v_pid;
        flog.log(PELOR_LOG_NOTE);
        ts.vm.signal(SIGCONT);
        ts.vm.signal(SIGTERM);
    } else {
        ts.count = 0;
    }
    // 7.
    terminating_sessions.push_back(std::move(ts));
    gpu_resource_free();
    update_all_gpu_resources();
}

void Svc::monitor_terminating_sessions()
{
    if (terminating_sessions.empty())
        return;
    update_all_gpu_resources();
    gpu_resource_free();
    for (auto t = terminating_sessions.begin(); t != terminating_sessions.end();) {
        // 1.
        int v_pid = t->state.run().v_pid;
        bool alive = v_pid >= 1 && t->vm.alive();
        // 2.
        if (t->count == 0) {
            if (alive) {
                t->vm.signal(SIGKILL);
                flog.ss << "killing qemu_kvm pid=" << v_pid << ", still alive after 3 seconds";
                flog.log(PELOR_LOG_NOTE);
            }
            std::string shm = "/dev/shm/spice." + std::to_string(v_pid);
            unlink(shm.c_str());
            remove_left_files(t->state);
            unbridge_session(t->state);
            t->state.net_states().info().clear();
            if (MAVO::log.level_info()) {
                flog.ss << "cleaned up session, sid=" << t->state.sid();
                flog.log(PELOR_LOG_INFO);
            }
            t = terminating_sessions.erase(t);
            continue;
        }
        // 3.
        --t->count;
        ++t;
    }
}

// What a runtime that was killed leaves in the desktop's runtime directory, which its exit would
// have removed: every socket its QEMU listened on (a left socket passes for a running desktop),
// the disk key file and the share directories. Only the product's own runtime directories are
// touched, only those entries (a directory only where it is one, never through a link), and
// never while the desktop is registered again (its new runtime works there).
void Svc::remove_left_files(const State& ended)
{
    static const std::string users = "/var/run/mavo/users/", name = "/vnc.socket";
    const std::string& vnc = ended.run().vnc_socket;
    if (vnc.size() <= users.size() + name.size() || vnc.compare(0, users.size(), users) != 0 ||
        vnc.compare(vnc.size() - name.size(), name.size(), name) != 0 || vnc.find("/../") != std::string::npos ||
        vnc.find("/./") != std::string::npos)
        return;
    for (auto& [sfd, s] : sessions)
        if (s.run().vnc_socket == vnc)
            return;
    const std::string dir = vnc.substr(0, vnc.size() - name.size());
    std::vector<std::string> left;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string entry = e->d_name;
            struct stat st {};
            if (entry == "." || entry == ".." || lstat((dir + "/" + entry).c_str(), &st) != 0)
                continue;
            if (S_ISSOCK(st.st_mode) || (entry == "sec0.key" && S_ISREG(st.st_mode)) ||
                ((entry == "smbd" || entry == "vprint") && S_ISDIR(st.st_mode)))
                left.push_back(entry);
        }
        closedir(d);
    }
    std::sort(left.begin(), left.end());
    for (const std::string& entry : left) {
        const std::string path = dir + "/" + entry;
        // Seen as a directory above, but the service account may swap in a link since.
        if (entry == "smbd" || entry == "vprint")
            MAVO::Sys::rmdir_no_follow(path);
        else if (unlink(path.c_str()) != 0)
            continue;
        if (MAVO::log.level_info()) {
            flog.ss << "removed " << path << " of sid " << ended.sid();
            flog.log(PELOR_LOG_INFO);
        }
    }
}

void Svc::release_reaped_runtime(pid_t pid)
{
    int fd = -1;
    for (auto& [sfd, s] : sessions)
        if (s.run().r_pid == pid) {
            fd = sfd;
            break;
        }
    if (fd < 0)
        return;
    // What the runtime sent before it ended is handled first: its last notices (a refused
    // start, its disconnect notice) wait on the socket, which the loop reads one message per
    // pass. The end of the stream releases the connection as any closed one.
    for (int left = 64; left > 0 && connections.count(fd); --left) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            break;
        if (proc_sfd(fd) < 0) {
            release_sfd(fd, true);
            return;
        }
    }
    if (connections.count(fd))
        release_sfd(fd, true);
}

void Svc::signal_session_vms(int sig)
{
    for (auto& [sfd, s] : sessions) {
        auto p = session_pids.find(sfd);
        if (p == session_pids.end() || !p->second.vm.valid())
            continue;
        if (MAVO::log.level_info()) {
            flog.ss << "sending signal " << sig << " to " << s.username() << ":" << s.desktop() << " pid "
                    << p->second.vm.pid();
            flog.log(PELOR_LOG_INFO);
        }
        p->second.vm.signal(sig);
    }
}

// ---- Timed jobs

void Svc::terminate_expired_session()
{
    int64_t now = MAVO::Sys::time_monotonic(false);
    struct Expired {
        std::string name;
        pid_t r_pid;
    };
    std::vector<Expired> expired;
    for (auto& [sfd, s] : sessions) {
        if (s.expiration() > 0 && s.expiration() < now) {
            s.clear_expiration();
            expired.push_back({s.username() + ":" + s.desktop(), s.run().r_pid});
        }
    }
    if (expired.empty())
        return;
    // Started from here, not from a forked child of this threaded process: such a child would
    // log and allocate before its exec, and could hang on a lock another thread held at the fork.
    // pelor-shutdown is still not waited for; it is reaped with the other children.
    for (auto& x : expired) {
        flog.ss << "pid " << getpid() << ": assignment of " << x.name << " has expired, will abort it";
        flog.log(PELOR_LOG_WARN);
        std::string arg = std::to_string(x.r_pid);
        if (pelor_sys_execlx(PELOR_EXEC_DEFAULT, shutdown_path.c_str(), -1, -1, -1, shutdown_path.c_str(), "-a",
                             arg.c_str(), (char*)nullptr) < 0) {
            flog.ss << "due to fork failure skipped running " << shutdown_path;
            flog.log(PELOR_LOG_ERR);
        }
    }
}

void Svc::shutdown_idle_sessions()
{
    int64_t now = MAVO::Sys::time_monotonic(false);
    const std::string text = "mavo_cmd: session_terminate\noperation: shutdown\nreason: idle session\n";
    for (auto& [sfd, s] : sessions) {
        if (!s.need_idle_shutdown(now))
            continue;
        // 1.
        flog.ss << "shutting down " << s.username() << ":" << s.desktop() << " due to idle timeout";
        flog.log(PELOR_LOG_NOTE);
        // 2.
        queue_desktop_message(sfd, text);
        // 3.
        if (s.run().max_shutdown_secs > 0)
            s.set_expiration(s.run().max_shutdown_secs, "idle shutdown");
        // 4.
        s.set_shutdown_requested(true);
    }
}
