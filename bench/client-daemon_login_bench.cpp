// A client device's login through pelorvded's local API against the image-transfer library's
// own login to the same server, in one run. Inside the tests' sandbox (needs root): the real
// mavosmartd beside the stand-in node service and console; in the device namespace the real
// pelorvded beside a stand-in node service and switch ("ovs-vsctl"), across the veth pair.
//   - BM_local_api_login: GET http://127.0.0.1:48603/login?... with the library's HTTP client;
//     the daemon logs in to the server, writes the credential record, asks for the
//     administrator flag and the settings files;
//   - BM_library_login: MAVO::Smart::Client::connect with the same fields, then disconnect.
// The figure of interest is the ratio of the two times per login, printed at the end: what the
// daemon's own work adds (target 1.5 or less).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>

#include "mavo/http_client.h"
#include "mavo/smart_client.h"
#include "mavo/smart_socket.h"
#include "sandbox.h"
#include "smart_server_setup.h"

namespace {

const std::string password = "Bench-pw-1";
constexpr int logins = 30;

struct Setup : smart_bench::Smart_server_setup {
    pid_t device_svc = -1;
    pid_t daemon = -1;

    Setup() : Smart_server_setup("tevod-login-bench")
    {
        std::string bundle = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-server.pem");
        std::string dh = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem");
        device.run([&] {
            pelor_test::write_service_settings("MAVO_SERVER_UUID=dev-1\nPELOR_DBG_MOD_ALL=NOTE\n");
            pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem", bundle, 0600);
            pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", dh);
            pelor_test::write_file("/usr/lib/mavo/bin/ovs-vsctl", "#!/bin/sh\necho smart-dev\n", 0755);
            return 0;
        });
        std::string log = dir / "device-svc.txt";
        device_svc = device.spawn([log] {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod";
            std::string sock = MAVO::Svc::get_socket(0);
            execl(bin.c_str(), bin.c_str(), "-socket", sock.c_str(), "-log", log.c_str(), (char*)nullptr);
            return 79;
        });
        std::string cafile = ca + "/ca.pem";
        daemon = device.spawn([cafile] {
            setenv("SSL_CERT_FILE", cafile.c_str(), 1);
            std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/client-daemon/pelorvded";
            execl(bin.c_str(), bin.c_str(), "-n", (char*)nullptr);
            return 79;
        });
    }
    ~Setup()
    {
        for (pid_t p : {daemon, device_svc}) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }

    // Seconds for `logins` logins made by fn inside the device; negative when one failed.
    double timed(const std::function<int()>& fn)
    {
        std::string out = dir / "timed.out";
        std::string cafile = ca + "/ca.pem";
        int st = device.run([&] {
            setenv("SSL_CERT_FILE", cafile.c_str(), 1);
            MAVO::Smart::Socket::set_timeout_interval();
            if (fn() != 0)  // warm: the first login creates the user's home
                return 1;
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < logins; ++i)
                if (fn() != 0)
                    return 1;
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            pelor_test::write_file(out, std::to_string(s));
            return 0;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return -1;
        return std::stod(pelor_test::read_file(out));
    }
};

Setup* g_setup = nullptr;
double g_api = 0, g_library = 0;

int api_login()
{
    MAVO::Http::Client c("127.0.0.1", "48603", PELOR_LOG_DBG);
    c.set_display_url("/login");
    std::string body;
    int rc = c.get("/login?host_addr=10.99.0.1&user=alice&password=" + password, body, true);
    return rc == 0 && body.find("response_str:") == 0 ? 0 : 1;
}

int library_login()
{
    MAVO::Smart::Client c;
    MAVO::Composite_user u("alice", true);
    c.set("10.99.0.1", u, password, "");
    MAVO::Smart::Msg reply;
    int rv = c.connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", &reply, true, "", false,
                       {{"host", "10.99.0.1"}});
    c.disconnect();
    return rv;
}

void BM_local_api_login(benchmark::State& state)
{
    for (auto _ : state) {
        double s = g_setup->timed(api_login);
        if (s < 0) {
            state.SkipWithError("a login through the local API failed");
            return;
        }
        g_api = s / logins;
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_local_api_login)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_library_login(benchmark::State& state)
{
    for (auto _ : state) {
        double s = g_setup->timed(library_login);
        if (s < 0) {
            state.SkipWithError("a library login failed");
            return;
        }
        g_library = s / logins;
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_library_login)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    pelor_test::enter_sandbox();
    setenv("PELOR_MAVOSMART_TIMEOUT", "10", 1);
    setenv("MAVO_CLUSTER_UUID", "bench-cluster", 1);  // the terminal fields are checked with the console
    benchmark::Initialize(&argc, argv);
    Setup setup;
    g_setup = &setup;
    // The daemon listens once it has registered with its node service.
    if (!pelor_test::wait_until([] { return g_setup->device.run(api_login) == 0; }, std::chrono::seconds(60))) {
        fprintf(stderr, "pelorvded does not answer logins\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    if (g_api > 0 && g_library > 0)
        printf("local API login %.2f ms, library login %.2f ms, ratio %.2f\n", g_api * 1000, g_library * 1000,
               g_api / g_library);
    return 0;
}
