// Unix-domain stream sockets: listeners, clients, deadline-bounded transfers and the passing of
// one open descriptor. The helpers keep no state: each call works on the descriptor it is given.
// Failure is -1 with errno kept where it matters; failures are logged at ERR unless noted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Listening socket bound to filename (backlog 4), or -1 with errno of the failing call. A stale
// socket file at the path is not removed: that is the caller's business.
int pelor_unix_create(const std::string& filename);

// FIONBIO with mode (non-zero: non-blocking); the ioctl's result.
int pelor_unix_setnb(int fd, int mode);

// Accepted descriptor or -1; EINTR and EAGAIN are retried at once.
int pelor_unix_accept(int fd);

// Connected descriptor or -1. With test_only nothing is logged and a successful connection is
// closed at once (result 0): the call only tells whether a server listens at the path.
int pelor_unix_connect(const std::string& filename, bool test_only);

// Bytes sent (fewer than size only when a send returned 0), or -1.
ssize_t pelor_unix_send(int fd, const void* buf, size_t size);

// size when all bytes arrived, 0 when the peer closed, -1 on error or when msecs (> 0) ran out.
ssize_t pelor_unix_recv_nb(int fd, void* buf, size_t size, int msecs);
// The same, also telling how many bytes arrived before it returned (for messages that name the
// count of a short read).
ssize_t pelor_unix_recv_nb(int fd, void* buf, size_t size, int msecs, size_t* got);
ssize_t pelor_unix_recv(int fd, void* buf, size_t size);

// 0 when sendfd went over the socket, -1 otherwise.
int pelor_unix_send_fd(int fd, int sendfd);

// The received descriptor, or -1 when the receive failed or the message did not carry exactly one
// valid descriptor (extra descriptors that arrived are closed).
int pelor_unix_recv_fd(int fd);
