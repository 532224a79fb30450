// Logins per second of the image-transfer server, against bare TLS handshakes on the same
// listener. Inside the tests' sandbox (needs root): the real mavosmartd beside the stand-in
// node service (the cluster master's "get_organization_info" from a fixture) and the stand-in
// console over HTTPS, clients in the device namespace across the veth pair (10.99.0.2 ->
// 10.99.0.1:48642):
//   - BM_logins_8_clients: 8 client processes, each connecting, handshaking, logging in (a
//     client-device login: console authentication, organisation query) and disconnecting in
//     a loop; logins per second of wall time;
//   - BM_openssl_s_time: `openssl s_time -new` against the same port (one new full handshake
//     after another, the server forking a session for each); handshakes per second.
// The figure of interest is the ratio logins/handshakes, printed at the end; the server forks,
// asks the console and the node service per login, so it should stay above 0.25.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../tests/libpelorpro/svc_test_util.h"
#include "device_ns.h"
#include "fake_mc.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/smart_client.h"
#include "sandbox.h"
#include "smart_server_setup.h"

namespace {

const std::string password = "Bench-pw-1";
constexpr int clients = 8;
constexpr int logins_per_client = 40;

struct Server : smart_bench::Smart_server_setup {
    Server() : Smart_server_setup("smart-login-bench") {}

    // One login of a client device, start to end; 0 or the failure.
    static int one_login()
    {
        MAVO::Smart::Client c;
        MAVO::Composite_user u("alice", false);
        c.set("10.99.0.1", u, password, "");
        int rv = c.connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", nullptr, false, "pc", false, {});
        c.disconnect();
        return rv;
    }

    // Runs the clients at once; false when a login failed.
    bool logins()
    {
        std::string ca_file = ca + "/ca.pem";
        std::vector<pid_t> pids;
        for (int i = 0; i < clients; ++i)
            pids.push_back(device.spawn([&] {
                setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
                pelor_test::write_service_settings();
                MAVO::log.set_level(PELOR_LOG_ERR);
                MAVO::Smart::Socket::set_timeout_interval();
                for (int n = 0; n < logins_per_client; ++n)
                    if (one_login() != 0)
                        return 1;
                return 0;
            }));
        bool ok = true;
        for (pid_t p : pids) {
            int st = 0;
            waitpid(p, &st, 0);
            ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        }
        return ok;
    }

    // Handshakes per second of `openssl s_time -new` for `seconds`; -1 when it failed.
    double s_time(int seconds)
    {
        std::string out = dir / "s_time.out";
        int st = device.run([&] {
            int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string t = std::to_string(seconds);
            execlp("openssl", "openssl", "s_time", "-connect", "10.99.0.1:48642", "-new", "-time", t.c_str(),
                   (char*)nullptr);
            return 127;
        });
        std::string text = pelor_test::try_read_file(out).value_or("");
        std::smatch m;
        if (!WIFEXITED(st) || !std::regex_search(text, m, std::regex(R"((\d+) connections in (\d+) real seconds)")))
            return -1;
        return std::stod(m[1]) / std::max(1.0, std::stod(m[2]));
    }
};

Server* g_server;
double g_logins_per_s, g_handshakes_per_s;

void BM_logins_8_clients(benchmark::State& state)
{
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!g_server->logins()) {
            state.SkipWithError("a login failed");
            return;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        g_logins_per_s = clients * logins_per_client / s;
    }
    state.counters["logins_per_s"] = g_logins_per_s;
}
BENCHMARK(BM_logins_8_clients)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_openssl_s_time(benchmark::State& state)
{
    for (auto _ : state) {
        g_handshakes_per_s = g_server->s_time(10);
        if (g_handshakes_per_s <= 0) {
            state.SkipWithError("openssl s_time failed");
            return;
        }
        state.SetIterationTime(10);
    }
    state.counters["handshakes_per_s"] = g_handshakes_per_s;
}
BENCHMARK(BM_openssl_s_time)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    {
        Server server;
        g_server = &server;
        benchmark::RunSpecifiedBenchmarks();
        g_server = nullptr;
    }
    if (g_logins_per_s > 0 && g_handshakes_per_s > 0)
        printf("logins/s %.1f, handshakes/s %.1f, ratio %.2f\n", g_logins_per_s, g_handshakes_per_s,
               g_logins_per_s / g_handshakes_per_s);
    benchmark::Shutdown();
    return 0;
}
