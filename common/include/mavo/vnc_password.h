// Where a desktop's own VNC password is kept: a file beside its "vnc.socket" in its runtime
// directory, the service account's alone. The runtime writes a fresh one at every start of
// QEMU; the broker reads it to answer the desktop's VNC server for a viewer with a ticket.
#pragma once

#include <string>

namespace MAVO {

inline std::string vnc_password_file(const std::string& vnc_socket)
{
    const size_t slash = vnc_socket.rfind('/');
    return slash == std::string::npos ? std::string() : vnc_socket.substr(0, slash) + "/vnc.password";
}

}  // namespace MAVO
