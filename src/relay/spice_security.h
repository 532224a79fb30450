// The link step of a SPICE channel that the broker relays to a desktop. A desktop's SPICE
// server asks for a password of that desktop alone, which its runtime sets through the monitor
// at every start of QEMU and keeps where only the service account reads it; the broker gives
// it in place of the viewer's. The viewer's link message and the server's reply (its public key
// among it) pass unchanged; the ticket the viewer encrypted under that key is read and
// dropped, and the desktop's password, encrypted under the same key, goes to the server. So a
// viewer reaches a display only through the broker, which has checked its desktop's ticket;
// viewers speak SPICE as before and need no password of their own.
#pragma once

#include <string>

namespace MAVO {
namespace Relay {

// The SPICE ticket as a client sends it: the password and its terminating NUL, RSA-OAEP
// encrypted under the server's public key (DER SubjectPublicKeyInfo). Empty when the key is no
// RSA key or the password too long for it.
std::string spice_encrypt_ticket(const std::string& public_key, const std::string& password);

// On `viewer` reads a SPICE link message and passes it to `desktop`, passes the desktop's reply
// back, then answers the desktop's authentication with `desktop_password` and passes its link
// result to the viewer. What follows on both is the channel, relayed unchanged. 0 (also when
// the desktop refused the link before authentication, its refusal passed on), or -1 with `why`.
int spice_bridge_link(int viewer, int desktop, const std::string& desktop_password, std::string& why,
                      int timeout_ms = 10000);

}  // namespace Relay
}  // namespace MAVO
