// The runtime's side of live migration and of the crash handling: the source tells its QEMU
// to migrate over TCP and reports progress every 7 seconds; the destination (started with an
// incoming port) announces itself, waits for the source and resumes the guest when the
// cluster master says the move is finished; a guest found crashed is reset or handed to the
// HA restarter.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "disk_provisioning.h"
#include "guest_shares.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "migration.h"
#include "runtime_core.h"

namespace Runtime {

void (*migration_sleep)(unsigned seconds) = [](unsigned seconds) { ::sleep(seconds); };
const char* lsof_path = "/usr/sbin/lsof";
unsigned migrate_elapsed = 0;

namespace {

time_t check_timer = 0;       // the next 7-second check
time_t dst_deadline = 0;       // 0 until the destination's first check

std::vector<std::string> split_hash(const std::string& text)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '#'))
        out.push_back(part);
    return out;
}

// -107 starts the reconnection; any other failure ends the runtime with the negated error.
int sent_or_exit(int rv)
{
    if (rv == -PELOR_ERR_NOT_CONNECTED)
        handle_service_disconnect();
    else if (rv < 0)
        exit(-rv);
    return rv;
}

// The source gave up: the guest runs on here and its images are its own again.
void migration_abandoned()
{
    state.clear_flag(State_flag::migrating_out);
    state.clear_flag(State_flag::keep_images);
    migrate_elapsed = 0;
    if (state.vcpus_paused)
        kvm_cont();
}

}  // namespace

void reset_migration_timers()
{
    check_timer = 0;
    migrate_elapsed = 0;
    dst_deadline = 0;
}

bool wait_qemu_dst_migrate_ready(int tries)
{
    const std::string port = cfg.incoming.str();
    // Debian keeps lsof in /usr/bin: without the fixed path, it is looked up in PATH.
    const bool fixed = access(lsof_path, X_OK) == 0;
    const char* program = fixed ? lsof_path : "lsof";
    const std::string spec = "TCP:" + port;
    for (int i = 1; i <= tries; ++i) {
        char* argv[] = {const_cast<char*>(program), const_cast<char*>("-i"), const_cast<char*>(spec.c_str()),
                        nullptr};
        int fds[3] = {-1, -1, 2};
        const pid_t pid = pelor_sys_execvx(fixed ? PELOR_EXEC_DEFAULT : PELOR_EXEC_WITH_PATH, program, argv, fds, 3,
                                           nullptr);
        const int status = pid > 0 ? MAVO::Sys::waitpid(pid) : -1;
        // 79: the child could not become lsof.
        if (status < 0 || status == 79) {
            MAVO::log.printf(PELOR_LOG_ERR, "system cmd check migrate dst port failed");
            return false;
        }
        if (status == 0) {
            MAVO::log.printf(PELOR_LOG_INFO, "wait dst migrate qemu ready success, try times %d", i);
            return true;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "wait dst migrate qemu ready ret = %d, try times %d", status, i);
        migration_sleep(1);
    }
    MAVO::log.printf(PELOR_LOG_ERR, "wait migrate dst port ready timeout %d", tries);
    return false;
}

int send_start_migrate()
{
    const auto info = split_hash(cfg.migrate_info.str());
    if (info.size() < 3)
        return -1;
    MAVO::Svc::Request request;
    request << "mavo_route: cm\n"
            << "mavo_cmd: start_migrate\n"
            << "pid: " << std::to_string(getpid()) << "\n"
            << "username:" << state.user_name << "\n"
            << "desktop:" << cfg.desktop_name.str() << "\n"
            << "taskid:" << info[0] << "\n"
            << "migrate_dest_ip:" << info[2] << "\n"
            << "migrate_dest_port:" << cfg.incoming.str() << "\n"
            << "migrate_source_ip:" << info[1] << "\n";
    const int rv = request.send();
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "notify src start_migrate faild, ret=%d", rv);
        exit(-rv);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "migrate send start migrate success, user:%s:%s taskid:%s souce ip:%s dest ip:%s",
                     state.user_name.c_str(), cfg.desktop_name.c_str(), info[0].c_str(), info[1].c_str(),
                     info[2].c_str());
    return 0;
}

int send_dst_migrate_progress()
{
    const auto info = split_hash(cfg.migrate_info.str());
    if (info.size() < 3)
        return -1;
    MAVO::Svc::Request request;
    request << "mavo_route: cm\n"
            << "mavo_cmd: dst_migrate_progress\n"
            << "username:" << state.user_name << "\n"
            << "desktop:" << cfg.desktop_name.str() << "\n"
            << "taskid:" << info[0] << "\n"
            << "migrate_dest_ip:" << info[2] << "\n"
            << "migrate_dest_port:" << cfg.incoming.str() << "\n"
            << "migrate_source_ip:" << info[1] << "\n";
    return sent_or_exit(request.send());
}

int sent_migrate_result(const std::string& result, int percentage)
{
    MAVO::Svc::Request request;
    request << "mavo_route: cm\n"
            << "mavo_cmd: migrate_progress\n"
            << "username:" << state.migrate_username << "\n"
            << "desktop:" << state.migrate_desktop << "\n"
            << "migrate_source_ip: " << state.migrate_source_ip << "\n"
            << "migrate_dest_ip: " << state.migrate_dest_ip << "\n"
            << "migrate_dest_port: " << state.migrate_dest_port << "\n"
            << "taskid:" << state.migrate_taskid << "\n"
            << "result:" << result << "\n"
            << "migrate_progress:" << std::to_string(percentage) << "\n";
    return sent_or_exit(request.send());
}

int send_vm_ha_cmd()
{
    MAVO::Svc::Request request;
    request << "mavo_cmd: vm_ha\n"
            << "username:" << state.user_name << "\n"
            << "desktop:" << cfg.desktop_name.str() << "\n"
            << "is_server:" << (state.report.is_server != 0 ? "true" : "0") << "\n";
    const int rv = request.send();
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "notify prod vm ha faild, ret=%d", rv);
        return -1;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "notify prod do vm ha success");
    return 0;
}

int start_migrate(const MAVO::Util::Map& request)
{
    // 1.
    const std::string& address = request["migrate_dest_ip"];
    const std::string& port = request["migrate_dest_port"];
    if (address.empty() || port.empty())
        return -1;
    // 2.
    const std::string params = MAVO::env->get_def("MAVO_MIGRATE_PARAM", "");
    if (params.empty()) {
        state.monitor->send("migrate_set_capability auto-converge on\n");
        state.monitor->send("migrate_set_parameter cpu-throttle-initial 40\n");
        state.monitor->send("migrate_set_parameter cpu-throttle-increment 20\n");
    } else {
        for (const std::string& part : split_hash(params)) {
            MAVO::log.printf(PELOR_LOG_NOTE, "migrate set param:%s", part.c_str());
            state.monitor->send(part + "\n");
        }
    }
    // 3.
    const std::string command = "migrate -d tcp:" + address + ":" + port;
    MAVO::log.printf(PELOR_LOG_NOTE, "<migrate> received monitor cmd request,cmd: %s", command.c_str());
    state.monitor->send(command + "\n");
    // 4.
    state.set_flag(State_flag::migrating_out);
    state.migrate_dest_ip = address;
    state.migrate_dest_port = port;
    state.migrate_source_ip = request["migrate_source_ip"];
    state.migrate_username = request["username"];
    state.migrate_desktop = request["desktop"];
    state.migrate_taskid = request["taskid"];
    state.migrate_last_remaining = 0;
    state.set_flag(State_flag::keep_images);
    return 0;
}

int migrate_status(const MAVO::Util::Map& request)
{
    if (!request["result"].empty() && request.as_int("progress") >= 1)
        g_migrate_status.status = 1;
    return 0;
}

int finish_migrate(const MAVO::Util::Map& request)
{
    const std::string& user = request["username"];
    const std::string& desktop = request["desktop"];
    const std::string& destination = request["migrate_dest_ip"];
    const std::string& source = request["migrate_source_ip"];
    if (request["result"] == "failed") {
        MAVO::log.printf(PELOR_LOG_NOTE, "migrate desktop:%s:%s from %s to %s failed, migrate dest pelor-runtime exit",
                         user.c_str(), desktop.c_str(), source.c_str(), destination.c_str());
        exit(0);
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "migrate desktop:%s:%s from %s to %s success", user.c_str(), desktop.c_str(),
                     source.c_str(), destination.c_str());
    const auto info = split_hash(cfg.migrate_info.str());
    if (!info.empty())
        take_over_guest_report(info[0]);
    state.report.is_migrate_session = 0;
    state.set_flag(State_flag::report_now);
    cfg.incoming.reset();
    kvm_cont();
    state.clear_flag(State_flag::keep_images);
    if (cfg.session)
        cfg.session->write_vncport_file(state.vncserver_port);
    return 0;
}

int query_migrate_progress(uint64_t* total, uint64_t* processed, uint64_t* remaining)
{
    state.monitor->send("info migrate\n");
    state.monitor->wait_for_output();
    const std::string status = state.monitor->get_migrate_status();
    if (status == "completed")
        return 0;
    if (status == "active" || status == "setup") {
        const std::string t = state.monitor->get_migrate_total();
        if (total && processed && remaining && !t.empty()) {
            *total = strtoull(t.c_str(), nullptr, 10);
            *processed = strtoull(state.monitor->get_migrate_processed().c_str(), nullptr, 10);
            *remaining = strtoull(state.monitor->get_migrate_remaining().c_str(), nullptr, 10);
        }
        return 1;
    }
    if (status.empty()) {
        MAVO::log.printf(PELOR_LOG_INFO, "migrate not start, wait for moment");
        return 1;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "migrate failed, status:%s", status.c_str());
    return -1;
}

void check_src_migrate_status()
{
    migrate_elapsed += 7;
    uint64_t total = 0, processed = 0, remaining = 0;
    const int rv = query_migrate_progress(&total, &processed, &remaining);
    if (rv == 0) {
        MAVO::log.printf(PELOR_LOG_NOTE, "migrate success,send dst migrate finish");
        // The guest runs from the destination's QEMU now: its runtime takes the holds over
        // as they are let go.
        release_image_holds();
        hand_over_guest_report();
        sent_migrate_result("completed", 100);
        migration_sleep(5);
        MAVO::log.printf(PELOR_LOG_NOTE, "migrate success,runtime exit");
        // The images stay for the destination; the share directories are this host's, and
        // the destination's runtime has its own.
        if (state.migrate_dest_ip != state.migrate_source_ip)
            remove_share_dirs_of_moved_guest();
        // An end by design, told as such: the node service logs no abrupt disconnect.
        MAVO::Svc::client.disconnect(true);
        // keep_images is still set: the images stay for the destination.
        exit(0);
    }
    if (rv < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "migrate failed");
        migration_sleep(5);
        sent_migrate_result("failed", 0);
        migration_abandoned();
        return;
    }
    if (total != 0) {
        int percentage = static_cast<int>(100.0 - static_cast<double>(remaining) * 100.0 / static_cast<double>(total));
        if (percentage > 99)
            percentage = 99;
        sent_migrate_result("inprogress", percentage);
        if (state.migrate_last_remaining == 0 || remaining < state.migrate_last_remaining) {
            state.migrate_last_remaining = remaining;
        } else {
            // The guest dirties memory faster than it is sent: the rest goes with the guest stopped.
            MAVO::log.printf(PELOR_LOG_NOTE, "migrate remaining ram increase, stop vm!");
            state.monitor->send("stop\n");
            state.vcpus_paused = true;
        }
    }
    if (migrate_elapsed > 1200) {
        MAVO::log.printf(PELOR_LOG_ERR, "migrate timeout");
        sent_migrate_result("failed", 0);
        migration_abandoned();
    }
}

void check_dst_migrate_status(time_t now)
{
    if (dst_deadline == 0)
        dst_deadline = now + 180;
    if (g_migrate_status.status == 1 || now <= dst_deadline) {
        send_dst_migrate_progress();
        return;
    }
    MAVO::log.printf(PELOR_LOG_ERR, "wait src migrate started timeout, exit!");
    exit(0);
}

void check_migrate_status(time_t previous_now, time_t now)
{
    const bool source = state.flag(State_flag::migrating_out);
    if (!source && !cfg.incoming)
        return;
    if (now < previous_now)
        check_timer = 0;
    if (now < check_timer)
        return;
    check_timer = now + 7;
    if (source)
        check_src_migrate_status();
    else
        check_dst_migrate_status(now);
}

void proc_vm_crash()
{
    const unsigned conf = cfg.extra_session_info.advance.vm_ha;
    MAVO::log.printf(PELOR_LOG_INFO, "[watchdog]guest consider as crash, crash ha conf is %u", conf);
    if (conf == 3) {
        MAVO::log.printf(PELOR_LOG_INFO, "crash ha: reboot the guest!");
        state.monitor->send("system_reset\n");
    } else if (conf == 2) {
        MAVO::log.printf(PELOR_LOG_INFO, "crash ha: dispatch ha guest!");
        if (state.qemu_pid > 0) {
            ::kill(state.qemu_pid, SIGKILL);
            int status;
            while (::waitpid(state.qemu_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        MAVO::log.printf(PELOR_LOG_INFO, "start send vm ha cmd!");
        if (send_vm_ha_cmd() < 0 && send_vm_ha_cmd() < 0) {
            // Nobody will restart the desktop elsewhere: it starts again here.
            MAVO::log.printf(PELOR_LOG_ERR, "send vm ha cmd failed, reboot guest!");
            state.set_flag(State_flag::restart_requested);
            state.guest_exit_code = 0;
            return;
        }
        exit(0);
    } else if (conf == 0 && cfg.flag(Cfg_flag2::vm_abnormal_reboot)) {
        MAVO::log.printf(PELOR_LOG_INFO, "crash ha: compatible old conf, reboot the guest!");
        state.monitor->send("system_reset\n");
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "guest crash, do nothing!");
    }
}

}  // namespace Runtime
