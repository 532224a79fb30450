// Pool instances, their states and the messages that end them; the pools' settings trackers.
#include "pool.h"

#include <algorithm>

#include "cm.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/vuser.h"

namespace {

// The trailing path part is the bare pool or policy name, so each name has one file under the
// service user's home.
std::string settings_path(const std::string& name) { return MAVO::mc_user.home() + "/.mavo/settings." + name; }

}  // namespace

Settings_tracker::Settings_tracker(const std::string& name) : File_tracker(settings_path(name), true), m_name(name) {}

// The cast assigns only the File_tracker part, which carries the path; m_name is set by hand
// beside it.
void Settings_tracker::set(const std::string& name)
{
    m_name = name;
    static_cast<File_tracker&>(*this) = File_tracker(settings_path(name), true);
    update();
}

const char* Pool_instance::to_str(int state)
{
    switch (state) {
    case Starting:
        return "Starting";
    case Started:
        return "Started";
    case Available:
        return "Available";
    case Assigned:
        return "Assigned";
    case Abort_initiated:
        return "Abort_initiated";
    case Terminated:
        return "Terminated";
    case Disconnected:
        return "Disconnected";
    default:
        return "<unknown>";
    }
}

Pool_instance::Pool_instance(const std::string& pool, unsigned n, state_t state, int slot, int iter, int id)
    : id(id), state(state), slot(slot), iter(iter), m_n(n)
{
    dt.assign(pool, n);
    label = dt.str() + "." + std::to_string(id);
}

bool Pool_instance::equals(const Node& node, unsigned n) const { return m_n == n && slot == node.id; }

// A repeated state is ignored, and so is Assigned to Available, which only release performs.
// Available (2) to Starting (0) is logged as a reset, clears assigned_at and then enters Starting;
// assignees and taken_up survive such a reset.
void Pool_instance::set_state(state_t to, const std::string& why)
{
    if (to == state || (to == Available && state == Assigned))
        return;
    const char* from = to_str(state);
    if (to < state) {
        MAVO::log.printf(PELOR_LOG_INFO, "%s %s --> (reset)", label.c_str(), from);
        reset();
        from = "(reset)";
    }
    MAVO::log.printf(PELOR_LOG_INFO, "%s %s --> %s%s%s", label.c_str(), from, to_str(to), why.empty() ? "" : ", ",
                     why.c_str());
    state = to;
}

void Pool_instance::assign_to(const std::string& user)
{
    // Must precede the assigned_at line, since a move down from a state above Assigned zeroes that
    // time. For an instance already Assigned it does nothing, and the user joins the others.
    set_state(Assigned, "");
    m_assignees[user] = true;
    assigned_at = MAVO::Sys::time_monotonic();
    taken_up = false;
}

void Pool_instance::release(const std::string& why)
{
    MAVO::log.printf(PELOR_LOG_INFO, "%s %s --> Available, %s", label.c_str(), to_str(state), why.c_str());
    m_assignees.clear();
    reset();
    taken_up = false;
    // Written directly, because set_state refuses to go from Assigned to Available.
    state = Available;
}

void Pool_instance::terminate(Cm& cm, const std::string& why, bool force)
{
    // Without force a second call sends nothing; with force the abort goes out again whatever the
    // state.
    if (state >= Abort_initiated && !force)
        return;
    set_state(Abort_initiated, why);
    // Takes the node's current iteration while the node is known; otherwise the old value stays.
    if (cm.node_exists(slot))
        iter = cm.get_node(slot)->iteration;
    Cm::Msg msg(cm);
    msg << "mavo_cmd: session_terminate\n";
    msg.kv("desktop", dt.str()).kv("id", id).kv("operation", "abort").kv("timeout", "0").kv("reason", why);
    msg.kv("username", m_assignees.empty() ? std::string(MAVO::Util::pool_mgr_name) : m_assignees.begin()->first);
    msg.send(slot, 0);
}

// Nothing happens when either one is already past Assigned. Found Starting (0) against other
// Available (2) aborts found; two Started ones abort other.
void Pool_instance::eliminate_dup(Cm& cm, Pool_instance& other, Pool_instance& found)
{
    if (other.state > Assigned || found.state > Assigned)
        return;
    if (found.state < other.state)
        found.terminate(cm, "eliminating dup", false);
    else
        other.terminate(cm, "eliminating dup", false);
}

void Pool_instance::show(std::ostream& out, Cm& cm, bool verbose) const
{
    out << "   " << label << " (" << to_str(state) << ") on " << (cm.node_exists(slot) ? **cm.get_node(slot) : "");
    if (!m_assignees.empty()) {
        out << ", assigned to";
        for (const auto& [user, yes] : m_assignees)
            out << " " << user;
    }
    if (verbose && state == Assigned) {
        // Turns the monotonic stamp into wall time: with the monotonic clock at 500 and
        // assigned_at at 440, the result is 60 seconds before now.
        const time_t at = time(nullptr) - (MAVO::Sys::time_monotonic() - assigned_at);
        out << ", assigned at " << MAVO::Sys::time_to_str_short(at);
    }
    out << "\n";
}

Pool::Pool(const std::string& name, const MAVO::Provision::pool_spec_t& spec)
    : spec(spec), name(name), policy(spec.policy)
{
}

// Stable, so instances sharing a number keep their relative order.
void Pool::sort_instances() { std::stable_sort(instances.begin(), instances.end(), Pool_instance::cmp); }
