// The stand-in web management console (tests/fakes/fake-mc.cpp) as a child process of a test:
// HTTPS on 127.0.0.1 with a test CA (or plain HTTP), replies from fixture directories (a
// per-instance overlay that the test writes first, then tests/data/mc unless told otherwise),
// the console's accounts (add_user), and every request it received, byte for byte.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace pelor_test {

// TLS material made once per test program (tests/support/make-mc-certs.sh): ca.pem, server.pem
// and server.key for 127.0.0.1, selfsigned.pem/.key, wronghost.pem/.key, second.pem/.key. Returns the directory.
const std::string& mc_tls_dir();

class Fake_mc {
public:
    struct Options {
        bool tls = true;
        // Certificate base name in mc_tls_dir(): "server", "selfsigned", "wronghost", or
        // "second" (for 127.0.0.2, a second host of the same namespace).
        std::string cert = "server";
        std::string addr;  // IPv4 address to listen on; empty: 127.0.0.1
        int port = 0;      // 0: any free port
        // Every answer waits this long after its request was read (a reply file's
        // "Fake-Delay-Ms: N" line overrides it for that answer).
        int delay_ms = 0;
        // Searched after the overlay; default tests/data/mc.
        std::vector<std::string> fixture_dirs = {std::string(PELOR_TEST_DATA_DIR) + "/mc"};
    };

    Fake_mc();
    explicit Fake_mc(const Options& options);
    ~Fake_mc();
    Fake_mc(const Fake_mc&) = delete;
    Fake_mc& operator=(const Fake_mc&) = delete;

    bool ready() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string port_text() const { return std::to_string(m_port); }
    // The test CA that signed the server certificate.
    static std::string ca_file() { return mc_tls_dir() + "/ca.pem"; }

    // The console's account of name with password (a new password for an existing account).
    // The console knows no other users: every password login of anybody else is refused.
    void add_user(const std::string& name, const std::string& password);
    // The stand-in's account store (fake-mc -accounts).
    std::string accounts_file() const { return m_state / "accounts"; }

    // Writes overlay/<path><suffix> (suffix e.g. ".reply", ".POST.reply", "@username=x.reply").
    void set_reply(const std::string& path_and_suffix, const std::string& reply);
    const std::string& overlay() const { return m_overlay.path(); }

    // The requests received so far, oldest first, exactly as sent.
    std::vector<std::string> requests() const;
    // The newest request, "" when none came.
    std::string last_request() const;
    std::string log() const;
    // The most requests that were being answered at one time so far (0 before the first).
    int max_active() const;
    void stop();

private:
    Temp_dir m_overlay{"fake-mc-fixtures"};
    Temp_dir m_state{"fake-mc-state"};
    pid_t m_pid = -1;
    int m_port = 0;
};

// Points the console address file of the service account at host (PELOR_MAVO_CMADDR).
void write_mc_address(const std::string& host);

}  // namespace pelor_test
