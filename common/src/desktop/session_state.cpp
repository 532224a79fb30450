// The runtime state record of a running desktop: its text form, the report to the cluster
// master, CPU and tap measurements and the idle-shutdown decision.
#include <signal.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/host.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "mavo/session_state.h"

// Converts a desktop's record to and from "key: value" lines and keeps the measurements that go
// with it. A State wraps a Monitor_state, which holds what the runtime reported, and adds figures
// worked out here: CPU use from /proc, tap rates from byte counters and display rates per
// connection. Take the samples first: metrics_changed then compares them with the values last
// reported, and report_to_cm writes the record and makes the current values the new reference.
// Text fields go through state_text on output, because a line break inside a value would start a
// new line of the record. Log messages are gathered in flog.ss and sent by flog.log.
static MAVO::Log_func flog("", "");

namespace MAVO {

// ---- writing helpers

namespace Util {

namespace {
// "__SPLIT__" and "__DATA__" would be read as record markers at the end of a line.
void defuse_marker(std::string& text, const char* marker) {
    const size_t len = strlen(marker);
    // Overwriting the second underscore keeps the length unchanged, so the positions stay valid
    // while the loop runs: "x__DATA__" becomes "x_ DATA__".
    for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + len))
        text[pos + 1] = ' ';
}
}  // namespace

std::string state_text(const std::string& text) {
    // Both markers contain underscores, so text with neither an underscore nor a line break needs
    // no change and skips the replacement passes below.
    if (text.find_first_of("\r\n_") == std::string::npos)
        return text;
    std::string out = text;
    // Each line break becomes one blank, so "a\r\nb" turns into "a", two blanks and "b" on a
    // single line.
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    defuse_marker(out, "__SPLIT__");
    defuse_marker(out, "__DATA__");
    return out;
}

// For values that become items of a separated list. A comma inside a serial_port item would
// otherwise be taken for the end of the item when deserialize splits the line, so "a,b" is written
// as "a b".
std::string state_list_text(const std::string& text) {
    std::string out = state_text(text);
    for (char& c : out)
        if (c == '|' || c == ';' || c == '&' || c == ',')
            c = ' ';
    return out;
}

void put_state_text(Text_out& out, const std::string& text, bool list)
{
    out << (list ? state_list_text(text) : state_text(text));
}

void host_list(std::vector<std::string>& list) { host_list(list, "/etc/hosts"); }

void host_list(std::vector<std::string>& list, const std::string& hosts_path) {
    // Cleared before the file is opened, so a failed open leaves the caller with an empty list and
    // not with old addresses.
    list.clear();
    FILE* fp = fopen(hosts_path.c_str(), "r");
    if (!fp) {
        // errno has to be examined straight after fopen, before another library call can change
        // it.
        if (errno == ENOENT) {
            flog.ss << "[" << "host_list" << "] file " << hosts_path << " is not exist";
        } else {
            flog.ss << "[" << "host_list" << "] failed to read from " << hosts_path;
        }
        flog.log(PELOR_LOG_ERR);
        return;
    }
    char buf[256];
    while (fgets(buf, sizeof buf, fp)) {
        size_t len = strlen(buf);
        // fgets stores at most 255 characters here. A missing newline means either the file's last
        // line or a line longer than the buffer, and feof tells the two apart.
        const bool whole_line = len > 0 && buf[len - 1] == '\n';
        if (whole_line)
            buf[--len] = '\0';
        // The part of the over-long line that did fit is still examined below before the loop
        // stops, since the rest would otherwise be read as if it were a line of its own.
        const bool last = !whole_line && !feof(fp);  // an over-long line ends the scan
        if (len > 0 && buf[0] != '#') {
            std::vector<std::string> fields;
            split(fields, buf, ' ');
            if (fields.size() >= 2 && fields[1].compare(0, 10, "managenode") == 0) {
                bool known = false;
                // The same address may stand on several lines. It is kept once, in the order of
                // first appearance.
                for (const std::string& ip : list)
                    known = known || ip == fields[0];
                if (!known) {
                    if (MAVO::log.level_dbg()) {
                        flog.ss << "[" << "host_list" << "] targe ip is " << fields[0];
                        flog.log(PELOR_LOG_DBG);
                    }
                    list.push_back(fields[0]);
                }
            }
        }
        if (last)
            break;
    }
    fclose(fp);
}

std::string uuid_generator() {
    // One generator per thread: it is seeded once and then reused, and no lock is needed because
    // threads never share it.
    static thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

}  // namespace Util

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

// ---- Tap_bytes

void Session_records::Tap_bytes::update(uint64_t count) { update(count, Sys::time_monotonic(false)); }

void Session_records::Tap_bytes::update(uint64_t count, int64_t now) {
    // The first sample, a counter that went backwards (for instance after the tap was recreated)
    // and a clock that went backwards give no usable difference. They just set a new starting
    // point, and kbps keeps its former value.
    if (last_time == 0 || count < last_count || now < last_time) {
        last_count = count;
        last_time = now;
        return;
    }
    // Avoids a division by zero. The starting point is left alone, so bytes counted within this
    // second are included in the next difference.
    if (now == last_time)
        return;
    const uint64_t delta = count - last_count;
    const uint64_t secs = static_cast<uint64_t>(now - last_time);
    // Bytes times 8 divided by 1024 is bytes divided by 128. For example, 1280000 bytes in 10
    // seconds give 1280000 / 1280 = 1000.
    kbps = static_cast<uint32_t>(delta / (secs * 128));
    last_count = count;
    last_time = now;
}

// ---- User_connection

void Session_records::User_connection::set_disp_kbps(int conn, int rate) {
    // A new rate replaces the connection's earlier one, and the total is then summed afresh. With
    // connection 1 at 300 and 2 at 200 the total is 500; setting 1 to 100 makes it 300.
    conn_kbps[conn] = rate;
    uint32_t sum = 0;
    for (const auto& [c, r] : conn_kbps) {
        (void)c;
        sum += static_cast<uint32_t>(r);
    }
    disp_kbps = sum;
}

void Session_records::User_connection::set_display_disconnected() {
    set_display_disconnected(Sys::time_monotonic(false));
}

void Session_records::User_connection::set_display_disconnected(int64_t now) {
    // need_idle_shutdown counts the idle time from this moment once it is 1 or more.
    last_disconnected_at = now;
    // Without this, rates of the closed connections would be added to the total at the next
    // set_disp_kbps.
    conn_kbps.clear();
}

// One body for both output types, so the saved state and the report to the master cannot drift
// apart in keys or order.
template <class Out>
void Session_records::User_connection::put(Out& out, char sep) const {
    out << "protocol: " << protocol << Util::Sep_key{sep, "broker_refcnt: "} << broker_refcnt
        << Util::Sep_key{sep, "disp_kbps: "} << disp_kbps
        << Util::Sep_key{sep, "last_disconnected_at: "} << last_disconnected_at << sep;
}

void Session_records::User_connection::serialize(std::ostream& out, char sep) const { put(out, sep); }
void Session_records::User_connection::serialize(Text_out& out, char sep) const { put(out, sep); }

void Session_records::User_connection::deserialize(const Util::Map& map) {
    // An absent protocol must not look like protocol number 0, so it is stored as UINT32_MAX.
    protocol = map["protocol"].empty() ? UINT32_MAX : map.as_uint("protocol");
    broker_refcnt = map.as_int("broker_refcnt");
    disp_kbps = map.as_uint("disp_kbps");
    last_disconnected_at = map.as_int("last_disconnected_at");
}

// ---- Monitor_state

void Session_records::Monitor_state::serialize(std::ostream& out) const {
    using Util::state_text;
    // The keys are matched by name in deserialize, so a key renamed here has to be renamed there
    // too. New text fields need state_text, as a raw line break would cut the value short.
    out << "username: " << state_text(username) << "\n"
        << "desktop: " << state_text(desktop) << "\n"
        << "r_pid: " << r_pid << "\n"
        << "v_pid: " << v_pid << "\n"
        << "title: " << state_text(title) << "\n"
        << "master: " << state_text(master) << "\n"
        << "uuid: " << state_text(uuid) << "\n"
        << "x11vnc_state: " << state_text(x11vnc_state) << "\n"
        << "audio_state: " << state_text(audio_state) << "\n"
        << "spice_streaming_agent_state: " << state_text(spice_streaming_agent_state) << "\n"
        << "id: " << id << "\n"
        << "memsize: " << memsize << "\n"
        << "max_memsize: " << max_memsize << "\n"
        << "vcpus: " << vcpus << "\n"
        << "max_vcpus: " << max_vcpus << "\n"
        << "is_rds: " << tf(is_rds) << "\n"
        << "is_nat: " << tf(is_nat) << "\n"
        << "is_excl: " << tf(is_excl) << "\n"
        << "flags: " << flags << "\n"
        << "spice_port: " << spice_port << "\n"
        << "vnc_port:" << vnc_port << "\n"
        << "pulseaudio_port:" << pulseaudio_port << "\n"
        << "sinker_port:" << sinker_port << "\n";
    // The index is part of the key, giving "camera_port[0]" to "camera_port[3]"; deserialize
    // builds the same strings.
    for (int i = 0; i < 4; ++i)
        out << "camera_port[" << i << "]:" << camera_port[i] << "\n";
    out << "alt_proto_port: " << alt_proto_port << "\n"
        << "alt_qzd_port: " << alt_qzd_port << "\n"
        << "usb_port: " << usb_port << "\n"
        << "pmask: " << pmask << "\n"
        << "idleoff: " << idleoff << "\n"
        << "max_shutdown_secs: " << max_shutdown_secs << "\n"
        << "start_time: " << start_time << "\n"
        << "macaddr: " << state_text(macaddr) << "\n"
        << "macaddr_id: " << state_text(macaddr_id) << "\n"
        << "policy_uuid: " << state_text(policy_uuid) << "\n"
        << "ipv4addr: " << state_text(ipv4addr) << "\n"
        << "computer_name: " << state_text(computer_name) << "\n"
        << "usb_state: " << state_text(usb_state) << "\n"
        << "message: " << state_text(message) << "\n"
        << "sess_cpu_use: " << sess_cpu_use << "\n"
        << "sess_mem_use: " << sess_mem_use << "\n"
        << "sess_swappiness: " << sess_swappiness << "\n"
        << "sess_sysdisk_use: " << sess_sysdisk_use << "\n"
        << "sess_userdisk_use: " << sess_userdisk_use << "\n"
        << "guest_states: " << state_text(guest_states) << "\n"
        << "vnc_socket: " << state_text(vnc_socket) << "\n"
        << "storage_location: " << state_text(storage_location) << "\n"
        << "total_disks_info: " << state_text(total_disks_info) << "\n"
        << "total_networks_info: " << state_text(total_networks_info) << "\n"
        << "sess_diskwrite_speed: " << sess_diskwrite_speed << "\n"
        << "sess_diskread_speed: " << sess_diskread_speed << "\n"
        << "sess_diskwr_times: " << sess_diskwr_times << "\n"
        << "disk_status: " << state_text(disk_status) << "\n"
        << "nic_info: " << state_text(nic_info) << "\n"
        << "sess_status: " << sess_status << "\n"
        << "is_migrate_session:" << is_migrate_session << "\n"
        << "migrate_progress:" << migrate_progress << "\n"
        << "migrate_result:" << state_text(migrate_result) << "\n"
        << "is_server:" << is_server << "\n"
        << "is_ha:" << is_ha << "\n"
        << "tap_rkbps:" << tap_rkbps << "\n"
        << "tap_xkbps:" << tap_xkbps << "\n"
        << "disklist:" << state_text(disklist) << "\n";
    // Items are joined with commas, one after each item including the last. They pass through
    // state_list_text so that a comma can only be a separator.
    out << "serial_port:";
    for (const std::string& s : serial_port)
        out << Util::state_list_text(s) << ",";
    out << "\n";
    out << "parallel_port:";
    for (int p : parallel_port)
        out << p << ",";
    out << "\n";
    // The nested records write their own lines into the same flat text and later pick their keys
    // from the same map, so their keys share one namespace with those above.
    net_state.serialize(out, '\n');
    rds_users.serialize(out);
    net_states.serialize(out);
    gpu_states.serialize(out);
}

void Session_records::Monitor_state::deserialize(const Util::Map& map) {
    username = map["username"];
    desktop = map["desktop"];
    r_pid = map.as_int("r_pid");
    v_pid = map.as_int("v_pid");
    title = map["title"];
    master = map["master"];
    uuid = map["uuid"];
    x11vnc_state = map["x11vnc_state"];
    audio_state = map["audio_state"];
    spice_streaming_agent_state = map["spice_streaming_agent_state"];
    id = map.as_int("id");
    memsize = map.as_int("memsize");
    max_memsize = map.as_int("max_memsize");
    vcpus = map.as_int("vcpus");
    max_vcpus = map.as_int("max_vcpus");
    is_rds = map.as_bool("is_rds");
    is_nat = map.as_bool("is_nat");
    is_excl = map.as_bool("is_excl");
    flags = map.as_int("flags");
    spice_port = map.as_int("spice_port");
    vnc_port = map.as_int("vnc_port");
    pulseaudio_port = map.as_int("pulseaudio_port");
    sinker_port = map.as_int("sinker_port");
    for (int i = 0; i < 4; ++i)
        camera_port[i] = map.as_int("camera_port[" + std::to_string(i) + "]");
    alt_proto_port = map.as_int("alt_proto_port");
    alt_qzd_port = map.as_int("alt_qzd_port");
    usb_port = map.as_int("usb_port");
    pmask = map.as_uint("pmask");
    idleoff = map.as_int("idleoff");
    max_shutdown_secs = map.as_int("max_shutdown_secs");
    start_time = map.as_int("start_time");
    macaddr = map["macaddr"];
    macaddr_id = map["macaddr_id"];
    policy_uuid = map["policy_uuid"];
    ipv4addr = map["ipv4addr"];
    computer_name = map["computer_name"];
    usb_state = map["usb_state"];
    message = map["message"];
    sess_cpu_use = map.as_int("sess_cpu_use");
    sess_mem_use = map.as_int("sess_mem_use");
    sess_swappiness = map.as_int("sess_swappiness");
    sess_sysdisk_use = map.as_int("sess_sysdisk_use");
    sess_userdisk_use = map.as_int("sess_userdisk_use");
    guest_states = map["guest_states"];
    vnc_socket = map["vnc_socket"];
    storage_location = map["storage_location"];
    total_disks_info = map["total_disks_info"];
    total_networks_info = map["total_networks_info"];
    sess_diskwrite_speed = map.as_int("sess_diskwrite_speed");
    sess_diskread_speed = map.as_int("sess_diskread_speed");
    sess_diskwr_times = map.as_int("sess_diskwr_times");
    disk_status = map["disk_status"];
    nic_info = map["nic_info"];
    sess_status = map.as_int("sess_status");
    is_migrate_session = map.as_int("is_migrate_session");
    is_server = map.as_int("is_server");
    is_ha = map.as_int("is_ha");
    tap_rkbps = map.as_int("tap_rkbps");
    tap_xkbps = map.as_int("tap_xkbps");
    disklist = map["disklist"];
    {
        std::vector<std::string> pieces;
        Util::split(pieces, map["serial_port"], ',');
        // Takes at most 16 pieces, so a longer list in the text cannot write past the slots. Slots
        // without a piece keep the value they had.
        for (size_t i = 0; i < pieces.size() && i < 16; ++i)
            serial_port[i] = pieces[i];
    }
    {
        std::vector<std::string> pieces;
        Util::split(pieces, map["parallel_port"], ',');
        // Same limit for 8 numbers; atoi turns a piece that is not a number into 0.
        for (size_t i = 0; i < pieces.size() && i < 8; ++i)
            parallel_port[i] = atoi(pieces[i].c_str());
    }
    net_state.deserialize(map);
    rds_users.deserialize(map);
    net_states.deserialize(map);
    gpu_states.deserialize(map);
}

// ---- State

Session_records::State::State(const Util::Map& map) : m_run(map) {
    // m_run has already been filled from the same map by the initializer list; what follows are
    // the figures that State keeps itself.
    m_sid = map.as_int("sid");
    m_last_utime = map.as_int("last_utime");
    m_cpu_usage = map.as_int("cpu_usage");
    m_cpu_per_thread = map.as_int("cpu_per_thread");
    m_last_cpu_usage_at = map.as_int("last_cpu_usage_at");
    m_expiration_time = map.as_int("expiration_time");
    // Restores the rate alone. The byte count and time that Tap_bytes::update measures from are
    // not read from the map.
    m_tap_rkbps.kbps = static_cast<uint32_t>(map.as_int("tap_rkbps"));
    m_tap_xkbps.kbps = static_cast<uint32_t>(map.as_int("tap_xkbps"));
    m_user_conn.deserialize(map);
}

void Session_records::State::init(int sid, int vncport) {
    m_sid = sid;
    m_vncport = vncport;
    // Zero marks "no sample yet": the next successful update_cpu_usage records the tick count as
    // its starting point and reports 0 percent.
    m_last_utime = 0;
    m_cpu_usage = 0;
    m_cpu_per_thread = 0;
    m_last_cpu_usage_at = 0;
    m_user_conn.broker_refcnt = 0;
}

void Session_records::State::set_expiration(int secs, const std::string& what) {
    // The deadline is kept on the time_monotonic scale, so it must be compared with that clock.
    // The log line adds the same delay to the wall clock to give a readable time.
    m_expiration_time = Sys::time_monotonic(false) + secs;
    if (MAVO::log.level_info()) {
        flog.ss << "armed " << what << " expiration of " << m_run.username << ":" << m_run.desktop << " to " << secs
                << " seconds, i.e. " << Sys::time_to_str_short(time(nullptr) + secs);
        flog.log(PELOR_LOG_INFO);
    }
}

namespace {
// Parent process id of `pid` from /proc, -1 when it cannot be read.
int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return -1;
    // The command name stands in parentheses and may itself contain ')'. Searching from the end
    // copes with that: in "50 (a) b) S 42 ..." the text after the last ')' starts with " S 42",
    // which gives parent 42.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = -1;
    if (!(rest >> state >> ppid))
        return -1;
    return ppid;
}
}  // namespace

int Session_records::State::kill(int sig) {
    // Nothing is sent without a valid sid or pid, and the offending value is returned. The
    // system's kill would take 0 or a negative pid as a process group or as many processes, and 1
    // is init. A result of 0 therefore also covers a v_pid of 0.
    if (m_sid < 0)
        return m_sid;
    const int vpid = m_run.v_pid;
    if (vpid < 2)
        return vpid;
    // The pids come from the runtime's report: signal nothing that is not its own child.
    const int ppid = parent_of(vpid);
    // The second test matters when both sides agree on a useless value: parent_of gives -1 for an
    // unreadable process, which would match an r_pid of -1, and a parent of 1 means the process
    // was handed over to init.
    if (ppid != m_run.r_pid || ppid < 2) {
        flog.ss << "not sending signal " << sig << " to " << m_run.username << ":" << m_run.desktop << " pid " << vpid
                << ": not a child of the runtime (pid " << m_run.r_pid << ")";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "sending signal " << sig << " to " << m_run.username << ":" << m_run.desktop << " pid " << vpid;
        flog.log(PELOR_LOG_INFO);
    }
    // The leading :: is required, since a plain kill would name this method.
    return ::kill(vpid, sig);
}

void Session_records::State::set_display_connected() {
    // The flags are stored as int but changed as unsigned, hence the copy out and back. The other
    // flag bits stay as they are.
    unsigned f = static_cast<unsigned>(m_run.flags);
    Svc::set(f, DESKTOP_DISPLAY_CONNECTED);
    m_run.flags = static_cast<int>(f);
}

void Session_records::State::set_display_disconnected() {
    unsigned f = static_cast<unsigned>(m_run.flags);
    Svc::clear(f, DESKTOP_DISPLAY_CONNECTED);
    m_run.flags = static_cast<int>(f);
    // Besides the flag, this notes the time of the disconnect and drops the rates per connection.
    m_user_conn.set_display_disconnected();
}

bool Session_records::State::display_connected() const { return (m_run.flags & DESKTOP_DISPLAY_CONNECTED) != 0; }

bool Session_records::State::is_available() const { return (m_run.flags & DESKTOP_AVAILABLE) != 0; }

bool Session_records::State::need_idle_shutdown(int64_t now) {
    // An idleoff of 0 switches the idle shutdown off. A connected broker or a shutdown already
    // requested also rules it out.
    if (m_shutdown_requested || m_user_conn.broker_connected() || m_run.idleoff == 0)
        return false;
    int64_t reference;
    // With a recorded disconnect the wait runs from there: disconnected at 1000 with an idleoff of
    // 600, the answer turns true at 1600.
    if (m_user_conn.last_disconnected_at >= 1) {
        reference = m_user_conn.last_disconnected_at;
    } else {
        // A desktop without a recorded disconnect has no natural start, so the first call that
        // gets here starts the wait and later calls measure from it. The method thus depends on
        // being called repeatedly.
        if (m_idle_since == 0)
            m_idle_since = now;
        reference = m_idle_since;
    }
    if (now >= reference + m_run.idleoff) {
        // Starts a fresh wait for a desktop without a disconnect time. With one, the answer stays
        // true on further calls until m_shutdown_requested is set or another condition above
        // changes.
        m_idle_since = 0;
        return true;
    }
    return false;
}

namespace {
int host_cpu_count() {
    // Asked once per process; a later change in the number of CPUs is not noticed.
    static const int count = Sys::get_cpu_count();
    return count;
}
// Clock ticks per second, shared by all desktops; 0 means not yet obtained, so a failed sysconf is
// tried again on the next call.
long clock_ticks = 0;
}  // namespace

void Session_records::State::update_cpu_usage() { update_cpu_usage(Sys::time_monotonic(false)); }

void Session_records::State::update_cpu_usage(int64_t now) {
    // Asked for every desktop of every report, answered at most once a second.
    if (!(m_last_cpu_usage_at < now))
        return;
    const int cpus = host_cpu_count();
    if (clock_ticks <= 0) {
        long t = sysconf(_SC_CLK_TCK);
        if (t <= 0) {
            flog.ss << "sysconf(_SC_CLK_TCK) failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return;
        }
        clock_ticks = t;
    }
    // The old time is needed for the interval further down and has to be saved before it is
    // overwritten.
    const int64_t previous = m_last_cpu_usage_at;
    // Set before the process file is read, so an attempt that fails also counts and is not
    // repeated within the same second.
    m_last_cpu_usage_at = now;
    if (m_run.v_pid == 0)
        return;
    const std::string path = "/proc/" + std::to_string(m_run.v_pid) + "/stat";
    FILE* fp = fopen(path.c_str(), "r");
    if (!fp) {
        // Saved at once, because the logging below may change errno before it is turned into text.
        const int err = errno;
        // The process is gone. With v_pid at 0, later calls return early and do not open the file
        // again, and kill sends nothing.
        if (err == ENOENT)
            m_run.v_pid = 0;
        if (MAVO::log.level_info()) {
            flog.ss << "fopen " << path << " failed: " << strerror(err);
            flog.log(PELOR_LOG_INFO);
        }
        return;
    }
    char line[8192];
    const bool got = fgets(line, sizeof line, fp) != nullptr;
    fclose(fp);
    // The command name may hold blanks and parentheses: the fields after it start behind the
    // last ')'.
    int items = 0;
    unsigned long utime = 0, stime = 0;
    if (got) {
        int pid = 0;
        // items counts fields of the stat line: the pid is 1, the command name is 2 once its
        // closing parenthesis is found, and the 13 values scanned after it bring the total to 15.
        // utime and stime are fields 14 and 15, so anything less means they were not both read.
        items = sscanf(line, "%d", &pid);
        const char* close = strrchr(line, ')');
        if (items == 1 && close) {
            items = 2;
            char st = 0;
            int ppid, pgrp, session, tty, tpgid;
            unsigned long fl, minflt, cminflt, majflt, cmajflt;
            const int n = sscanf(close + 1, " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu", &st, &ppid, &pgrp,
                                 &session, &tty, &tpgid, &fl, &minflt, &cminflt, &majflt, &cmajflt, &utime, &stime);
            // sscanf returns EOF, a negative number, when nothing follows the parenthesis; that
            // must not lower the count.
            items += n > 0 ? n : 0;
        }
    }
    if (items < 15) {
        flog.ss << "read " << items << " items instead of 15 from " << path;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    const uint64_t ticks = static_cast<uint64_t>(utime) + static_cast<uint64_t>(stime);
    // Ticks count from the start of the process, so a first sample taken as a difference would
    // squeeze its whole lifetime into one interval. It only sets the starting point.
    if (m_last_utime == 0) {
        m_last_utime = static_cast<int>(static_cast<uint32_t>(ticks));
        m_cpu_usage = 0;
        return;
    }
    const int64_t delta = static_cast<int64_t>(ticks) - static_cast<int64_t>(m_last_utime);
    // The ticks one CPU could have delivered in the interval. With 100 ticks per second and 10
    // seconds that is 1000; 4 host CPUs make total 4000 and 2 vcpus make vcpu_total 2000. A
    // process that used 1000 ticks then has 25 percent of the host and 50 percent of its own
    // vcpus.
    const double interval = static_cast<double>(static_cast<int>(now - previous)) * static_cast<double>(clock_ticks);
    const double total = interval * cpus;
    const double vcpu_total = interval * m_run.vcpus;
    // Chiefly for a desktop whose vcpus is 0: the division is avoided and the former percentages
    // stay.
    if (total == 0 || vcpu_total == 0)
        return;
    const double cpu = static_cast<double>(delta) / total;
    const double per_thread = static_cast<double>(delta) / vcpu_total;
    if (MAVO::log.level_verbose()) {
        flog.ss << m_run.username << ":" << m_run.desktop << " utime_in_ticks=" << ticks << " delta=" << delta
                << " interval in secs=" << (now - previous) << " interval in ticks=" << interval << " total=" << total
                << " cpu=" << cpu << " cpu_per_thread=" << per_thread;
        flog.log(PELOR_LOG_VERBOSE);
    }
    // The share of the host is cut off at 100, as rounding and timing can push it slightly over.
    // The figure per vcpu below has no such limit and may exceed 100, since threads other than the
    // vcpus also use ticks.
    int usage = static_cast<int>(cpu * 100);
    m_cpu_usage = usage > 100 ? 100 : usage;
    m_cpu_per_thread = static_cast<int>(per_thread * 100);
    m_last_utime = static_cast<int>(static_cast<uint32_t>(ticks));
}

bool Session_records::State::metrics_changed() const {
    // Measured against the last reported value, not the last sample, so slow drift adds up: after
    // a report at 40, samples of 43 and 45 change nothing, but 46 does.
    const int delta = m_cpu_usage - m_last_cpu_usage;
    if (MAVO::log.level_verbose())
        MAVO::log.printf(PELOR_LOG_VERBOSE, "delta is %d", delta);
    // CPU use has a tolerance of 5 points either way, while display and tap rates count as changed
    // at the slightest difference.
    return delta > 5 || delta < -5 || m_user_conn.disp_kbps != m_user_conn.last_disp_kbps ||
           m_tap_rkbps.kbps != m_tap_rkbps.last_kbps || m_tap_xkbps.kbps != m_tap_xkbps.last_kbps;
}

// Leaves the last reported values untouched, unlike report_to_cm, so saving the state has no
// effect on metrics_changed.
void Session_records::State::serialize(std::ostream& out) const {
    using Util::state_text;
    out << "sid: " << m_sid << "\n"
        << "last_utime: " << m_last_utime << "\n"
        << "cpu_usage: " << m_cpu_usage << "\n"
        << "cpu_per_thread: " << m_cpu_per_thread << "\n"
        << "last_cpu_usage: " << m_last_cpu_usage << "\n"
        << "last_cpu_usage_at: " << m_last_cpu_usage_at << "\n"
        << "expiration_time: " << m_expiration_time << "\n"
        << "tap_rkbps: " << m_tap_rkbps.kbps << "\n"
        << "tap_xkbps: " << m_tap_xkbps.kbps << "\n"
        << "sess_cpu_use: " << m_run.sess_cpu_use << "\n"
        << "sess_mem_use: " << m_run.sess_mem_use << "\n"
        << "sess_swappiness: " << m_run.sess_swappiness << "\n"
        << "sess_sysdisk_use: " << m_run.sess_sysdisk_use << "\n"
        << "sess_userdisk_use: " << m_run.sess_userdisk_use << "\n"
        << "sess_diskwrite_speed: " << m_run.sess_diskwrite_speed << "\n"
        << "sess_diskread_speed: " << m_run.sess_diskread_speed << "\n"
        << "sess_diskwr_times: " << m_run.sess_diskwr_times << "\n"
        << "guest_states: " << state_text(m_run.guest_states) << "\n"
        << "total_disks_info: " << state_text(m_run.total_disks_info) << "\n"
        << "total_networks_info: " << state_text(m_run.total_networks_info) << "\n"
        << "disk_status: " << state_text(m_run.disk_status) << "\n";
    m_user_conn.serialize(out, '\n');
    m_run.serialize(out);
}

void Session_records::State::report_to_cm(std::string& text) {
    // The three forms of report_to_cm all end in the Text_out one, so each of them moves the
    // reference values on.
    Text_out out(text);
    report_to_cm(out);
}

void Session_records::State::report_to_cm(Text_out& out) {
    Monitor_state& r = m_run;
    // For a server the tap rates come from the runtime's record and replace those held in
    // Tap_bytes. This has to happen before the text is written and before the values are copied as
    // reported. No CPU sample is taken here: cpu_usage is what update_cpu_usage stored last.
    if (r.is_server != 0) {
        m_tap_rkbps.kbps = static_cast<uint32_t>(r.tap_rkbps);
        m_tap_xkbps.kbps = static_cast<uint32_t>(r.tap_xkbps);
    }
    // Each line's end and the next key are written as one literal.
    out << "__SPLIT__0\nusername: " << Util::As_state_text{r.username}
        << "\ndesktop: " << Util::As_state_text{r.desktop} << "\nid: " << r.id
        << "\ncomputer_name: " << Util::As_state_text{r.computer_name}
        << "\nstorage_location: " << Util::As_state_text{r.storage_location}
        << "\ntotal_disks_info: " << Util::As_state_text{r.total_disks_info}
        << "\ntotal_networks_info: " << Util::As_state_text{r.total_networks_info}
        << "\nipv4addr: " << Util::As_state_text{r.ipv4addr}
        << "\nmacaddr: " << Util::As_state_text{r.macaddr} << "\nflags: " << r.flags
        << "\nstart_time: " << r.start_time << "\nmemsize: " << r.memsize
        << "\nmax_memsize: " << r.max_memsize << "\nvcpus: " << r.vcpus
        << "\nmax_vcpus: " << r.max_vcpus << "\ncpu_usage: " << m_cpu_usage
        << "\ncpu_per_thread: " << m_cpu_per_thread << "\ntap_rkbps: " << m_tap_rkbps.kbps
        << "\ntap_xkbps: " << m_tap_xkbps.kbps << "\nsess_cpu_use: " << r.sess_cpu_use
        << "\nsess_mem_use: " << r.sess_mem_use << "\nsess_swappiness: " << r.sess_swappiness
        << "\nsess_sysdisk_use: " << r.sess_sysdisk_use
        << "\nsess_userdisk_use: " << r.sess_userdisk_use
        << "\nbridge: " << Util::As_state_text{r.net_state.bridge}
        << "\ntap: " << Util::As_state_text{r.net_state.tap} << "\nvlan: " << r.net_state.vlan
        << "\nsess_diskwrite_speed: " << r.sess_diskwrite_speed
        << "\nsess_diskread_speed: " << r.sess_diskread_speed
        << "\nsess_diskwr_times: " << r.sess_diskwr_times << "\nsess_status: " << r.sess_status
        << "\nguest_states: " << Util::As_state_text{r.guest_states}
        << "\nis_server: " << r.is_server << "\ndisk_status: " << Util::As_state_text{r.disk_status}
        << "\nnic_info: " << Util::As_state_text{r.nic_info} << "\n";
    m_user_conn.serialize(out, '\n');
    r.rds_users.serialize(out, &m_rds_conns);
    r.net_states.serialize(out);
    r.gpu_states.serialize(out);

    // From here on the current values count as reported, and metrics_changed returns false until a
    // new sample differs. Building a report and discarding it would therefore hide a change from
    // the master.
    m_user_conn.last_disp_kbps = m_user_conn.disp_kbps;
    m_last_cpu_usage = m_cpu_usage;
    m_tap_rkbps.last_kbps = m_tap_rkbps.kbps;
    m_tap_xkbps.last_kbps = m_tap_xkbps.kbps;
    // The session figures get the same treatment, but their reported copies live in the
    // Monitor_state and are not looked at by metrics_changed.
    r.reported.sess_cpu_use = r.sess_cpu_use;
    r.reported.sess_mem_use = r.sess_mem_use;
    r.reported.sess_swappiness = r.sess_swappiness;
    r.reported.sess_sysdisk_use = r.sess_sysdisk_use;
    r.reported.sess_userdisk_use = r.sess_userdisk_use;
    r.reported.sess_diskwrite_speed = r.sess_diskwrite_speed;
    r.reported.sess_diskread_speed = r.sess_diskread_speed;
    r.reported.sess_diskwr_times = r.sess_diskwr_times;
}

void Session_records::State::report_to_cm(std::ostream& out) {
    // The text is built completely in memory and then passed to the stream in one write.
    std::string text;
    report_to_cm(text);
    out << text;
}

}  // namespace MAVO
