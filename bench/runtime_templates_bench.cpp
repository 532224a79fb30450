// Making a disk from a template, beside the tools that do the same work alone: the plain copy
// of a qcow2 template holding 2 GiB of data against cp, and against cp followed by `sync --data`
// of the copy (the copy flushes its destination as it goes, so that a crash leaves no dirty
// gigabytes behind: that peer writes the same bytes to the disk), and convert2enc of the same template
// against one qemu-img convert that writes the same LUKS-encrypted qcow2. Scratch files go to
// $PELOR_BENCH_DIR (default /tmp) and are removed at the end. Run as root (the key file goes
// to the runtime directory, here the scratch directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "configuration.h"
#include "disk_provisioning.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/sys.h"

namespace {

int run(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int fds[3] = {-1, -1, 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, argv[0], argv.data(), fds, 3, nullptr);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes a file's data out and waits for it, outside the timing: each copy starts with no dirty
// data of the template or of the previous round being written back under it.
void settle(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

struct World {
    std::string dir, templ, key;
    World()
    {
        MAVO::log.set_level(PELOR_LOG_ERR);
#ifdef PELOR_FAKES_BIN
        // qemu-img sizes a LUKS key derivation by its thread's CPU time, which a loaded virtual
        // machine can leave at zero; both convert2enc's qemu-img and the peer's get the
        // scheduler's clock.
        setenv("LD_PRELOAD", PELOR_FAKES_BIN "/steady-cputime.so", 1);
#endif
        const char* base = getenv("PELOR_BENCH_DIR");
        dir = std::string(base ? base : "/tmp") + "/pelor-templates-bench";
        MAVO::Sys::rmdir(dir);
        MAVO::mkdir_p_helper(dir + "/x", true, nullptr);
        templ = dir + "/USER.4096";
        run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", templ, "4G"});
        // 2 GiB of data that does not compress to nothing.
        run({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 1G", "-c", "write -P 0xa5 1G 1G", templ});
        Runtime::cfg.rundir = dir;
        Runtime::cfg.userimg_passwd = "YmVuY2gtcGFzcw==";
        key = dir + "/key";
        int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!::write(fd, "YmVuY2gtcGFzcw==", 16);
        ::close(fd);
        settle(templ);
    }
    ~World() { MAVO::Sys::rmdir(dir); }
};

World& world()
{
    static World w;
    return w;
}

void BM_TemplateCopy(benchmark::State& state)
{
    World& w = world();
    const std::string to = w.dir + "/USER.IMG";
    for (auto _ : state) {
        ::unlink(to.c_str());
        if (Runtime::make_in_place(to, [&](const std::string& scratch) {
                return MAVO::Sys::copy_file(w.templ, scratch, nullptr);
            }) != 0)
            state.SkipWithError("copy failed");
        state.PauseTiming();
        settle(to);
        state.ResumeTiming();
    }
    ::unlink(to.c_str());
}

void BM_Cp(benchmark::State& state)
{
    World& w = world();
    const std::string to = w.dir + "/cp.img";
    for (auto _ : state) {
        ::unlink(to.c_str());
        if (run({"cp", w.templ, to}) != 0)
            state.SkipWithError("cp failed");
        state.PauseTiming();
        settle(to);
        state.ResumeTiming();
    }
    ::unlink(to.c_str());
}

void BM_CpSync(benchmark::State& state)
{
    World& w = world();
    const std::string to = w.dir + "/cp-sync.img";
    for (auto _ : state) {
        ::unlink(to.c_str());
        if (run({"cp", w.templ, to}) != 0 || run({"sync", "--data", to}) != 0)
            state.SkipWithError("cp or sync failed");
    }
    ::unlink(to.c_str());
}

void BM_Convert2enc(benchmark::State& state)
{
    World& w = world();
    const std::string to = w.dir + "/ENC.IMG";
    for (auto _ : state) {
        ::unlink(to.c_str());
        if (Runtime::convert2enc(w.templ, to) != 0)
            state.SkipWithError("convert2enc failed");
    }
    ::unlink(to.c_str());
}

void BM_QemuImgConvertLuks(benchmark::State& state)
{
    World& w = world();
    const std::string to = w.dir + "/peer.img";
    for (auto _ : state) {
        ::unlink(to.c_str());
        if (run({"/usr/bin/qemu-img", "convert", "--object", "secret,id=sec0,format=base64,file=" + w.key, "-O",
                 "qcow2", "-o", "encrypt.format=luks,encrypt.key-secret=sec0", w.templ, to}) != 0)
            state.SkipWithError("qemu-img convert failed");
    }
    ::unlink(to.c_str());
}

}  // namespace

BENCHMARK(BM_TemplateCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert2enc)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QemuImgConvertLuks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
