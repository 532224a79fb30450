// The one-second timer: the role check on the timer thread and the periodic work it posts to
// the main thread.
#include <ctime>

#include "cm.h"
#include "mavo/env.h"
#include "mavo/gold_cleanup.h"
#include "mavo/pelorprod.h"

namespace asio = boost::asio;

namespace {
// Periods of the time-driven steps: an action runs when the current time is later than its
// due time, so at one-second ticks they recur every 121, 61 and 31 seconds.
constexpr time_t rud_sweep_period = 120;
constexpr time_t session_report_period = 60;
constexpr time_t reservations_period = 30;
}  // namespace

Cm::Due_times& Cm::due_times()
{
    static Due_times due;
    return due;
}

void Cm::reset_timer()
{
    m_role_timer.expires_after(std::chrono::seconds(1));
    m_role_timer.async_wait([this](const boost::system::error_code& ec) { query_is_cm_enable(ec); });
}

void Cm::query_is_cm_enable(const boost::system::error_code& ec)
{
    if (ec == asio::error::operation_aborted)
        return;
    bool enabled;
    {
        std::lock_guard<std::mutex> g(svc_mutex());
        enabled = MAVO::Svc::client.is_cm_enabled_nonblocking();
    }
    if (enabled) {
        asio::post(m_main_ios, [this] { timer_action(); });
        reset_timer();
        return;
    }
    conn_log(PELOR_LOG_INFO, "", "query cm status no, notify disable cm");
    asio::post(m_main_ios, [this] { disable_cm_status(); });
}

void Cm::disable_cm_status()
{
    MAVO::log.printf(PELOR_LOG_WARN, "cm has been disabled");
    disconnect_all_servers();
    m_main_ios.stop();
    m_tcp_ios.stop();
    m_unix_ios.stop();
    m_disabled = true;
}

void Cm::refresh_settings_later()
{
    // The lookups look at the cluster's settings files on the volume (and read them when they
    // changed): on a look thread, one refresh at a time. Whether they changed is seen on the
    // main thread once they are read, and the gateways and arbiters get them then.
    if (m_settings_looking)
        return;
    m_settings_looking = true;
    const std::weak_ptr<int> alive = m_lifetime;
    asio::post(m_look_pool.ios(), [this, alive] {
        MAVO::log.update_level();
        refresh_request_timeout();
        // Their times too: that takes the settings lock, which another thread's lookup holds
        // while it waits on the volume (0.4-0.8 s each five ticks over slow links).
        const time_t loaded = MAVO::env->last_loaded();
        asio::post(m_main_ios, [this, alive, loaded] {
            if (!alive.lock())
                return;
            m_settings_looking = false;
            if (loaded > m_settings_stamp) {
                m_settings_stamp = loaded;
                send_settings_to_servers();
            }
        });
    });
}

unsigned Cm::timer_action() { return timer_action_at(time(nullptr)); }

unsigned Cm::timer_action_at(time_t now)
{
    unsigned ran = 0;
    ++m_tick_count;
    if (m_five_ticks.decrement()) {
        refresh_settings_later();
        ran |= Tick_log_levels;
        reload_organizations_later();
        check_unresponsive_servers();
        ran |= Tick_organizations | Tick_health_check;
    }
    pool_updates();
    settle_waiting_starts(MAVO::Sys::time_monotonic());
    mavo_custom_update();
    ran |= Tick_pools | Tick_custom;

    Due_times& due = due_times();
    if (now > due.rud_sweep) {
        due.rud_sweep = now + rud_sweep_period;
        rud_status_sweep();
        ran |= Tick_rud_sweep;
    }
    if (now > due.session_report) {
        due.session_report = now + session_report_period;
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "will send status of all sessions");
        report_sessions_to_mc();
        ran |= Tick_session_report;
    }
    if (now > due.reservations) {
        due.reservations = now + reservations_period;
        check_all_node_reservations();
        ran |= Tick_reservations;
    }
    if (m_sixty_ticks.decrement()) {
        // The sweep lists the shared home and looks at every gold version there: on a slow
        // volume that took the main thread 2 s a minute. One sweep at a time, on a look thread.
        if (!m_gold_cleanup_busy->exchange(true))
            asio::post(m_look_pool.ios(), [busy = m_gold_cleanup_busy] {
                MAVO::Util::delete_unused_gold_versions(false);
                busy->store(false);
            });
        ran |= Tick_gold_cleanup;
    }
    return ran;
}
