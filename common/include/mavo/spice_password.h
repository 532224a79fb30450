// Where a desktop's own SPICE password is kept: a file beside its "vnc.socket" in its runtime
// directory, the service account's alone. The runtime writes a fresh one at every start of
// QEMU and sets it through the monitor; the broker reads it to answer the desktop's SPICE
// server for a viewer with a ticket. A desktop whose viewers reach its SPICE port straight (a
// direct connection) or over TLS has none.
#pragma once

#include <string>

namespace MAVO {

inline std::string spice_password_file(const std::string& vnc_socket)
{
    const size_t slash = vnc_socket.rfind('/');
    return slash == std::string::npos ? std::string() : vnc_socket.substr(0, slash) + "/spice.password";
}

}  // namespace MAVO
