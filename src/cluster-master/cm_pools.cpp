// Desktop pools: the pass that follows "pooltab", "provtab" and the pools' settings files and
// keeps every pool at its size, the instances' news from the nodes, referrals into pools and the
// "pools" command. Main thread only, except the looks at the tables (look_at_pool_tables) and the
// reads of the pools' desktops (look_at_pools).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cm.h"
#include "placement_requirements.h"
#include "mavo/err.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/provision.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

namespace {

// How far a node's link is trusted for handing out its pool instances.
enum class Link_doubt {
    none,
    // Quieter than its reports usually are: its instances go only when no other is free.
    silent,
    // Its link is being reconnected, or a broker could not reach it since its last report:
    // none of its instances goes to a new user.
    unreachable,
};

// A node reports on its 10-s tick when its figures moved and at least every half time-out when
// they did not: silent longer than that and one tick more, it has missed a report, well before
// the time-out that makes it lost.
Link_doubt link_doubt(const Node& node, int64_t now, int server_timeout)
{
    if (node.link_lost || node.unreachable_at > 0)
        return Link_doubt::unreachable;
    if (now - node.last_report_time > int64_t(server_timeout / 2) + 10 + 5)
        return Link_doubt::silent;
    return Link_doubt::none;
}

// Passes between two attempts to read pool tables that failed to read.
constexpr int pool_read_retry_passes = 60;

// Seconds an instance handed to a user waits for its node to report it as the user's before it
// goes back to the pool: the viewer that asked never came, or the broker failed to hand it over.
// As long as a referral's reservation lives.
constexpr int64_t pool_assignment_expiry = 300;

// Seconds a registered node's list of desktops is waited for before pools launch without it: a
// node answers at once; one that does not is no reason to keep every pool from growing.
constexpr int64_t pool_report_wait = 30;

// What keeps a pool's desktop from being placed, found before the search so that a pool that
// cannot start does not run one, with its error lines, on every pass. Empty when nothing is known.
std::string pool_cannot_place(MAVO::Session& desktop)
{
    std::string policy;
    if (desktop_policy_uuid(desktop, policy) != 0)
        return "its desktop names no policy";
    const std::string path = nic_file_of(policy);
    struct stat st{};
    if (!path.empty() && ::stat(path.c_str(), &st) != 0)
        return "the policy's NIC file " + path + " is missing";
    return "";
}

}  // namespace

void Cm::pool_updates() { pool_updates_at(MAVO::Sys::time_monotonic()); }

void Cm::pool_updates_at(int64_t now)
{
    // The tables and the pools' settings files are on the volume: a look thread looks at them,
    // the main thread acts on what it found. One look at a time: a pass while one is under way
    // does nothing (the next pass after it does the pass's work).
    if (m_pool_tables_looking)
        return;
    const bool retrying = m_pool_read_retry > 0 && --m_pool_read_retry > 0;
    auto look = std::make_shared<Pool_tables_look>();
    look->pooltab = m_pooltab;
    look->provtab = m_provtab;
    for (const auto& [name, pool] : m_pools)
        look->policies.emplace_back(name, pool.policy);
    m_pool_tables_looking = true;
    const std::weak_ptr<int> alive = m_lifetime;
    boost::asio::post(m_look_pool.ios(), [this, alive, look, retrying, now] {
        look_at_pool_tables(*look, retrying);
        boost::asio::post(m_main_ios, [this, alive, look, retrying, now] {
            if (!alive.lock())
                return;
            m_pool_tables_looking = false;
            pool_tables_looked(*look, retrying, now);
        });
    });
}

void Cm::look_at_pool_tables(Pool_tables_look& look, bool retrying)
{
    if (MAVO::Config::is_branch() && !look.provtab.exists()) {
        look.skip = true;
        return;
    }
    look.pooltab_exists = look.pooltab.exists();
    // Only a pooltab that is gone ends the pools: one the volume cannot show now (a lost brick,
    // no quorum) ends nobody's desktop, and is looked at again on the next pass.
    look.pooltab_missing = !look.pooltab_exists && look.pooltab.missing();
    // A failed read is not repeated on every pass; a missing pooltab still ends the pools.
    if (retrying || !look.pooltab_exists)
        return;
    bool changed = false;
    if (look.provtab.has_changed() || look.pooltab.has_changed()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "provtab or pooltab changed");
        changed = true;
    }
    for (auto& [name, policy] : look.policies) {
        if (changed)
            break;
        if (policy.has_changed()) {
            MAVO::log.printf(PELOR_LOG_NOTE, "policy changed for %s", name.c_str());
            changed = true;
        }
    }
    if (!changed)
        return;
    // The tables' state is taken before they are read: the console writes provtab and pooltab
    // one after the other, and a pass that read between the two and took the state afterwards
    // would count the second as read and never see it.
    look.pooltab.update();
    look.provtab.update();
    look.read = true;
    look.rc = MAVO::Provision::pools(look.specs);
    if (look.rc < 0)
        return;
    // What the main thread's changes then need of the pools' settings files: which changed, and
    // the state of each file a pool follows afterwards (its own, or its new policy's).
    for (auto& [name, policy] : look.policies) {
        if (policy.has_changed())
            look.policy_changed.insert(name);
        look.policy_states.try_emplace(policy.name(), policy.name());
    }
    for (const auto& [name, spec] : look.specs)
        look.policy_states.try_emplace(spec.policy, spec.policy);
    for (auto& [file, state] : look.policy_states)
        state.update();
}

void Cm::pool_tables_looked(Pool_tables_look& look, bool retrying, int64_t now)
{
    if (look.skip)
        return;
    if (look.pooltab_missing)
        terminate_pools_not_in(nullptr);
    if (retrying || !look.read) {
        pool_replenish(now);
        return;
    }
    if (look.rc < 0) {
        // The trackers keep the state last read, so the change is still seen when tried again.
        MAVO::log.printf(PELOR_LOG_WARN, "reading the pool tables failed (%d, %s), trying again in %d seconds", look.rc,
                         pelor_err_to_str(look.rc), pool_read_retry_passes);
        m_pool_read_retry = pool_read_retry_passes;
        return;
    }
    m_pool_read_retry = 0;
    m_pooltab = look.pooltab;
    m_provtab = look.provtab;
    terminate_pools_not_in(&look.specs, &look.policy_changed);
    for (const auto& [name, spec] : look.specs)
        pool_resize(name, spec);
    for (auto& [name, pool] : m_pools) {
        auto state = look.policy_states.find(pool.policy.name());
        if (state != look.policy_states.end())
            pool.policy = state->second;
        // A read of the pool's desktop under way may be of the policy or gold it had.
        ++pool.look_generation;
    }
}

void Cm::terminate_pools_not_in(const MAVO::Provision::pool_map_t* specs, const MAVO::set<std::string>* changed)
{
    for (auto at = m_pools.begin(); at != m_pools.end();) {
        Pool& pool = at->second;
        auto spec = specs ? specs->find(pool.name) : MAVO::Provision::pool_map_t::const_iterator();
        if (!specs || spec == specs->end()) {
            terminate(pool, "pool no longer needed");
            if (pool.instances.empty()) {
                MAVO::log.printf(PELOR_LOG_INFO, "pool %s is gone", *pool);
                at = m_pools.erase(at);
                continue;
            }
            pool.spec.instances = 0;
        } else if (pool.policy != spec->second.policy) {
            pool_terminate_unassigned(pool, "policy switched", 0);
        } else if (changed && changed->count(pool.name)) {
            pool_terminate_unassigned(pool, "policy or gold changed", 0);
        }
        ++at;
    }
}

void Cm::terminate(Pool& pool, const std::string& why)
{
    for (auto& instance : pool.instances)
        instance.terminate(*this, why, false);
}

void Cm::pool_resize(const std::string& name, const MAVO::Provision::pool_spec_t& spec)
{
    auto at = m_pools.find(name);
    if (at == m_pools.end())
        at = m_pools.emplace(name, Pool(name, spec)).first;
    Pool& pool = at->second;
    pool.spec = spec;
    // The file's state follows from the look at the tables (pool_tables_looked).
    if (pool.policy != spec.policy)
        pool.policy = Settings_tracker(spec.policy);
    pool_resize(pool);
}

void Cm::pool_resize(Pool& pool)
{
    // Instances already on their way out are no excess: counting them would end live ones.
    long live = 0;
    for (const auto& instance : pool.instances)
        live += instance.state < Pool_instance::Abort_initiated;
    const long excess = live - long(pool.spec.instances);
    if (excess > 0)
        pool_terminate_unassigned(pool, "pool resized", size_t(excess));
}

void Cm::pool_terminate_unassigned(Pool& pool, const std::string& why, size_t count)
{
    const bool all = count == 0;
    for (auto& instance : pool.instances) {
        if (instance.state == Pool_instance::Assigned || instance.state >= Pool_instance::Abort_initiated)
            continue;
        instance.terminate(*this, why, false);
        if (!all && --count == 0)
            break;
    }
}

void Cm::pool_replenish(int64_t now)
{
    if (m_pool_replenish_due > 0) {
        if (now < m_pool_replenish_due)
            return;
        m_pool_replenish_due = 0;
    }
    for (auto& [name, pool] : m_pools) {
        pool_clear_terminated(pool, now);
        pool_release_untaken(pool, now);
    }
    if (!pool_launches_allowed(now))
        return;
    // The pools' desktops are read on a look thread; the launches follow once they are.
    look_at_pools(now);
}

bool Cm::pool_launches_allowed(int64_t now)
{
    if (m_pool_replenish_due > 0 && now < m_pool_replenish_due)
        return false;
    // Without pools the capacity check would only warn about idle nodes on every tick.
    if (m_pools.empty() || !some_servers_can_taken_on_desktops())
        return false;
    // A node that has not yet told this master which desktops it runs may run instances that
    // the pools do not know yet: a launch now would start a duplicate.
    for (const auto& [id, node] : m_nodes) {
        if (!node.desktops_reported && now - node.registered_at < pool_report_wait) {
            if (MAVO::log.level_dbg())
                MAVO::log.printf(PELOR_LOG_DBG, "no pool launch before %s reports its desktops", *node);
            return false;
        }
    }
    return true;
}

void Cm::look_at_pools(int64_t now)
{
    // One read at a time, also past its time-out: a file that hangs holds one look thread, not
    // one more every pass.
    if (m_pools_looking || m_pools_reading->load())
        return;
    struct Wanted {
        std::string name, gold;
        unsigned generation;
        Pool_look look;
    };
    auto wanted = std::make_shared<std::vector<Wanted>>();
    for (auto& [name, pool] : m_pools)
        if (pool_launch_due(now, pool))
            wanted->push_back(Wanted{name, pool.spec.gold, pool.look_generation, Pool_look{}});
    if (wanted->empty())
        return;
    m_pools_looking = true;
    m_pools_reading->store(true);
    after_reads([] { return true; },
                [wanted, context = look_context(), reading = m_pools_reading] {
                    for (Wanted& w : *wanted) {
                        Pool_look& look = w.look;
                        look.desktop = std::make_shared<MAVO::Session>(MAVO::Pool_mgr::get(), w.name, false);
                        look.exists = look.desktop->exists();
                        if (!look.exists)
                            continue;
                        look.cannot_place = pool_cannot_place(*look.desktop);
                        if (look.cannot_place.empty())
                            look.placement = look_placement(*look.desktop, w.gold, context);
                    }
                    reading->store(false);
                    return 0;
                },
                [this, wanted, now](int rc) {
                    m_pools_looking = false;
                    if (rc != 0) {
                        MAVO::log.printf(PELOR_LOG_WARN, "the pools' desktops were not read in time: no launch");
                        return;
                    }
                    // Never earlier than the pass that asked for it (a launch stays paced by it).
                    const int64_t later = std::max(MAVO::Sys::time_monotonic(), now);
                    if (!pool_launches_allowed(later))
                        return;
                    // In the pools' order, as one pass launches them.
                    for (const Wanted& w : *wanted) {
                        auto at = m_pools.find(w.name);
                        if (at != m_pools.end() && at->second.look_generation == w.generation)
                            pool_replenish(later, at->second, &w.look);
                    }
                });
}

bool Cm::pool_launch_due(int64_t now, const Pool& pool) const
{
    return pool.instances.size() < size_t(std::max(pool.spec.instances, 0)) && now >= pool.next_launch;
}

void Cm::pool_clear_terminated(Pool& pool, int64_t now)
{
    for (auto at = pool.instances.begin(); at != pool.instances.end();) {
        if (at->state != Pool_instance::Terminated) {
            ++at;
            continue;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "%s Terminated --> (gone)", **at);
        at = pool.instances.erase(at);
        pool.next_launch = now + pool.spec.interval;
    }
}

void Cm::pool_release_untaken(Pool& pool, int64_t now)
{
    // RDS instances stay the pool manager's while they serve their users.
    if (pool.is_rds())
        return;
    bool released = false;
    for (auto& instance : pool.instances) {
        if (instance.state != Pool_instance::Assigned || instance.taken_up || instance.assigned_at <= 0 ||
            now - instance.assigned_at < pool_assignment_expiry)
            continue;
        std::string users;
        for (const auto& [user, yes] : instance.assignee_names())
            users += (users.empty() ? "" : ",") + user;
        instance.release("not taken up by " + users + " within " + std::to_string(pool_assignment_expiry) + " s");
        released = true;
    }
    if (released)
        pool_resize(pool);
}

void Cm::pool_replenish(int64_t now, Pool& pool, const Pool_look* look)
{
    if (!pool_launch_due(now, pool))
        return;
    pool.sort_instances();
    unsigned n = 1;
    for (const auto& instance : pool.instances) {
        while (pool.held.count(n))
            ++n;
        if (instance.get_n() == n)
            ++n;
        else if (instance.get_n() > n)
            break;
    }
    while (pool.held.count(n))
        ++n;
    if (!look->exists) {
        MAVO::log.printf(PELOR_LOG_ERR, "invalid pooled desktop session %s", *pool);
        return;
    }
    MAVO::Session& desktop = *look->desktop;
    const int admitted = admit_session(true, pool.name, desktop);
    if (admitted == -PELOR_ERR_LAUNCH_SUSPENDED) {
        MAVO::log.printf(PELOR_LOG_WARN, "not launching %s:%u, launchs are suspended", *pool, n);
        return;
    }
    if (admitted != 0)
        return;
    int node_id = -1;
    std::string why = look->cannot_place;
    const int placed =
        why.empty() ? find_best_server(node_id, desktop, pool.spec.gold, "", "", false, look->placement) : -1;
    if (placed != 0 || !node_exists(node_id)) {
        // Tried again on every pass; the reason is said once and shown by "pools".
        if (why.empty())
            why = placed == 0 ? "the chosen node is gone"
                              : "no node can take it (" + std::to_string(placed) + ", " + pelor_err_to_str(placed) + ")";
        MAVO::log.printf(PELOR_LOG_INFO, "failed to place %s/%u, will retry later", *pool, n);
        if (why != pool.launch_failure) {
            MAVO::log.printf(PELOR_LOG_ERR, "pool %s cannot launch: %s", *pool, why.c_str());
            pool.launch_failure = std::move(why);
        }
        return;
    }
    if (!pool.launch_failure.empty()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "pool %s launches again", *pool);
        pool.launch_failure.clear();
    }
    Node& node = *get_node(node_id);
    const int id = m_pool_launch_number++;
    pool.instances.emplace_back(pool.name, n, Pool_instance::Starting, node_id, node.iteration, id);
    const Pool_instance& instance = pool.instances.back();
    MAVO::log.printf(PELOR_LOG_INFO, "%s (new) --> Starting on %s", *instance, *node);
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "adding to pool.live:     %s", *instance);
    MAVO::log.printf(PELOR_LOG_INFO, "notifying %s to start %s", *node, *instance);
    Msg launch(*this);
    launch << "mavo_cmd: launch_desktop\n";
    launch.kv("username", MAVO::Util::pool_mgr_name).kv("home", MAVO::Pool_mgr::get().home());
    launch.kv("desktop", pool.name).kv("id", id).kv("pool_instance", (long long)n);
    launch.send(node_id, 0);
    node.reserve(std::string(MAVO::Util::pool_mgr_name) + ":" + instance.name(), time(nullptr));
    pool.next_launch = now + pool.spec.interval;
}

void Cm::pool_instance_update(Node& node, const mavo_dt_t& dt, int state_number, int id, const std::string& user)
{
    const std::string name = dt.base();
    auto at = m_pools.find(name);
    if (at == m_pools.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "got an instance update for non-existing pool %s", name.c_str());
        return;
    }
    Pool& pool = at->second;
    const auto state = Pool_instance::state_t(state_number);
    const unsigned n = dt.get_n();
    // Launch ids of an earlier master live on in its instances: new ones follow them.
    if (id >= m_pool_launch_number && id < INT_MAX)
        m_pool_launch_number = id + 1;
    // Indexes: a new instance may move the others.
    long found = -1, other = -1;
    for (size_t i = 0; i < pool.instances.size(); ++i) {
        if (pool.instances[i].equals(node, n)) {
            found = long(i);
            break;
        }
        if (pool.instances[i].get_n() == n)
            other = long(i);
    }
    if (found < 0) {
        Pool_instance instance(name, n, state, node.id, node.iteration, id);
        MAVO::log.printf(PELOR_LOG_INFO, "%s (reporting) --> %s on %s", *instance, Pool_instance::to_str(state), *node);
        if (state == Pool_instance::Assigned) {
            instance.assign_to(user);
            instance.taken_up = true;
        }
        if (MAVO::log.level_dbg())
            MAVO::log.printf(PELOR_LOG_DBG, "adding to pool.live:     %s", *instance);
        pool.instances.push_back(instance);
        found = long(pool.instances.size()) - 1;
    } else {
        Pool_instance& instance = pool.instances[size_t(found)];
        if (id != 0 && id != instance.id)
            MAVO::log.printf(PELOR_LOG_WARN, "pool instance update matched id %s against %d", *instance, id);
        if (state == Pool_instance::Assigned)
            instance.taken_up = true;
        if (instance.state == Pool_instance::Abort_initiated && state != Pool_instance::Terminated) {
            if (node.iteration == instance.iter) {
                MAVO::log.printf(PELOR_LOG_INFO, "%s is aborting, ignoring update to state %s", *instance,
                                 Pool_instance::to_str(state));
            } else {
                MAVO::log.printf(PELOR_LOG_INFO, "re-aborting %s, iter was %d, is now %d", *instance, instance.iter,
                                 node.iteration);
                instance.iter = node.iteration;
                instance.terminate(*this, "re-aborting", true);
            }
        } else {
            instance.set_state(state, "");
            if (state == Pool_instance::Assigned)
                node.assign_instance(dt, user, !pool.is_rds());
        }
    }
    if (other >= 0)
        Pool_instance::eliminate_dup(*this, pool.instances[size_t(other)], pool.instances[size_t(found)]);
    pool_resize(pool);
}

void Cm::pool_node_disconnect(Node& node)
{
    for (auto& [name, pool] : m_pools) {
        for (auto at = pool.instances.begin(); at != pool.instances.end();) {
            if (at->slot != node.id) {
                ++at;
                continue;
            }
            at->set_state(Pool_instance::Disconnected, "");
            at = pool.instances.erase(at);
        }
    }
}

void Cm::pool_terminate_aborting(Node& node)
{
    for (auto& [name, pool] : m_pools)
        for (auto& instance : pool.instances)
            if (instance.slot == node.id && instance.state == Pool_instance::Abort_initiated &&
                instance.iter != node.iteration)
                instance.set_state(Pool_instance::Terminated, "node reconnected");
}

void Cm::pool_handle_logged_off_rds_sessions(Rds_users_full& old_list, Desktop& desktop)
{
    const mavo_dt_t dt(desktop.name());
    const std::string name = dt.base();
    auto at = m_pools.find(name);
    if (at == m_pools.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "no such pool: %s", name.c_str());
        return;
    }
    auto& instances = at->second.instances;
    auto instance = std::find_if(instances.begin(), instances.end(),
                                 [&](const Pool_instance& i) { return i.get_n() == dt.get_n(); });
    if (instance == instances.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "no such pool instance: %s/%u", name.c_str(), dt.get_n());
        return;
    }
    for (const auto& [user, info] : old_list.info()) {
        if (desktop.rds_users().info().count(user))
            continue;
        if (instance->assigned_to(user)) {
            instance->unassign(user);
            MAVO::log.printf(PELOR_LOG_INFO, "user %s unassigned from %s", user.c_str(), desktop.name().c_str());
        } else {
            MAVO::log.printf(PELOR_LOG_WARN, "%sis not assigned to %s, cannot unassign", desktop.name().c_str(),
                             user.c_str());
        }
    }
}

int Cm::pool_referral(const MAVO::Util::Map& request, Node*& node, unsigned& n)
{
    const std::string& user = request["username"];
    const mavo_dt_t dt(request["desktop"]);
    MAVO::log.printf(PELOR_LOG_INFO, "pool referral requested for %s:%s", user.c_str(), dt.c_str());
    auto at = m_pools.find(dt.base());
    if (at == m_pools.end())
        return -PELOR_ERR_NO_SESS_FOR_USER;
    Pool& pool = at->second;
    if (user == MAVO::Util::pool_mgr_name) {
        MAVO::log.printf(PELOR_LOG_ERR, "should not be used");
        MAVO::log.stack_trace();
        return -PELOR_ERR_REFUSED;
    }
    const int64_t now = MAVO::Sys::time_monotonic();
    if (const unsigned failed = unsigned(request.as_int("unreachable_instance")); failed != 0)
        pool_handout_failed(pool, user, failed, now);
    Pool_instance* taken = nullptr;
    // The first free instance on a node that has been quiet, taken when no other is free.
    Pool_instance* quiet = nullptr;
    for (auto& instance : pool.instances) {
        if (instance.state == Pool_instance::Abort_initiated || instance.state == Pool_instance::Terminated)
            continue;
        if (instance.assigned_to(user)) {
            taken = &instance;
            break;
        }
        if (taken)
            continue;
        // A personal desktop that still lists its user stays that user's, even after a reset.
        const bool free = (instance.state == Pool_instance::Available && (pool.is_rds() || instance.assignees() == 0)) ||
                          (pool.is_rds() && instance.state == Pool_instance::Assigned &&
                           instance.assignees() < size_t(pool.spec.slots));
        if (!free)
            continue;
        // An instance on a node whose link is lost or in doubt is kept for its user, not handed
        // to a new one: the user's broker would wait on a connection that never comes.
        const Node* on = node_exists(instance.slot) ? get_node(instance.slot) : nullptr;
        const Link_doubt doubt = on ? link_doubt(*on, now, m_server_timeout) : Link_doubt::none;
        if (doubt == Link_doubt::unreachable) {
            MAVO::log.printf(PELOR_LOG_INFO, "%s not handed out: the link of %d#%s is in doubt", *instance,
                             int(on->id), **on);
            continue;
        }
        if (doubt == Link_doubt::silent) {
            if (!quiet) {
                MAVO::log.printf(PELOR_LOG_INFO, "%s held back: %d#%s has not reported for %lld s", *instance,
                                 int(on->id), **on, (long long)(now - on->last_report_time));
                quiet = &instance;
            }
            continue;
        }
        taken = &instance;
    }
    if (!taken)
        taken = quiet;
    if (!taken || !node_exists(taken->slot)) {
        report_session_error(user, dt.str(), "session.error.no_pool_instances", true);
        MAVO::log.printf(PELOR_LOG_ERR, "pool referral for %s:%s failed: no instances are available", user.c_str(),
                         dt.c_str());
        return -PELOR_ERR_POLL_DESKTOP_NOT_READY;
    }
    if (!pool.is_rds() && taken->state != Pool_instance::Available) {
        MAVO::log.printf(PELOR_LOG_INFO, "%s is already assigned to %s", **taken, user.c_str());
    } else {
        taken->assign_to(user);
        MAVO::log.printf(PELOR_LOG_INFO, pool.is_rds() ? "assigned a slot in %s to %s" : "assigned %s to %s", **taken,
                         user.c_str());
    }
    node = get_node(taken->slot);
    n = taken->get_n();
    return 0;
}

void Cm::pool_handout_failed(Pool& pool, const std::string& user, unsigned n, int64_t now)
{
    for (auto& instance : pool.instances) {
        if (instance.get_n() != n || !instance.assigned_to(user) || !node_exists(instance.slot))
            continue;
        Node& node = *get_node(instance.slot);
        // A desktop the node already runs as the user's is the user's session: a fresh one
        // elsewhere would not be it.
        if (instance.taken_up) {
            MAVO::log.printf(PELOR_LOG_WARN, "%s's broker could not reach %d#%s, which runs %s as theirs: kept",
                             user.c_str(), int(node.id), *node, *instance);
            return;
        }
        node.unreachable_at = now;
        MAVO::log.printf(PELOR_LOG_WARN,
                         "%d#%s: %s's broker could not reach it for %s; its instances are not handed out until it "
                         "reports again",
                         int(node.id), *node, user.c_str(), *instance);
        if (pool.is_rds() || instance.assignees() > 1)
            instance.unassign(user);
        else
            instance.release("its node could not be reached for " + user);
        return;
    }
}

int Cm::get_pool_instance_by_user_dt(const std::string& user, const std::string& desktop, Pool_instance*& out)
{
    if (desktop.find('/') != std::string::npos) {
        MAVO::log.printf(PELOR_LOG_ERR, "unexpected desktop name %s in %s", desktop.c_str(),
                         "int Cm::get_pool_instance_by_user_dt(const string&, const string&, Pool_instance*&)");
        return -1;
    }
    auto at = m_pools.find(desktop);
    if (at == m_pools.end())
        return -1;
    for (auto& instance : at->second.instances) {
        if (instance.assigned_to(user)) {
            out = &instance;
            return 0;
        }
    }
    return -1;
}

void Cm::set_pool_instance_state(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string& text = request["state"];
    Pool_instance::state_t state;
    if (text == "available") {
        state = Pool_instance::Available;
    } else if (text == "terminated") {
        state = Pool_instance::Terminated;
    } else {
        MAVO::log.printf(PELOR_LOG_WARN, "don't know what to do with pool instance state %s",
                         MAVO::Log::printable(text).c_str());
        return;
    }
    const mavo_dt_t dt(request["desktop"]);
    if (dt.get_n() == 0) {
        // Instance 0 does not exist: taken as one, it would be kept and never ended.
        MAVO::log.printf(PELOR_LOG_WARN, "pool instance state %s for %s: not a pool instance, ignored", text.c_str(),
                         MAVO::Log::printable(dt.str()).c_str());
        return;
    }
    pool_instance_update(req.node, dt, state, request.as_int("id"), "");
}

void Cm::pool_instance_lookup(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    Msg reply(*this);
    reply << answer_head(request.str());
    Pool_instance* instance = nullptr;
    if (get_pool_instance_by_user_dt(request["username"], request["desktop"], instance) == 0)
        reply.kv("instance", (long long)instance->get_n());
    reply.send(req.slot, 0);
}

void Cm::cmd_pools(bool usage, int, char**, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "pools");
        return;
    }
    if (m_pools.empty()) {
        out << "No pools have been enabled\n";
        return;
    }
    for (auto& [name, pool] : m_pools) {
        const auto& spec = pool.spec;
        if (name == spec.title)
            out << name << ": \n";
        else
            out << name << " (" << spec.title << "):\n";
        out << " policy:                  ";
        pool.policy.show(out);
        out << " app layers:              " << spec.app_layers << "\n"
            << " interval:                " << spec.interval << "\n"
            << " pool size:               " << spec.instances << "\n"
            << " storage location:        " << spec.storage_location << "\n"
            << " currently running:       " << pool.instances.size() << "\n";
        if (pool.is_rds())
            out << " slots per instance:      " << spec.slots << "\n";
        if (!pool.launch_failure.empty())
            out << " cannot launch:           " << pool.launch_failure << "\n";
        out << "\n";
        if (pool.instances.empty())
            continue;
        std::map<std::string, int> counts;
        for (const auto& instance : pool.instances)
            ++counts[Pool_instance::to_str(instance.state)];
        for (const auto& [state, count] : counts)
            out << "   " << state << ": " << count << "\n";
        out << "\n";
        if (conn.is_verbose()) {
            std::vector<const Pool_instance*> sorted;
            for (const auto& instance : pool.instances)
                sorted.push_back(&instance);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Pool_instance* a, const Pool_instance* b) { return Pool_instance::cmp(*a, *b); });
            for (const auto* instance : sorted)
                instance->show(out, *this, true);
            out << "\n";
        }
    }
    if (m_pool_replenish_due > 0) {
        const int64_t left = m_pool_replenish_due - MAVO::Sys::time_monotonic();
        out << "\nwill replenish pools ";
        if (left < 1)
            out << "now\n";
        else
            out << "in " << left << " second/s\n";
    }
}
