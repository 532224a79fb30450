// The once-a-minute status of every running desktop, as two lists of status events (desktops
// and virtual servers) published to the local broker for the console.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <vector>

#include "cm.h"
#include "mavo/containers.h"

namespace asio = boost::asio;

// Turns the desktops held in m_nodes into two XML lists, one for servers and one for the rest, and
// sends each to its own exchange. report_sessions_to_mc walks the tables on the calling thread,
// and the two get functions each append one encoded event per desktop through
// format_session_statu. The finished strings are then posted to relay_pool, where
// mc_event_report_thread connects, logs in, sends and closes under m_status_mutex. The posted task
// works on its own strings and does not touch the desktop tables.
void Cm::format_session_statu(std::string& result, const char* kind, const char* subject, const char* format, ...)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Microseconds since the epoch: 1700000000 s and 250000 us give 1700000000250000. The casts
    // make the multiplication unsigned 64-bit whatever the width of tv_sec.
    unsigned long long us = static_cast<unsigned long long>(tv.tv_sec) * 1000000ULL + static_cast<unsigned long long>(tv.tv_usec);
    // One buffer per thread, not cleared: a report formats ten thousand lines in a row, and
    // snprintf terminates what it writes.
    thread_local char buf[status_line_max + 2];
    // snprintf returns the length the whole prefix would need, not what it wrote, so n can exceed
    // the buffer when subject is long. The size passed counts the terminator, which leaves
    // status_line_max characters for text.
    int n = snprintf(buf, status_line_max + 1, "%s|%llu|%s|", kind, us, subject);
    if (n < 0)
        n = 0, buf[0] = '\0';
    // The rest goes straight after the prefix: with n = 40 it may use 12759 bytes, terminator
    // included. When the prefix alone fills the line this is skipped, because the size left would
    // be 1 or would wrap around as unsigned.
    if (size_t(n) < status_line_max) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf + n, status_line_max + 1 - size_t(n), format, ap);
        va_end(ap);
    }
    result.assign(buf);
}

namespace {

// Joins the GPUs with semicolons, such as
// "gpu_devno=0,gpu_util=35,gpu_mem_util=20;gpu_devno=1,...". A desktop without GPUs gives an empty
// text, which leaves an empty field between two bars in the status line.
std::string gpu_list(const Desktop& d)
{
    std::string out;
    for (auto& [busid, gpu] : d.get_gpu_states().info()) {
        if (!out.empty())
            out += ";";
        out += "gpu_devno=" + std::to_string(gpu.devno) + ",gpu_util=" + std::to_string(gpu.gpu_util) +
               ",gpu_mem_util=" + std::to_string(gpu.memory_util);
    }
    return out;
}

// Encoding comes after the line was cut to its limit, so no XML entity is split; the encoded event
// may be longer than status_line_max.
void append_event(std::ostream& out, const std::string& line) { out << "<event>" << MAVO::Util::xml_encode(line) << "</event>"; }

}  // namespace

void Cm::get_session_events(std::ostream& out, const Desktop& d)
{
    std::string line;
    // The arguments pass through varargs, so their order and types must match the format exactly.
    // The temporary strings behind c_str() live until the call returns.
    format_session_statu(line, "Session Status", "info",
                         "username=%s|desktop_name=%s|cpu_util=%d|mem_util=%d|disk_read_rate=%d|disk_write_rate=%d|"
                         "disk_rw_count=%d|net_out_rate=%d|net_in_rate=%d|dispaly_brandwidth=%d|sysdisk_util=%d|"
                         "userdisk_util=%d|sess_status=%d|%s|disk_status=%s|nic_info=%s|swappiness=%d|",
                         d.user().c_str(), d.name().c_str(), d.get_sess_cpu(), d.get_sess_mem(), d.get_sess_dr_speed(),
                         d.get_sess_dw_speed(), d.get_sess_drw_times(), d.get_sess_tap_xkbps(), d.get_sess_tap_rkbps(),
                         d.get_sess_disp_kbps(), d.get_sess_sysdisk(), d.get_sess_userdisk(), d.get_sess_status(),
                         gpu_list(d).c_str(), d.get_disk_status_json().c_str(), d.get_nic_info_json().c_str(),
                         d.get_sess_swappiness());
    if (MAVO::log.level_verbose())
        MAVO::log.printf(PELOR_LOG_VERBOSE, "add session event:%s", line.c_str());
    append_event(out, line);
}

void Cm::get_server_session_events(std::ostream& out, const Desktop& d)
{
    std::string line;
    format_session_statu(line, "virtualserver Status", "info",
                         "username=%s|desktop_name=%s|cpu_util=%d|mem_util=%d|disk_read_rate=%d|disk_write_rate=%d|"
                         "disk_rw_count=%d|net_out_rate=%d|net_in_rate=%d|dispaly_brandwidth=%d|sysdisk_util=%d|"
                         "userdisk_util=%d|networks=%s",
                         d.user().c_str(), d.name().c_str(), d.get_sess_cpu(), d.get_sess_mem(), d.get_sess_dr_speed(),
                         d.get_sess_dw_speed(), d.get_sess_drw_times(), d.get_sess_tap_xkbps(), d.get_sess_tap_rkbps(),
                         d.get_sess_disp_kbps(), d.get_sess_sysdisk(), d.get_sess_userdisk(),
                         d.get_total_networks_info().c_str());
    if (MAVO::log.level_verbose())
        MAVO::log.printf(PELOR_LOG_VERBOSE, "add server session event:%s", line.c_str());
    append_event(out, line);
}

void Cm::report_sessions_to_mc()
{
    std::ostringstream servers, desktops;
    servers << "<list>";
    desktops << "<list>";
    int n_servers = 0, n_desktops = 0;
    for (auto& [slot, node] : m_nodes)
        for (auto& [key, desktop] : node.desktops) {
            if (desktop.get_is_server()) {
                get_server_session_events(servers, desktop);
                ++n_servers;
            } else {
                get_session_events(desktops, desktop);
                ++n_desktops;
            }
        }
    servers << "</list>";
    desktops << "</list>";
    std::string server_list, desktop_list;
    // The counts decide, not the streams: a stream without events still holds "<list></list>". A
    // list left empty here is not sent.
    if (n_servers > 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "size of server vm status data sent is :%d", n_servers);
        server_list = servers.str();
    } else {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "no server vm status event to send");
    }
    if (n_desktops > 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "size of vm status data sent is :%d", n_desktops);
        desktop_list = desktops.str();
    } else {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "no vm status event to send");
    }
    if (n_servers == 0 && n_desktops == 0)
        return;
    // Publishing may wait for the broker: neither here nor on a node-link thread.
    Cm* cm = this;
    // The task keeps a bare pointer, so this Cm must outlive the work posted to the pool.
    asio::post(relay_pool(), [cm, s = std::move(server_list), d = std::move(desktop_list)] {
        cm->mc_event_report_thread(s, d);
    });
}

void Cm::mc_event_report_thread(const std::string& server_list, const std::string& desktop_list)
{
    // Reports of two periods may meet when the broker is slow; they share one connection object.
    std::lock_guard<std::mutex> lock(m_status_mutex);
    const _Mavo_Message_Queue_Info& q = m_status_mq_info;
    // login runs only after a successful connect. If either fails, both lists of this period are
    // dropped; nothing is queued for a retry.
    if (!m_status_mq.connect(q.host, q.port, q.tls) || !m_status_mq.login(q.vhost, q.user, q.password)) {
        MAVO::log.printf(PELOR_LOG_WARN, "mc_event_report_thread failed to connect:%s", q.host.c_str());
    } else {
        if (!server_list.empty()) {
            // send returns 0 on success. A failure here is only logged, so the desktop list below
            // still gets its turn.
            if (m_status_mq.send(q.second_exchange, q.second_key, server_list) != 0)
                MAVO::log.printf(PELOR_LOG_ERR, "mc_event_report_thread send server vm status failed:%s",
                                 server_list.c_str());
            else
                MAVO::log.printf(PELOR_LOG_DBG, "mc_event_report_thread send server vm status success:%s",
                                 server_list.c_str());
        }
        if (!desktop_list.empty()) {
            if (m_status_mq.send(q.exchange, q.key, desktop_list) != 0)
                MAVO::log.printf(PELOR_LOG_ERR, "mc_event_report_thread send vm status failed:%s", desktop_list.c_str());
            else
                MAVO::log.printf(PELOR_LOG_DBG, "mc_event_report_thread send vm status success:%s",
                                 desktop_list.c_str());
        }
    }
    // Reached on failure as well, so the next report starts with a new connect.
    m_status_mq.close();
}
