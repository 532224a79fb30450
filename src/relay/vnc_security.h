// The security step of a VNC connection that the broker relays to a desktop. A desktop's VNC
// server asks for a password of that desktop alone, which its runtime sets at every start and
// only the service account reads; the broker answers it, and then asks the viewer, as the
// desktop asked before, for the node's VNC password (PELOR_VNC_PASSWORD) that viewers are given.
// So the node's password opens no desktop by itself: a viewer reaches a display only through
// the broker, with the ticket of its desktop.
#pragma once

#include <string>

namespace MAVO {
namespace Relay {

// The RFB response to a 16-byte VNC authentication challenge under the password (its first 8
// characters).
std::string vnc_auth_response(const std::string& challenge, const std::string& password);

// On `desktop`, a VNC server's connection, authenticates with `desktop_password` (RFB 3.8, VNC
// authentication); then on `viewer` plays the server's part up to the security result: version
// 3.3, 3.7 or 3.8, VNC authentication checked against `viewer_password`. What follows on both
// is the session after security, relayed unchanged. 0, or -1 with `why` (the viewer then got
// the refusal its version expects).
int vnc_bridge_security(int viewer, int desktop, const std::string& desktop_password,
                        const std::string& viewer_password, std::string& why, int timeout_ms = 10000);

}  // namespace Relay
}  // namespace MAVO
