// "get_referral": which node serves a user's desktop. The node that already runs it, or for a
// new session the best node found by the search (cm_search.cpp), where a slot is reserved. Also
// the admission of new sessions (launch suspension, organisation quota), the organisation
// session count, the capacity check of pool replenishment, the load-balancing strategy and the
// session-error reports of failed placements. Main thread only, except the reads of a new
// session's files (placement_look.cpp), which a referral leaves to a look thread and is
// answered once they are done, or with -98 past MAVO_CM_REQUEST_TIMEOUT.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "cm.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/mpc.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "placement_look.h"

namespace {

// Protocols that only attach to a running desktop: they never start a session.
bool auxiliary_channel(int protocol)
{
    switch (protocol) {
    case 3:   // USB_CONTROL
    case 4:   // USB_DATA
    case 8:   // SINKER_CONTROL
    case 9:   // SINKER_DATA
    case 11:  // CAMERA
    case 12:  // SERIAL
    case 13:  // PARALLEL
        return true;
    default:
        return false;
    }
}

}  // namespace

void Cm::get_referral(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    Node* node = nullptr;
    unsigned instance = 0;
    const int64_t now = MAVO::Sys::time_monotonic();
    const int rc = referral(request, node, instance, Start_wait{true, true, req.slot, now, now, false});
    if (rc == Referral_waits) {
        // Answered by settle_waiting_starts once it is settled; the asking broker waits.
        m_waiting_starts.push_back(Waiting_start{req.slot, req.id, request, now, nullptr});
        return;
    }
    if (rc == Referral_looks) {
        look_for_referral(req.slot, req.id, request, now, now);
        return;
    }
    answer_referral(req.slot, request, rc, node, instance);
}

namespace {
// The setting as the settings files give it (0: not there), -1 before they were first looked at.
std::atomic<int> g_request_timeout_files{-1};
}  // namespace

void Cm::refresh_request_timeout()
{
    const char* v = MAVO::Env::settings_files_get("MAVO_CM_REQUEST_TIMEOUT");
    g_request_timeout_files = v && *v ? atoi(v) : 0;
}

int Cm::request_timeout()
{
    // Every request's file work asks for it on the main thread: the environment is asked there,
    // and the settings files (on the volume) only by the five ticks' look, on a look thread.
    const char* v = getenv("MAVO_CM_REQUEST_TIMEOUT");
    if (!v || !*v) {
        if (g_request_timeout_files < 0)
            refresh_request_timeout();
    }
    const int seconds = v && *v ? atoi(v) : g_request_timeout_files.load();
    return seconds > 0 ? seconds : 60;
}

void Cm::look_for_referral(Slot_t slot, Session_id_t id, const MAVO::Util::Map& request, int64_t asked_at,
                           int64_t now)
{
    auto job = std::make_shared<Referral_job>();
    job->slot = slot;
    job->id = id;
    job->request = request;
    job->asked_at = asked_at;
    job->looked_at = now;
    job->timer = std::make_unique<boost::asio::steady_timer>(m_main_ios, std::chrono::seconds(request_timeout()));
    ++m_referral_looks;
    const std::weak_ptr<int> alive = m_lifetime;
    const std::weak_ptr<Referral_job> timed = job;
    job->timer->async_wait([this, alive, timed](const boost::system::error_code& ec) {
        const auto waiting = timed.lock();
        if (!ec && waiting && alive.lock())
            referral_look_timed_out(*waiting);
    });
    const Look_context context = look_context();
    const std::string user = request["username"], desktop = request["desktop"];
    boost::asio::post(m_look_pool.ios(), [this, alive, job, context, user, desktop]() mutable {
        auto look = std::make_shared<Referral_look>(look_referral(user, desktop, context));
        // The main thread holds the last reference: the job's timer goes where it was made.
        boost::asio::post(m_main_ios, [this, alive, job = std::move(job), look] {
            if (alive.lock())
                looked_for_referral(job, look);
        });
    });
}

void Cm::looked_for_referral(const std::shared_ptr<Referral_job>& job, const std::shared_ptr<Referral_look>& look)
{
    const std::string who = job->request["username"] + ":" + job->request["desktop"];
    if (job->done) {
        MAVO::log.printf(PELOR_LOG_NOTE, "the files of %s were read %lld s after its referral was asked for, past its "
                                         "time-out: nothing is placed",
                         who.c_str(), (long long)(MAVO::Sys::time_monotonic() - job->asked_at));
        return;
    }
    job->done = true;
    job->timer->cancel();
    --m_referral_looks;
    if (!node_exists(job->slot) || get_node(job->slot)->session_id != job->id || !has_id(job->id)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "referral of %s dropped: the node that asked for it is gone", who.c_str());
        return;
    }
    // The tables may have changed while the files were read (the desktop started, a node went):
    // the referral is decided on them as they are now.
    Node* node = nullptr;
    unsigned instance = 0;
    // Never earlier than the pass that sent it here decided (a start past its wait stays past it).
    const int64_t now = std::max(MAVO::Sys::time_monotonic(), job->looked_at);
    const int rc = referral(job->request, node, instance, Start_wait{true, false, job->slot, job->asked_at, now, true}, look.get());
    if (rc == Referral_waits) {
        m_waiting_starts.push_back(Waiting_start{job->slot, job->id, job->request, job->asked_at, look});
        return;
    }
    answer_referral(job->slot, job->request, rc, node, instance);
}

void Cm::referral_look_timed_out(Referral_job& job)
{
    if (job.done)
        return;
    job.done = true;
    --m_referral_looks;
    MAVO::log.printf(PELOR_LOG_WARN, "referral for %s:%s not placed within %d s: its desktop's files were not read "
                                     "in time",
                     job.request["username"].c_str(), job.request["desktop"].c_str(), request_timeout());
    if (!node_exists(job.slot) || get_node(job.slot)->session_id != job.id)
        return;
    answer_referral(job.slot, job.request, -PELOR_ERR_TIMEOUT, nullptr, 0);
}

void Cm::answer_referral(Slot_t slot, const MAVO::Util::Map& request, int rc, Node* node, unsigned instance)
{
    const std::string who = request["username"] + ":" + request["desktop"];
    Msg reply(*this);
    reply << answer_head(request.str());
    if (rc != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "referral for %s failed: %s", who.c_str(), pelor_err_to_str(rc));
        reply.send(slot, rc);
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "referring %s to %d#%s", who.c_str(), int(node->id), **node);
    if (node->id != slot && !node->is_rud())
        reply.kv("pubaddr", node->user_address);
    if (instance != 0)
        reply.kv("instance", (long long)instance);
    reply.send(slot, 0);
}

int Cm::get_referral_helper_new(const MAVO::Util::Map& request, Node*& node, unsigned& instance)
{
    const int64_t now = MAVO::Sys::time_monotonic();
    return referral(request, node, instance, Start_wait{false, true, -1, now, now, false});
}

int Cm::referral(const MAVO::Util::Map& request, Node*& node, unsigned& instance, const Start_wait& wait,
                 Referral_look* look)
{
    const std::string& user = request["username"];
    const std::string& desktop = request["desktop"];
    const std::string& storage = request["storage"];
    const std::string& schedule_weight = request["schedule_weight"];
    mavo_dt_t dt(desktop);
    instance = 0;

    if (m_pools.contains(dt.base()))
        return pool_referral(request, node, instance);
    if (const Slot_t running = get_node_by_user_dt(user, dt); running >= 0) {
        const int rc = listed_copy_referral(request, user + ":" + dt.str(), *get_node(running), node, wait);
        if (rc != Referral_place)
            return rc;
    }

    const std::string name = dt.base();
    const int protocol = MAVO::Mpc::protocol(request["protocol"]);
    if (!look) {
        MAVO::log.printf(PELOR_LOG_INFO, "referral requested for %s:%s", user.c_str(), name.c_str());
        MAVO::log.printf(PELOR_LOG_INFO, "referral protocol is %s", MAVO::Mpc::protocol_name(protocol));
    }
    if (auxiliary_channel(protocol))
        return -PELOR_ERR_SYSTEM;

    Referral_look own;
    if (!look) {
        if (wait.can_wait)
            return Referral_looks;
        own = look_referral(user, desktop, look_context());
        look = &own;
    }
    if (look->rc != 0)
        return look->rc;
    MAVO::Session& session = *look->session;

    const int admitted = admit_session(false, user, session);
    if (admitted == -PELOR_ERR_LAUNCH_SUSPENDED) {
        report_session_error(user, name, "session.error.launch_suspended", false);
        MAVO::log.printf(PELOR_LOG_WARN, "new session launch is suspended, rejecting %s:%s", user.c_str(), name.c_str());
        return admitted;
    }
    if (admitted != 0) {
        report_session_error(user, name, "session.error.org_session_limit", false);
        MAVO::log.printf(PELOR_LOG_WARN, "organisation session limit reached, rejecting %s:%s", user.c_str(),
                         name.c_str());
        return admitted;
    }

    // A node that has just registered (with a master that has just taken the role, all of them)
    // may not have told its storages or desktops yet: a placement that fails meanwhile fails
    // for want of this master's own table, and waits for those reports instead.
    const Node* incomplete = wait.can_wait ? node_without_reports(wait.now) : nullptr;
    int node_id = -1;
    const int rc =
        find_best_server(node_id, session, desktop, storage, schedule_weight, !incomplete, look->placement);
    if (rc != 0 && incomplete && wait.now < wait.asked_at + longest_report_wait) {
        if (!look->wait_noted)
            MAVO::log.printf(PELOR_LOG_NOTE,
                             "%s:%s is not placed yet: %d#%s registered %lld s ago and %s; this start waits for its "
                             "reports",
                             user.c_str(), name.c_str(), int(incomplete->id), **incomplete,
                             (long long)(wait.now - incomplete->registered_at),
                             incomplete->storages.empty()          ? "has not reported its storages"
                             : !incomplete->all_storages_online() ? "has reported its storages not online"
                                                                  : "has not reported its desktops");
        look->wait_noted = true;
        return Referral_waits;
    }
    if (rc != 0)
        return rc;
    node = get_node(node_id);
    MAVO::log.printf(PELOR_LOG_INFO, "client_ip : %s", request["client_ip"].c_str());
    const std::string key = user + ":" + name;
    node->reserve(key, time(nullptr));
    MAVO::log.printf(PELOR_LOG_NOTE, "reservation:get_referral_helper:insert : %s", key.c_str());
    return 0;
}

const Node* Cm::node_without_reports(int64_t now) const
{
    // Client devices and arbiters run no placed desktops and report no storages. A storage that
    // a just-registered node read not online is not trusted for a refusal either: the reading
    // may predate the registration by minutes, and the node has been asked for a fresh one.
    for (const auto& [slot, node] : m_nodes)
        if (!node.lost && !node.link_lost && !node.offline_by_admin && !node.is_rud() &&
            node.role.find("arbiter") == std::string::npos &&
            (node.storages.empty() || !node.all_storages_online() || !node.desktops_reported) &&
            now - node.registered_at < longest_report_wait)
            return &node;
    return nullptr;
}

int Cm::admit_session(bool, const std::string& name, MAVO::Session&)
{
    if (m_new_sessions_suspended)
        return -PELOR_ERR_LAUNCH_SUSPENDED;
    const std::string org = MAVO::Util::get_org(name);
    if (org.empty())
        return 0;
    const std::optional<int> limit = org_session_limit(org);
    if (!limit || *limit < 0)
        return 0;
    const int sessions = count_org_sessions(org);
    if (sessions >= *limit) {
        MAVO::log.printf(PELOR_LOG_ERR, "organization %s has %d out of %d session/s, cannot start another",
                         org.c_str(), sessions, *limit);
        return -PELOR_ERR_ORG_SESSION_LIMIT;
    }
    return 0;
}

int Cm::count_org_sessions(const std::string& org)
{
    int count = 0;
    for (const auto& [slot, node] : m_nodes) {
        for (const auto& [key, desktop] : node.desktops)
            count += MAVO::Util::get_org(desktop.user()) == org;
        for (const auto& [key, reservation] : node.reservations)
            count += MAVO::Util::get_org(key.substr(0, key.find(':'))) == org;
    }
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "session count for org %s: %d", org.c_str(), count);
    return count;
}

bool Cm::some_servers_can_taken_on_desktops()
{
    static const char* const prefix = "Cm::some_servers_can_taken_on_desktops()";
    for (const auto& [slot, node] : m_nodes) {
        if (node.max_sessions == 0) {
            MAVO::log.printf(PELOR_LOG_WARN, "%s Node=%dNode.max_sessions=%u", prefix, int(slot), node.max_sessions);
            continue;
        }
        if (!node.ready) {
            MAVO::log.printf(PELOR_LOG_WARN, "%s Node=%dNode is NOT ready", prefix, int(slot));
            continue;
        }
        if (!node.online) {
            MAVO::log.printf(PELOR_LOG_WARN, "%s Node=%dNode is NOT online", prefix, int(slot));
            continue;
        }
        if (node.mem_util > node.mem_threshold) {
            MAVO::log.printf(PELOR_LOG_WARN, "%s No memory! Node=%dNode.memutil=%u, node.memthreshold=%u", prefix,
                             int(slot), node.mem_util, node.mem_threshold);
            continue;
        }
        const size_t in_use = node.desktops.size() + node.reservations.size();
        if (in_use < node.max_sessions)
            return true;
        MAVO::log.printf(PELOR_LOG_WARN, "%s No sessions! Node=%dNode.max_sessions=%u, capacity_in_use=%zu", prefix,
                         int(slot), node.max_sessions, in_use);
    }
    MAVO::log.printf(PELOR_LOG_WARN, "No servers are ready to take on desktops");
    return false;
}

void Cm::load_avgload_strategy()
{
    m_avgload_strategy = MAVO::env->get_def("MAVO_AVGLOAD_STRATEGY", "avgload_optimal");
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "Cm::load_avgload_strategy() - avgload strategy is %s",
                         m_avgload_strategy.c_str());
}

void Cm::cmd_avgload_strategy(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "avgload_strategy");
        return;
    }
    if (argc == 2)
        m_avgload_strategy = argv[1];
}

void Cm::report_session_error(const std::string& user, const std::string& desktop, const std::string& message,
                              bool is_pool)
{
    // The event names the desktop's uuid, which is in its settings on the volume: read on a
    // look thread, filed once read, in the order asked.
    auto event = std::make_shared<Session_error>();
    m_session_errors.push_back(event);
    // Written by the read only: past its time-out the main thread no longer looks at it.
    auto read = std::make_shared<std::string>();
    after_reads([] { return true; },
                [read, user, desktop, is_pool, message] {
                    std::ostringstream out;
                    if (MAVO::Session::construct_error_event(user, desktop, is_pool, out) != 0)
                        return -1;
                    out << "|message=" << message;
                    *read = out.str();
                    return 0;
                },
                [this, event, read](int rc) {
                    // A time-out or no such desktop: nothing is filed.
                    if (rc == 0)
                        event->text = std::move(*read);
                    event->read = true;
                    while (!m_session_errors.empty() && m_session_errors.front()->read) {
                        const std::string text = std::move(m_session_errors.front()->text);
                        m_session_errors.pop_front();
                        if (!text.empty())
                            m_event_reporter.put("Session Error", "error", text);
                    }
                });
}

void Cm::report_session_error_message(const std::string& user, const std::string& desktop,
                                      const std::string& instance, const std::string& log_text,
                                      const std::string& event_text, bool report)
{
    if (!instance.empty()) {
        if (report)
            report_session_error(user, instance, event_text, false);
        MAVO::log.printf(PELOR_LOG_INFO, "placement of %s instance failed: %s", instance.c_str(), log_text.c_str());
        return;
    }
    if (report)
        report_session_error(user, desktop, event_text, false);
    MAVO::log.printf(PELOR_LOG_NOTE, "placement of %s failed: %s", desktop.c_str(), log_text.c_str());
}

std::optional<int> Cm::org_session_limit(const std::string& org)
{
    auto at = m_orgs.find(org);
    if (at == m_orgs.end())
        return std::nullopt;
    return at->second.max_sessions;
}
