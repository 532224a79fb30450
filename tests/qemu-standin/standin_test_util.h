// What the stand-in's tests share: the runtime's golden lines and starting the stand-in with a
// descriptor map as the runtime's Launcher does.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mavo/sys.h"
#include "mavo/tcp.h"
#include "sandbox.h"

namespace standin_test {

inline std::string standin_path()
{
    return std::string(PELOR_TEST_FAKES_BIN) + "/qemu-standin";
}

// A golden line of tests/data/runtime/argv without what its builder test appends after the
// arguments (the optional groups and the environment lines).
inline std::vector<std::string> golden_line(const std::string& name)
{
    const std::string text = pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/runtime/argv/" + name + ".argv");
    std::vector<std::string> args;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("[", 0) == 0 || line.rfind("LD_LIBRARY_PATH=", 0) == 0 || line.rfind("cfg cores=", 0) == 0)
            break;
        args.push_back(line);
    }
    return args;
}

// Starts program with argv (argv[0] as given) and fds[i] as descriptor i (negative: /dev/null).
inline pid_t launch(const std::string& program, std::vector<std::string> argv, const std::vector<int>& fds)
{
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    return pelor_sys_execvx(PELOR_EXEC_DEFAULT, program.c_str(), args.data(), fds.data(),
                            static_cast<int>(fds.size()), nullptr);
}

// What the stand-in wrote to its standard output and error, and its exit status.
struct Output {
    std::string out, err;
    int status = -1;
};
inline Output run_standin(const std::vector<std::string>& argv)
{
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    const pid_t pid = launch(standin_path(), argv, {-1, out[1], err[1]});
    ::close(out[1]);
    ::close(err[1]);
    Output o;
    o.out = pelor_test::read_to_end(out[0]);
    o.err = pelor_test::read_to_end(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    ::waitpid(pid, &o.status, 0);
    return o;
}

// Whether the stand-in finds a working KVM here (its own probe, as it decides for a line).
inline bool host_kvm_works()
{
    return run_standin({"qemu-standin", "--probe-accel"}).out == "kvm\n";
}

// A loopback TCP listener and its port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() { fd = pelor_tcp_create(port, true, nullptr); }
    ~Listener() { if (fd >= 0) ::close(fd); }
};

}  // namespace standin_test
