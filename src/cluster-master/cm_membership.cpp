// Node membership: registration, status reports, the smaller node requests, the health check
// with its switched-off test, disconnection and the branch table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "cm.h"
#include "mavo/net.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"

namespace asio = boost::asio;

namespace {

bool is_loopback(const std::string& addr) { return addr.compare(0, 4, "127.") == 0 || addr == "::1"; }

const char* arch_names[] = {"arch_type_x86_64", "arch_type_aarch64", "arch_type_mips64", "arch_type_sw_64"};

// A plain address or host name, safe to hand to a program as one argument.
bool plain_host(const std::string& s)
{
    if (s.empty() || s.size() > 253 || s[0] == '-')
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

bool ping_once(const std::string& addr)
{
    if (!plain_host(addr))
        return false;
    std::vector<std::string> words = {"ping", "-c", "1", "-s", "1", "-W", "5", addr};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[3] = {-1, -1, -1};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, "ping", argv.data(), fds, 3, nullptr);
    return pid > 0 && MAVO::Sys::waitpid(pid) == 0;
}

}  // namespace

int Cm::new_server(Session_id_t id, const mavocm_cmd_t&, const char* body, Node_messenger& conn)
{
    MAVO::Util::Map r;
    r.parse(body, strlen(body), '0');
    dump_node_message("Got", r.str(), PELOR_LOG_IO);
    const std::string& address = r["pubaddr"];
    const std::string& uuid = r["uuid"];
    const std::string peer = conn.get_ipaddr();
    if (uuid.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "new_server without uuid from %s (pubaddr %s): not registered", peer.c_str(),
                         MAVO::Log::printable(address).c_str());
        return 0;
    }
    int version = r.as_int("version");
    if (version != 6) {
        MAVO::log.printf(PELOR_LOG_ERR,
                         "invalid MAVO server version %d (should be %d) from %s. leaving server connected but "
                         "ignoring it",
                         version, 6, MAVO::Log::printable(address).c_str());
        return 0;
    }
    // A node is named and reached by the address it claims: only that address may claim it.
    bool peer_ok = !address.empty() && (pubaddr_address(address) == peer ||
                                        (is_loopback(peer) && address == m_management_addr));
    if (!peer_ok && !address.empty()) {
        for (auto& net : m_pubaddr_exempt)
            if (net.matches(peer)) {
                MAVO::log.printf(PELOR_LOG_NOTE, "new_server from %s claims pubaddr %s: accepted, %s is in an exempt subnet",
                                 peer.c_str(), MAVO::Log::printable(address).c_str(), peer.c_str());
                peer_ok = true;
                break;
            }
    }
    if (!peer_ok) {
        MAVO::log.printf(PELOR_LOG_ERR, "new_server from %s claims pubaddr %s: refused, not registered", peer.c_str(),
                         MAVO::Log::printable(address).c_str());
        return 0;
    }
    std::string why;
    if (!admits_registration(conn, address, why)) {
        MAVO::log.printf(PELOR_LOG_ERR, "new_server from %s (pubaddr %s): refused, %s; closing the link", peer.c_str(),
                         MAVO::Log::printable(address).c_str(), why.c_str());
        if (m_node_server)
            m_node_server->disconnect(id);
        return 0;
    }
    // Only the cluster's settings make a node an isolated gateway (exec, settings for it).
    bool gateway = r.as_bool("is_isolated_gateway");
    if (gateway && !setting_lists("MAVOCMD_ISOLATED_GATEWAYS", peer)) {
        MAVO::log.printf(PELOR_LOG_WARN,
                         "new_server from %s declares an isolated gateway, which MAVOCMD_ISOLATED_GATEWAYS does not "
                         "list: registered as a plain node",
                         peer.c_str());
        gateway = false;
    }
    Node* by_addr = get_node_by_ipaddr(address);
    Node* by_uuid = get_node_by_uuid(uuid);
    Node* old = by_addr ? by_addr : by_uuid;
    auto link_open = [this](const Node* n) { return m_node_server && m_node_server->has_session(n->session_id); };
    if (old && old->peer_address != peer && link_open(old)) {
        MAVO::log.printf(PELOR_LOG_ERR,
                         "new_server from %s for %s refused: the node's link from %s is still open, not registered",
                         peer.c_str(), address.c_str(), old->peer_address.c_str());
        return 0;
    }
    if (by_addr && by_uuid && by_addr != by_uuid) {
        // The uuid names another node. One that is connected stays: a clone with its uuid, or a
        // peer that took it up, must not push it out of the cluster with its sessions.
        if (link_open(by_uuid)) {
            MAVO::log.printf(PELOR_LOG_ERR,
                             "new_server from %s for %s refused: uuid %s is %d#%s's, whose link from %s is open, not "
                             "registered",
                             peer.c_str(), address.c_str(), MAVO::Log::printable(uuid).c_str(), int(by_uuid->id),
                             **by_uuid, by_uuid->peer_address.c_str());
            return 0;
        }
        // Address and uuid name two records: the second one cannot stay beside the first.
        MAVO::log.printf(PELOR_LOG_WARN, "%s with ip %s: uuid also names %d#%s, disconnecting that record",
                         uuid.c_str(), address.c_str(), int(by_uuid->id), **by_uuid);
        disconnect_server(*by_uuid, "warn", true);
    } else if (!by_addr && by_uuid && by_uuid->peer_address == peer && **by_uuid != address && link_open(by_uuid)) {
        // The same peer under another name while its link is open: two nodes behind one address
        // (an exempt subnet) cloned with one uuid, not a reconnection.
        MAVO::log.printf(PELOR_LOG_ERR,
                         "new_server from %s for %s refused: uuid %s is %d#%s's, whose link from %s is open, not "
                         "registered",
                         peer.c_str(), address.c_str(), MAVO::Log::printable(uuid).c_str(), int(by_uuid->id),
                         **by_uuid, by_uuid->peer_address.c_str());
        return 0;
    }
    // The node tells again what it runs: its full report settles the numbers held for it.
    for (auto& [name, pool] : m_pools)
        std::erase_if(pool.held, [&](const auto& h) { return h.second == uuid; });
    Slot_t slot = -1;
    bool reconnected = false;
    if (old) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s with ip %s has reconnected", uuid.c_str(), address.c_str());
        slot = old->id;
        reconnected = true;
        if (m_node_server)
            m_node_server->disconnect(old->session_id);
        clear_node(*old);
    }
    Node& node = *assign_node(address, uuid, id, slot);
    node.peer_address = peer;
    node.user_address = r["user_addr"];
    node.role = r["role"];
    node.last_report_time = MAVO::Sys::time_monotonic();
    node.last_contact_time = time(nullptr);
    node.max_sessions = r.as_uint("max_sessions");
    node.iteration = r.as_int("iter");
    node.online = r.as_bool("is_online");
    node.offline_by_admin = false;
    node.isolated_gateway = gateway;
    node.reconnected = reconnected;
    node.desktops_reported = false;
    node.registered_at = node.last_report_time;
    node.hostname = r["hostname"];
    node.cpu_model = r["cpu_model_name"];
    node.deserialize_storage_info(r["storage_info"]);
    for (int i = 0; i < 4; ++i)
        if (r["arch_type"] == arch_names[i])
            node.architecture = i;

    if (address == m_management_addr) {
        MAVO::log.printf(PELOR_LOG_NOTE, "new server at id %d: %s (local service)", int(id), address.c_str());
        m_local_node_slot = slot;
    } else {
        MAVO::log.printf(PELOR_LOG_NOTE, "new server at id %d: %s", int(id), address.c_str());
    }
    std::string text = "node_type=" + node.role + "|host_uuid=" + uuid + "|cluster_uuid=" + m_cluster_uuid +
                       "|ipaddr=" + address + "|hostname=" + address +
                       "|max_sessions=" + std::to_string(node.max_sessions) + "|dbg.slot=" + std::to_string(slot) +
                       "|dbg.user_addr=" + node.user_address + "|dbg.version=" + std::to_string(version) +
                       "|dbg.connection_id=" + std::to_string(id) + "|dbg.product_build=" + r["dbg.product_build"];
    MAVO::log.printf(PELOR_LOG_DBG, "%s", text.c_str());
    if (node.isolated_gateway)
        text += "|dbg.is_isolated gateway";
    m_event_reporter.put(node.online ? "Server Online" : "Server Offline", "info", text);

    const std::string& branches = r["branches"];
    if (!branches.empty()) {
        std::vector<std::string> names;
        MAVO::Util::split(names, branches, ',');
        for (std::string& name : names) {
            size_t b = name.find_first_not_of(" \t");
            size_t e = name.find_last_not_of(" \t");
            if (b != std::string::npos)
                m_branches[name.substr(b, e - b + 1)] = slot;
        }
    }
    conn.set_registered(node.isolated_gateway);
    Msg msg(*this);
    msg << "mavo_cmd: send_desktop_status\n";
    msg.send(slot, 0);
    // Placement needs the node's storages: a node whose registration had none yet (its storage
    // check had not run, or the storage was away) is asked for them now, not 120 s later. So is
    // one that read a storage not online: that reading may be minutes old (taken while a lost
    // peer held the volume's answers), and a refusal must not rest on it.
    if ((node.storages.empty() || !node.all_storages_online()) && !node.is_rud() &&
        node.role.find("arbiter") == std::string::npos) {
        Msg ask(*this);
        ask << "mavo_cmd: send_storage_info\n";
        ask.send(slot, 0);
    }
    if (node.isolated_gateway || node.role == "arbiter" || node.role == "cb_arbiter") {
        // Both once the scripts are read (off the main thread), the settings first.
        send_settings_to_servers(&node);
    }
    // The local node's arrival lets the events that waited for it go.
    if (slot == m_local_node_slot)
        flush_pending_events();
    return 0;
}

void Cm::server_update(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    Node& n = req.node;
    int64_t now = MAVO::Sys::time_monotonic();
    n.last_report_time = now;
    n.unreachable_at = 0;  // it spoke: its link carries again
    n.loadavg = r.as_double("loadavg");
    n.mem_util = r.as_uint("mem_util");
    n.mem_eff = r.as_uint("mem_eff");
    n.mem_threshold = r.as_uint("mem_threshold");
    n.disk_util = r.as_uint("disk_util");
    // Nodes send these file-system percentages with their fraction ("77.27"): whole percents
    // are kept, where an integer read gave 0 and an error line for every report.
    n.disk_root = uint32_t(r.as_double("disk_root"));
    n.disk_log = uint32_t(r.as_double("disk_log"));
    n.disk_home = uint32_t(r.as_double("disk_home"));
    n.net_info = r["net_info"];
    n.net_bridge = r["net_bridge"];
    n.disk_io_sum = r.as_double("diskIO_sum");
    // Signed 32-bit readings, widened with their sign.
    n.mem_used = uint64_t(int64_t(r.as_int("mem_used")));
    n.mem_total = uint64_t(int64_t(r.as_int("mem_total")));
    n.disk_total = uint64_t(int64_t(r.as_int("disk_total")));
    n.cpu_util = r.as_double("cpu_util");
    n.cpu_total = r.as_double("cpu_total");
    n.cpu_sockets = r.as_int("cpu_sockets");
    n.cpu_cores = r.as_int("cpu_cores");
    n.cpu_threads = r.as_int("cpu_threads");
    n.disk_health = r["disk_health"];
    n.disk_io = r["disk_io"];
    n.disk_read_average = r.as_double("disk_read_average");
    n.disk_write_average = r.as_double("disk_write_average");
    n.disk_read_write_average = r.as_long("disk_read_write_average");
    n.net_read_average = r.as_double("net_read_average");
    n.net_write_average = r.as_double("net_write_average");
    n.update_load_score();
    n.set_resource_tags(r["resource_tags"]);
    n.max_sessions = r.as_uint("max_sessions");
    if (now - n.last_status_event_time > 30) {
        int servers = 0, connected = 0, connected_servers = 0;
        for (auto& [key, d] : n.desktops) {
            bool conn = (d.get_flags() & 4) != 0;
            servers += d.get_is_server() != 0;
            connected += conn;
            connected_servers += conn && d.get_is_server();
        }
        m_event_reporter.put(
            "Server Status", "info",
            "host_uuid=%s|cpu_util=%.2lf|mem_util=%d|n_sessions=%d|connected_sessions=%d|efficiency=%u|"
            "disk_read_average=%lf|disk_write_average=%lf|disk_read_write_average=%ld|net_read_average=%lf|"
            "net_write_average=%lf|disk_util=%d|disk_root=%d|disk_log=%d|disk_home=%d|dbg.log_level=dbg|"
            "n_server_sessions=%d|connected_server_sessions=%d|net_info=%s|disk_io=%s",
            n.uuid.c_str(), n.cpu_util, int(n.mem_util), int(n.desktops.size()) - servers, connected - connected_servers,
            n.mem_eff, n.disk_read_average, n.disk_write_average, long(n.disk_read_write_average), n.net_read_average,
            n.net_write_average, int(n.disk_util), int(n.disk_root), int(n.disk_log), int(n.disk_home), servers,
            connected_servers, n.net_info.c_str(), n.disk_io.c_str());
        n.last_status_event_time = now;
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "updating %d#%s: %u/%zu session(s), %f loadavg, %d actload", int(req.slot), *n,
                     n.max_sessions, n.desktops.size(), n.loadavg, n.load_score);
    if (n.online || n.offline_by_admin)
        return;
    n.online = true;
    MAVO::log.printf(PELOR_LOG_NOTE, "%s is bring to online", *n);
    m_event_reporter.put("Server Online", "info",
                         "host_uuid=%s|cluster_uuid=%s|ipaddr=%s|hostname=%s|max_sessions=%d|message=online_automatically",
                         n.uuid.c_str(), m_cluster_uuid.c_str(), *n, *n, int(n.max_sessions));
    Slot_t slot = find_node(n.uuid);
    if (slot >= 0) {
        Msg online(*this);
        online << "mavo_cmd: set_server_state\nonline: true\n";
        online.send(slot, 0);
        Msg status(*this);
        status << "mavo_cmd: send_desktop_status\n";
        status.send(slot, 0);
    }
}

void Cm::storage_info_update(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    req.node.deserialize_storage_info(r["storage_info"]);
    MAVO::log.printf(PELOR_LOG_INFO, "storage info update: %s", *req.node);
    // A start that waits for this node's storages goes now, not at the next second's look.
    if (!m_waiting_starts.empty())
        settle_waiting_starts(MAVO::Sys::time_monotonic());
}

void Cm::server_terminating(Node_request& req, const MAVO::Util::Map&, Node_messenger&)
{
    req.node.terminating = true;
    MAVO::log.printf(PELOR_LOG_NOTE, "%s is terminating", *req.node);
}

void Cm::impicheck_status(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    req.node.ipmi_address = r["ip_address"];
    MAVO::log.printf(PELOR_LOG_VERBOSE, "ipmi ip address: %s", req.node.ipmi_address.c_str());
}

void Cm::get_cm_nodes_ads(Node_request& req, const MAVO::Util::Map&, Node_messenger&)
{
    std::string list;
    for (auto& [slot, node] : m_nodes)
        if (node.role.find("cm") != std::string::npos)
            list += node.management_address + "|";
    Msg msg(*this);
    msg << "mavo_cmd: get_cm_nodes_ads\n";
    if (list.empty()) {
        msg.send(req.slot, -7);
        return;
    }
    msg << "cm_ads:" << list << "\n";
    msg.send(req.slot, 0);
}

void Cm::branch_register(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string& name = r["cluster"];
    if (!r.as_bool("deregister")) {
        m_branches[name] = req.slot;
        MAVO::log.printf(PELOR_LOG_NOTE, "branch %s registered with node %s", name.c_str(), *req.node);
        return;
    }
    auto at = m_branches.find(name);
    if (at == m_branches.end() || at->second != req.slot)
        return;
    m_branches.erase(at);
    report_branch_disconnect(name);
    MAVO::log.printf(PELOR_LOG_NOTE, "branch %s deregistered", name.c_str());
}

void Cm::check_unresponsive_servers() { check_unresponsive_servers_at(MAVO::Sys::time_monotonic(), time(nullptr)); }

void Cm::check_unresponsive_servers_at(int64_t now, time_t wall)
{
    int64_t deadline = now - m_server_timeout;
    bool valid = true;
    if (m_last_health_wall != 0 && wall - m_last_health_wall > 60) {
        MAVO::log.printf(PELOR_LOG_WARN, "the time exceeds one minute, the check is invalid");
        valid = false;
    }
    m_last_health_wall = wall;
    for (auto& [slot, node] : m_nodes) {
        // One not ready yet counts only once silent: what follows for a reporting node is a ready one's.
        if (!health_watched(node) || (!node.ready && node.last_report_time >= deadline))
            continue;
        if (node.last_report_time < deadline) {
            if (m_network_checks.count(slot))
                continue;
            // The test pings and runs a script (seconds per node): off the main thread; the
            // verdict comes back here.
            m_network_checks.insert(slot);
            Cm* cm = this;
            Slot_t s = slot;
            Session_id_t id = node.session_id;
            int64_t last = node.last_report_time;
            std::string address = node.management_address;
            asio::post(m_exec_ios, [cm, s, id, last, address, valid] {
                bool off = check_node_network_off(address);
                asio::post(cm->get_ios(), [cm, s, id, last, off, valid] {
                    if (Cm::g_singleton == cm)
                        cm->apply_network_check(s, id, last, off, valid);
                });
            });
        } else if (node.online) {
            node.terminating = false;
        }
    }
}

// A node is watched from its first desktop status, which follows its registration within a round
// trip. One that registered and fell silent before it (switched off while it read its gold
// images off a slow volume) is watched as well: unwatched it would be listed online for good, its
// desktops (listed as last known after a failover) never restarted elsewhere. One that reports
// ("server_update") without a desktop status yet is left alone, as a held status is waited for.
bool Cm::health_watched(const Node& node)
{
    return node.ready || (!node.lost && !node.link_lost && has_id(node.session_id));
}

void Cm::apply_network_check(Slot_t slot, Session_id_t id, int64_t last_report, bool off, bool valid)
{
    m_network_checks.erase(slot);
    // Only for the record that was tested, if it is still silent: the node may have reported,
    // gone or registered again meanwhile.
    auto at = m_nodes.find(slot);
    if (at == m_nodes.end() || at->second.session_id != id || at->second.last_report_time != last_report ||
        !health_watched(at->second))
        return;
    Node& node = at->second;
    // Lost either way, yet its desktops stay listed: a node cut from this one only runs them on,
    // and the operator must find them. High availability restarts them elsewhere, where the
    // image lock refuses a copy that still runs.
    if (off) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s netword unreachable, considered node already power off", *node);
        report_node_offline(node, "warn");
        const bool ha_asked = send_start_ha_cmd(node) == 0;
        count_node_lost(node, true);
        if (ha_asked)
            expect_ha_restart(node);
        return;
    }
    if (!valid)
        return;
    m_event_reporter.put("Server Offline", "warn", "host_uuid=%s|message=offline_automatically", node.uuid.c_str());
    MAVO::log.printf(PELOR_LOG_WARN, "%s has not reported in since %ld (monotonic seconds), considered not ready", *node,
                     long(node.last_report_time));
    node.terminating = true;
    count_node_lost(node, false);
    if (send_start_ha_cmd(node) == 0)
        expect_ha_restart(node);
}

bool Cm::check_node_network_off(const std::string& address)
{
    // A test instance's pubaddr is no host name: its real part is what answers.
    std::string host = address;
    MAVO::get_test_instance_from_pubaddr(host);
    if (ping_once(host)) {
        MAVO::log.printf(PELOR_LOG_DBG, "%s manage network is normal", address.c_str());
        return false;
    }
    std::string script = std::string(BINPATH ? BINPATH : "") + "/mavo-common-cli.sh";
    std::string command = script + " --get_storage_ip_by_ip " + host;
    MAVO::log.printf(PELOR_LOG_DBG, "%s", command.c_str());
    if (access(script.c_str(), F_OK) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s not exist, and getting %s storage ip failure", script.c_str(),
                         address.c_str());
        return true;
    }
    if (!plain_host(host))
        return true;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "Failed to exec cmd %s, and getting %s storage ip failure", command.c_str(),
                         address.c_str());
        return true;
    }
    std::vector<std::string> words = {script, "--get_storage_ip_by_ip", host};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[3] = {-1, pipefd[1], 2};
    pid_t pid = pelor_sys_execvx(0, script.c_str(), argv.data(), fds, 3, nullptr);
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        MAVO::log.printf(PELOR_LOG_WARN, "Failed to exec cmd %s, and getting %s storage ip failure", command.c_str(),
                         address.c_str());
        return true;
    }
    std::string output;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        output.append(buf, size_t(n));
    }
    close(pipefd[0]);
    MAVO::Sys::waitpid(pid);
    std::string storage = output.substr(0, output.find('\n'));
    if (storage.empty()) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s storage ip is null", address.c_str());
        return true;
    }
    if (ping_once(storage)) {
        MAVO::log.printf(PELOR_LOG_DBG, "%s storage network is normal", address.c_str());
        return false;
    }
    return true;
}

int Cm::send_start_ha_cmd(Node& node)
{
    MAVO::log.printf(PELOR_LOG_INFO, "send_start_ha_cmd for %s", *node);
    Msg msg(*this);
    msg << "mavo_cmd: start_ha\n";
    msg.kv("pubaddr", node.management_address).kv("uuid", node.uuid);
    if (m_local_node_slot < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "not connected to the local service");
        return -1;
    }
    msg.send(m_local_node_slot, 0);
    return 0;
}

// The console hears that the node is offline, and the branches it served are gone with it.
void Cm::report_node_offline(Node& node, const char* level)
{
    m_event_reporter.put("Server Offline", level, "host_uuid=%s|message=offline_automatically", node.uuid.c_str());
    for (auto b = m_branches.begin(); b != m_branches.end();) {
        if (b->second != node.id) {
            ++b;
            continue;
        }
        std::string name = b->first;
        report_branch_disconnect(name);
        MAVO::log.printf(PELOR_LOG_NOTE, "deregistering branch %s", name.c_str());
        b = m_branches.erase(b);
    }
}

void Cm::disconnect_server(Node& node, const char* level, bool erase)
{
    report_node_offline(node, level);
    MAVO::log.printf(PELOR_LOG_WARN, "disconnecting %d#%s conn id %d", int(node.id), *node, int(node.session_id));
    if (m_node_server)
        m_node_server->disconnect(node.session_id);
    if (node.id == m_local_node_slot) {
        MAVO::log.printf(PELOR_LOG_WARN, "disconnected from the local service, will not be able to forward events");
        m_local_node_slot = -1;
    }
    pool_node_disconnect(node);
    clear_node(node);
    if (erase)
        erase_node(node);
}

void Cm::disconnect_all_servers()
{
    std::vector<Slot_t> slots;
    for (auto& [slot, node] : m_nodes)
        if (slot != m_local_node_slot)
            slots.push_back(slot);
    for (Slot_t slot : slots) {
        Node& node = m_nodes.at(slot);
        MAVO::log.printf(PELOR_LOG_INFO, "disconnecting %d#%s", int(slot), *node);
        disconnect_server(node, "warn", false);
        erase_node(node);
    }
}

void Cm::rsvp_to_server(const std::string& reply)
{
    MAVO::Util::Map r;
    r.parse(reply);
    const std::string& address = r["svc_ipaddr"];
    Node* node = get_node_by_ipaddr(address);
    if (!node) {
        MAVO::log.printf(PELOR_LOG_NOTE, "cannot rsvp to disconnected %s", address.c_str());
        return;
    }
    Msg msg(*this);
    msg << reply;
    msg.send(node->id, 0);
}
