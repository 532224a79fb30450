// Making the cluster-master link again between the 30-second periods, and telling the operator
// when the cluster stays without a master.
//
// A master that moves (its node's service died and another node's election took the role)
// drops every link at once, and the new one listens some 15 to 40 s later: after the series of
// attempts that follows the loss has run out. The address file says when: it is removed or
// rewritten by the monitor that takes the role. So while the link is down the file is looked at
// every 5 s, as the address check of a live link does, and a file that names a master anew
// starts a series of its own at once. On the node that takes the role, the activation waits for
// the released cluster master's socket, which is looked for every second in place of at the
// next period.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/pubaddr.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

constexpr int address_file_look_period = 5;

}  // namespace

std::string Svc::cm_address_file_signature() const
{
    struct stat st{};
    std::string text;
    if (::stat(dbaddress.c_str(), &st) != 0 || read_cm_address_page(dbaddress, text) < 0)
        return "-";
    return std::to_string(st.st_ino) + ":" + text;
}

void Svc::retry_cm_link(time_t now)
{
    if (cm_fd >= 0 || terminating) {
        if (cm_fd >= 0 && cm_absent_told) {
            MAVO::log.printf(PELOR_LOG_NOTE, "a cluster master again (%s) after %ld s without one", cm_address.c_str(),
                             long(now - cm_absent_since));
        }
        if (cm_fd >= 0) {
            cm_absent_since = 0;
            cm_absent_told = false;
        }
        cm_link_lost = false;
        cm_retry.end();
        cm_file_seen.clear();
        return;
    }
    if (cm_absent_since == 0 || now < cm_absent_since)
        cm_absent_since = now;

    // This node took the role: the activation completes as soon as its cluster master's
    // socket is there.
    if (awaiting_our_cm && access(MAVO::get_mavocmd_socket(test_instance).c_str(), W_OK) == 0) {
        connect_and_report_to_cm();
        if (cm_fd >= 0)
            return;
        if (!awaiting_our_cm) {
            cm_retry_why = "to this node's cluster master";
            cm_retry.after_loss(now);
        }
    }
    if (cm_link_lost) {
        cm_link_lost = false;
        cm_retry_why = "after the lost link";
        cm_retry.after_loss(now);
    }
    if (!is_isolated_gateway && !MAVO::Env::is_tevo() && role != "gateway" && now >= cm_file_next_look) {
        cm_file_next_look = now + address_file_look_period;
        std::string seen = cm_address_file_signature();
        bool anew = !cm_file_seen.empty() && seen != cm_file_seen && seen != "-";
        cm_file_seen = seen;
        if (anew && now >= cm_postponed_until) {
            flog.ss << "the cluster master's address file " << dbaddress << " changed while the link is down";
            flog.log(PELOR_LOG_NOTE);
            cm_retry_why = "named anew by the address file";
            cm_retry.at_once(now);
        }
    }
    if (cm_retry.due(now)) {
        flog.ss << "reconnecting to CM " << cm_retry_why;
        flog.log(PELOR_LOG_NOTE);
        connect_and_report_to_cm();
        if (cm_fd >= 0) {
            retry_cm_link(now);
            return;
        }
        cm_retry.failed(now);
    }
    notice_cm_absence(now);
}

std::string Svc::cm_absence_reason(time_t now)
{
    const std::string file = "the address file " + dbaddress;
    if (cm_monitor >= 0)
        return "this node's role monitor holds the role, but its cluster master does not answer";
    struct stat st{};
    std::string text;
    if (::stat(dbaddress.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return file + " does not exist: no node holds the role, and no election took it";
        return file + " cannot be read (" + strerror(errno) + "): the storage that holds it does not answer";
    }
    if (read_cm_address_page(dbaddress, text) < 0)
        return file + " cannot be read (" + strerror(errno) + "): the storage that holds it does not answer";
    std::string address = cm_address_from_line(text);
    if (address.empty())
        return file + " names no cluster master";
    long age = long(now - st.st_mtime);
    if (age > MAVO::env->get_int("PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE", 60))
        return file + " names " + address + ", last touched " + std::to_string(age) +
               " s ago: that master's role monitor is gone, and no election took the role";
    if (address == our_public_ipaddr)
        return file + " names this node, which does not hold the role";
    return file + " names " + address +
           " and is kept fresh, but no cluster master answers there (an election leaves a fresh file alone)";
}

void Svc::notice_cm_absence(time_t now)
{
    if (cm_absent_told || cm_absent_notice <= 0 || is_isolated_gateway || MAVO::Env::is_tevo())
        return;
    long absent = long(now - cm_absent_since);
    if (absent < cm_absent_notice)
        return;
    cm_absent_told = true;
    std::string reason = cm_absence_reason(now);
    std::string what = "\"mavo-util --promote --force\" on a node that can hold the cluster-master role";
    MAVO::log.printf(PELOR_LOG_ERR, "no cluster master for %ld s: %s; once the storage that holds %s takes writes, run %s",
                     absent, reason.c_str(), MAVO::Env::service_home().c_str(), what.c_str());
    events.put("CM Absent", "error",
               "host_uuid=%s|cluster_uuid=%s|message=no cluster master for %ld s: %s; once the storage that holds %s "
               "takes writes, run mavo-util --promote --force on a node that can hold the cluster-master role",
               host_uuid().c_str(), cluster_uuid.c_str(), absent, reason.c_str(), MAVO::Env::service_home().c_str());
}
