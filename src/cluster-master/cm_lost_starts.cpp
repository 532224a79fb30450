// Starts of desktops whose node the master no longer hears: which starts wait for the node or
// for high availability's restart, which are placed elsewhere, and the waiting starts' answers.
// A lost node cut from this one only still runs its copies; the image lock refuses a second
// copy, so only the one restart that high availability makes tries one, and a user's start
// waits for what that try shows instead of failing on a refused copy of its own. Main thread
// only.
#include <algorithm>

#include "cm.h"
#include "mavo/err.h"
#include "mavo/mpc.h"
#include "mavo/pelorprod.h"

namespace {

// What high availability's restart of a lost node takes at most: its ping of each of the
// three networks (5 s each), its first wait (60 s), and the start of the restarted copy up to
// its report or the image lock's refusal; one step more for each desktop before it.
constexpr int64_t ha_ping_and_first_wait = 75;
constexpr int64_t ha_start_settles = 30;
constexpr int64_t ha_step_per_desktop = 10;
// The longest a start waits, whatever the node's restart window says.
constexpr int64_t longest_start_wait = 300;
// A node whose link dropped is back within this in the usual cases: its worker restarted by its
// supervisor (15 s) and registered again, or a short cut healed. Past it, the start goes to the
// node as listed, which a node cut from this one alone still serves.
constexpr int64_t link_lost_start_wait = 30;

bool runs_there(const Node& node, const std::string& key)
{
    auto at = node.desktops.find(key);
    return at != node.desktops.end() && (at->second.get_flags() & DESKTOP_AVAILABLE) != 0;
}

}  // namespace

bool Cm::is_ha_restart(const MAVO::Util::Map& request)
{
    // High availability restarts with the start tool as "-P 2 -u USER -c DESKTOP" and nothing
    // else: a start-only request in SPICE without a client address or a console operation.
    // A viewer's connection is no start-only request, the console's start carries its operation.
    return request.as_bool("start_only") && request["op_id"].empty() && request["client_ip"].empty() &&
           MAVO::Mpc::protocol(request["protocol"]) == MPC_SPICE;
}

void Cm::expect_ha_restart(Node& node)
{
    const int64_t window =
        ha_ping_and_first_wait + ha_start_settles + ha_step_per_desktop * int64_t(node.desktops.size());
    node.ha_restart_until = MAVO::Sys::time_monotonic() + window;
    MAVO::log.printf(PELOR_LOG_NOTE, "%d#%s: its high-availability restart is due within %lld s", int(node.id), *node,
                     (long long)window);
}

int Cm::listed_copy_referral(const MAVO::Util::Map& request, const std::string& key, Node& listed, Node*& node,
                             const Start_wait& wait)
{
    const bool may_wait = wait.can_wait && !is_ha_restart(request) && wait.now < wait.asked_at + longest_start_wait;
    Node* from = wait.from >= 0 && node_exists(wait.from) ? get_node(wait.from) : nullptr;
    const bool first_look = wait.first_look;
    // Once a copy elsewhere was refused by the image lock, the desktop still runs on the lost
    // node, also while the refused copy is still listed where it was tried: no second try
    // elsewhere, the user is told.
    for (auto& [slot, lost] : m_nodes)
        if (lost.lost && lost.locked_here.count(key) && lost.desktops.count(key)) {
            MAVO::log.printf(PELOR_LOG_ERR,
                             "%s is not started: it still runs on lost node %d#%s (its image is locked there); it "
                             "is served again once that node registers, or start it after switching that node off",
                             key.c_str(), int(slot), *lost);
            return -PELOR_ERR_OFFLINE;
        }
    if (!listed.lost) {
        // The node's broker ends with its worker and comes back with it: a start sent there
        // while the worker restarts meets no broker. It waits for the node's registration.
        if (may_wait && listed.link_lost && wait.now < wait.asked_at + link_lost_start_wait) {
            if (first_look)
                MAVO::log.printf(PELOR_LOG_NOTE,
                                 "%s is listed on %d#%s, whose link is lost: this start waits up to %lld s for it "
                                 "to register again",
                                 key.c_str(), int(listed.id), *listed, (long long)link_lost_start_wait);
            return Referral_waits;
        }
        // A node known only from the previous master's sessions file has not told this master
        // where it is reached: a referral without its address sends the start to the asking
        // broker's own node, which starts a copy there (a master that had just taken the role
        // sent high availability's restart of the cut node's desktop to a node that runs none).
        // The start fails instead; high availability tries again, and places it elsewhere once
        // the node counts as lost.
        if (listed.link_lost && listed.user_address.empty() && &listed != from) {
            MAVO::log.printf(PELOR_LOG_NOTE,
                             "%s is not started: it is listed on %d#%s, which has not registered with this master "
                             "yet",
                             key.c_str(), int(listed.id), *listed);
            return -PELOR_ERR_OFFLINE;
        }
        // A copy that high availability's restart started off a lost node (reserved here, or
        // reported starting here) is the desktop only once it runs; the image lock may still
        // refuse it. The node that starts it goes on with its own start.
        if (may_wait && &listed != from && !runs_there(listed, key))
            for (auto& [slot, lost] : m_nodes) {
                auto m = lost.moved.find(key);
                if (!lost.lost || !(lost.desktops.count(key) || (m != lost.moved.end() && m->second.first == listed.id)))
                    continue;
                if (first_look)
                    MAVO::log.printf(PELOR_LOG_NOTE,
                                     "%s starts on %d#%s in place of its copy on lost node %d#%s: this start waits "
                                     "until it runs there or the image lock refuses it",
                                     key.c_str(), int(listed.id), *listed, int(slot), *lost);
                return Referral_waits;
            }
        node = &listed;
        return 0;
    }
    for (auto& [slot, n] : m_nodes)
        if (!n.lost && (n.desktops.count(key) || n.reservations.count(key))) {
            // The node that holds the reservation asks when the restart's start reaches it from
            // the node that placed it: that one goes on.
            if (may_wait && &n != from && !runs_there(n, key)) {
                if (first_look)
                    MAVO::log.printf(PELOR_LOG_NOTE,
                                     "%s is listed on lost node %d#%s and starts on %d#%s: this start waits until it "
                                     "runs there or the image lock refuses it",
                                     key.c_str(), int(listed.id), *listed, int(slot), *n);
                return Referral_waits;
            }
            node = &n;
            return 0;
        }
    if (may_wait && wait.now < listed.ha_restart_until) {
        if (first_look)
            MAVO::log.printf(PELOR_LOG_NOTE,
                             "%s is listed on lost node %d#%s: this start waits up to %lld s for that node to report "
                             "again or for its high-availability restart to settle",
                             key.c_str(), int(listed.id), *listed,
                             (long long)std::min(listed.ha_restart_until - wait.now, longest_start_wait));
        return Referral_waits;
    }
    if (!wait.after_read)
        MAVO::log.printf(PELOR_LOG_NOTE,
                         "%s is listed on lost node %d#%s: placed elsewhere, where the image lock refuses it if "
                         "that node still runs it",
                         key.c_str(), int(listed.id), *listed);
    return Referral_place;
}

void Cm::settle_waiting_starts(int64_t now)
{
    for (auto w = m_waiting_starts.begin(); w != m_waiting_starts.end();) {
        auto at = m_nodes.find(w->slot);
        const std::string who = w->request["username"] + ":" + w->request["desktop"];
        if (at == m_nodes.end() || at->second.session_id != w->id || !has_id(w->id)) {
            MAVO::log.printf(PELOR_LOG_INFO, "waiting start of %s dropped: the node that asked for it is gone",
                             who.c_str());
            w = m_waiting_starts.erase(w);
            continue;
        }
        Node* node = nullptr;
        unsigned instance = 0;
        const bool read = w->look != nullptr;
        const int rc =
            referral(w->request, node, instance, Start_wait{true, false, w->slot, w->asked_at, now, read}, w->look.get());
        if (rc == Referral_waits) {
            ++w;
            continue;
        }
        Waiting_start done = std::move(*w);
        w = m_waiting_starts.erase(w);
        if (rc == Referral_looks) {
            // Placed as a new session once its files are read.
            look_for_referral(done.slot, done.id, done.request, done.asked_at, now);
            continue;
        }
        MAVO::log.printf(PELOR_LOG_NOTE, "the start of %s waited %lld s", who.c_str(),
                         (long long)(now - done.asked_at));
        answer_referral(done.slot, done.request, rc, node, instance);
    }
}
