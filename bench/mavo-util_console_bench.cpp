// One console command of the administration utility end to end, in the test sandbox (as
// scripts/bench runs it): process start, the master's address from the stand-in node service,
// one HTTPS GET of the stand-in console (`--dt-status --username alice`). Against curl making
// the same GET of the same console in the same run. Compare the real-time means.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/libpelorpro/svc_test_util.h"
#include "fake_mc.h"
#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "sandbox.h"

namespace {

constexpr int instance = 23;
const std::string tool = std::string(PELOR_BINARY_DIR) + "/src/tools/mavo-util/mavo-util";
pelor_test::Fake_mc* g_mc = nullptr;

void run_once(benchmark::State& state, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        state.SkipWithError("the request failed");
}

void BM_util_dt_status(benchmark::State& state)
{
    for (auto _ : state)
        run_once(state, {tool, "--dt-status", "--username", "alice", "--test-instance", std::to_string(instance)});
}
BENCHMARK(BM_util_dt_status)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_curl_same_get(benchmark::State& state)
{
    const std::string url = "https://127.0.0.1:" + g_mc->port_text() + "/mc/unauth/getSessionStatus?username=alice";
    for (auto _ : state)
        run_once(state, {"/usr/bin/curl", "-sf", "--cacert", pelor_test::Fake_mc::ca_file(), "-o", "/dev/null", url});
}
BENCHMARK(BM_curl_same_get)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pelor_test::enter_sandbox();
    pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=ERR\n");
    MAVO::log.set_level(PELOR_LOG_ERR);
    {
        pelor_test::Fake_mc mc;
        mc.set_reply("/mc/unauth/getSessionStatus.reply", "HTTP/1.0 200 OK\n\n[{\"session\":\"win10\"}]");
        svc_test::Fake_service svc(MAVO::Svc::get_socket(instance), {"-cm-addr", "127.0.0.1"},
                                   "/var/log/mavo/fake-svc-bench.txt");
        if (!mc.ready() || !svc.ready()) {
            fprintf(stderr, "the stand-ins did not start\n");
            return 1;
        }
        setenv("PELOR_HTTPS_CA_FILE", pelor_test::Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
        g_mc = &mc;
        benchmark::RunSpecifiedBenchmarks();
        g_mc = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
