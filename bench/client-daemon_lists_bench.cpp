// A client device's desktop-list refresh for 100 desktops against what it cannot do without, in
// one run: the real mavosmartd (with the stand-in node service and console) lists alice's 100
// desktops; in the device namespace the daemon's object, logged in beside a stand-in node service,
// keeps the same 100 desktops locally.
//   - BM_refresh_desktop_lists: Mavotevod::refresh_desktop_lists (the connection check, one
//     "get_desktop_list" exchange, the merge into the map, the local list with its running
//     state and the merge of each local desktop);
//   - BM_exchange_and_load: the same "get_desktop_list" exchange and a MAVO::Session_list load
//     with its running state, done alone.
// The figure of interest is the ratio of the two times per refresh, printed at the end: what the
// merge adds (target 1.3 or less).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "mavo/session_list.h"
#include "mavo/smart_client.h"
#include "mavo/smart_socket.h"
#include "mavotevod.h"
#include "sandbox.h"
#include "smart_server_setup.h"

namespace {

constexpr int desktops = 100;
constexpr int refreshes = 20;
const std::string password = "Bench-pw-1";

std::string name_of(int i)
{
    char b[16];
    snprintf(b, sizeof b, "d-%03d", i);
    return b;
}

struct Setup : smart_bench::Smart_server_setup {
    pid_t device_svc = -1;

    Setup() : Smart_server_setup("tevod-lists-bench")
    {
        const std::string H = pelor_test::service_home();
        for (const char* d : {"/.mavo", "/.mavo-pools", "/.mavo-users"})
            MAVO::mkdir_p(H + d, nullptr);
        const std::string gold = H + "/golds/g-ws";
        pelor_test::write_file(gold + "/mavo.gold.gpu", "is_rud=yes\n");
        pelor_test::write_file(gold + "/settings.local", "PELOR_TITLE=\"Title g-ws\"\n");
        pelor_test::write_file(gold + "/GUEST.IMG", "");
        pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=1\ndetails=4096\nmtime=1700000000\n");
        pelor_test::write_file(dir / "cm/mc_request/mc_mavo_assignMACAddress",
                               "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" "
                               "formattedAddress=\"52:54:00:aa:bb:0c\"/>\n");
        pelor_test::write_file(dir / "cm/mc_request/mc_unauth_incrementConfigValue", "1234\n");
        const std::string alice = MAVO::Composite_user("alice", false).home();
        for (int i = 0; i < desktops; ++i)
            pelor_test::write_file(alice + "/" + name_of(i) + "/.session-info",
                                   "PELOR_SI_TYPE=2000\nPELOR_SI_MASTER=" + gold + "\nVERSION=1\n");
        std::string chown = "chown -R " + std::to_string(pelor_test::service_uid()) + ":" +
                            std::to_string(pelor_test::service_gid()) + " '" + H + "/golds' '" + H +
                            "/.mavo-users' '" + H + "/.mavo-pools' '" + H + "/.mavo'";
        if (system(chown.c_str()) != 0)
            throw std::runtime_error("chown failed");

        std::string bundle = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-server.pem");
        std::string dh = pelor_test::read_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem");
        device.run([&] {
            pelor_test::write_service_settings("MAVO_SERVER_UUID=dev-1\nPELOR_DBG_MOD_ALL=NOTE\n");
            pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem", bundle, 0600);
            pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", dh);
            pelor_test::write_file("/usr/lib/mavo/bin/ovs-vsctl", "#!/bin/sh\necho smart-dev\n", 0755);
            // The device's copies of the same desktops, each with its image and settings.
            const std::string home = H + "/alice";
            for (int i = 0; i < desktops; ++i) {
                const std::string d = home + "/" + name_of(i);
                pelor_test::write_file(d + "/.session-info", "PELOR_SI_TYPE=\"2000\"\nPELOR_SI_MASTER=\"" + d + "\"\n");
                pelor_test::write_file(d + "/mavo.gold", "type=qcow2\nversion=1\ndetails=4096\n");
                pelor_test::write_file(d + "/GUEST.IMG", std::string(4096, 'g'));
                pelor_test::write_file(d + "/settings.local", "PELOR_TITLE=\"t\"\n");
            }
            return 0;
        });
        std::string log = dir / "device-svc.txt";
        device_svc = device.spawn([log] {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod";
            std::string sock = MAVO::Svc::get_socket(0);
            execl(bin.c_str(), bin.c_str(), "-socket", sock.c_str(), "-log", log.c_str(), (char*)nullptr);
            return 79;
        });
    }
    ~Setup()
    {
        kill(device_svc, SIGTERM);
        waitpid(device_svc, nullptr, 0);
    }
};

Setup* g_setup = nullptr;
double g_refresh = 0, g_alone = 0, g_check = 0;

// In the device: a logged-in daemon object; `fn` runs `refreshes` times after one warm run
// (which must fill the map with every desktop when `fills_map`).
// Seconds for the timed runs, or -1.
double timed(const std::function<int(Mavotevod&)>& fn, bool fills_map)
{
    const std::string out = g_setup->dir / "timed.out";
    ::unlink(out.c_str());
    std::string cafile = g_setup->ca + "/ca.pem";
    int st = g_setup->device.run([&] {
        setenv("SSL_CERT_FILE", cafile.c_str(), 1);
        MAVO::Smart::Socket::set_timeout_interval();
        if (!pelor_test::wait_until([] { return pelor_unix_connect(MAVO::Svc::get_socket(0), true) == 0; }))
            return 2;
        if (MAVO::Svc::client.connect_instance("pelorvded", MAVO::Svc::get_socket(0)) != 0)
            return 3;
        Mavotevod d;
        d.remote_user().reset("alice", "10.99.0.1", "");
        MAVO::Composite_user u("alice", true);
        d.get_smart().set("10.99.0.1", u, password, "");
        MAVO::Smart::Msg reply;
        if (d.get_smart().connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", &reply, true, "",
                                  false, {{"host", "10.99.0.1"}}) != 0)
            return 4;
        d.set_connected(reply);
        // Its administrator query may have cost the session: both sides start from a fresh one.
        d.get_smart().disconnect();
        if (d.get_smart().connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", &reply, true, "",
                                  false, {{"host", "10.99.0.1"}}) != 0 ||
            !d.get_smart().check_connection())
            return 7;
        if (fn(d) != 0 || (fills_map && d.desktops().size() != size_t(desktops)))
            return 5;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < refreshes; ++i)
            if (fn(d) != 0)
                return 6;
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pelor_test::write_file(out, std::to_string(s));
        return 0;
    });
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "device: status %d\n", st);
        return -1;
    }
    return std::stod(pelor_test::read_file(out));
}

int refresh(Mavotevod& d) { return d.refresh_desktop_lists(); }

int connection_check(Mavotevod& d) { return d.check_connection() == 0 && d.is_connected() ? 0 : 1; }

int exchange_and_load(Mavotevod& d)
{
    MAVO::Smart::Msg m;
    m << "mavo_cmd: get_desktop_list\nuser_admin: false\n";
    if (m.send_recv(*d.get_smart().get_sock()) != 0 || m.inner().size() != size_t(desktops)) {
        fprintf(stderr, "the server listed %zu desktops\n", m.inner().size());
        return 1;
    }
    MAVO::Session_list list(d.remote_user(), true);
    if (list.load_runtime() != 0 || list.items.size() != size_t(desktops)) {
        fprintf(stderr, "%zu local desktops\n", list.items.size());
        return 1;
    }
    return 0;
}

void BM_refresh_desktop_lists(benchmark::State& state)
{
    for (auto _ : state) {
        double s = timed(refresh, true);
        if (s < 0) {
            state.SkipWithError("a refresh failed");
            return;
        }
        g_refresh = s / refreshes;
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_refresh_desktop_lists)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_exchange_and_load(benchmark::State& state)
{
    for (auto _ : state) {
        double s = timed(exchange_and_load, false);
        if (s < 0) {
            state.SkipWithError("an exchange or load failed");
            return;
        }
        g_alone = s / refreshes;
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_exchange_and_load)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The connection check that opens every refresh (the switch query and a server round trip).
void BM_connection_check(benchmark::State& state)
{
    for (auto _ : state) {
        double s = timed(connection_check, false);
        if (s < 0) {
            state.SkipWithError("a connection check failed");
            return;
        }
        g_check = s / refreshes;
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_connection_check)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    pelor_test::enter_sandbox();
    setenv("PELOR_MAVOSMART_TIMEOUT", "10", 1);
    setenv("MAVO_CLUSTER_UUID", "bench-cluster", 1);
    benchmark::Initialize(&argc, argv);
    Setup setup;
    g_setup = &setup;
    benchmark::RunSpecifiedBenchmarks();
    if (g_refresh > 0 && g_alone > 0)
        printf("refresh_desktop_lists %.2f ms, exchange and load alone %.2f ms, ratio %.2f\n", g_refresh * 1000,
               g_alone * 1000, g_refresh / g_alone);
    if (g_check > 0)
        printf("of which the connection check %.2f ms\n", g_check * 1000);
    return 0;
}
