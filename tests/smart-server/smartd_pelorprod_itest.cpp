// The real node service (instance 0, a VDI node) starts the real mavosmartd, which then serves
// TLS clients; stopping the service stops it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "../node-service/svc_itest_util.h"
#include "mavo/smart.h"
#include "mavo/tcp.h"

using namespace std::chrono_literals;

namespace {

TEST(SmartdUnderPelorprod, StartedAndStoppedByTheNodeService)
{
    pelor_test::Temp_dir dir("smartd-svc");
    std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
    ASSERT_EQ(system(("sh " + script + " " + dir.path() + "/ca").c_str()), 0);
    pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem", pelor_test::read_file(dir / "ca/server-bundle.pem"), 0600);
    pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", pelor_test::read_file(dir / "ca/dh2048.pem"));
    setenv("SSL_CERT_FILE", (dir / "ca/ca.pem").c_str(), 1);

    svc_itest::write_node_settings("PELOR_SERVER_ROLE=VDI_Only\nPELOR_MAVO_PUBADDR=127.0.0.1\n");
    svc_itest::install_fakes();
    svc_itest::reset_fakes();
    pelor_test::write_file("/usr/lib/mavo/bin/mavosmartd",
                           pelor_test::read_file(std::string(PELOR_TEST_BINARY_DIR) + "/src/smart-server/mavosmartd"), 0755);
    svc_itest::neutralize_modprobe();
    // The daemon writes its pid file after dropping to the service account.
    ASSERT_EQ(chown("/var/run/mavo", pelor_test::service_uid(), pelor_test::service_gid()), 0);

    pid_t smartd = 0;
    {
        svc_itest::Service svc(0);
        ASSERT_TRUE(svc.ready());
        bool served = pelor_test::wait_until(
            [&] {
                int fd = pelor_tcp_connect("127.0.0.1", 48642);
                if (fd < 0)
                    return false;
                MAVO::Smart::Socket s;
                if (s.handshake(fd, "127.0.0.1") != 0)
                    return false;
                MAVO::Smart::Msg m("mavo_cmd: no_such_thing\n");
                return m.send_recv(s) == -82;
            },
            30s, 200ms);
        EXPECT_TRUE(served) << pelor_test::try_read_file("/var/log/mavo/1/mavosmartd.txt").value_or("");
        smartd = svc_itest::read_pid_file("/var/run/mavo/mavosmartd.pid");
        EXPECT_TRUE(svc_itest::alive(smartd));
        kill(svc.supervisor(), SIGTERM);
        EXPECT_GE(svc.wait_exit(), 0);
    }
    // Its own process group outlives the service's; it notices the service gone by itself.
    EXPECT_TRUE(pelor_test::wait_until([&] { return !svc_itest::alive(smartd); }, 20s));
}

}  // namespace
