// Two host-side scans of the desktop runtime beside what a shell does for the same answer:
//   - the print-job completion test on a 1 GiB spool (sparse, "%%EOF" at its end) against
//     "tail -c 4096 | grep -q %%EOF";
//   - the NUMA placement's scan of running QEMUs with 200 sleepers named "qemu-kvm" against a
//     shell loop reading the same stat, status and cmdline files of every process.
// Each shell run is one process tree started per iteration, as the runtime's own work is one
// call. Run as root inside the test sandbox (scripts/bench does so); scratch files go to
// $TMPDIR and are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "configuration.h"
#include "host_printer.h"
#include "mavo/debug.h"
#include "numa_placement.h"

namespace {

std::string scratch_dir()
{
    static std::string dir = [] {
        std::string templ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/host-bench-XXXXXX";
        return std::string(mkdtemp(templ.data()));
    }();
    return dir;
}

int shell(const std::string& script)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const std::string& spool()
{
    static std::string path = [] {
        const std::string p = scratch_dir() + "/hostprinter";
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const off_t size = off_t(1) << 30;
        if (fd < 0 || ftruncate(fd, size - 6) != 0 || pwrite(fd, "%%EOF\n", 6, size - 6) != 6)
            abort();
        close(fd);
        return p;
    }();
    return path;
}

void BM_CompletionTest(benchmark::State& st)
{
    Runtime::cfg.host_printer_file = spool();
    for (auto _ : st)
        if (!Runtime::host_printer_file_is_ready())
            st.SkipWithError("not complete");
}
BENCHMARK(BM_CompletionTest)->Unit(benchmark::kMicrosecond);

void BM_CompletionTailGrep(benchmark::State& st)
{
    const std::string script = "tail -c 4096 '" + spool() + "' | grep -q %%EOF";
    for (auto _ : st)
        if (shell(script) != 0)
            st.SkipWithError("grep found nothing");
}
BENCHMARK(BM_CompletionTailGrep)->Unit(benchmark::kMicrosecond);

// 200 processes named "qemu-kvm", each with its own "-smp".
std::vector<pid_t>& sleepers()
{
    static std::vector<pid_t> pids = [] {
        std::vector<pid_t> out;
        const std::string link = scratch_dir() + "/qemu-kvm";
        symlink("/bin/sh", link.c_str());
        // They wait on a pipe that stays open until they are killed.
        int fds[2];
        if (pipe(fds) != 0)
            abort();
        for (int i = 0; i < 200; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(fds[0], 0);
                const std::string smp = std::to_string(1 + i % 4) + ",sockets=1";
                execl(link.c_str(), link.c_str(), "-c", "read line", "qemu-kvm", "-smp", smp.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            out.push_back(pid);
        }
        close(fds[0]);
        return out;
    }();
    return pids;
}

void BM_QemuScan(benchmark::State& st)
{
    sleepers();
    auto& s = Runtime::numa_state();
    s.host_cpus = int(sysconf(_SC_NPROCESSORS_CONF));
    for (auto _ : st) {
        Runtime::Numa_node node;
        node.cpus = node.idle_cpus = Runtime::Cpu_set(s.host_cpus);
        node.cpu_count = Runtime::cpu_set_add_list(node.cpus, ("0-" + std::to_string(s.host_cpus - 1)).c_str());
        node.idle_cpus = node.cpus;
        s.nodes.assign(1, node);
        s.node_count = 1;
        Runtime::scan_qemu_processes();
        if (Runtime::node_proc_count(s.nodes[0]) != 32)
            st.SkipWithError("the sleepers were not all seen");
    }
}
BENCHMARK(BM_QemuScan)->Unit(benchmark::kMillisecond);

void BM_QemuScanShell(benchmark::State& st)
{
    sleepers();
    const std::string script =
        "for p in /proc/[0-9]*; do cat $p/stat $p/status $p/cmdline >/dev/null 2>&1; done";
    for (auto _ : st)
        shell(script);
}
BENCHMARK(BM_QemuScanShell)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    MAVO::log.set_level(PELOR_LOG_ERR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (pid_t pid : sleepers()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const std::string dir = scratch_dir();
    unlink((dir + "/hostprinter").c_str());
    unlink((dir + "/qemu-kvm").c_str());
    rmdir(dir.c_str());
    return 0;
}
