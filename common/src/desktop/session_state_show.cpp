// The human-readable dump of a runtime state record and the display-protocol bookkeeping,
// which name protocols through the display-broker table.
#include <cstdio>
#include <ctime>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/host.h"
#include "mavo/mpc.h"
#include "mavo/pelorprod.h"
#include "mavo/session_state.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

void Session_records::State::set_protocol(const std::string& name, const std::string& protocol) {
    User_connection& conn = m_run.is_rds ? rds_conn(name) : m_user_conn;
    conn.protocol = static_cast<uint32_t>(Mpc::protocol(protocol));
    if (MAVO::log.level_info()) {
        flog.ss << "set protocol for " << name << ": " << protocol;
        flog.log(PELOR_LOG_INFO);
    }
}

void Session_records::User_connection::show(std::ostream& out) const {
    out << "  broker connections       " << broker_refcnt << "\n"
        << "  last broker disconnect   " << last_disconnected_at << "\n"
        << "  display protocol         " << Mpc::protocol_name(static_cast<int>(protocol)) << "\n"
        << "  display bandwidth avg    " << disp_kbps << " Kbps\n";
}

namespace {
std::string pmask_names(unsigned pmask) {
    static const struct {
        unsigned bit;
        const char* name;
    } names[] = {{1, "RDP"},          {2, "NX"},       {4, "SPICE"},       {8, "USB_CONTROL"},
                 {16, "USB_DATA"},    {32, "VNC"},     {64, "VNC_AUDIO"},  {256, "SINKER_CONTROL"},
                 {512, "SINKER_DATA"}, {1024, "QZD"}};
    std::string out;
    for (const auto& n : names) {
        if (pmask & n.bit) {
            if (!out.empty())
                out += ", ";
            out += n.name;
        }
    }
    return out;
}
}  // namespace

void Session_records::State::show(std::ostream& out) const {
    const Monitor_state& r = m_run;
    char hex[16];
    snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(r.flags));
    out << "  session start time       " << Sys::time_to_str_full(static_cast<time_t>(r.start_time)) << "\n"
        << "  pelor-runtime pid         " << r.r_pid << "\n"
        << "  virtual machine pid      " << r.v_pid << "\n"
        << "  session window title     " << r.title << "\n"
        << "  master directory         " << r.master << "\n"
        << "  session flags              0x" << hex << "\n"
        << Svc::to_str(static_cast<unsigned>(r.flags))
        << "  memory size (kilobytes)  " << r.memsize << "\n"
        << "  virtual CPUs             " << r.vcpus << "\n"
        << "\n"
        << "  SPICE port (in host)     " << r.spice_port << "\n"
        << "  VNC port (in host)       " << r.vnc_port << "\n"
        << "  PulseAudio port (in host)" << r.pulseaudio_port << "\n"
        << "  Sinker port (in host)    " << r.sinker_port << "\n"
        << "  RDP/NX port (in host)    " << r.alt_proto_port << "\n"
        << "  USB port (in host)       " << r.usb_port << "\n"
        << "  VNC socket               " << r.vnc_socket << "\n"
        << "  Storage location         " << r.storage_location << "\n"
        << "  QZD port (in host)       " << r.alt_qzd_port << "\n";
    std::ostringstream mask;
    mask << std::hex << r.pmask;
    out << "  supported protocol mask  " << pmask_names(r.pmask) << " (0x" << mask.str() << ")\n"
        << "  session's NIC2 macaddr   " << r.macaddr << "\n"
        << "  session's macaddr id     " << r.macaddr_id << "\n"
        << "  session's NIC2 IPv4 addr " << r.ipv4addr << "\n"
        << "  computer name:           " << r.computer_name << "\n"
        << "  message:                 " << r.message << "\n"
        << "  guest states:            " << r.guest_states << "\n"
        << "  networking type          " << (r.is_nat ? "nat" : "bridged") << "\n"
        << "\n"
        << "  last v_pid process utime " << m_last_utime << "\n"
        << "  last CPU usage reported  " << m_last_cpu_usage_at << "\n"
        << "  CPU usage (VM)           " << m_cpu_usage << "\n"
        << "  CPU usage per thread(VM) " << m_cpu_per_thread << "\n"
        << "  Is an RDS desktop        " << (r.is_rds ? "true" : "false") << "\n";
    if (m_expiration_time == 0) {
        out << "  expiration time          n/a\n";
    } else {
        const int left = static_cast<int>(m_expiration_time - Sys::time_monotonic(false));
        if (left < 0)
            out << "  expiration time          reached\n";
        else
            out << "  expiration time          " << left << "\n";
    }
    out << "\n";
    m_user_conn.show(out);
    out << "\n"
        << "  TAP recv bandwidth avg   " << m_tap_rkbps.kbps << " Kbps\n"
        << "  TAP xfer bandwidth avg   " << m_tap_xkbps.kbps << " Kbps\n"
        << "\n"
        << "  in-session CPU use       " << r.sess_cpu_use << "%\n"
        << "  in-session RAM use       " << r.sess_mem_use << "%\n"
        << "  in-session 'swappiness'  " << r.sess_swappiness << "%\n"
        << "  in-session sysdisk use   " << r.sess_sysdisk_use << "%\n"
        << "  in-session userdisk use  " << r.sess_userdisk_use << "%\n"
        << "  in-session disk write speed  " << r.sess_diskwrite_speed << "%\n"
        << "  in-session disk read speed    " << r.sess_diskread_speed << "%\n"
        << "  in-session disk read and write times  " << r.sess_diskwr_times << "%\n"
        << "  in-session status  " << r.sess_status << "\n"
        << "  in-session disk status  " << r.disk_status << "\n"
        << "  in-session nic info  " << r.nic_info << "\n"
        << "\n";
}

}  // namespace MAVO
