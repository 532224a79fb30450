// IPv4 TCP listeners and clients and the timed send that serves any stream socket. Connect
// functions return a descriptor or a negative pelor_err_t code; the others -1 on failure.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

// Listener on sock_port (0: the system picks one and it is written back). nic (dotted IPv4)
// chooses the address; else 127.0.0.1 when loopback_only, else any address.
int pelor_tcp_create(int& sock_port, bool loopback_only, const char* nic);
int pelor_tcp_setnb(int fd, int mode);

// Accepted descriptor (SO_KEEPALIVE set) or -1. *ipaddr, when asked for, gets a malloc'ed copy of
// the peer's dotted address.
int pelor_tcp_accept(int fd, char** ipaddr);

// Connected descriptor or a negative code (-93 unreachable, -97 refused, -96 no network, -98 time-out,
// -85 anything else). hostname only appears in messages. The connection attempt is bounded by
// PELOR_TCP_CONNECT_TIMEOUT_MS (default 30000).
int pelor_tcp_connect_in(in_addr in, const std::string& hostname, unsigned short port);

// Resolves hostname (first IPv4 address) and connects; -95 when it cannot be resolved or is empty.
int pelor_tcp_connect(const std::string& hostname, unsigned short port);
// The same with its own bound on the connection attempt, in milliseconds.
int pelor_tcp_connect_timed(const std::string& hostname, unsigned short port, int timeout_ms);
// The same from a privileged source port (pelor_tcp_reserved_ports), which only root (or a holder
// of CAP_NET_BIND_SERVICE) can bind: the peer can tell the connection came from such a process
// of this host. The port is picked at random in the range and the next one tried while a port is
// taken. A process that may not bind one connects from an ordinary port (ERR line).
int pelor_tcp_connect_reserved(const std::string& hostname, unsigned short port, int timeout_ms);
// The source ports pelor_tcp_connect_reserved binds, as the oldest cluster tools did.
constexpr unsigned short pelor_tcp_reserved_first = 600, pelor_tcp_reserved_last = 1023;
// True for a port below 1024, which an unprivileged process cannot bind.
constexpr bool pelor_tcp_port_is_privileged(unsigned port) { return port > 0 && port < 1024; }

ssize_t pelor_tcp_send(int fd, const void* buf, size_t size);
ssize_t pelor_tcp_recv_nb(int fd, void* buf, size_t size, int msecs);

// 0 when nothing is pending on an idle connection, -1 when data, hang-up or an error is reported.
int pelor_tcp_check_connection(int sfd);

// Sends all of buf, warning once after msecs and giving up after 10 x msecs; bytes sent or -1.
ssize_t tcp_send_timed(int fd, const void* buf, size_t size, int msecs);
// The same for the parts one after the other, sent together; the bytes sent or -1.
ssize_t tcp_sendv_timed(int fd, const iovec* parts, size_t count, int msecs);
