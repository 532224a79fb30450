// What a Mavotevod object needs in the sandbox before it can be constructed: the service
// settings and the local API's certificate and DH parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mavo/sys.h"
#include "sandbox.h"

namespace tevod_test {

inline void prepare_daemon_files()
{
    pelor_test::write_service_settings();
    pelor_set_paths();
    std::string ca = "/var/run/mavo/tevod-ca";
    std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
    ASSERT_EQ(system(("sh " + script + " " + ca + " '' IP:127.0.0.1 >/dev/null 2>&1").c_str()), 0);
    pelor_test::write_file(std::string(ETCPATH) + "/mavotevod-server.pem",
                           pelor_test::read_file(ca + "/server-bundle.pem"), 0600);
    pelor_test::write_file(std::string(ETCPATH) + "/mavotevod-dh2048.pem", pelor_test::read_file(ca + "/dh2048.pem"));
}

}  // namespace tevod_test
