// QEMU started from a test as the run loop starts it, with the descriptor map of a server
// desktop, and the monitor channel served while the test waits for what QEMU does.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "channels.h"
#include "kvm_args.h"
#include "mavo/sys.h"
#include "runtime_core.h"
#include "sandbox.h"

namespace runtime_test {

using namespace Runtime;
using namespace std::chrono_literals;

// Starts QEMU with the line and the map the run loop builds; the monitor's near end stays in
// state.monitor.
inline pid_t start_qemu(Qemu_args& line, int tap)
{
    std::vector<std::string> words = line.argv();
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<int> map(s_qemu_fd_count, -1);
    map[0] = map[1] = state.monitor->new_fd();
    map[2] = 2;
    map[3] = tap;
    map[4] = state.rdp_listen_fd;
    map[8] = state.spice_listen_fd;
    map[9] = state.usb_listen_fd;
    map[11] = state.vnc_listen_fd;
    map[12] = state.pulseaudio_listen_fd;
    map[13] = state.sinker_listen_fd;
    set_kvm_nic_fds(map);
    return pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), map.data(), static_cast<int>(map.size()),
                            nullptr);
}

// Lets the monitor channel read what QEMU printed until `done` or the deadline.
inline bool serve_monitor_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s)
{
    return pelor_test::wait_until(
        [&] {
            state.monitor->handle_io();
            return done();
        },
        limit, 100ms);
}

}  // namespace runtime_test
