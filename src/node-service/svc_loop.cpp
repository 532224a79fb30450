// The worker's one-thread event loop, its timer table and the orderly shut-down.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "svc.h"

// Runs the service as an endless loop: each pass looks at flags set for signals, runs timed jobs
// at most once per clock second, then waits up to a second for readable descriptors and hands them
// to their handlers. The timer table holds a next-due time for each group of jobs, and the cm link
// is opened, fed and dropped mostly from those jobs. Shut-down has two stages: teardown() asks the
// virtual machines to stop and arms an alarm, while the loop keeps serving until terminate() ends
// the process.
static thread_local MAVO::Log_func flog("", "");

// Both threads are detached because nothing joins them, and both work on this object, so it must
// outlive them. A failed create is only logged and the service carries on without that thread.
void Svc::start_report_threads()
{
    pthread_t tid;
    if (pthread_create(&tid, nullptr, &Svc::other_report_thread, this) != 0) {
        flog.ss << "create do other report thread failed!";
        flog.log(PELOR_LOG_ERR);
    } else {
        pthread_detach(tid);
    }
    if (pthread_create(&tid, nullptr, &Svc::rabbitmq_report_thread, this) != 0) {
        flog.ss << "create do rabbitmq report thread failed!";
        flog.log(PELOR_LOG_ERR);
    } else {
        pthread_detach(tid);
    }
}

void Svc::run()
{
    if (!MAVO::Env::is_tevo())
        reload_resource_tags();
    if (is_cm_candidate) {
        events.put("CM Standby", "info", "host_uuid=%s|cluster_uuid=%s|message=startup_standby", host_uuid().c_str(),
                   cluster_uuid.c_str());
    }
    start_report_threads();
    for (;;)
        run_once();
}

void Svc::run_once()
{
    // The flag is cleared before teardown(), and the loop then goes on turning so that sessions
    // can end and events can drain. The status -9 is negated in terminate(), so the process exits
    // with 9.
    if (g_received_sigterm) {
        g_received_sigterm = false;
        teardown(-9);
    }
    if (terminating) {
        if (g_received_sigalrm) {
            flog.ss << "teardown delay completed";
            flog.log(PELOR_LOG_NOTE);
            terminate();
        }
        // Both must be empty: leaving when the last connection goes would lose events still
        // queued. The alarm test above bounds this wait.
        if (connections.empty() && events.is_empty()) {
            flog.ss << "no sessions left, all events sent";
            flog.log(PELOR_LOG_NOTE);
            terminate();
        }
    }
    time_t now = time(nullptr);
    // Busy descriptors can bring the loop round many times in a second; comparing for inequality
    // rather than "later than" also lets a clock set back reach do_periodical_ops().
    if (now != m_prev_round) {
        m_prev_round = now;
        do_periodical_ops(now);
    }
    deliver_gold_report();
    poll_and_dispatch(1000);
}

void Svc::poll_and_dispatch(int timeout_ms)
{
    if (max_fds <= 0)
        max_fds = 1024;
    // The table is rebuilt only when max_fds changes; otherwise the same storage serves every call
    // and n marks how much of it is in use.
    if (m_pollset.size() != size_t(max_fds))
        m_pollset.assign(size_t(max_fds), pollfd{});
    size_t n = 0;
    auto add = [&](int fd) {
        if (n < m_pollset.size()) {
            m_pollset[n].fd = fd;
            m_pollset[n].events = POLLIN;
            m_pollset[n].revents = 0;
            ++n;
        }
    };
    // Near the limit the listening socket is left out, so no new client is accepted while existing
    // ones are still served. With max_fds at 1024 it is watched up to 1013 connections and dropped
    // from 1014.
    if (10 + connections.size() < size_t(max_fds))
        add(mfd);
    if (cm_fd >= 0)
        add(cm_fd);
    for (auto& c : connections)
        add(c.first);
    if (inotify_fd > 0)
        add(inotify_fd);

    // A signal can make poll() return -1; dispatch is then skipped and the next run_once() sees
    // the flag without waiting out the timeout.
    int ready = poll(m_pollset.data(), nfds_t(n), timeout_ms);
    if (ready > 0) {
        // Handlers may close sockets and accept others: work on a copy of the ready list.
        std::vector<int> fds;
        // Any returned bit counts, since poll() also reports hang-ups and errors that were not
        // asked for in events.
        for (size_t i = 0; i < n; ++i)
            if (m_pollset[i].revents)
                fds.push_back(m_pollset[i].fd);
        for (int fd : fds) {
            if (fd == mfd)
                accept_client();
            else if (fd == cm_fd && cm_fd >= 0)
                handle_cm_message();
            else if (fd == inotify_fd && inotify_fd > 0)
                handle_inotify();
            else if (proc_sfd(fd) < 0)
                release_sfd(fd, true);
        }
    }
    reap_child_processes();
}

// Each job runs when now is past its stored time, which is then moved on. A 60-second job run at
// 1000 stores 1060 and is next due at 1061. The order matters where one block changes cm_fd,
// because later blocks test it again.
void Svc::do_periodical_ops(time_t now)
{
    Timers& t = m_timers;
    // 1. A clock set back runs every job again in this call.
    if (now < t.prev) {
        flog.ss << "backwards time change detected";
        flog.log(PELOR_LOG_WARN);
        // Without this reset the due times would lie far ahead: with the clock moved from 5000 to
        // 4000, a job due at 5060 would stay silent for over 1000 seconds.
        t.t5 = t.t10 = t.t30 = t.t60 = t.t120 = t.ha = 0;
        t.cleanup = now - 1;
        daemon_launch_times.clear();
        last_update_time = 0;
    }
    t.prev = now;
    bool tevo = MAVO::Env::is_tevo();
    check_held_desktop_status();

    // 2.
    if (now > t.t60) {
        t.t60 = now + 60;
        send_desktop_cpu_updates();
        restart_dhcpd_if_needed();
        update_sriov_iface();
    }
    // 3.
    if (now > t.t120) {
        t.t120 = now + 120;
        update_all_gpu_resources();
        // Read afresh, as for the master's ask: the report thread's reading may be two minutes
        // old (taken while the volume stalled after a node went), and the master places no
        // desktop on a node whose storage it holds as not online.
        node_storage_info();
        send_storage_info();
    }
    // 4.
    if (now > t.t30) {
        t.t30 = now + 30;
        if (cm_fd < 0) {
            // The flag holds back one round only: it is cleared here, so the next 30-second round
            // tries to connect.
            if (postpone_cm_reconnect) {
                flog.ss << "postponing cm reconnect";
                flog.log(PELOR_LOG_NOTE);
                postpone_cm_reconnect = false;
                cm_postponed_until = t.t30;
            } else {
                connect_and_report_to_cm();
            }
            // cm_fd is tested again because the connect above may have succeeded.
            if (tevo && cm_fd < 0 && !tevo_cm_reconnect()) {
                flog.ss << "Failed to reconnect to cm";
                flog.log(PELOR_LOG_ERR);
            }
        } else {
            update_pci_devices();
        }
    }
    retry_cm_link(now);
    // 5.
    if (now > t.t10) {
        t.t10 = now + 10;
        reload_resource_tags();
        periodical_update_to_cm();
        report_storage_change();
        terminate_expired_session();
        update_tapdev_stats();
        check_stale_sequential(now);
        if (tevo) {
            if (check_bridge_network("Vize")) {
                update_cm_nodes_ads();
            } else if (cm_fd >= 0) {
                flog.ss << "Failed check RUD network line on Vize, disconnect CM: " << cm_address;
                flog.log(PELOR_LOG_WARN);
                cm_disconnect(true);
            }
        } else {
            shutdown_idle_sessions();
            if (cm_fd >= 0) {
                if (!MAVO::Config::is_branch())
                    forward_log_to_mc();
                else
                    forward_events_to_branch_mc();
            }
        }
    }
    // 6.
    if (now > t.t5) {
        t.t5 = now + 5;
        MAVO::log.update_level();
        ping_branches();
        if (role != "gateway" && cm_fd >= 0 && check_cm_address_change()) {
            flog.ss << "cm address change, disconnected from old CM: " << cm_address;
            flog.log(PELOR_LOG_WARN);
            cm_disconnect(false);
            sleep(1);
            connect_and_report_to_cm();
        }
        if (cm_fd >= 0) {
            send_usb_info(usb_full_update);
            // A full update is requested for one send; later rounds pass false until the flag is
            // set again.
            usb_full_update = false;
        }
    }
    // 7.
    if (now > t.ha) {
        if (MAVO::log.level_info()) {
            flog.ss << "reload ha conf";
            flog.log(PELOR_LOG_INFO);
        }
        reload_ha_conf();
        save_ha_vm_list();
        t.ha = now + ha_conf_refresh_interval();
    }
    // 8.
    monitor_terminating_sessions();
    // 9.
    if (!tevo && now > t.cleanup) {
        delete_unused_cached_gold();
        t.cleanup = now + cleanup_interval;
    }
}

// If cm_connect() leaves cm_fd negative nothing is reported, and the 30-second job tries again
// later.
void Svc::connect_and_report_to_cm()
{
    cm_connect("");
    if (cm_fd >= 0) {
        // The desktops first: the master watches and places on the node once it has them; the
        // gold report follows whenever its walk of the volume's gold tree ends.
        send_desktop_status(-1, MAVO::Util::Map());
        if (!MAVO::Env::is_tevo())
            report_gold();
        report_cached_gold();
        update_all_gpu_resources();
    }
}

void Svc::teardown(int status)
{
    // A second call must not repeat the stop requests or restart the ten-second alarm.
    if (terminating)
        return;
    exit_status = status;
    terminating = true;
    restart_daemons = false;
    if (g_sig) {
        MAVO::log.printf(PELOR_LOG_NOTE, "caught signal %s (%d)", strsignal(g_sig), int(g_sig));
        g_sig = 0;
    }
    flog.ss << "sending SIGTERM to all virtual machines";
    flog.log(PELOR_LOG_NOTE);
    signal_session_vms(SIGTERM);
    if (cm_fd >= 0) {
        MAVO::Cm::Msg msg;
        msg << "mavo_cmd: server_terminating\n";
        if (msg.send(cm_fd) < 0) {
            flog.ss << "failed to report server termination to cm";
            flog.log(PELOR_LOG_ERR);
            cm_disconnect(true);
        }
    }
    if (cm_monitor > 0) {
        flog.ss << "Executing mavo-hsqldb.sh to demote this server";
        flog.log(PELOR_LOG_NOTE);
        std::string script = std::string(ETCPATH ? ETCPATH : "/usr/lib/mavo/etc") + "/hsqldb/mavo-hsqldb.sh";
        pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/sh", -1, 2, 2, "/bin/sh", script.c_str(), "stop", (char*)nullptr);
    }
    // Sets the longest wait for sessions and events; run_once() calls terminate() when the alarm
    // flag is seen, or sooner if nothing is left.
    alarm(10);
}

void Svc::terminate()
{
    unlink(sockfile.c_str());
    if (!cpufreq_disabled)
        restore_cpufreq();
    flog.ss << "sending SIGTERM to all child processes";
    flog.log(PELOR_LOG_NOTE);
    // kill(0, ...) signals the whole process group, this process included, so SIGTERM has to be
    // ignored first for the remaining steps to run.
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    flog.ss << "sending SIGKILL to any remaining virtual machines";
    flog.log(PELOR_LOG_NOTE);
    signal_session_vms(SIGKILL);
    MAVO::delete_pid("pelorprod", test_instance);
    exit(-exit_status);
}
