// The broker daemon: start-up as root, the switch to the service account, the listening
// slots and their run-time reconfiguration, the SPICE security files, and the accept loop that
// forks one child per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "broker.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/net.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/tcp.h"

static MAVO::Log_func flog("", "");

namespace {

constexpr const char* ca_destination = "/var/lib/mavo/mavo-ca.pem";
// A direct RDP port that could not be bound is tried again after this many seconds.
constexpr long rdesktop_retry_secs = 30;

void on_signal(int sig)
{
    char line[160];
    int n = snprintf(line, sizeof(line), ".................... W \033[40;33;01mparent process %d caught signal %d, terminating\033[m\n",
                     int(getpid()), sig);
    if (n > 0 && write(2, line, size_t(n)) < 0) {
    }
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    _exit(0);
}

void on_signal2(int) { g_terminating = 1; }

bool in_subnet(uint32_t addr, uint32_t net, uint32_t mask) { return (addr & mask) == (net & mask); }

// The subnet of the interface that holds the management address, as "a.b.c.d/n"; empty when
// no interface holds it.
std::string management_subnet()
{
    std::string pub = MAVO::env->get_str("PELOR_MAVO_PUBADDR");
    std::string addr;
    if (pub.empty() || MAVO::Net::resolve(pub, "", addr) < 0)
        return "";
    in_addr want{};
    if (inet_pton(AF_INET, addr.c_str(), &want) != 1)
        return "";
    std::string out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0)
        return "";
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
            continue;
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        auto* m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask);
        if (a->sin_addr.s_addr != want.s_addr)
            continue;
        uint32_t mask = ntohl(m->sin_addr.s_addr);
        int bits = __builtin_popcount(mask);
        in_addr net{htonl(ntohl(a->sin_addr.s_addr) & mask)};
        out = std::string(inet_ntoa(net)) + "/" + std::to_string(bits == 0 ? 32 : bits);
        break;
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

namespace MAVO {
namespace Relay {

int broker_port(int instance) { return instance > 0 ? 49600 + instance : MAVO::Mpc::broker_port; }

bool is_trusted_peer(const std::string& peer)
{
    in_addr a{};
    if (inet_pton(AF_INET, peer.c_str(), &a) != 1)
        return false;
    uint32_t h = ntohl(a.s_addr);
    if (in_subnet(h, 0x7f000000U, 0xff000000U))
        return true;
    std::string subnet = MAVO::env->get_str("MAVO_MPC_TRUSTED_SUBNET");
    if (subnet.empty())
        subnet = management_subnet();
    if (subnet.empty())
        return false;
    MAVO::Net::Subnet net;
    if (net.parse(subnet) < 0)
        return false;
    return net.matches(peer);
}

}  // namespace Relay
}  // namespace MAVO

void switch_to_mc_user()
{
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    std::string dir = std::string(ETCPATH) + "/UserTools/All";
    if (MAVO::dir_exists(dir)) {
        mc.will_own(dir);
        chmod(dir.c_str(), 0755);
        std::string ca = dir + "/mavo-ca.pem";
        if (MAVO::file_exists(ca)) {
            mc.will_own(ca);
            chmod(ca.c_str(), 0644);
        }
    }
    flog.ss << "Switching to user " << mc.name();
    flog.log(PELOR_LOG_NOTE);
    if (mc.runas() < 0)
        exit(PELOR_ERR_SYSTEM);
}

Broker_service::Broker_service(int inst) : instance(inst)
{
    m_subject_file = MAVO::Mc_user::get().home() + "/.mavo-local/spice-server-host-subject.txt";
    isolated_gateway = MAVO::env->get_yn("MAVO_ISOLATED_GATEWAY", false);
    dont_fork = MAVO::env->get("PELOR_DBG_DONT_FORK") != nullptr;
    // One line each only when the log is verbose: a flood is summed up (report_pending).
    m_pending.on_close([](const std::string& peer, const char* why) {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "closed connection from %s: %s", peer.c_str(), why);
    });
}

Broker_service::~Broker_service()
{
    for (int i = 0; i < slot_count; ++i)
        close_slot(i);
}

void Broker_service::close_slot(int slot)
{
    if (listen_fds[slot] >= 0)
        close(listen_fds[slot]);
    listen_fds[slot] = -1;
}

int Broker_service::listen(int slot, const std::string& host, const std::string& port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (host.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(uint16_t(atoi(port.c_str())));
    } else {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0 || !res) {
            if (m_quiet_bind)
                return -1;
            flog.ss << "failed to bind " << host << ":" << port << ": " << gai_strerror(rc);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        memcpy(&sa, res->ai_addr, sizeof(sa));
        freeaddrinfo(res);
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || ::listen(s, 4096) < 0) {
        if (!m_quiet_bind) {
                flog.ss << "failed to bind " << host << ":" << port << ": " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        if (s >= 0)
            close(s);
        return -1;
    }
    close_slot(slot);
    listen_fds[slot] = s;
    return 0;
}

// A connection child is a process and a link to the node service: a host that opens thousands
// of connections would hold every child the machine can give and keep a good viewer waiting in
// the listen queue behind them. Its connections beyond the bound are closed unread.
constexpr int default_connections_per_address = 64;
// Connections that wait for their header cost a descriptor each and no process; a few hundred
// addresses with a connection each still wait side by side.
constexpr int default_pending_connections = 512;
// Closings of waiting connections are summed up in one line at most this often.
constexpr int64_t pending_report_ms = 10000;

void Broker_service::reload_configuration()
{
    // One look at each settings file for the whole reload, not one per setting: on the shared
    // volume each look is a round trip per path component, and the reload runs every second
    // on the loop that accepts the viewers' and the start tools' connections.
    const MAVO::Env::Lookup_batch lookups;
    m_sources.set_bound(MAVO::env->get_int("MAVO_BROKER_CONNECTIONS_PER_ADDRESS", default_connections_per_address));
    m_pending.set_bound(size_t(std::max(1, MAVO::env->get_int("MAVO_BROKER_PENDING_CONNECTIONS", default_pending_connections))));
    m_header_timeout_ms = int64_t(std::max(1, MAVO::env->get_int("MAVO_BROKER_HEADER_TIMEOUT", 5))) * 1000;
    bool want_spice = MAVO::env->get_yn("MAVO_SPICE_SECURITY_ENABLE", true);
    if (want_spice != spice_security) {
        if (want_spice) {
            spice_security_setup();
        } else {
            unlink(m_subject_file.c_str());
            flog.ss << "SPICE security is now disabled";
            flog.log(PELOR_LOG_NOTE);
        }
        spice_security = want_spice;
    }
    bool want_rdp = MAVO::env->get_yn("PELOR_MAVO_RDESKTOP_ENABLED", false);
    if (want_rdp == rdesktop_enabled) {
        m_rdesktop_bind_failed = false;
        return;
    }
    if (instance > 0) {
        flog.ss << "test instance does not support direct RDP";
        flog.log(PELOR_LOG_INFO);
        return;
    }
    if (!want_rdp) {
        close_slot(2);
        close_slot(3);
    } else {
        long now = long(MAVO::Sys::time_monotonic(false));
        if (m_rdesktop_bind_failed && now < m_rdesktop_retry_at)
            return;
        // A port that cannot be bound leaves direct RDP off; the broker keeps serving its own
        // port and tries again later, reporting the failure only once.
        m_quiet_bind = m_rdesktop_bind_failed;
        bool ok = listen_any ? listen(2, "", "3389") == 0
                             : listen(2, user_ipaddr, "3389") == 0 && listen(3, "127.0.0.1", "3389") == 0;
        m_quiet_bind = false;
        if (!ok) {
            close_slot(2);
            close_slot(3);
            if (!m_rdesktop_bind_failed) {
                flog.ss << "direct RDP stays off, will try to bind 3389 again in " << rdesktop_retry_secs << " s";
                flog.log(PELOR_LOG_ERR);
            }
            m_rdesktop_bind_failed = true;
            m_rdesktop_retry_at = now + rdesktop_retry_secs;
            return;
        }
        m_rdesktop_bind_failed = false;
    }
    rdesktop_enabled = want_rdp;
    MAVO::log.printf(PELOR_LOG_NOTE, "rdesktop connections now %sabled on 3389", want_rdp ? "en" : "dis");
}

void Broker_service::spice_security_setup()
{
    if (instance > 0)
        return;
    std::string ca = MAVO::env->get_def("MAVO_SPICE_CA_FILE", (std::string(ETCPATH) + "/mavo-ca-cert.pem").c_str());
    if (MAVO::env->get_yn("PELOR_SUPPORT_GMTLS", false))
        ca = std::string(ETCPATH) + "/gmtls/CA.cert.pem";
    std::string dest = ca_destination;
    // The copy goes to a scratch name first, so a reader never sees a half-written CA.
    std::string scratch = dest + ".tmp";
    int rc = MAVO::Sys::copy_file(ca, scratch, nullptr);
    if (rc >= 0 && rename(scratch.c_str(), dest.c_str()) < 0)
        rc = -1;
    if (rc < 0) {
        unlink(scratch.c_str());
        struct stat dst{}, root{};
        bool other_fs = stat(dest.c_str(), &dst) == 0 && stat("/", &root) == 0 && dst.st_dev != root.st_dev;
        if (other_fs) {
            flog.ss << "failed to copy " << ca << " to " << dest << ", will use existing file";
            flog.log(PELOR_LOG_WARN);
        } else {
            unlink(dest.c_str());
            flog.ss << "failed to copy " << ca << " to " << dest;
            flog.log(PELOR_LOG_ERR);
            unlink(m_subject_file.c_str());
            return;
        }
    } else {
        flog.ss << "copied " << ca << " to " << dest;
        flog.log(PELOR_LOG_INFO);
    }
    std::string cert = MAVO::env->get_def("MAVO_SPICE_SERVER_CERT", (std::string(ETCPATH) + "/mavo-server-cert.pem").c_str());
    FILE* f = fopen(cert.c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    if (!x) {
        flog.ss << "could not open server certificate " << cert;
        flog.log(PELOR_LOG_WARN);
        return;
    }
    char buf[1024];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
    X509_free(x);
    std::string subject = buf[0] == '/' ? buf + 1 : buf;
    for (char& c : subject)
        if (c == '/')
            c = ',';
    std::string tmp = m_subject_file + ".tmp";
    FILE* out = fopen(tmp.c_str(), "w");
    if (!out) {
        flog.ss << "failed to write " << tmp;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    fprintf(out, "SUBJECT=\"%s\"\n", subject.c_str());
    fclose(out);
    rename(tmp.c_str(), m_subject_file.c_str());
    flog.ss << "SPICE security enabled, CA subject '" << subject << "' stored in " << m_subject_file;
    flog.log(PELOR_LOG_NOTE);
}

void Broker_service::reap_children()
{
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        MAVO::log.child_terminated(pid, status, nullptr);
        m_sources.remove(pid);
    }
}

bool Broker_service::refuse_beyond_bound(int sfd, const std::string& peer)
{
    // Children that ended since the last pass leave room first.
    reap_children();
    // A connection that waits for its header counts as one the address holds.
    const int bound = m_sources.bound();
    const int held = m_sources.held(peer) + m_pending.held(peer);
    if (bound <= 0 || held < bound) {
        m_refusing.erase(peer);
        return false;
    }
    if (m_refusing.insert(peer).second) {
        flog.ss << "refusing connections from " << peer << ": it holds " << held
                << " (MAVO_BROKER_CONNECTIONS_PER_ADDRESS)";
        flog.log(PELOR_LOG_WARN);
    }
    close(sfd);
    return true;
}

void Broker_service::accept_one(int slot)
{
    char* peer = nullptr;
    int sfd = pelor_tcp_accept(listen_fds[slot], &peer);
    if (sfd < 0)
        return;
    int one = 1;
    setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    MAVO::log.printf(PELOR_LOG_VERBOSE, "accepted connection from %s", peer ? peer : "?");
    MAVO::log.update_level();
    const std::string source = peer ? peer : "";
    free(peer);
    // Debugging without fork: the daemon is the first connection's child, whatever it sends.
    if (dont_fork)
        return serve(sfd, source);
    if (refuse_beyond_bound(sfd, source))
        return;
    // A viewer sends its header with its connection: it is mostly there already.
    if (m_pending.admit(sfd, source, MAVO::Sys::time_monotonic_ms(), rdesktop_enabled) == Header_wait::Outcome::ready)
        serve(sfd, source);
}

void Broker_service::serve(int sfd, const std::string& source)
{
    pid_t pid = dont_fork ? 0 : fork();
    if (pid != 0) {
        if (pid > 0)
            m_sources.add(pid, source);
        close(sfd);
        return;
    }
    for (int s = 0; s < slot_count; ++s)
        close_slot(s);
    m_pending.forget_in_child();
    signal(SIGTERM, on_signal2);
    signal(SIGINT, on_signal2);
    MAVO::Svc::client.silent_disconnect();
    MAVO::Svc::client.connect("mavompcd", instance);
    MAVO::Svc::client.handles_service_disconnects();
    {
        Broker broker(sfd, source, rdesktop_enabled, isolated_gateway, instance);
        broker.run();
    }
    MAVO::Svc::client.disconnect(true);
    MAVO::log.printf(PELOR_LOG_INFO, "%d terminating", int(getpid()));
    shutdown(sfd, SHUT_RDWR);
    close(sfd);
    _exit(0);
}

void Broker_service::look_at_pending(const pollfd* fds, size_t n, int64_t now_ms)
{
    for (size_t i = 0; i < n; ++i) {
        if (!fds[i].revents)
            continue;
        const std::string source = m_pending.peer_of(fds[i].fd);
        if (m_pending.look(fds[i].fd, rdesktop_enabled) == Header_wait::Outcome::ready)
            serve(fds[i].fd, source);
    }
    m_pending.expire(now_ms, m_header_timeout_ms);
}

void Broker_service::report_pending(int64_t now_ms)
{
    if (now_ms - m_pending_reported_ms < pending_report_ms)
        return;
    Header_wait::Counts c = m_pending.take_counts();
    if (c.expired + c.evicted + c.refused == 0)
        return;
    m_pending_reported_ms = now_ms;
    flog.ss << "closed connections without a header: " << c.expired << " out of time (MAVO_BROKER_HEADER_TIMEOUT), "
            << c.evicted << " beyond the waiting bound (MAVO_BROKER_PENDING_CONNECTIONS), " << c.refused
            << " with no header (protocol error), " << m_pending.size() << " waiting";
    flog.log(PELOR_LOG_WARN);
}

void Broker_service::run()
{
    flog.ss << "Starting Broker Service";
    flog.log(PELOR_LOG_NOTE);
    if (MAVO::Config::user_ipaddr(user_ipaddr) < 0)
        exit(PELOR_ERR_SYSTEM);
    std::string port = std::to_string(MAVO::Relay::broker_port(instance));
    if (MAVO::Net::resolve(user_ipaddr, port, resolved_ipaddr) < 0 || resolved_ipaddr.rfind("127.", 0) == 0) {
        flog.ss << "public address " << user_ipaddr << " is not really public, will listen on ANY:" << port;
        flog.log(PELOR_LOG_WARN);
        listen_any = true;
    }
    if (listen(0, listen_any ? "" : "0.0.0.0", port) < 0)
        exit(PELOR_ERR_SYSTEM);

    int64_t next_upkeep = 0;
    std::vector<pollfd> fds;
    std::vector<int> slot_of;
    for (;;) {
        int64_t now = MAVO::Sys::time_monotonic_ms();
        // The upkeep (node service, children, settings) once a second whatever the traffic:
        // behind a flood a viewer's connection must not wait a settings reload per connection.
        if (now >= next_upkeep) {
            if (MAVO::Svc::client.health_check() < 0)
                exit(0);
            reap_children();
            reload_configuration();
            report_pending(now);
            next_upkeep = now + 1000;
        }
        fds.clear();
        slot_of.clear();
        fds.push_back({MAVO::Svc::client.fd(), POLLIN, 0});
        slot_of.push_back(-1);
        for (int s = 0; s < slot_count; ++s)
            if (listen_fds[s] >= 0) {
                fds.push_back({listen_fds[s], POLLIN, 0});
                slot_of.push_back(s);
            }
        const size_t first_pending = fds.size();
        m_pending.for_each_fd([&](int fd) { fds.push_back({fd, POLLIN, 0}); });
        int64_t wake = next_upkeep;
        if (m_pending.first_since() >= 0)
            wake = std::min(wake, m_pending.first_since() + m_header_timeout_ms);
        int rc = poll(fds.data(), nfds_t(fds.size()), int(std::clamp<int64_t>(wake - now, 0, 1000)));
        if (rc < 0) {
            if (errno != EINTR)
                sleep(1);
            continue;
        }
        now = MAVO::Sys::time_monotonic_ms();
        // The waiting connections first: the descriptors of this poll are theirs until a
        // new connection could take one of a closed one's numbers.
        look_at_pending(fds.data() + first_pending, fds.size() - first_pending, now);
        // A burst of connections per listener, each taken at once.
        for (size_t i = 1; i < first_pending; ++i) {
            if (!fds[i].revents)
                continue;
            pollfd one{fds[i].fd, POLLIN, 0};
            for (int burst = 0; burst < 512 && listen_fds[slot_of[i]] >= 0; ++burst) {
                accept_one(slot_of[i]);
                if (poll(&one, 1, 0) <= 0)
                    break;
            }
        }
    }
}

int mavompcd_main(int argc, char** argv)
{
    if (getuid() != 0) {
        fputs("must run as root\n", stderr);
        return PELOR_ERR_USAGE;
    }
    bool noredirect = false;
    int instance = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (std::string("-noredirect").compare(0, a.size(), a) == 0) {
            noredirect = true;
        } else if (std::string("-test").compare(0, a.size(), a) == 0) {
            if (i + 1 >= argc) {
                puts("missing argument to -test");
                return PELOR_ERR_SYSTEM;
            }
            instance = atoi(argv[++i]);
        } else {
            printf("unrecognized argument '%s'\n", argv[i]);
            return PELOR_ERR_USAGE;
        }
    }
    pelor_set_paths();
    MAVO::Svc::client.connect("mavompcd", instance);
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (!noredirect) {
        std::string log = "/var/log/mavo/1/mavompcd.txt";
        if (instance > 0)
            log += "." + std::to_string(instance);
        MAVO::log.append_to_file(log.c_str());
    }
    MAVO::log.start("mavompcd", "mavompcd", PELOR_BUILD_STAMP, false);
    if (instance > 0)
        MAVO::log.printf(PELOR_LOG_WARN, "Running in test mode, instance %d", instance);
    switch_to_mc_user();
    MAVO::store_pid("mavompcd", instance, true);
    setpgrp();
    Broker_service service(instance);
    service.run();
}
