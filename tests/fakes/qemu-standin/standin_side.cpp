// The side process: what the product's QEMU build does on inherited descriptors and stock QEMU
// cannot. SPICE clients accepted on descriptor 8 are handed to QEMU over a private QMP monitor
// ("getfd" with the socket attached, then "add_client"), QMP events become the event bytes on
// descriptor 10, and connections on the 410 forward listeners are relayed to the loopback ports
// QEMU forwards. It ends at the end of file of its monitor, that is with QEMU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "standin.h"

namespace Standin {
namespace {

// The line is built whole and written in one call, because forked relay children share descriptor
// 2 and pieces written separately could mix.
void say(const std::string& text)
{
    const std::string line = "qemu-standin: " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}

// Loops because one write may take only part of the data. On false, some bytes may already be out,
// so the stream cannot be resumed cleanly.
bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// One text message on the monitor, with fd (when >= 0) attached as SCM_RIGHTS.
bool send_qmp(int qmp, const std::string& text, int fd = -1)
{
    if (fd < 0)
        return write_all(qmp, text.data(), text.size());
    iovec iov = {const_cast<char*>(text.data()), text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // Copied bytewise, as CMSG_DATA is not guaranteed to be aligned for an int.
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t n;
    do
        n = ::sendmsg(qmp, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    // A stream socket may take only part of the text, but the descriptor travels with the first
    // bytes. The rest therefore goes as plain data: of 80 bytes with 50 sent, write_all sends the
    // last 30 and no second descriptor.
    return static_cast<size_t>(n) == text.size() || write_all(qmp, text.data() + n, text.size() - n);
}

int connect_loopback(int port)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // QEMU binds its forward a few milliseconds after the start; a client that comes first waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        // Each try gets a new socket, since the state of one whose connect failed is unspecified.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // Saved before close, which may change errno. Only a refused connection is tried again;
        // other errors end the wait at once.
        const int err = errno;
        ::close(fd);
        if (err != ECONNREFUSED || std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One thread runs everything: run() polls, and the handlers change the members without locks. The
// Plan is kept by reference and must outlive the object.
class Side {
public:
    Side(const Plan& plan, int qmp) : plan_(plan), qmp_(qmp) {}

    [[noreturn]] void run()
    {
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGCHLD, SIG_IGN);  // relay children are not waited for
        while (true) {
            // The order here is what the index below relies on: monitor, then descriptor 8 if
            // planned, then the relays in plan order.
            std::vector<pollfd> fds;
            fds.push_back({qmp_, POLLIN, 0});
            if (plan_.spice_on_fd8)
                fds.push_back({8, POLLIN, 0});
            for (const Relay& r : plan_.relays)
                fds.push_back({r.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                say(std::string("poll: ") + std::strerror(errno));
                ::_exit(1);
            }
            // Tests for any event, not just POLLIN, so that a hang-up also leads to the read that
            // finds the end of file.
            if (fds[0].revents && !read_monitor()) {
                remove_private_dir(plan_.private_dir);
                ::_exit(0);
            }
            size_t at = 1;
            // The index advances only when descriptor 8 was added: the relays start at entry 2
            // with it and at entry 1 without it.
            if (plan_.spice_on_fd8 && fds[at++].revents)
                accept_spice();
            for (const Relay& r : plan_.relays)
                if (fds[at++].revents)
                    accept_relay(r);
        }
    }

private:
    // False at the monitor's end of file.
    bool read_monitor()
    {
        char buf[8192];
        const ssize_t n = ::read(qmp_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        // A read error other than the two above counts as the end too, and leads to the same
        // removal and exit.
        if (n <= 0)
            return false;
        input_.append(buf, n);
        // A read may end inside a message. After "{A}\n{B" the first line is handled and "{B"
        // stays in input_ until its line feed arrives.
        for (size_t nl; (nl = input_.find('\n')) != std::string::npos;) {
            const std::string line = input_.substr(0, nl);
            input_.erase(0, nl + 1);
            handle_line(line);
        }
        return true;
    }

    void handle_line(const std::string& line)
    {
        Json::Value msg;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(line.data(), line.data() + line.size(), &msg, &errors) || !msg.isObject())
            return;
        if (msg.isMember("QMP")) {
            send_qmp(qmp_, "{\"execute\":\"qmp_capabilities\"}\n");
            return;
        }
        // Nothing but qmp_capabilities is sent before ready_ is set, so the first return answers
        // it. QMP refuses other commands until then, which is why earlier clients wait. Later
        // returns, those of getfd and add_client, match no case and are dropped.
        if (msg.isMember("return") && !ready_) {
            ready_ = true;
            while (!waiting_.empty()) {
                hand_over(waiting_.front());
                waiting_.pop_front();
            }
            return;
        }
        if (msg.isMember("error")) {
            say("monitor: " + msg["error"].get("desc", "").asString());
            return;
        }
        if (msg.isMember("event"))
            handle_event(msg["event"].asString(), msg["data"]);
    }

    void handle_event(const std::string& event, const Json::Value& data)
    {
        // Type 1 is the main channel. Its host and port are remembered because a client has a
        // connection per channel and SPICE_DISCONNECTED carries no channel type: only the end of
        // this very connection sends byte 2.
        if (event == "SPICE_INITIALIZED" && data["client"]["channel-type"].asInt() == 1) {
            main_host_ = data["client"]["host"].asString();
            main_port_ = data["client"]["port"].asString();
            send_event(1);
        } else if (event == "SPICE_DISCONNECTED" && !main_port_.empty() &&
                   data["client"]["host"].asString() == main_host_ &&
                   data["client"]["port"].asString() == main_port_) {
            main_host_.clear();
            main_port_.clear();
            send_event(2);
        } else if (event == "RESET") {
            // A warm reboot resets twice (the reset, then the firmware's own): one reboot, one byte.
            const auto now = std::chrono::steady_clock::now();
            // The time is renewed by repeats as well, so the second counts from the latest reset:
            // resets at 0, 0.8 and 1.5 s send one byte.
            const bool repeat = last_reset_ && now - *last_reset_ < std::chrono::seconds(1);
            last_reset_ = now;
            if (!repeat)
                send_event(3);
        }
    }

    void send_event(unsigned char byte)
    {
        if (plan_.events_on_fd10)
            (void)!write_all(10, reinterpret_cast<const char*>(&byte), 1);
    }

    void accept_spice()
    {
        const int fd = ::accept4(8, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (ready_)
            hand_over(fd);
        else
            waiting_.push_back(fd);
    }

    // Takes ownership of fd. QEMU receives its own duplicate, so this copy is closed whether or
    // not the sending worked.
    void hand_over(int fd)
    {
        // The number keeps names unique; getfd with a name still in use would replace the
        // descriptor stored under it.
        const std::string name = "standin-spice" + std::to_string(++clients_);
        // Both commands are sent without waiting for answers; a refusal by QEMU shows up later in
        // handle_line as an error.
        if (!send_qmp(qmp_, "{\"execute\":\"getfd\",\"arguments\":{\"fdname\":\"" + name + "\"}}\n", fd) ||
            !send_qmp(qmp_, "{\"execute\":\"add_client\",\"arguments\":{\"protocol\":\"spice\",\"fdname\":\"" +
                                name + "\",\"skipauth\":false}}\n"))
            say("cannot hand a SPICE client to QEMU");
        ::close(fd);
    }

    void accept_relay(const Relay& r)
    {
        const int fd = ::accept4(r.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A child per connection, since connect_loopback may wait up to 30 seconds and the copying
        // lasts as long as the connection; neither may hold up the poll loop.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(qmp_);
            const int port = std::atoi(r.port.c_str());
            const int up = connect_loopback(port);
            if (up < 0) {
                say("relay of descriptor " + std::to_string(r.fd) + ": QEMU's port " + r.port + " does not answer");
                ::_exit(1);
            }
            copy_both_ways(fd, fd, up);
            ::_exit(0);
        }
        ::close(fd);
    }

    const Plan& plan_;
    const int qmp_;
    std::string input_;
    bool ready_ = false;
    // Accepted clients, in order of arrival, owned here until hand_over closes them.
    std::deque<int> waiting_;
    unsigned clients_ = 0;
    std::string main_host_;
    std::string main_port_;
    std::optional<std::chrono::steady_clock::time_point> last_reset_;
};

// Half-closes the writing side of fd: a socket keeps reading, anything else is closed.
void end_writing(int fd, bool& closed)
{
    // On a pipe or terminal shutdown fails with ENOTSOCK, and closing is the way to give the
    // reader an end of file. The flag prevents a second close, which could hit a reused descriptor
    // number.
    if (::shutdown(fd, SHUT_WR) != 0 && errno == ENOTSOCK && !closed) {
        ::close(fd);
        closed = true;
    }
}

}  // namespace

void run_side_process(const Plan& plan, int qmp_fd)
{
    Side(plan, qmp_fd).run();
}

// The two directions end independently, and the call returns when both have ended or poll fails.
// The caller keeps ownership of the sockets.
void copy_both_ways(int a_in, int a_out, int b)
{
    bool a_to_b = true;
    bool b_to_a = true;
    bool a_out_closed = false;
    bool b_closed = false;
    char buf[65536];
    while (a_to_b || b_to_a) {
        // poll skips negative descriptors. Without the -1, a finished direction would keep
        // reporting its end of file and the loop would spin.
        pollfd fds[2] = {{a_to_b ? a_in : -1, POLLIN, 0}, {b_to_a ? b : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (a_to_b && fds[0].revents) {
            const ssize_t n = ::read(a_in, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            // Only this direction ends: a client that half-closes after its request still gets the
            // whole answer from b.
            if (n <= 0 || !write_all(b, buf, n)) {
                a_to_b = false;
                end_writing(b, b_closed);
            }
        }
        if (b_to_a && fds[1].revents) {
            const ssize_t n = ::read(b, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !write_all(a_out, buf, n)) {
                b_to_a = false;
                end_writing(a_out, a_out_closed);
            }
        }
    }
}

int relay_to_unix(const std::string& path)
{
    ::signal(SIGPIPE, SIG_IGN);
    const int fd = pelor_unix_connect(path, false);
    if (fd < 0)
        return 1;
    copy_both_ways(0, 1, fd);
    return 0;
}

// Returns 2 for a bad port, 1 when the connection fails and 0 after the copying.
int relay_to_loopback(const std::string& port)
{
    ::signal(SIGPIPE, SIG_IGN);
    const int number = std::atoi(port.c_str());
    // Text without a leading number becomes 0 in atoi and is refused here. The upper limit must
    // come before the cast, which would turn 65616 into port 80.
    if (number <= 0 || number > 65535)
        return 2;
    const int fd = pelor_tcp_connect("127.0.0.1", static_cast<unsigned short>(number));
    if (fd < 0)
        return 1;
    copy_both_ways(0, 1, fd);
    return 0;
}

}  // namespace Standin
