// The client end of an image-transfer session: server, credentials, the TLS connection to the
// server's port 48642 and the protocol version agreed at login. Passwords stay in memory only and
// travel in the settings-cipher form (MAVO::Util::encrypt). A copy carries the credentials but
// neither the pending new password nor the connection.
#pragma once

#include <map>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "mavo/download_observer.h"
#include "mavo/map.h"
#include "mavo/smart.h"
#include "mavo/smart_mode.h"
#include "mavo/vuser.h"

namespace MAVO {
namespace Smart {

enum deployment_type_t { TYPE_NONE = 0, TYPE_TEVO_WS = 2, TYPE_TEVO_DRIVE = 4 };
const char* to_str(deployment_type_t type);

class Connection_state {
public:
    enum { DISCONNECTED = 0, CONNECTED = 1, AUTH_FAILED = 2 };
    Connection_state() = default;
    explicit Connection_state(int v) : m_v(v) {}
    operator int() const { return m_v; }
    const char* to_str() const;
    bool is_connected() const { return m_v == CONNECTED; }
    bool is_disconnected() const { return m_v == DISCONNECTED; }
    bool auth_failed() const { return m_v == AUTH_FAILED; }
    void set_connected() { m_v = CONNECTED; }
    void set_disconnected() { m_v = DISCONNECTED; }
    void set_auth_failed() { m_v = AUTH_FAILED; }

private:
    int m_v = DISCONNECTED;
};

// Runs a program from an argument vector (standard input and output on /dev/null) and waits:
// its exit status, or non-zero when it could not be started.
int run_program(const std::string& path, const std::vector<std::string>& args);

class Client : public Composite_user {
public:
    typedef std::map<std::string, std::string> Extra_t;
    static constexpr int port = 48642;
    static constexpr const char* build_tag = "9.tq6";

    Client() = default;
    ~Client() override;
    Client(const Client& other);
    Client& operator=(const Client& other);

    void set(const std::string& server, User& user, const std::string& password, const std::string& new_password);
    void set_pin(const std::string& server, const std::string& pin);
    void set_impersonated_user(const std::string& name) { m_impersonated_user = name; }
    void set_protocol_version(int v) { m_protocol_version = v; }
    int protocol_version() const { return m_protocol_version; }

    const std::string& host() const { return m_host; }
    const std::string& webname() const { return m_webname; }
    const std::string& pin() const { return m_pin; }
    const std::string& password() const { return m_password; }
    Socket* get_sock() { return m_sock.get(); }
    bool is_initialized() const { return m_initialized; }
    bool is_connected() const { return m_sock && m_sock->is_connected(); }

    // 0, -95 (unresolved), -97, -98, -93, or -1 (handshake).
    int connect_to_server(const std::string& host, bool quick);
    int connect(deployment_type_t type, Mode mode, const std::string& uuid, Msg* reply, bool quick,
                const std::string& device, bool without_password, const Extra_t& extra = {});
    int pin_connect(deployment_type_t type, Mode mode, const std::string& uuid, Msg* reply, bool quick,
                    const std::string& device, const Extra_t& extra = {});
    // 1 when the connection is usable, else 0.
    int check_connection();
    void disconnect();

    // Hands the node service's queued events to the server and acknowledges them to the node
    // service once the server took them; `resend` is cleared when nothing is left to send again.
    void forward_events(bool& resend);
    // app = uuid "/" version: the package into `layer` (rewound), its settings into `settings`.
    // 0 or -1.
    int download_one_app(const std::string& app, FILE* layer, FILE* settings, Download_observer& observer);
    // Writes each file record ("path", data, optional "mode" and "size") relative to the current
    // directory; a path that is absolute or climbs with ".." is refused. 0, or -1 at the first
    // record that cannot be written (later ones are not).
    static int unpack_files(const std::vector<MAVO::Util::Map>& sections);
    // Keeps base/mavo-custom.zip and base/mavo-custom equal to the server's package, fetching
    // into `scratch`. 0 (also when nothing changed or the server does not know the request) or
    // a negative code; the old directory stays whenever the new package cannot be unpacked.
    int update_mavo_custom(const std::string& base, const std::string& scratch);

    // The request texts connect and pin_connect send (composing the login clears the new password).
    void compose_login(Msg& m, deployment_type_t type, Mode mode, const std::string& uuid, const std::string& device,
                       bool without_password, const Extra_t& extra);
    void compose_pin_login(Msg& m, deployment_type_t type, Mode mode, const std::string& uuid,
                           const std::string& device, const Extra_t& extra) const;

private:
    void split_server(const std::string& server);
    int login(Msg& m);
    void copy_from(const Client& other);

    std::string m_host;
    std::string m_webname;
    std::string m_pin;
    std::string m_password;
    std::string m_new_password;
    std::string m_impersonated_user;
    std::unique_ptr<Socket> m_sock;
    bool m_initialized = false;
    int m_protocol_version = 0;
};

}  // namespace Smart
}  // namespace MAVO
