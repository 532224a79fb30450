// Facts about the host (architecture, processors, memory, time zone) and time helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

typedef enum {
    ARCH_TYPE_X86_64 = 0,
    ARCH_TYPE_AARCH64 = 1,
    ARCH_TYPE_MIPS64 = 2,
    ARCH_TYPE_SW_64 = 3,
} arch_type_t;

typedef int64_t time_monotonic_t;

// From "uname -m"; a value outside 0..3 when the machine is not recognised.
int Get_Mach_Arch();

// Sleeps (select without descriptors; a signal may end it early).
void pelor_sys_usleep(long useconds);
void pelor_sys_yield();

namespace MAVO {
namespace Sys {

std::string getCPUModelName();
void get_issue(std::string& text);
int get_cpu_sockets();
int get_cpu_sockets_from_lscpu();
int get_cpu_sockets_from_cpuinfo();
int get_cpu_cores();
int get_cpu_count();

std::string time_to_str(time_t t, bool do_full, bool do_short, bool do_date);
std::string time_to_str_full(time_t t);
std::string time_to_str_date(time_t t);
std::string time_to_str_short(time_t t);

time_monotonic_t time_monotonic(bool do_ms = false);
time_monotonic_t time_monotonic_ms();

// 0 and the zone name relative to the posix zoneinfo directory, or a negative code.
int timezone(std::string& name);

}  // namespace Sys

class MemStats {
public:
    MemStats();                         // "/proc/meminfo"
    explicit MemStats(const char* path);  // a file of the same layout
    bool good() const { return m_good; }
    int64_t get(const std::string& key) const;
    int64_t get_total() const;
    int64_t get_free() const;
    int64_t get_used() const;
    int64_t get_total_mb() const { return get_total() / 1024; }
    int64_t get_free_mb() const { return get_free() / 1024; }
    int64_t get_used_mb() const { return get_used() / 1024; }

private:
    void read(const char* path);
    std::map<std::string, int64_t> m_values;
    bool m_good = false;
};

class Countdown {
public:
    explicit Countdown(uint32_t period);
    void reset(uint32_t period);
    bool decrement();
    void expire_on_next_decrement() { m_expire = true; }
    uint32_t get_period() const { return m_period; }
    uint32_t get_counter() const { return m_counter; }

private:
    bool m_expire = false;
    uint32_t m_period = 0;
    uint32_t m_counter = 0;
};

}  // namespace MAVO
