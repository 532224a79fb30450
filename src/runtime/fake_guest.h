// The fake guest of stress runs: a child of the runtime in place of QEMU that plays the
// guest-service agent on descriptor 6, on a randomised schedule, so that the runtime, the node
// service and the cluster master see a desktop boot without a virtual machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

namespace Runtime {

class State_machine {
public:
    using Action = void (State_machine::*)();

    // `fd` is the guest-service channel (6 in the fake guest).
    explicit State_machine(int parent, int fd = 6);
    [[noreturn]] void run();
    // At second rand8 * spread + base + rand8 (the first draw first); an action already at that
    // second is replaced.
    void schedule(int base, int spread, const std::string& name, Action action);

    void start();
    void connect();
    void connect2();
    void report_computer_name();
    void available();
    void get_user_info();
    void spice_available();
    void send_q(int now);
    void send_text(const std::string& text);

    const std::map<int, Action>& actions() const { return table; }
    bool is_connected() const { return connected; }
    bool user_info_armed() const { return armed; }

private:
    // Each command goes in the agent's frame; the runtime's answer is read whole, its body kept.
    void send_frame(uint32_t cmd, const void* body = nullptr, size_t len = 0);
    std::string read_answer();

    std::map<int, Action> table;
    time_t start_time;
    int parent;
    bool connected = false;
    bool armed = false;
    int fd;
};

int rand8();
[[noreturn]] void fake_guest_main(int parent, const int* fds, int n);

}  // namespace Runtime
