// The host statistics of the node's "server_update": load, memory, disks and their I/O,
// network rates, CPU figures. A fresh Stats is built and computed for every report; rates are
// measured between successive computes through counters kept once per process (so the first
// compute of a process measures since boot). Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "mavo/session_state.h"

// A byte counter of an interface turned into a rate: kbit/s (1 kbit = 1024 bits) between the
// last two readings at different seconds of the monotonic clock. A new record is all zero, so its
// first update averages over the whole monotonic time.
struct Net_bytes {
    uint32_t rate = 0;
    uint64_t bytes = 0;
    int64_t at = 0;
    void update(uint64_t count);
    // The same at the given monotonic second.
    void update(uint64_t count, int64_t now);
};

struct Net_IF {
    std::string name;
    uint32_t physical = 0;  // 1 physical interface, 0 Open vSwitch bridge
};

// Runs argv[0] with that argument vector (no shell) and collects its standard output.
// The exit status, or -1 when it could not be started.
int run_capture(const std::vector<std::string>& argv, std::string& out);

class Stats {
public:
    typedef std::map<int, MAVO::Session_records::State> sessions_t;

    Stats(int cpu_threads, const sessions_t& sessions);
    Stats(const Stats&) = default;
    // Copies exactly the figures that operator== compares.
    Stats& operator=(const Stats& other);
    bool operator==(const Stats& other) const;
    double loadavg_delta(const Stats& other) const;

    int compute();
    void serialize(std::ostream& out);
    std::string show();

    // Helpers (0 or -1 where they return an int).
    int get_memutil();
    int get_diskutil();
    double get_short_term_loadavg();
    void get_loadavgs(double& short_term, double& long_term, double factor);
    double get_diskIO_sum();
    int get_cpuUtil();
    int get_cpuTotal();
    std::string map_to_string();
    std::string disk_map_to_string(const std::string& which);

    int get_disk_IO_info();
    int get_disk_IO_rate(const std::vector<std::string>& names, const std::vector<std::string>& labels);
    int get_diskInfo();
    int get_disk_capacity(const std::string& disk, double& capacity);
    void get_disk_health_info();
    int get_net_info(bool with_bridges);
    int get_nobr_net();
    int get_net_statistics_device(std::vector<Net_IF>& list, bool with_bridges);
    uint64_t get_net_stat(const std::string& iface, const std::string& counter);
    float get_netratio(const std::string& iface, uint64_t kbps);
    int get_netDuplex(const std::string& iface, std::string& duplex, std::string& link);
    int get_net_bridge();
    static void split_string(const std::string& text, std::vector<std::string>& out, char sep);
    static void trim(std::string& text);

    uint32_t cpu_sockets = 0;
    uint32_t cpu_cores = 0;
    uint32_t cpu_threads = 0;
    const sessions_t& sessions;
    uint32_t mem_util = 0;
    uint32_t mem_eff = 0;
    uint32_t mem_threshold = 0;
    double loadavg = 0;
    uint32_t disk_util = 0;
    double diskIO_sum = 0;
    uint64_t mem_total = 0;
    double cpu_util = 0;
    double cpu_total = 0;
    double net_read_average = 0;
    double net_write_average = 0;
    uint64_t mem_used = 0;
    uint64_t vm_used = 0;
    std::map<std::string, uint64_t> net_rx_kbps;
    std::map<std::string, uint64_t> net_tx_kbps;
    std::map<std::string, float> net_rx_ratio;
    std::map<std::string, float> net_tx_ratio;
    uint64_t disk_total = 0;
    std::map<std::string, double> disk_capacity;
    std::map<std::string, std::string> disk_type;
    std::map<std::string, std::string> disk_health;
    std::map<std::string, double> fs_total_gb;
    std::map<std::string, double> fs_used_gb;
    std::map<std::string, double> fs_used_pct;
    std::map<std::string, double> fs_read_kbps;
    std::map<std::string, double> fs_write_kbps;
    std::map<std::string, std::string> mount_device;
    std::map<std::string, uint64_t> fs_iops;
    double disk_read_average = 0;
    double disk_write_average = 0;
    uint64_t disk_read_write_average = 0;
    std::string net_bridge;

private:
    double used_pct_of_mount(const std::string& mount_point);
};
