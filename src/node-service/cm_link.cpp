// The link to the cluster master: where its address comes from, connecting and registering,
// dropping the link (and what that does to waiting requests), frames from the cluster master,
// and the node side of the cluster-master role (the monitor's "enable_cm", the blocking
// "is_cm_enabled" and the activation).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pubaddr.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavo/tcp.h"
#include "mavo/vuser.h"
#include "stats.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

constexpr int node_protocol_version = 6;
// The build tag the cluster master sees in every registration.
const char* const product_build = PELOR_RELEASE_TAG;
// Exit status of an isolated gateway without its list of cluster masters.
constexpr int no_gateway_cm_list_status = 109;

const char* arch_type_name(int arch)
{
    switch (arch) {
    case 0:
        return "arch_type_x86_64";
    case 1:
        return "arch_type_aarch64";
    case 2:
        return "arch_type_mips64";
    case 3:
        return "arch_type_sw_64";
    default:
        return nullptr;
    }
}

// The bound of one connection attempt: an unreachable cluster master must not hold the main
// loop for the library's general 30 seconds.
int cm_connect_timeout_ms()
{
    int secs = MAVO::env->get_int("PELOR_CM_CONNECT_TIMEOUT", 5);
    return (secs > 0 ? secs : 5) * 1000;
}

}  // namespace

// Reads the first page of path with direct I/O; a file system that refuses O_DIRECT (EINVAL)
// is read through the page cache instead. -1 when the file cannot be opened.
int read_cm_address_page(const std::string& path, std::string& out)
{
    out.clear();
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0 && errno == EINVAL)
        fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    void* buf = nullptr;
    if (posix_memalign(&buf, size_t(page), size_t(page)) != 0) {
        close(fd);
        return -1;
    }
    ssize_t n = read(fd, buf, size_t(page));
    if (n < 0 && errno == EINVAL) {
        // The file system took the flag at open but refuses the transfer.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0)
            n = pread(fd, buf, size_t(page), 0);
    }
    if (n > 0)
        out.assign(static_cast<char*>(buf), size_t(n));
    free(buf);
    close(fd);
    return n < 0 ? -1 : 0;
}

// The address on the first line: tokens cut at "=" and '"', the key skipped, the first later
// token with a full stop, at most 31 characters.
std::string cm_address_from_line(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : line) {
        if (c == '=' || c == '"') {
            if (!cur.empty())
                tokens.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        tokens.push_back(cur);
    for (size_t i = 1; i < tokens.size(); ++i)
        if (tokens[i].find('.') != std::string::npos)
            return tokens[i].substr(0, 31);
    return "";
}

bool Svc::cm_connected() const { return cm_fd >= 0; }

int Svc::load_cm_address_from_file()
{
    std::string text;
    if (read_cm_address_page(dbaddress, text) < 0)
        return -1;
    std::lock_guard<std::mutex> lock(cm_address_mutex);
    cm_address = cm_address_from_line(text);
    bool listed = false;
    for (auto& a : cm_nodes_ads)
        listed = listed || a == cm_address;
    if (!listed && !cm_address.empty())
        cm_nodes_ads.push_back(cm_address);
    return 0;
}

bool Svc::check_cm_address_change()
{
    if (!MAVO::file_exists(dbaddress)) {
        if (MAVO::log.level_info()) {
            flog.ss << "check cm addresss, Waiting for " << dbaddress;
            flog.log(PELOR_LOG_INFO);
        }
        return false;
    }
    MAVO::Env::File file(dbaddress);
    const char* value = file.get("PELOR_MAVO_CMADDR");
    if (!value) {
        flog.ss << "Cannot load PELOR_MAVO_CMADDR from " << dbaddress;
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    return value != cm_address;
}

bool Svc::update_cm_address()
{
    if (!MAVO::file_exists(dbaddress)) {
        if (MAVO::log.level_info()) {
            flog.ss << "update cm addresss, Waiting for " << dbaddress;
            flog.log(PELOR_LOG_INFO);
        }
        return false;
    }
    // Readers take the file with direct I/O at any moment: it is replaced whole, never rewritten
    // in place. It lies in the service account's home, where that account could plant a link at
    // the scratch name: nothing is written or handed over through one.
    struct stat st{};
    const bool have = ::lstat(dbaddress.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string text = "PELOR_MAVO_CMADDR=\"" + cm_address + "\"\n";
    if (MAVO::replace_file_no_follow(dbaddress, text, have ? st.st_mode & 07777 : 0644, have ? st.st_uid : uid_t(-1),
                                     have ? st.st_gid : gid_t(-1)) != 0) {
        flog.ss << "Failed to open dbaddress:" << dbaddress << ": " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    return true;
}

int Svc::cm_connect(const std::string& address)
{
    // 1.
    if (is_isolated_gateway) {
        isolated_gateway_to_cluster_master_connect();
        return cm_fd >= 0 ? 0 : -PELOR_ERR_NOT_CONNECTED;
    }
    // 2.
    if (load_cm_address_from_file() < 0) {
        if (MAVO::log.level_info()) {
            flog.ss << "Waiting for " << dbaddress;
            flog.log(PELOR_LOG_INFO);
        }
        return -PELOR_ERR_NOT_CONNECTED;
    }
    // 3.
    if (MAVO::Env::is_tevo() && !address.empty()) {
        std::lock_guard<std::mutex> lock(cm_address_mutex);
        cm_address = address;
    }
    // 4.
    if (awaiting_our_cm) {
        if (access(MAVO::get_mavocmd_socket(test_instance).c_str(), W_OK) != 0) {
            if (MAVO::log.level_info()) {
                flog.ss << "CM on this server is not ready yet";
                flog.log(PELOR_LOG_INFO);
            }
            return -PELOR_ERR_NOT_CONNECTED;
        }
        awaiting_our_cm = false;
        complete_cm_activation();
    }
    // A file without an address is one the master's monitor is rewriting in place (it truncates
    // it under its lock before it writes the address; on shared storage a reader on another node
    // may see it between the two), or one that names no master yet: nothing to connect to.
    if (cm_address.empty()) {
        if (MAVO::log.level_info()) {
            flog.ss << "Waiting for " << dbaddress;
            flog.log(PELOR_LOG_INFO);
        }
        return -PELOR_ERR_NOT_CONNECTED;
    }
    // 5.
    cm_is_local = our_public_ipaddr == cm_address;
    if (cm_is_local && cm_monitor == -1) {
        if (MAVO::log.level_info()) {
            flog.ss << "will not attempt to connect to ourselves, dbaddress must be stale";
            flog.log(PELOR_LOG_INFO);
        }
        return -PELOR_ERR_NOT_CONNECTED;
    }
    // 6.
    int port = MAVO::get_mavocmd_port(test_instance);
    std::string target = test_instance == 0 && cm_is_local ? std::string("127.0.0.1") : cm_address;
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "attempting to connect to CM %s:%d %s", cm_address.c_str(), port,
                         cm_is_local ? "(we are it)" : "");
    // 7.
    return connect_to_cluster_master(target, port);
}

void Svc::isolated_gateway_to_cluster_master_connect()
{
    const char* list = MAVO::env->get("MAVO_GATEWAY_CM_LIST");
    if (!list) {
        flog.ss << "MAVO_GATEWAY_CM_LIST must be defined in isolated gateway";
        flog.log(PELOR_LOG_ERR);
        exit(no_gateway_cm_list_status);
    }
    std::vector<std::string> addresses;
    MAVO::Util::split(addresses, list, ';');
    int port = MAVO::get_mavocmd_port(0);
    for (auto& a : addresses) {
        if (a.empty())
            continue;  // "a;;" names one master, not three
        MAVO::log.printf(PELOR_LOG_NOTE, "isolated gateway attempting to connect to CM %s:%d", a.c_str(), port);
        if (connect_to_cluster_master(a, port) == 0) {
            std::lock_guard<std::mutex> lock(cm_address_mutex);
            cm_address = a;
            break;
        }
    }
}

std::string Svc::new_server_text()
{
    std::ostringstream out;
    out << "mavo_cmd: new_server\n"
        << "role: " << role << "\n"
        << "pubaddr: " << our_public_ipaddr << "\n"
        << "user_addr: " << our_user_ipaddr << "\n"
        << "uuid: " << host_uuid() << "\n"
        << "version: " << node_protocol_version << "\n"
        << "dbg.product_build: " << product_build << "\n"
        << "max_sessions: " << max_sessions << "\n"
        << "iter: " << iteration << "\n";
    std::string storage;
    get_storage_info(storage);
    out << "storage_info: " << storage << "\n"
        << "cpu_model_name: " << cpu_model_name << "\n";
    if (const char* a = arch_type_name(arch))
        out << "arch_type: " << a << "\n";
    if (online)
        out << "is_online: true\n";
    if (is_isolated_gateway)
        out << "is_isolated_gateway: true\n";
    if (!branches_connected.empty()) {
        out << "branches: ";
        for (auto& b : branches_connected)
            out << b.first << ",";
        out << "\n";
    }
    char host[512] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "gethostname fail! errno: %d", errno);
    } else if (host[0]) {
        out << "hostname: " << host << "\n";
    }
    return out.str();
}

int Svc::connect_to_cluster_master(const std::string& address, int port)
{
    // 1. From a privileged port: the cluster master takes a node's link only from a process that
    // could bind one, which no local account of this node can.
    int fd = pelor_tcp_connect_reserved(address, static_cast<unsigned short>(port), cm_connect_timeout_ms());
    if (fd < 0)
        return fd;
    // 2.
    cm_fd = fd;
    MAVO::log.printf(PELOR_LOG_NOTE, "connected to CM %s, fd = %d", address.c_str(), fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    pelor_tcp_setnb(fd, 1);
    cm_addr_change_ha();
    // 3. With the storage file's reading of now: the one last read may be two minutes old, and a
    // master that has just taken the role places on what the registration says.
    node_storage_info();
    MAVO::Cm::Msg msg;
    msg << new_server_text();
    if (msg.send(cm_fd) < 0) {
        flog.ss << "Failed to send message to CM";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
        return -1;
    }
    get_storage_info(storage_info_sent);
    // 4.
    for (auto& b : branches_connected) {
        Msg info(*this);
        info << "mavo_cmd: send_info\n";
        info.send(b.second, 0);
    }
    // 5.
    flog.ss << "sent new_server: v." << node_protocol_version << " " << our_public_ipaddr << " running "
            << sessions.size() << " of " << max_sessions << " sessions" << (online ? ", online" : "");
    flog.log(PELOR_LOG_NOTE);
    // 6.
    usb_full_update = true;
    resend_events_to_cm = true;
    resend_logs_to_cm = true;
    awaiting_svc_id = 0;
    periodical_update_to_cm();
    return 0;
}

void Svc::cm_disconnect(bool log)
{
    // 1.
    if (cm_fd >= 0) {
        close(cm_fd);
        cm_fd = -1;
        cm_link_lost = true;
        if (log) {
            flog.ss << "disconnected from CM";
            flog.log(PELOR_LOG_NOTE);
        }
    }
    // 2.
    for (auto p = pending.begin(); p != pending.end();) {
        if (p->second.waiting_for() != Pending::CM) {
            ++p;
            continue;
        }
        if (MAVO::log.level_info()) {
            flog.ss << "nack to svc_id " << p->first << " " << p->second.description();
            flog.log(PELOR_LOG_INFO);
        }
        Msg reply(*this);
        reply << p->second.body();
        reply.send(p->second.peer(), -PELOR_ERR_NOT_CONNECTED);
        p = pending.erase(p);
    }
    // 3.
    std::list<Mc_request> queued;
    queued.swap(pending_mc_requests);
    for (auto& q : queued) {
        if (MAVO::log.level_info()) {
            flog.ss << "nack to sfd " << q.sfd << ", sequential mc request";
            flog.log(PELOR_LOG_INFO);
        }
        Msg reply(*this);
        reply << q.text;
        reply.send(q.sfd, -PELOR_ERR_NOT_CONNECTED);
    }
}

int Svc::handle_cm_message()
{
    MAVO::Cm::Msg msg;
    std::vector<char> buf;
    if (msg.recv(cm_fd, buf) < 0) {
        flog.ss << "disconnected from CM";
        flog.log(PELOR_LOG_WARN);
        cm_disconnect(false);
        return -1;
    }
    return handle_text(0, buf.data(), buf.size());
}

bool Svc::tevo_cm_reconnect()
{
    if (cm_fd >= 0)
        return false;
    std::vector<std::string> known = cm_nodes_ads;
    for (auto& a : known) {
        if (MAVO::log.level_info()) {
            flog.ss << "using " << a << " to reconnect";
            flog.log(PELOR_LOG_INFO);
        }
        cm_connect(a);
        if (cm_fd >= 0) {
            update_cm_address();
            return true;
        }
    }
    return false;
}

void Svc::update_cm_nodes_ads()
{
    if (cm_fd < 0)
        return;
    MAVO::Cm::Msg msg;
    msg << "mavo_cmd: get_cm_nodes_ads\n";
    if (msg.send(cm_fd) < 0) {
        flog.ss << "Failed to send get_cm_nodes_ads to cm";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
}

int Svc::get_cm_nodes_ads(int, const MAVO::Util::Map& request)
{
    const std::string& ads = request["cm_ads"];
    if (ads.empty()) {
        flog.ss << "Failed to get cm_ads";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    cm_nodes_ads.clear();
    std::string joined;
    size_t start = 0;
    for (size_t bar = ads.find('|'); bar != std::string::npos; bar = ads.find('|', start)) {
        cm_nodes_ads.push_back(ads.substr(start, bar - start));
        joined += cm_nodes_ads.back() + "|";
        start = bar + 1;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "get cm address:" << joined;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Svc::get_cm_addr(int sfd, const MAVO::Util::Map&)
{
    // 1.
    if (cm_fd < 0)
        cm_connect("");
    if (cm_fd < 0) {
        if (MAVO::log.level_info()) {
            flog.ss << peer(sfd) << " no cm address when not connected";
            flog.log(PELOR_LOG_INFO);
        }
        Msg reply(*this);
        return reply.send(sfd, -PELOR_ERR_NOT_CONNECTED);
    }
    // 2.
    if (MAVO::Env::is_tevo() && check_cm_address_change()) {
        flog.ss << "cm address change, disconnected from old CM: " << cm_address;
        flog.log(PELOR_LOG_WARN);
        cm_disconnect(false);
        sleep(1);
        cm_connect("");
        if (cm_fd >= 0)
            report_cached_gold();
        file_start_event();
    }
    // 3.
    Msg reply(*this);
    reply << "cm_addr: " << cm_address << "\n";
    return reply.send(sfd, 0);
}

int Svc::is_cm_enabled(int sfd, const MAVO::Util::Map& request)
{
    if (cm_monitor > 0) {
        Msg reply(*this);
        reply << request.str() << "dbg.response.comment: it is\n";
        return reply.send(sfd, 0);
    }
    if (!request.as_bool("block")) {
        Msg reply(*this);
        reply << request.str() << "dbg.response.comment: it is not\n";
        reply.send(sfd, -PELOR_ERR_REFUSED);
        return -PELOR_ERR_REFUSED;
    }
    if (request.as_bool("cm_candidate")) {
        flog.ss << "Got IS_CM_ENABLED from cm candidate sfd=" << sfd << " " << peers[sfd].name;
        flog.log(PELOR_LOG_NOTE);
        cm_candidate = sfd;
    } else {
        cm_listeners.push_back(sfd);
    }
    return 0;
}

int Svc::enable_cm(int sfd, const MAVO::Util::Map& request)
{
    const char* refusal = nullptr;
    if (!is_cm_candidate)
        refusal = "trying to enable CM on a Non-CM node";
    else if (cm_monitor >= 0)
        refusal = "Multiple CM monitors trying to connect";
    if (refusal) {
        flog.ss << refusal;
        flog.log(PELOR_LOG_ERR);
        Msg reply(*this);
        reply << request.str();
        reply.send(sfd, -PELOR_ERR_REFUSED);
        return -PELOR_ERR_REFUSED;
    }
    flog.ss << "Got ENABLE_CM from sfd = " << sfd << " " << peers[sfd].name;
    flog.log(PELOR_LOG_NOTE);
    cm_monitor = sfd;
    if (cm_fd >= 0) {
        flog.ss << "disconnecting from CM due to ENABLE_CM";
        flog.log(PELOR_LOG_WARN);
        cm_disconnect(true);
    }
    awaiting_our_cm = true;
    cm_listeners.push_back(sfd);
    if (cm_candidate >= 0) {
        Msg reply(*this);
        reply.send(cm_candidate, 0);
        cm_candidate = -1;
    }
    return 0;
}

namespace {

// The activation script runs as the service account, never as root.
class Service_account_launcher : public MAVO::Sys::Launcher {
public:
    Service_account_launcher(const std::string& path, uid_t uid, gid_t gid) : Launcher(path), m_uid(uid), m_gid(gid) {}
    int child_preparation() override
    {
        if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)
            return -1;
        return 0;
    }

private:
    uid_t m_uid;
    gid_t m_gid;
};

}  // namespace

void Svc::complete_cm_activation()
{
    events.put("CM Active", "info", "host_uuid=%s|cluster_uuid=%s", host_uuid().c_str(), cluster_uuid.c_str());
    notify_cm_listeners(0);
    std::string script = MAVO::Env::service_home() + "/.mavo/bin/mavo-cm-activated";
    if (access(script.c_str(), X_OK) != 0)
        return;
    Service_account_launcher launcher(script, MAVO::mc_user.uid(), MAVO::mc_user.gid());
    int fds[3] = {-1, 1, 2};
    if (launcher.launch(fds, 3) < 0) {
        flog.ss << "due to fork failure skipped running " << script;
        flog.log(PELOR_LOG_WARN);
    }
}

void Svc::notify_cm_listeners(int error)
{
    if (MAVO::log.level_info()) {
        flog.ss << "will send " << pelor_err_to_str(error) << " to " << cm_listeners.size() << " cm listener/s";
        flog.log(PELOR_LOG_INFO);
    }
    std::vector<int> listeners;
    listeners.swap(cm_listeners);
    for (int sfd : listeners) {
        Msg reply(*this);
        reply.send(sfd, error);
    }
    if (MAVO::log.level_info()) {
        flog.ss << "m_cm_listeners is now clear";
        flog.log(PELOR_LOG_INFO);
    }
}

// A released connection leaves the handshake's lists: its descriptor number may be reused by
// the next client, which must not receive an answer meant for this one.
void Svc::forget_cm_waiter(int sfd)
{
    cm_listeners.erase(std::remove(cm_listeners.begin(), cm_listeners.end(), sfd), cm_listeners.end());
    if (cm_candidate == sfd)
        cm_candidate = -1;
}
