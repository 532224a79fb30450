// The guest-forwarded listeners. Each is a unix socket "PORT-<name>" in the runtime directory
// (a loopback TCP port when that cannot be made); QEMU's user network hands a guest connection
// to address A, port P to it once the listener's "slirp_add_exec" line has been sent.
#include "forwarded_services.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/host.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

// The guest waits this long for the probe's close: it tells that the port is served.
constexpr long long probe_hold_ms = 1000;

// Splits at every semicolon, without quoting or escapes: "smbd;-s;/a b" gives three words, and the
// blank stays inside the last. An empty command gives one empty word, so the result is never empty
// and run_command may read words[0].
std::vector<std::string> split_command(const std::string& command)
{
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t end = command.find(';', start);
        words.push_back(command.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return words;
        start = end + 1;
    }
}

}  // namespace

// Only a listener that could be bound is entered in state.connections. The name is the key there
// and also part of the socket's file name, so each listener needs its own.
void Slirp_connection::create(int address, int port, const char* name, const char* command, bool internal)
{
    auto* listener = new Slirp_connection(address, port, name, command, internal);
    if (!listener->is_valid()) {
        delete listener;
        return;
    }
    state.connections[name] = listener;
}

Slirp_connection::Slirp_connection(int address, int port, const char* name, const char* command, bool internal)
    : Connection(true), m_internal(internal), m_command(command ? command : "")
{
    // These two ports are recognised by number. handle_io serves them itself and returns before
    // run_command, so the command text given for them is never run.
    m_user_agent = address == 4 && port == 1984;
    m_probe = address == 4 && port == 2017;
    // The name is removed first because binding a unix socket fails when a file is already there,
    // such as the socket of a run that ended without deactivate.
    const std::string path = cfg.rundir.str() + "/PORT-" + name;
    ::unlink(path.c_str());
    m_fd = pelor_unix_create(path);
    if (m_fd > 0) {
        // The runtime directory is the service account's: a link swapped in for the socket
        // after the bind must not have its target's mode changed.
        MAVO::chmod_no_follow(path, 0700);
        // Non-blocking, so that handle_io gets EAGAIN and returns to the loop when a pending
        // connection has vanished before the accept.
        pelor_unix_setnb(m_fd, 1);
        m_endpoint = path;
        // For address 4, port 139 and name "smbd-4-139" this gives: slirp_add_exec 0
        // ":<rundir>/PORT-smbd-4-139" 4 139. The line is kept so that activate can send it again
        // to a newly started QEMU.
        m_bind_command = "slirp_add_exec 0 \":" + m_endpoint + "\" " + std::to_string(address) + " " +
                         std::to_string(port) + "\n";
        m_valid = true;
        MAVO::log.printf(PELOR_LOG_INFO, "inetd listener: sfd=%d, port=%s, cmd=%s", m_fd, m_endpoint.c_str(),
                         m_command.c_str());
        return;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "inetd: will bind TCP socket instead of UNIX");
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to create socket: %s", strerror(errno));
        return;
    }
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back. Binding
    // to loopback keeps other machines from connecting.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 4) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to bind socket: %s", strerror(errno));
        ::close(m_fd);
        // Reset so that deactivate, run by the destructor, does not close the same descriptor
        // number a second time.
        m_fd = -1;
        return;
    }
    pelor_unix_setnb(m_fd, 1);
    m_tcp = true;
    // In the TCP case the endpoint is just the port number as text, not a path. deactivate
    // therefore tests m_tcp before it unlinks anything.
    m_endpoint = std::to_string(ntohs(addr.sin_port));
    m_bind_command = "slirp_add_exec 0 \":" + m_endpoint + "\" " + std::to_string(address) + " " +
                     std::to_string(port) + "\n";
    m_valid = true;
    MAVO::log.printf(PELOR_LOG_INFO, "inetd tcp listener: sfd=%d, port=%s, cmd=%s", m_fd, m_endpoint.c_str(),
                     m_command.c_str());
}

Slirp_connection::~Slirp_connection() { deactivate(); }

void Slirp_connection::activate()
{
    // Does nothing without a monitor, and nothing after deactivate, which empties the command.
    if (state.monitor && !m_bind_command.empty())
        state.monitor->send(m_bind_command);
}

void Slirp_connection::deactivate()
{
    // Held probes are closed here even if their second has not run out, as no later pass would do
    // it. A repeated call finds everything already released.
    close_due_probes(true);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    struct stat st;
    if (!m_tcp && !m_endpoint.empty() && ::lstat(m_endpoint.c_str(), &st) == 0) {
        ::unlink(m_endpoint.c_str());
        MAVO::log.printf(PELOR_LOG_INFO, "deleted socket=%s", m_endpoint.c_str());
    }
    m_endpoint.clear();
    m_command.clear();
    m_bind_command.clear();
}

void Slirp_connection::close_due_probes(bool all)
{
    const long long now = MAVO::Sys::time_monotonic_ms();
    // erase returns the next element, so the iterator advances only past entries that stay. A
    // probe accepted at 5000 ms is due at 6000: a pass at 5999 keeps it, one at 6000 closes it.
    for (auto at = m_probes.begin(); at != m_probes.end();) {
        if (all || now >= at->second) {
            ::close(at->first);
            at = m_probes.erase(at);
        } else {
            ++at;
        }
    }
}

int Slirp_connection::select_proc(fd_set& set)
{
    // A due probe is closed on the first pass at or after its time, so a hold can last longer than
    // a second but not shorter.
    if (!m_probes.empty())
        close_due_probes(false);
    return Connection::select_proc(set);
}

// Takes one connection per call and hands its socket to exactly one owner: the user agent, the
// list of held probes, or a child process.
int Slirp_connection::handle_io()
{
    int sock;
    for (;;) {
        sockaddr_in tcp_peer{};
        sockaddr_un unix_peer{};
        socklen_t len = m_tcp ? sizeof tcp_peer : sizeof unix_peer;
        sock = ::accept4(m_fd, m_tcp ? reinterpret_cast<sockaddr*>(&tcp_peer) : reinterpret_cast<sockaddr*>(&unix_peer),
                         &len, SOCK_CLOEXEC);
        // Saved at once, because check_signals may make calls that change errno.
        const int error = errno;
        check_signals();
        if (sock >= 0)
            break;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            MAVO::log.printf(PELOR_LOG_ERR, "accept failed: %s", strerror(error));
        return 0;
    }
    if (m_tcp) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(sock, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (m_user_agent) {
        MAVO::log.printf(PELOR_LOG_INFO, "Accepted a user agent connection");
        pelor_unix_setnb(sock, 1);
        if (guest_is_winxp())
            ::usleep(50000);
        // From new_fd on the socket is the agent's business. Without an agent it is closed here,
        // so the guest sees the connection end.
        if (state.user_agent)
            state.user_agent->new_fd(sock);
        else
            ::close(sock);
        return 0;
    }
    if (m_probe) {
        MAVO::log.printf(PELOR_LOG_DBG, "Accepted a svc agent connection, sfd=%d.", sock);
        // Held, not slept on: the loop goes on serving while the second runs out.
        m_probes.push_back({sock, MAVO::Sys::time_monotonic_ms() + probe_hold_ms});
        return 0;
    }
    run_command(sock);
    return 0;
}

// The program gets the connection as its standard input, output and error. The parent closes its
// own copy whether or not the start succeeded; otherwise the guest would not see the end when the
// program exits.
void Slirp_connection::run_command(int sock)
{
    // argv holds pointers into these strings, so the vector must stay alive and unchanged until
    // the program has been started.
    const std::vector<std::string> words = split_command(m_command);
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const int fds[3] = {sock, sock, sock};
    // A first word without a slash, such as "smbd", selects the mode with PATH; "/usr/sbin/smbd"
    // selects the default one.
    const int mode = words[0].find('/') == std::string::npos ? PELOR_EXEC_WITH_PATH : PELOR_EXEC_DEFAULT;
    const pid_t pid = pelor_sys_execvx(mode, argv[0], argv.data(), fds, 3, nullptr);
    if (pid < 0)
        MAVO::log.printf(PELOR_LOG_ERR, "fork failed: %s", strerror(errno));
    else
        MAVO::log.printf(PELOR_LOG_INFO, "Executing sfd %d pid %d: %s", m_fd, static_cast<int>(pid), m_command.c_str());
    ::close(sock);
}

void initialize_inetd()
{
    const std::string nosvc = program_path("pelor-nosvc.sh");
    char smbd[4097];
    snprintf(smbd, sizeof smbd, "%s;-s;%s", cfg.smbd.str().c_str(), cfg.smb_conf.str().c_str());
    const std::string smbd_command = smbd;
    // Port 445 of address 5 gets the stub only when client SMB is disabled, while port 139 of that
    // address gets it in every case.
    if (cfg.flag(Cfg_flag::disable_clientsmb))
        Slirp_connection::create(5, 445, "nosvc-5-445", nosvc.c_str(), false);
    Slirp_connection::create(5, 139, "nosvc-5-139", nosvc.c_str(), false);
    Slirp_connection::create(4, 445, "smbd-4-445", smbd_command.c_str(), false);
    Slirp_connection::create(4, 139, "smbd-4-139", smbd_command.c_str(), false);
    if (!is_installing()) {
        Slirp_connection::create(4, 1984, "guestsvc", "handled-internally", true);
        Slirp_connection::create(4, 2017, "guestsvc2", "handled-internally", true);
    }
}

}  // namespace Runtime
