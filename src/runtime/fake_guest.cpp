// The fake guest's schedule and its conversation on the guest-service channel. It speaks the
// agent's framed protocol, so the runtime's reader takes it for a guest; answers are read whole
// (with a time limit, since some commands get none) so that none is left to confuse the next.
#include "fake_guest.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "mavo/debug.h"
#include "mavo/host.h"
#include "mavo/sys.h"

namespace Runtime {

namespace {

constexpr int answer_timeout_ms = 3000;
constexpr uint32_t status_user_available = 4;
constexpr uint32_t spice_protocol_mask = 4;

bool write_all(int fd, const char* data, size_t len)
{
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// All `len` bytes, unless the runtime stays silent for the answer timeout or goes away.
bool read_all(int fd, char* data, size_t len)
{
    while (len > 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, answer_timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, data, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int rand8() { return rand() & 7; }

State_machine::State_machine(int parent, int fd) : start_time(time(nullptr)), parent(parent), fd(fd)
{
    srand(static_cast<unsigned>(start_time));
    schedule(10, 0, "start", &State_machine::start);
    schedule(20, 0, "connect", &State_machine::connect);
    schedule(30, 0, "connect2", &State_machine::connect2);
    schedule(40, 0, "report_computer_name", &State_machine::report_computer_name);
    schedule(60, 10, "available", &State_machine::available);
}

void State_machine::schedule(int base, int spread, const std::string& name, Action action)
{
    const int first = rand8();
    const int second = first * spread + base + rand8();
    table[second] = action;
    MAVO::log.printf(PELOR_LOG_INFO, "action %s: at %s", name.c_str(),
                     MAVO::Sys::time_to_str_short(start_time + second).c_str());
}

void State_machine::run()
{
    for (int now = 0;;) {
        sleep(1);
        // A parent that ended but is not yet reaped still answers the null signal; being
        // handed to another parent tells as well.
        if (getppid() != parent || ::kill(parent, 0) != 0) {
            MAVO::log.printf(PELOR_LOG_WARN, "fake guest process exiting due to parent termination");
            _exit(0);
        }
        ++now;
        const auto row = table.find(now);
        if (row != table.end())
            (this->*(row->second))();
        else if (connected)
            send_q(now);
    }
}

void State_machine::send_frame(uint32_t cmd, const void* body, size_t len)
{
    guest_msg_header h{GUEST_MSG_MAGIC, 0, static_cast<uint64_t>(time(nullptr)) * 1000, cmd,
                       static_cast<uint32_t>(len)};
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    if (body && len > 0)
        bytes.append(static_cast<const char*>(body), len);
    write_all(fd, bytes.data(), bytes.size());
}

std::string State_machine::read_answer()
{
    guest_msg_header h{};
    if (!read_all(fd, reinterpret_cast<char*>(&h), sizeof h) || h.magic != GUEST_MSG_MAGIC ||
        h.datalen > GUEST_MAX_BODY)
        return "";
    std::string body(h.datalen, '\0');
    if (!read_all(fd, body.data(), body.size()))
        return "";
    return body;
}

void State_machine::start()
{
    // "1984" is the agent's greeting; the runtime's protocol start takes it as its body.
    send_frame('1', "1984", 4);
    read_answer();
    send_frame('S');
    read_answer();
}

void State_machine::connect()
{
    send_frame('F');
    read_answer();
}

void State_machine::connect2()
{
    send_frame('f');
    read_answer();
    connected = true;
}

void State_machine::send_text(const std::string& text)
{
    const uint32_t len = static_cast<uint32_t>(text.size());
    std::string body(reinterpret_cast<const char*>(&len), sizeof len);
    body += text;
    send_frame('#', body.data(), body.size());
    read_answer();
}

void State_machine::report_computer_name()
{
    send_text("guest_cmd: status\ncomputer_name: fake-" + std::to_string(getpid()) + "\n");
}

void State_machine::available()
{
    send_frame('l');
    read_answer();
    send_frame('L');
    read_answer();
}

void State_machine::get_user_info()
{
    send_frame('$');
    read_answer();  // 256 bytes of login, 256 of password: not used
}

void State_machine::spice_available()
{
    const uint32_t mask = spice_protocol_mask;
    send_frame('p', &mask, sizeof mask);
    read_answer();
}

void State_machine::send_q(int now)
{
    send_frame('Q');
    const std::string answer = read_answer();
    const uint8_t status = answer.empty() ? 0 : static_cast<uint8_t>(answer[0]);
    if (armed || !(status & status_user_available))
        return;
    armed = true;
    const int t1 = 10 * rand8() + rand8();
    const int t2 = 10 * rand8() + rand8();
    schedule(now + t1, 0, "get_user_info", &State_machine::get_user_info);
    schedule(now + t1 + t2, 0, "spice_available", &State_machine::spice_available);
}

void fake_guest_main(int parent, const int* fds, int n)
{
    MAVO::log.printf(PELOR_LOG_WARN, "fake guest process started");
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    pelor_sys_map_descriptors(fds, n);
    State_machine machine(parent);
    machine.run();
}

}  // namespace Runtime
