// What the user agent and the share services send that the runtime parses: a stream of 36-byte
// records (with the log line that may follow one) read by User_agent until it drops the
// connection or the stream ends (without the queries that ask the console), and the share text
// "user:password:flag". No input crashes, and the share text's parts always put the text back
// together.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channels.h"
#include "configuration.h"
#include "fuzz_util.h"
#include "mavo/session.h"
#include "tevo_connection.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    // The configuration a running runtime always has: a provisioned desktop and its user.
    Runtime::cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    Runtime::state.user_name = "fuzz";
    return 0;
}

namespace {

void records(const uint8_t* data, size_t size)
{
    // The cloud-disk and whitelist queries ask the console, and file transfers (their own
    // target) write files: here they become pings, found where the agent will read a record
    // (a log line's 256 bytes follow type 212).
    std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at + 36 <= input.size();) {
        const uint8_t type = static_cast<uint8_t>(input[at]);
        if (type == 17 || type == 32 || type == 19 || type == 21)
            input[at] = static_cast<char>(255);
        at += 36 + (type == 212 ? 256 : 0);
    }
    data = reinterpret_cast<const uint8_t*>(input.data());
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0)
        abort();
    // The whole input waits in the socket and then its end: no read waits for its timeout.
    if (size > 0 && ::send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        abort();
    ::shutdown(pair[1], SHUT_WR);
    Runtime::User_agent agent("/home/fuzz");
    agent.new_fd(pair[0]);
    for (size_t turns = 0; agent.fd() >= 0 && turns <= size / 36 + 1; ++turns)
        agent.handle_io();
    if (agent.fd() >= 0)
        agent.new_fd(-1);
    ::close(pair[1]);
    Runtime::state.messages_to_guest.clear();
}

void share_text(const std::string& text)
{
    const Runtime::Share_info info = Runtime::parse_share_info(text);
    const size_t first = text.find(':'), last = text.rfind(':');
    const bool complete = first != std::string::npos && last != first;
    if (!complete && (!info.user.empty() || !info.password.empty() || info.flag))
        abort();
    if (complete && text.compare(0, info.user.size() + 1 + info.password.size() + 1,
                                 info.user + ":" + info.password + ":") != 0)
        abort();
    const std::string shown = Runtime::hide_share_password(text);
    if (complete && shown != info.user + ":<hidden>" + text.substr(last))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        share_text(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    else
        records(data + 1, size - 1);
    return 0;
}
