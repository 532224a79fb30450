// The real mavosmartd for benchmarks, inside the tests' sandbox (needs root): beside the
// stand-in node service (the cluster master's "get_organization_info" from a fixture) and the
// stand-in console over HTTPS, with a test CA whose server certificate names 10.99.0.1; clients
// run in the device namespace across the veth pair (10.99.0.2 -> 10.99.0.1:48642).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/libpelorpro/svc_test_util.h"
#include "device_ns.h"
#include "fake_mc.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "sandbox.h"

namespace smart_bench {

struct Smart_server_setup {
    pelor_test::Temp_dir dir;
    pelor_test::Device_ns device;
    pelor_test::Fake_mc mc;
    std::unique_ptr<svc_test::Fake_service> svc;
    std::string ca;
    pid_t pid = -1;

    explicit Smart_server_setup(const std::string& name) : dir(name)
    {
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=NOTE\n");
        ca = dir / "ca";
        std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        if (system(("sh " + script + " " + ca + " '' IP:10.99.0.1 >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("no test CA");
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem",
                               pelor_test::read_file(ca + "/server-bundle.pem"), 0600);
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", pelor_test::read_file(ca + "/dh2048.pem"));
        if (!mc.ready())
            throw std::runtime_error("no stand-in console");
        pelor_test::write_mc_address("127.0.0.1");
        pelor_test::write_file("/usr/lib/mavo/etc/test-mc-ca.pem",
                               pelor_test::read_file(pelor_test::Fake_mc::ca_file()));
        setenv("PELOR_HTTPS_CA_FILE", "/usr/lib/mavo/etc/test-mc-ca.pem", 1);
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
        mkdir((dir / "cm").c_str(), 0755);
        pelor_test::write_file(dir / "cm/get_organization_info.reply", "org_id: org-0\n");
        svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(0),
                                                       std::vector<std::string>{"-cm-fixture", dir / "cm"},
                                                       dir / "svc.txt");
        if (!svc->ready())
            throw std::runtime_error("no stand-in node service");
        pid = fork();
        if (pid == 0) {
            int fd = open((dir / "stderr").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 2);
            std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/smart-server/mavosmartd";
            execl(bin.c_str(), bin.c_str(), (char*)nullptr);
            _exit(79);
        }
        if (!pelor_test::wait_until(
                [] {
                    return pelor_test::try_read_file("/var/log/mavo/1/mavosmartd.txt")
                               .value_or("")
                               .find("Document location: ") != std::string::npos;
                },
                std::chrono::seconds(30)))
            throw std::runtime_error("mavosmartd did not start");
    }
    ~Smart_server_setup()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

};

}  // namespace smart_bench
