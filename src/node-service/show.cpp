// "show": the plain-text dump of the service's state for operators.
#include <iomanip>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/mpc.h"
#include "svc.h"

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

void Svc::show(std::ostream& out)
{
    // 1.
    out << "iteration:             " << iteration << "\n"
        << "current connections:   " << connections.size() << "\n"
        << "current sessions:      " << sessions.size() << "\n"
        << "current brokers:       " << brokers.size() << "\n"
        << "mfd:                   " << mfd << "\n"
        << "cm_fd:                 " << cm_fd.load() << "\n"
        << "cm_monitor:            " << cm_monitor << "\n"
        << "cm_candidate:          " << cm_candidate << "\n"
        << "test instance:         " << test_instance << "\n"
        << "max_fds:               " << max_fds << "\n"
        << "cleanup interval:      " << cleanup_interval << " seconds\n"
        << "max events in message: " << max_events_in_message << "\n"
        << "next session id:       " << next_session_id << "\n"
        << "CPUs:                  " << cpus << "\n"
        << "max_sessions:          " << max_sessions << "\n"
        << "required_interval/2:   " << required_interval << " seconds\n"
        << "key:                   ***\n"
        << "netcfg_loaded_at:      " << static_cast<long long>(netcfg_loaded_at) << "\n"
        << "ovs enabled:           " << tf(ovs_enabled) << "\n"
        << "cpufreq_disabled:      " << tf(cpufreq_disabled) << "\n"
        << "restart daemons:       " << tf(restart_daemons) << "\n"
        << "is cm candidate        " << tf(is_cm_candidate) << "\n"
        << "is isolated gateway    " << tf(is_isolated_gateway) << "\n"
        << "online:                " << tf(online) << "\n"
        << "tevo_connected:        " << tf(tevo_connected) << "\n"
        << "ipv4 fwding enabled:   " << tf(ipv4_fwding_enabled) << "\n"
        << "awaiting our cm:       " << tf(awaiting_our_cm) << "\n"
        << "resend events to cm:   " << tf(resend_events_to_cm) << "\n"
        << "resend logs to cm:     " << tf(resend_logs_to_cm) << "\n"
        << "tevo_user:             " << tevo_user << "\n"
        << "tevo_password:         " << (tevo_password.empty() ? "" : "***") << "\n"
        << "role:                  " << role << "\n"
        << "sockfile:              " << sockfile << "\n"
        << "dbaddress:             " << dbaddress << "\n";
    {
        std::lock_guard<std::mutex> lock(cm_address_mutex);
        out << "cm_address:            " << cm_address << "\n";
    }
    out << "our_public_ipaddr:     " << our_public_ipaddr << "\n"
        << "our_user_ipaddr:       " << our_user_ipaddr << "\n"
        << "cluster uuid:          " << cluster_uuid << "\n"
        << "state file:            " << state_file << "\n"
        << "event file:            " << event_file << "\n"
        << "log file:              " << log_file << "\n"
        << "netcfg_path:           " << netcfg_path << "\n"
        << "resource tags:         " << resource_tags << "\n"
        << "server settings:       " << server_settings << "\n";

    // 2.
    stats.serialize(out);

    // 3.
    out << "Configured interfaces: ";
    if (configured_interfaces.empty())
        out << "none";
    for (auto& i : configured_interfaces)
        out << i.first << ", ";
    out << "\n";

    // 4.
    out << "Pending operations:\n";
    for (auto& p : pending) {
        out << " pending[" << std::setw(4) << p.first << "] ";
        p.second.show(out);
        out << "\n";
    }

    // 5.
    out << "Pending mc requests:";
    if (awaiting_svc_id > 0)
        out << " awaiting svc id " << awaiting_svc_id;
    out << "\n";
    for (auto& r : pending_mc_requests)
        out << " sfd " << r.sfd << "\n";

    // 6.
    out << "Gold images cached:\n";
    for (auto& g : gold_images_cached.versions)
        out << " " << g.first << ": " << g.second << "\n";

    // 7.
    out << "Branches connected:\n";
    for (auto& b : branches_connected)
        out << " sfd " << std::setw(4) << b.second << ":  " << b.first << "\n";

    // 8.
    out << "Connections:\n";
    for (auto& p : peers)
        out << " sfd " << std::setw(4) << p.first << ":  " << p.second.name << "\n";

    // 9.
    out << "Terminating sessions:\n";
    for (auto& t : terminating_sessions)
        out << " count=" << t.count << ": pid " << t.state.run().r_pid << " " << t.state.username() << ":"
            << t.state.desktop() << "\n";

    // 10.
    out << "Sessions:\n";
    for (auto& s : sessions) {
        const auto& st = s.second;
        out << " sid " << st.sid() << " pid " << st.run().r_pid << " " << st.username() << ":" << st.desktop();
        int protocol = int(st.user_conn().protocol);
        if (protocol >= 0)
            out << " " << MAVO::Mpc::protocol_name(protocol);
        out << "\n";
    }

    // 11.
    out << "Observers:\n";
    for (auto& o : observers)
        for (auto& w : o.second.proto_observers())
            out << " pid=" << o.first << ": sfd " << w.sfd << " protocol " << w.name << "\n";
}

int Svc::show(int sfd, const MAVO::Util::Map&)
{
    Msg msg(*this);
    msg << "dbg.log_level: dbg\n__DATA__\n";
    show(static_cast<std::ostream&>(msg));
    return msg.send(sfd, 0);
}
