// The runtime's client of the client-device daemon's local HTTP interface, and the share
// information that the daemon and the console hand out: "user:password:flag".
#pragma once

#include <string>

namespace Runtime {

class Tevo_connection {
public:
    // The user's share credentials ("username," and the user, percent-encoded).
    int sambainfo(const std::string& user, std::string& out);
    // GET path?<params percent-encoded> on 127.0.0.1:48603; 0, -23 (401, 422), -32 (any other
    // status) or the connection's negative code. The answer's body goes into `out`.
    int send(const std::string& path, const std::string& params, std::string& out);
};

struct Share_info {
    std::string user, password;
    bool flag = false;
};

// The user before the first ":", the flag (a decimal number, non-zero is set) after the last,
// the password between them, so that a ":" inside a password survives. Fewer than two ":"
// give empty fields.
Share_info parse_share_info(const std::string& text);
// The text as it may be logged: the password part (all after a single ":") as "<hidden>".
std::string hide_share_password(const std::string& text);
// The 768-byte block of share user, flag, client-device byte, password and share host.
void fill_share_block(char* block, const Share_info& info, const std::string& host);

}  // namespace Runtime
