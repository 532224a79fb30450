// What the node tells the cluster master about itself and its desktops: the periodic
// "server_update", the "desktop_status" reports, "session_exit", and the cluster master's
// "set_server_state".
#include <cstring>
#include <sstream>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/host.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

// Below this move of the short-term load the update is marked as a debug-level message.
constexpr double quiet_load_move = 0.05;
// Above this move the sent figures are logged.
constexpr double logged_load_move = 0.01;

int send_text(int fd, const std::string& text)
{
    MAVO::Cm::Msg msg;
    msg << text;
    return msg.send(fd);
}

}  // namespace

void Svc::periodical_update_to_cm()
{
    // 1.
    if (cm_fd < 0)
        return;
    // 2.
    Stats fresh(cpus, sessions);
    fresh.compute();
    time_t now = time(nullptr);
    // 3.
    if (fresh == stats && resource_tags == last_resource_tags && max_sessions == unsigned(last_max_sessions) &&
        now < last_update_time + time_t(required_interval))
        return;
    // 4.
    std::ostringstream out;
    out << "mavo_cmd: server_update\n"
        << "max_sessions: " << max_sessions << "\n"
        << "resource_tags: " << resource_tags << "\n";
    fresh.serialize(out);
    last_resource_tags = resource_tags;
    last_max_sessions = int(max_sessions);
    double delta = stats.loadavg_delta(fresh);
    if (delta < quiet_load_move)
        out << "dbg.log_level: dbg\n";
    // 5.
    if (send_text(cm_fd, out.str()) < 0) {
        flog.ss << "Failed to send server_update to CM";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
        return;
    }
    // 6.
    if (delta > logged_load_move && MAVO::log.level_info()) {
        flog.ss << "sent stats: " << fresh.show();
        flog.log(PELOR_LOG_INFO);
    }
    stats = fresh;
    last_update_time = now;
}

// A report that would exceed the cluster master's body limit is discarded there whole; it goes
// out as several frames under the limit instead, each with the same head lines. records holds
// the records one after the other; ends[i] is where record i ends.
bool Svc::send_desktop_records(const std::string& head, std::string_view records, const std::vector<size_t>& ends,
                               const char* failure)
{
    const size_t limit = MAVO::Cm::cm_reader_max_body;
    std::vector<std::pair<size_t, size_t>> frames;  // [begin, end) of the records of each frame
    size_t begin = 0, frame_begin = 0, frame_len = 0;
    bool has_records = false;
    for (size_t end : ends) {
        size_t len = end - begin;
        if (head.size() + len > limit) {
            flog.ss << "desktop record of " << len << " bytes exceeds the cluster master's limit of " << limit
                    << " bytes, not sent";
            flog.log(PELOR_LOG_ERR);
            if (has_records)
                frames.emplace_back(frame_begin, frame_begin + frame_len);
            has_records = false;
            frame_begin = end;
            frame_len = 0;
        } else {
            if (head.size() + frame_len + len > limit) {
                frames.emplace_back(frame_begin, frame_begin + frame_len);
                frame_begin = begin;
                frame_len = 0;
            }
            frame_len += len;
            has_records = true;
        }
        begin = end;
    }
    if (has_records || frames.empty())
        frames.emplace_back(frame_begin, frame_begin + frame_len);
    for (auto& f : frames) {
        if (MAVO::Cm::send_body(cm_fd, head, records.substr(f.first, f.second - f.first)) < 0) {
            flog.ss << failure;
            flog.log(PELOR_LOG_ERR);
            cm_disconnect(true);
            return false;
        }
    }
    return true;
}

void Svc::send_desktop_cpu_updates()
{
    if (cm_fd < 0)
        return;
    size_t len = 0;
    std::vector<size_t> ends;
    {
        MAVO::Text_out out(desktop_report_text, len);
        const int64_t now = MAVO::Sys::time_monotonic(false);
        for (auto& s : sessions) {
            s.second.update_cpu_usage(now);
            if (s.second.metrics_changed()) {
                s.second.report_to_cm(out);
                ends.push_back(out.text_size());
            }
        }
    }
    if (ends.empty())
        return;
    send_desktop_records("mavo_cmd: desktop_status\nis_full: false\ndbg.from: cpu updates\n",
                         std::string_view(desktop_report_text).substr(0, len), ends,
                         "failed to send desktop_status");
}

// The all-desktops report, composed in place: under the limit (the common case) it is sent whole
// without a copy. Over it, the parts go out as they fill, so that the block stays a few frames
// long however many desktops there are (a report of thousands composed whole outgrows the
// caches); the frames are the same as send_desktop_records would make of the whole.
int Svc::send_desktop_status(int, const MAVO::Util::Map&)
{
    if (cm_fd < 0 || hold_desktop_status())
        return 0;
    const std::string_view full = "mavo_cmd: desktop_status\nis_full: true\n";
    const std::string_view part_head = "mavo_cmd: desktop_status\n";
    const size_t limit = MAVO::Cm::cm_reader_max_body;
    size_t len = 0;
    {
        MAVO::Text_out out(desktop_report_text, len);
        out << full;
    }
    bool split = false;
    bool failed = false;
    size_t frames_sent = 0;
    // In parts: the records of the frame being filled begin here.
    const size_t records_begin = full.size();
    auto send_part = [&](size_t end) {
        if (failed)
            return;
        const std::string_view records =
            std::string_view(desktop_report_text).substr(records_begin, end - records_begin);
        if (MAVO::Cm::send_body(cm_fd, part_head, records) < 0) {
            flog.ss << "failed to send desktop_status";
            flog.log(PELOR_LOG_ERR);
            cm_disconnect(true);
            failed = true;
        }
        ++frames_sent;
    };
    // One reading of the clock for all: the same second for every desktop.
    const int64_t now = MAVO::Sys::time_monotonic(false);
    for (auto& s : sessions) {
        const size_t begin = len;
        {
            MAVO::Text_out out(desktop_report_text, len);
            s.second.update_cpu_usage(now);
            s.second.report_to_cm(out);
        }
        if (!split) {
            if (len <= limit)
                continue;
            // Split, the parts cannot claim to be the whole list.
            flog.ss << "desktop_status of " << sessions.size()
                    << " desktops exceeds the cluster master's limit of " << limit
                    << " bytes, sent in parts without is_full";
            flog.log(PELOR_LOG_ERR);
            split = true;
        }
        const size_t record = len - begin;
        if (part_head.size() + record > limit) {
            flog.ss << "desktop record of " << record
                    << " bytes exceeds the cluster master's limit of " << limit
                    << " bytes, not sent";
            flog.log(PELOR_LOG_ERR);
            len = begin;
            continue;
        }
        if (part_head.size() + (len - records_begin) > limit) {
            send_part(begin);
            // The new record opens the next part.
            std::memmove(desktop_report_text.data() + records_begin,
                         desktop_report_text.data() + begin, record);
            len = records_begin + record;
        }
    }
    if (!split) {
        if (MAVO::Cm::send_body(cm_fd, std::string_view(desktop_report_text).substr(0, len)) < 0) {
            flog.ss << "failed to send desktop_status";
            flog.log(PELOR_LOG_ERR);
            cm_disconnect(true);
        }
        return 0;
    }
    if (len > records_begin || frames_sent == 0)
        send_part(len);
    return 0;
}

void Svc::report_session_to_cm(MAVO::Session_records::State& state)
{
    if (cm_fd < 0)
        return;
    state.update_cpu_usage();
    std::ostringstream out;
    out << "mavo_cmd: desktop_status\n";
    state.report_to_cm(out);
    if (send_text(cm_fd, out.str()) < 0) {
        flog.ss << "failed to report desktop status to cm";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
}

void Svc::report_session_exit_to_cm(const std::string& username, const std::string& desktop, const std::string& id)
{
    if (cm_fd < 0)
        return;
    std::ostringstream out;
    out << "mavo_cmd: session_exit\n"
        << "username: " << username << "\n"
        << "desktop: " << desktop << "\n";
    if (!id.empty())
        out << "id: " << id << "\n";
    if (send_text(cm_fd, out.str()) < 0) {
        flog.ss << "failed to report session exit to cm";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
}

int Svc::set_server_state(int, const MAVO::Util::Map& request)
{
    online = request["online"] == "true";
    store_persistent_state();
    flog.ss << "server is now " << (online ? "on" : "off") << "-line";
    flog.log(PELOR_LOG_NOTE);
    return 0;
}
