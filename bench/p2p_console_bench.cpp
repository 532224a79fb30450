// Fetching a 4 MiB torrent file from the console stand-in over TLS (test CA), with the
// distributor's console client and with curl(1) fetching the same file from the same server in
// the same run (one curl process per fetch). Runs in the tests' sandbox.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fake_mc.h"
#include "mavo/debug.h"
#include "p2p_mc.h"
#include "sandbox.h"

namespace {

constexpr size_t kSize = 4u << 20;
pelor_test::Fake_mc* g_mc = nullptr;
const char* const kPath = "/mc/unauth/gettorrent?name=win10";

void BM_McClientGet(benchmark::State& state)
{
    for (auto _ : state) {
        McClient c("127.0.0.1", g_mc->port_text(), PELOR_LOG_INFO);
        std::vector<char> body;
        if (c.get(c.get_urlheader() + kPath, body, true) != 0 || body.size() != kSize)
            state.SkipWithError("GET failed");
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_CurlGet(benchmark::State& state)
{
    std::string url = "https://127.0.0.1:" + g_mc->port_text() + kPath;
    std::string ca = pelor_test::Fake_mc::ca_file();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("curl", "curl", "-s", "-f", "--cacert", ca.c_str(), "-o", "/dev/null", url.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_McClientGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    {
        pelor_test::Fake_mc mc;
        if (!mc.ready())
            return 1;
        mc.set_reply("/mc/unauth/gettorrent@name=win10.reply", "HTTP/1.0 200 OK\n\n" + std::string(kSize, 't'));
        setenv("PELOR_HTTPS_CA_FILE", pelor_test::Fake_mc::ca_file().c_str(), 1);
        g_mc = &mc;
        benchmark::RunSpecifiedBenchmarks();
        g_mc = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
