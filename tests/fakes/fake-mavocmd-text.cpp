// Stand-in for the cluster master's text command socket: every command read from a connection
// is answered, by default with the command's own text, a newline and the end byte 3.
//
//   fake-mavocmd-text [-test N | -socket PATH] [options]
//     -record FILE   each command received is appended as one line
//     -replies DIR   the command X (blanks as "_") is answered from DIR/X: the file's text is
//                    sent as pieces cut at form feeds (\f), each piece as its own write after
//                    the previous one was sent; a piece "@hold" sends nothing more and keeps
//                    the connection open until the client closes it; "@close" closes it
//     -pidfile FILE  written once the socket is bound
//
// "verbose on" / "verbose off" are answered "verbose on\n" / "verbose off\n" plus the end byte
// unless DIR holds a reply for them.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/pubaddr.h"
#include "mavo/unix.h"

namespace {

struct Options {
    std::string socket, record, replies, pidfile;
};

std::vector<std::string> pieces_for(const Options& o, const std::string& cmd)
{
    std::string name = cmd;
    for (char& c : name)
        if (c == ' ' || c == '/')
            c = '_';
    std::ifstream in(o.replies.empty() ? std::string() : o.replies + "/" + name, std::ios::binary);
    if (!in)
        return {cmd + "\n\x03"};
    std::ostringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> pieces;
    std::string text = ss.str();
    size_t start = 0;
    for (;;) {
        size_t ff = text.find('\f', start);
        pieces.push_back(text.substr(start, ff == std::string::npos ? std::string::npos : ff - start));
        if (ff == std::string::npos)
            break;
        start = ff + 1;
    }
    return pieces;
}

void send_all(int fd, const std::string& piece)
{
    size_t off = 0;
    while (off < piece.size()) {
        ssize_t n = send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

// Serves one connection to its end.
void serve(int fd, const Options& o)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::string cmd(buf, size_t(n));
        if (!o.record.empty()) {
            std::ofstream out(o.record, std::ios::app);
            out << cmd << "\n";
        }
        for (const std::string& piece : pieces_for(o, cmd)) {
            if (piece == "@close")
                return;
            if (piece == "@hold") {
                while (recv(fd, buf, sizeof buf, 0) > 0) {
                }
                return;
            }
            send_all(fd, piece);
            // Each piece is read on its own when the client is quick; the client's result
            // must not depend on it either way.
            pollfd pfd{fd, POLLIN, 0};
            poll(&pfd, 1, 50);
            if (pfd.revents & (POLLHUP | POLLERR))
                return;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int instance = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "fake-mavocmd-text: %s needs a value\n", a.c_str());
            return 20;
        }
        std::string v = argv[++i];
        if (a == "-test")
            instance = atoi(v.c_str());
        else if (a == "-socket")
            o.socket = v;
        else if (a == "-record")
            o.record = v;
        else if (a == "-replies")
            o.replies = v;
        else if (a == "-pidfile")
            o.pidfile = v;
        else {
            fprintf(stderr, "fake-mavocmd-text: unknown option %s\n", a.c_str());
            return 20;
        }
    }
    if (o.socket.empty())
        o.socket = MAVO::get_mavocmd_socket(instance);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    unlink(o.socket.c_str());
    int mfd = pelor_unix_create(o.socket);
    if (mfd < 0)
        return 85;
    if (!o.pidfile.empty()) {
        std::ofstream out(o.pidfile);
        out << getpid() << "\n";
    }
    for (;;) {
        int fd = pelor_unix_accept(mfd);
        if (fd < 0)
            continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(mfd);
            serve(fd, o);
            _exit(0);
        }
        close(fd);
    }
}
