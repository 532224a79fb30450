// Sequential write, read or copy throughput of directories, measured with dd and printed in
// MiB/s for a calling script; an optional watchdog ends the whole test after some minutes.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/sys.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const write_file_name = "/iotest.out";
const char* const read_file_name = "/iotest.in";
constexpr long long block_kib = 8;

// Set by the watchdog before it kills dd: the test thread must then leave the ending (and its
// exit status) to the watchdog instead of reporting the killed dd as its own failure.
std::atomic<bool> timed_out{false};

std::string command_text(const std::vector<std::string>& args)
{
    std::string text = "dd";
    for (auto& a : args)
        text += " " + a;
    return text;
}

// dd with `args` (found on PATH, no shell, so a path is only ever a path); its output read and
// dropped, its statistics left on our standard error. 0 or -1.
int run_dd(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe(out) != 0) {
        flog.ss << "popen " << command_text(args) << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::vector<std::string> all = {"dd"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int fds[3] = {-1, out[1], 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, "dd", argv.data(), fds, 3, nullptr);
    int saved = errno;
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        flog.ss << "popen " << command_text(args) << " failed: " << strerror(saved);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    char buffer[512];
    while (true) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        break;
    }
    close(out[0]);
    int status = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    while (timed_out)
        pause();
    if (w < 0) {
        flog.ss << "pclose failed:" << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        flog.ss << "execute dd failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

double now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

// Ends the test after `minutes`: our dd children are killed first, so none outlives the tool.
[[noreturn]] void iospeed_watchdog(std::string minutes)
{
    sleep(static_cast<unsigned>(atoi(minutes.c_str())) * 60);
    flog.ss << "Time is out";
    flog.log(PELOR_LOG_ERR);
    std::cout << "TIMEOUT" << std::endl;
    timed_out = true;
    for (int round = 0; round < 2; ++round) {
        for (pid_t child : Util_proc::children_of(getpid()))
            kill(child, SIGKILL);
        if (round == 0)
            sleep(1);
    }
    exit(-1);
}

}  // namespace

int Util_options::test_iospeed()
{
    if (option.empty())
        return print_error("operation requires --option");
    const bool reads = option == "r" || option == "rw", writes = option == "w" || option == "rw";
    if (reads && readpath.empty())
        return print_error("operation requires --readpath");
    if (writes && writepath.empty())
        return print_error("operation requires --writepath");

    const long long total = testsize.empty() ? 409600000LL : atoll(testsize.c_str()) * 1048576LL;
    const long long blocks = total / (block_kib * 1024);
    auto zero_args = [&](const std::string& file) {
        return std::vector<std::string>{"if=/dev/zero", "of=" + file, "bs=" + std::to_string(block_kib) + "K",
                                        "count=" + std::to_string(blocks)};
    };

    if (!timeout.empty()) {
        // Neither joined nor detached: it ends the process or the process ends it.
        static std::thread* watchdog = new std::thread(iospeed_watchdog, timeout);
        (void)watchdog;
    }

    double elapsed = 0;
    if (option == "w") {
        const std::string out = writepath + write_file_name;
        double start = now();
        if (run_dd(zero_args(out)) != 0)
            return -1;
        elapsed = now() - start;
        MAVO::unlink(out);
    } else if (reads) {
        const std::string in = readpath + read_file_name, out = writepath + write_file_name;
        if (run_dd(zero_args(in)) != 0)
            return -1;
        std::vector<std::string> args = {"if=" + in, option == "r" ? "of=/dev/null" : "of=" + out};
        double start = now();
        int rv = run_dd(args);
        elapsed = now() - start;
        MAVO::unlink(in);
        if (rv != 0)
            return -1;
        if (option == "rw")
            MAVO::unlink(out);
    } else {
        return 0;
    }
    std::cout << "iospeed:" << total / (1048576.0 * elapsed) << "\n";
    return 0;
}
