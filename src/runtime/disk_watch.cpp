// The disk watch (disk_watch.h): what it decides, the thread that asks the storage, and what
// the main loop does with the decisions.
#include "disk_watch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "channels.h"
#include "configuration.h"
#include "configuration_phases.h"
#include "disk_provisioning.h"
#include "migration.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "runtime_core.h"

namespace Runtime {

Vm_status vm_status_of(const std::string& answer)
{
    if (answer == "running")
        return Vm_status::running;
    if (answer.rfind("paused (io-error)", 0) == 0)
        return Vm_status::io_error;
    if (answer.rfind("paused", 0) == 0)
        return Vm_status::paused;
    return Vm_status::unknown;
}

std::vector<Disk_watch::Action> Disk_watch::on_status(time_t now, Vm_status status)
{
    if (status == Vm_status::io_error && m_phase == Phase::healthy) {
        m_phase = Phase::failing;
        m_since = now;
        m_disks = m_unreachable;
        m_cause = "QEMU paused the guest at a failed write or read";
        return {Action::tell_failure};
    }
    if (status == Vm_status::io_error && m_phase == Phase::resumed) {
        // The storage answered the locks but not QEMU's retried request: paused again, the same
        // episode as before.
        m_phase = Phase::failing;
        return {};
    }
    if (status == Vm_status::running && m_phase == Phase::resumed && now >= m_resumed_at + probation)
        m_phase = Phase::healthy;
    return {};
}

std::vector<Disk_watch::Action> Disk_watch::on_checks(time_t now, const Hold_checks& checks)
{
    std::string unreachable, cause;
    for (const Hold_check& c : checks.images) {
        if (c.state == Hold_state::taken_over) {
            m_disks = c.image;
            m_cause = "another copy of the desktop holds it";
            return {Action::end_taken_over};
        }
        if (c.state == Hold_state::unreachable) {
            unreachable += (unreachable.empty() ? "" : ", ") + c.image;
            if (cause.empty())
                cause = std::string("the storage does not answer: ") + strerror(c.error);
        }
    }
    m_unreachable = unreachable;
    if (m_phase == Phase::healthy) {
        if (unreachable.empty())
            return {};
        m_phase = Phase::failing;
        m_since = now;
        m_disks = unreachable;
        m_cause = cause;
        return {Action::pause, Action::tell_failure};
    }
    if (m_phase == Phase::resumed) {
        if (unreachable.empty())
            return {};
        m_phase = Phase::failing;
        return {Action::pause};
    }
    // Only a check begun after the guest paused tells whether the storage is back.
    if (!unreachable.empty() || checks.started < m_since)
        return {};
    m_phase = Phase::resumed;
    m_resumed_at = now;
    return {Action::resume};
}

std::vector<Disk_watch::Action> Disk_watch::on_tick(time_t now)
{
    if (m_phase == Phase::failing && m_pause_limit > 0 && now - m_since >= m_pause_limit)
        return {Action::end_too_long};
    return {};
}

namespace {

// Seconds between two checks of the holds, and between two questions to QEMU.
constexpr int check_period = 5;
constexpr int status_period = 2;

// What the checking thread leaves for the main thread. Never destroyed: the thread outlives
// the exit.
struct Checker {
    std::mutex mutex;
    bool started = false;
    bool fresh = false;
    Hold_checks last;
};
Checker& checker()
{
    static Checker* c = new Checker;
    return *c;
}

void check_holds_for_ever()
{
    for (;;) {
        sleep(check_period);
        Hold_checks checks = check_image_holds();
        Checker& c = checker();
        std::lock_guard<std::mutex> guard(c.mutex);
        c.last = std::move(checks);
        c.fresh = true;
    }
}

void start_checker()
{
    Checker& c = checker();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (c.started)
        return;
    c.started = true;
    // The signals stay with the main loop.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(check_holds_for_ever).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Disk_watch& watch()
{
    static Disk_watch w(MAVO::env->get_int("PELOR_DISK_PAUSE_LIMIT", 600));
    return w;
}

struct Asked {
    time_t next = 0;
    unsigned long answers = 0;
} asked;

void report_disk_state(int status)
{
    state.report.sess_status = status;
    state.set_flag(State_flag::report_now);
}

// `restart`: the desktop ends for its storage, not for its user, and is started again as the
// high-availability restarter starts a crashed guest (by the node service, once this runtime
// has ended and let go of its images), wherever the storage then answers.
[[noreturn]] void end_desktop(int code, bool restart = false)
{
    // Not a clean quit: closing a qcow2 image writes its metadata onto the disk.
    ::kill(state.qemu_pid, SIGKILL);
    int status;
    while (::waitpid(state.qemu_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The images are the desktop's, whoever runs it next.
    state.set_flag(State_flag::keep_images);
    if (restart && send_vm_ha_cmd() < 0 && send_vm_ha_cmd() < 0)
        MAVO::log.printf(PELOR_LOG_ERR, "desktop %s: its node service was not asked to start it again", cfg.desktop_name.c_str());
    if (MAVO::Svc::client.connected())
        MAVO::Svc::client.disconnect(true);
    exit(code);
}

void act(const std::vector<Disk_watch::Action>& actions, time_t now)
{
    const Disk_watch& w = watch();
    const char* desktop = cfg.desktop_name.c_str();
    for (Disk_watch::Action action : actions) {
        switch (action) {
        case Disk_watch::Action::pause:
            state.monitor->send("stop\n");
            break;
        case Disk_watch::Action::tell_failure: {
            std::string disks = w.disks();
            if (disks.empty())
                for (const std::string& image : held_image_paths())
                    disks += (disks.empty() ? "" : ", ") + image;
            MAVO::log.printf(PELOR_LOG_ERR, "desktop %s: its disk %s takes no writes (%s); the guest is paused until it does",
                             desktop, disks.c_str(), w.cause().c_str());
            report_session_error("session.error.disk_takes_no_writes");
            report_disk_state(2);
            break;
        }
        case Disk_watch::Action::resume:
            state.monitor->send("cont\n");
            asked.answers = state.monitor->buffer().get_vm_status_answers();
            MAVO::log.printf(PELOR_LOG_NOTE, "desktop %s: its disks take writes again; the guest resumes after %ld s paused",
                             desktop, static_cast<long>(now - w.since()));
            report_disk_state(0);
            break;
        case Disk_watch::Action::end_taken_over:
            MAVO::log.printf(PELOR_LOG_ERR, "desktop %s: %s is held by another copy of the desktop that replaced this one; "
                             "this copy ends without another write", desktop, w.disks().c_str());
            end_desktop(PELOR_ERR_SESS_EXISTS);
        case Disk_watch::Action::end_too_long:
            MAVO::log.printf(PELOR_LOG_ERR, "desktop %s: its disk %s took no writes for %ld s; the desktop ends and is "
                             "started again", desktop, w.disks().c_str(), static_cast<long>(now - w.since()));
            end_desktop(PELOR_ERR_TERMINATED, true);
        }
    }
}

}  // namespace

void disk_watch_periodic(time_t)
{
    // The loop's second can be stale: its periodic jobs before this one may have waited on a
    // storage that does not answer.
    const time_t now = time(nullptr);
    if (state.qemu_pid <= 0 || !state.monitor || cfg.flag(Cfg_flag::fake_guest) ||
        state.flag(State_flag::migrating_out))
        return;
    start_checker();
    Disk_watch& w = watch();
    Hold_checks checks;
    bool fresh = false;
    {
        Checker& c = checker();
        std::lock_guard<std::mutex> guard(c.mutex);
        if (c.fresh) {
            checks = c.last;
            fresh = true;
            c.fresh = false;
        }
    }
    if (fresh) {
        for (const Hold_check& c : checks.images)
            if (c.renewed != 0 && c.state == Hold_state::held)
                MAVO::log.printf(PELOR_LOG_NOTE, "desktop %s: its hold on %s is taken again through a new descriptor "
                                 "(the old one failed: %s)", cfg.desktop_name.c_str(), c.image.c_str(), strerror(c.renewed));
        act(w.on_checks(now, checks), now);
    }
    const Qemu_buffer& buffer = state.monitor->buffer();
    if (buffer.get_vm_status_answers() != asked.answers) {
        asked.answers = buffer.get_vm_status_answers();
        act(w.on_status(now, vm_status_of(buffer.get_vm_status())), now);
    }
    act(w.on_tick(now), now);
    if (now >= asked.next) {
        asked.next = now + status_period;
        state.monitor->ask_status();
    }
}

bool disk_watch_holds_guest() { return watch().paused(); }

}  // namespace Runtime
