#include "peer_identity.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"

namespace {

// The canonical text of an IPv4 or IPv6 address, or empty.
std::string canonical(const std::string& text)
{
    char buf[INET6_ADDRSTRLEN];
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1)
        return inet_ntop(AF_INET, &a4, buf, sizeof(buf));
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            memcpy(&a4, &a6.s6_addr[12], 4);
            return inet_ntop(AF_INET, &a4, buf, sizeof(buf));
        }
        return inet_ntop(AF_INET6, &a6, buf, sizeof(buf));
    }
    return "";
}

bool is_ipv4(const std::string& text)
{
    in_addr a4;
    return inet_pton(AF_INET, text.c_str(), &a4) == 1;
}

// The address of /proc/net/tcp's hex form: IPv4 one 32-bit word, IPv6 four, each in host order.
std::string proc_net_address(const std::string& hex, bool v6)
{
    unsigned char bytes[16];
    size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8)
        return "";
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = uint32_t(strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
        memcpy(bytes + w * 4, &word, 4);
    }
    char buf[INET6_ADDRSTRLEN];
    if (!v6)
        return inet_ntop(AF_INET, bytes, buf, sizeof(buf));
    return canonical(inet_ntop(AF_INET6, bytes, buf, sizeof(buf)));
}

// One "addr:port" field of /proc/net/tcp.
bool parse_end(const std::string& field, bool v6, std::string& addr, uint16_t& port)
{
    size_t colon = field.find(':');
    if (colon == std::string::npos)
        return false;
    addr = proc_net_address(field.substr(0, colon), v6);
    port = uint16_t(strtoul(field.substr(colon + 1).c_str(), nullptr, 16));
    return !addr.empty();
}

}  // namespace

std::vector<std::string> setting_words(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(", \t", at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

Address_list::Address_list(const char* setting, const std::string& text)
{
    for (const std::string& word : setting_words(text)) {
        if (word.find('/') != std::string::npos) {
            MAVO::Net::Subnet net;
            if (word[0] != '!' && is_ipv4(word.substr(0, word.find('/'))) && net.parse(word) == 0) {
                m_nets.push_back(net);
                continue;
            }
        } else if (std::string c = canonical(word); !c.empty()) {
            m_addresses.push_back(c);
            continue;
        }
        MAVO::log.printf(PELOR_LOG_ERR, "%s: ignoring \"%s\" (not an address or a.b.c.d/n)", setting,
                         MAVO::Log::printable(word).c_str());
    }
}

bool Address_list::contains(const std::string& ipaddr) const
{
    std::string c = canonical(ipaddr);
    if (c.empty())
        return false;
    for (const std::string& a : m_addresses)
        if (a == c)
            return true;
    if (is_ipv4(c))
        for (MAVO::Net::Subnet net : m_nets)
            if (net.matches(c))
                return true;
    return false;
}

bool local_socket_owner(const Tcp_ends& ends, uid_t& uid, ino_t& inode)
{
    std::string peer = canonical(ends.peer_addr), local = canonical(ends.local_addr);
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        bool v6 = file[13] == '6';
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            char lfield[64], rfield[64];
            unsigned long u = 0, ino = 0;
            if (sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %lu %*s %lu", lfield, rfield, &u, &ino) != 4)
                continue;
            std::string la, ra;
            uint16_t lp = 0, rp = 0;
            // The peer's socket: its own end is the peer's, its remote end is ours.
            if (!parse_end(lfield, v6, la, lp) || !parse_end(rfield, v6, ra, rp))
                continue;
            if (la == peer && lp == ends.peer_port && ra == local && rp == ends.local_port) {
                uid = uid_t(u);
                inode = ino_t(ino);
                return true;
            }
        }
    }
    return false;
}

int process_holds_socket(pid_t pid, ino_t inode)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return errno == EACCES || errno == EPERM ? -1 : 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof(target) - 1);
        if (n > 0 && want.compare(0, std::string::npos, target, size_t(n)) == 0) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

int unix_listener_credentials(const std::string& path, int fd, pid_t& pid, uid_t& uid)
{
    int own = -1;
    if (fd < 0) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() >= sizeof(sa.sun_path)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(sa.sun_path, path.c_str(), path.size());
        own = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (own < 0)
            return -1;
        if (connect(own, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
            int e = errno;
            close(own);
            errno = e;
            return -1;
        }
        fd = own;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    int rc = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    int e = errno;
    if (own >= 0) {
        // The service logs a client that closes unannounced as an abrupt disconnect, at ERR.
        MAVO::Svc::send_msg(own, MAVO::Svc::make_key(path), "mavo_cmd: set_peer_status\ndisconnecting: true\n", 250);
        close(own);
    }
    if (rc < 0) {
        errno = e;
        return -1;
    }
    pid = cred.pid;
    uid = cred.uid;
    return 0;
}

std::string pubaddr_address(const std::string& pubaddr)
{
    std::string host = pubaddr;
    MAVO::get_test_instance_from_pubaddr(host);
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return host;
    std::string addr;
    if (host.empty() || MAVO::Net::resolve(host, "48622", addr) < 0)
        return "";
    return addr;
}
