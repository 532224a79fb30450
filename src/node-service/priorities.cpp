// Small adjustments of running desktops and of the node: scheduling priorities of a desktop's
// processes, display and tap bandwidth records, the clock-synchronisation task, device changes
// and the node's IPMI address for the cluster master.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/sys.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

// A client other than root may change the priority only of itself and of its children (a
// runtime of its QEMU).
bool may_renice(Svc& svc, int sfd, pid_t pid)
{
    if (sfd == 0 || svc.peer_uid(sfd) == 0)
        return true;
    auto c = svc.peer_creds.find(sfd);
    if (c != svc.peer_creds.end() && c->second.known && pid > 0 && (pid == c->second.pid || parent_of(pid) == c->second.pid))
        return true;
    flog.ss << "refusing to renice pid " << pid << " for " << svc.peer(sfd) << ": neither the peer nor its child";
    flog.log(PELOR_LOG_WARN);
    return false;
}

MAVO::Session_records::State* by_sid(Svc& svc, int sid)
{
    for (auto& s : svc.sessions)
        if (s.second.sid() == sid)
            return &s.second;
    return nullptr;
}

bool plain_host(const std::string& server)
{
    if (server.empty())
        return false;
    for (unsigned char c : server)
        if (!isalnum(c) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

}  // namespace

int Svc::renice_pid(int sfd, const MAVO::Util::Map& request)
{
    pid_t pid = pid_t(request.as_int("pid"));
    int niceval = request.as_int("niceval");
    if (!may_renice(*this, sfd, pid))
        return 0;
    if (setpriority(PRIO_PROCESS, id_t(pid), niceval) != 0) {
        int e = errno;
        flog.ss << peer(sfd) << " setpriority " << pid << " failed: " << strerror(e);
        flog.log(e == ESRCH ? PELOR_LOG_NOTE : PELOR_LOG_ERR);
    }
    return 0;
}

int Svc::renice_process_group(int sfd, const MAVO::Util::Map& request)
{
    pid_t pid = pid_t(request.as_int("pid"));
    int niceval = request.as_int("niceval");
    // 1.
    if (pid <= 0)
        return -1;
    if (!may_renice(*this, sfd, pid))
        return -1;
    // 2.
    errno = 0;
    int current = getpriority(PRIO_PROCESS, id_t(pid));
    if (current == -1 && errno != 0) {
        flog.ss << "failed to get nice for pid=" << pid << " : " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    // 3.
    if (current == niceval) {
        if (MAVO::log.level_info()) {
            flog.ss << "pid " << pid << " has an equal nice " << current << " and niceval " << niceval
                    << ", so skip set nice";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    // 4.
    if (MAVO::log.level_info()) {
        flog.ss << "pid " << pid << " current nice is " << current << " change to " << niceval;
        flog.log(PELOR_LOG_INFO);
    }
    // 5.
    pid_t group = getpgid(pid);
    if (group < 0) {
        flog.ss << "failed to get group id for pid=" << pid << " : " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "get group id " << group << " for pid=" << pid;
        flog.log(PELOR_LOG_INFO);
    }
    // 6.
    if (setpriority(PRIO_PGRP, id_t(group), niceval) != 0) {
        flog.ss << "failed to set nice for group id=" << group << " : " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    return 0;
}

int Svc::set_disp_kbps(int, const MAVO::Util::Map& request)
{
    int sid = request.as_int("sid");
    auto* s = by_sid(*this, sid);
    if (!s) {
        if (MAVO::log.level_info()) {
            flog.ss << "sfd=" << sid << " is gone, can't set display bandwidth";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    auto& conn = s->run().is_rds ? s->rds_conn(request["username"]) : s->user_conn();
    conn.set_disp_kbps(request.as_int("pid"), request.as_int("kbps"));
    return 0;
}

int Svc::set_tap_rkbps(int, const MAVO::Util::Map& request)
{
    int sid = request.as_int("sid");
    auto* s = by_sid(*this, sid);
    if (!s) {
        if (MAVO::log.level_info()) {
            flog.ss << "sfd=" << sid << " is gone, can't set tap rec b/w";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    s->set_tap_rkbps(uint64_t(request.as_ulong_long("kbps")));
    return 0;
}

int Svc::set_tap_xkbps(int, const MAVO::Util::Map& request)
{
    int sid = request.as_int("sid");
    auto* s = by_sid(*this, sid);
    if (!s) {
        if (MAVO::log.level_info()) {
            flog.ss << "sfd=" << sid << " is gone, can't set tap xfer b/w";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    s->set_tap_xkbps(uint64_t(request.as_ulong_long("kbps")));
    return 0;
}

int Svc::set_ntp_task(int, const MAVO::Util::Map& request)
{
    int period = request.as_int("period");
    const std::string& server = request["server"];
    // 1.-3.
    std::string line;
    if (period == -1) {
        line = "\n";
    } else {
        // 4. The line goes to cron as it is: only a host name or an address may stand in it.
        if (!plain_host(server)) {
            flog.ss << "refusing ntp server '" << MAVO::Log::printable(server) << "'";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        if (period >= 1 && period <= 23)
            line = "0 */" + std::to_string(period) + " * * * root /usr/sbin/ntpdate " + server + "\n";
        else
            line = "0 0 * * * root /usr/sbin/ntpdate " + server + "\n";
    }
    // 5. Cron must never read a half-written task: a scratch file moved into place.
    std::string scratch = ntp_task_path + ".tmp";
    FILE* f = fopen(scratch.c_str(), "w");
    if (!f) {
        flog.ss << "open " << scratch << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    bool ok = fwrite(line.data(), 1, line.size(), f) == line.size();
    ok = fclose(f) == 0 && ok;
    if (!ok || chmod(scratch.c_str(), 0644) != 0 || rename(scratch.c_str(), ntp_task_path.c_str()) != 0) {
        flog.ss << "open " << ntp_task_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        unlink(scratch.c_str());
        return -1;
    }
    return 0;
}

int Svc::update_session_device(int sfd, const MAVO::Util::Map& request)
{
    if (request["device_type"] == "pci")
        return update_session_pci_device(sfd, request);
    return 0;
}

int Svc::check_ipmitool(int, const MAVO::Util::Map&)
{
    // 1.
    std::string address;
    int p[2];
    pid_t pid = -1;
    if (pipe2(p, O_CLOEXEC) == 0) {
        const char* argv[] = {"ipmitool", "-I", "open", "lan", "print", nullptr};
        int fds[3] = {-1, p[1], 2};
        pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, "ipmitool", const_cast<char* const*>(argv), fds, 3, nullptr);
        close(p[1]);
        if (pid > 0) {
            FILE* in = fdopen(p[0], "r");
            char line[256];
            bool found = false;
            while (in && fgets(line, sizeof(line), in)) {
                std::string text(line);
                // The address source line ("IP Address Source : Static Address") is no address.
                if (found || text.find("IP Address") == std::string::npos || text.find("Static Address") != std::string::npos ||
                    text.find("IP Address Source") != std::string::npos)
                    continue;
                auto colon = text.find(':');
                if (colon == std::string::npos)
                    continue;
                address = text.substr(colon + 1);
                if (!address.empty() && address[0] == ' ')
                    address.erase(0, 1);
                while (!address.empty() && (address.back() == '\n' || address.back() == '\r' || address.back() == ' '))
                    address.pop_back();
                found = true;
                MAVO::log.printf(PELOR_LOG_VERBOSE, "ipmi ip address: %s", address.c_str());
            }
            if (in)
                fclose(in);
            else
                close(p[0]);
            MAVO::Sys::waitpid(pid);
        } else {
            close(p[0]);
        }
    }
    if (pid <= 0) {
        flog.ss << "popen ipmitool failure";
        flog.log(PELOR_LOG_ERR);
    }
    // 2.
    MAVO::Cm::Msg msg;
    msg << "mavo_cmd: impicheck_status\n" << "ip_address: " << address << "\n";
    // 3.
    if (cm_fd < 0 || msg.send(cm_fd) < 0) {
        flog.ss << "failed to send impicheck_status";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
    return 0;
}
