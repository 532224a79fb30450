// What the guest told the source runtime, handed to the destination of a live migration. The
// guest's agent greets the destination only when it next polls, so the destination's first
// report after the resume would show the desktop without its name, address, protocols and
// state until then. The source leaves those fields in the desktop's directory (shared by both
// nodes) before it reports the move completed; the destination takes them over when the move
// is finished, and the guest's own reports replace them as they come.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/session_list.h"
#include "mavo/map.h"
#include "mavo/safe_open.h"
#include "guest_io.h"
#include "migration.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

constexpr const char* kFile = "/.migrate_report";
constexpr std::streamsize kMaxSize = 65536;

std::string desktop_dir() { return cfg.session ? cfg.session->instance_dir() : std::string(); }

// A value the record's line form carries unchanged.
bool one_line(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

}  // namespace

void hand_over_guest_report() { hand_over_guest_report(desktop_dir()); }

void take_over_guest_report(const std::string& taskid) { take_over_guest_report(desktop_dir(), taskid); }

void hand_over_guest_report(const std::string& dir)
{
    if (dir.empty())
        return;
    const std::string path = dir + kFile;
    const MAVO::Session_records::Monitor_state& r = state.report;
    std::ostringstream text;
    text << "taskid: " << state.migrate_taskid << "\n";
    const std::pair<const char*, const std::string*> fields[] = {
        {"computer_name", &r.computer_name}, {"ipv4addr", &r.ipv4addr},       {"usb_state", &r.usb_state},
        {"nic_info", &r.nic_info},           {"guest_states", &r.guest_states},
    };
    for (const auto& [key, value] : fields)
        if (!value->empty() && one_line(*value))
            text << key << ": " << *value << "\n";
    text << "pmask: " << r.pmask << "\n";
    text << "available: " << ((r.flags & DESKTOP_AVAILABLE) ? "true" : "false") << "\n";
    // Replaced by rename: the destination, on another node, reads all of it or nothing. The
    // directory is the service account's, so the scratch is made afresh, never through a link.
    if (MAVO::replace_file_no_follow(path, text.str(), 0644) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "writing %s failed: %s", path.c_str(), strerror(errno));
        return;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "guest report left for the migration destination in %s", path.c_str());
}

void take_over_guest_report(const std::string& dir, const std::string& taskid)
{
    if (dir.empty())
        return;
    const std::string path = dir + kFile;
    std::ifstream in(path);
    if (!in)
        return;
    std::string text(kMaxSize, '\0');
    in.read(text.data(), kMaxSize);
    text.resize(size_t(in.gcount()));
    in.close();
    ::unlink(path.c_str());
    MAVO::Util::Map carried;
    carried.parse(text, '0');
    // Left by another move of this desktop (one that never finished here): not this guest's.
    if (carried["taskid"] != taskid) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s is of migration task %s, not %s: ignored", path.c_str(),
                         carried["taskid"].c_str(), taskid.c_str());
        return;
    }
    MAVO::Session_records::Monitor_state& r = state.report;
    if (!carried["computer_name"].empty())
        r.computer_name = carried["computer_name"];
    if (is_dotted_ipv4(carried["ipv4addr"]))
        r.ipv4addr = carried["ipv4addr"];
    if (!carried["usb_state"].empty())
        r.usb_state = carried["usb_state"];
    if (!carried["nic_info"].empty())
        r.nic_info = carried["nic_info"];
    if (!carried["guest_states"].empty()) {
        r.guest_states = carried["guest_states"] + " ";
        state.guest_states_carried = true;
    }
    r.pmask |= carried.as_uint("pmask");
    if (carried.as_bool("available"))
        r.flags |= DESKTOP_AVAILABLE;
    MAVO::log.printf(PELOR_LOG_INFO, "took over the source's guest report: %s %s pmask 0x%x", r.computer_name.c_str(),
                     r.ipv4addr.c_str(), r.pmask);
}

}  // namespace Runtime
