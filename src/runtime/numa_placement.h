// Placement of the virtual machine on one NUMA node of Kunpeng and Phytium hosts: the runtime
// binds its own CPU affinity and memory policy before QEMU starts, so that QEMU inherits both,
// and later moves QEMU's pages back onto that node. Runtimes of one host take turns through a
// lock file. A failed placement only means an unplaced QEMU.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Runtime {

// CPU (or node) numbers below the size it was made for; numbers beyond it are ignored.
class Cpu_set {
public:
    Cpu_set() = default;
    explicit Cpu_set(int cpus) : m_words((cpus + 63) / 64, 0), m_limit(cpus) {}
    size_t bytes() const { return m_words.size() * 8; }
    void set(int n)
    {
        if (n >= 0 && n < m_limit)
            m_words[n / 64] |= uint64_t(1) << (n % 64);
    }
    void clear(int n)
    {
        if (n >= 0 && n < m_limit)
            m_words[n / 64] &= ~(uint64_t(1) << (n % 64));
    }
    bool has(int n) const { return n >= 0 && n < m_limit && (m_words[n / 64] >> (n % 64)) & 1; }
    int count() const;
    int limit() const { return m_limit; }
    bool intersects(const Cpu_set& other) const;
    const uint64_t* words() const { return m_words.data(); }

private:
    std::vector<uint64_t> m_words;
    int m_limit = 0;
};

constexpr int max_node_procs = 32;

struct Numa_node {
    int node_id = 0;
    int bind_vcpus = 0;
    int64_t total_mbs = 0, free_mbs = 0, inactive_file_mbs = 0;
    pid_t procs[max_node_procs] = {};
    Cpu_set idle_cpus, cpus;
    std::vector<uint8_t> distance;
    int cpu_count = 0;
};

void sched_before_run_qemu(int need_cpus, int need_mb);
void migrate_pages_to_dst_node(int pid);
// 0 Phytium, 1 Kunpeng, -1 anything else.
int get_bind_type();
// What one line of lscpu's model names gives.
int bind_type_of(const std::string& lscpu_line);
int get_num_kvm_vcpu_threads(int pid);
void show_nodes();
bool node_and_digits(const dirent* entry);

int count_host_cpus();
int sched_lock();
int sched_unlock();
int discover_nodes();
int scan_qemu_processes();
void account_qemu_process(int pid);
bool is_qemu_kvm_process(int pid);
int read_proc_allowed_cpus(int pid, Cpu_set& allowed);
int node_proc_count(const Numa_node& node);
int place_kunpeng(int need_cpus, int need_mb);
int place_phytium(int need_cpus, int need_mb);
int pick_node_kunpeng(const std::vector<int>& candidates, int need_mb);
int pick_node_phytium(const std::vector<int>& candidates, int need_mb);
Cpu_set take_idle_cpus(const Numa_node& node, int need_cpus);
int bind_cpus(const Cpu_set& set);
int bind_memory_to_node(int node);
void free_nodes();
// "0-3,8,10-11"; empty for an empty set; cut to `size` - 1 characters.
void cpu_set_to_list(char* buffer, size_t size, const Cpu_set& set);
std::string cpu_set_to_list(const Cpu_set& set);
// The CPUs of `text` added; the number of CPUs in the set.
int cpu_set_add_list(Cpu_set& set, const char* text);

// The process-wide record, open to the tests.
struct Numa_state {
    std::vector<Numa_node> nodes;
    int node_count = 0;
    int host_cpus = 0;
    int lock_fd = -1;
    int bound_node = -1;
    Cpu_set bound_cpus;
    int full_memory = 1;
    std::string lock_path = "/var/run/mavo/.pelor-runtime.sched.lock";
    std::string lscpu_command = "lscpu | grep -iE 'Kunpeng|Phytium|S2500|FT-2000'";
};
Numa_state& numa_state();

}  // namespace Runtime
