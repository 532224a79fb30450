// Host facts (architecture, processors, memory, time zone) and time helpers.
//
// The shell commands here are fixed texts; no outside value is ever placed in them (the zone
// files listed by find are summed through an argument vector, not the shell).
#include "mavo/host.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "mavo/debug.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace {

std::string first_line_of(const char* command)
{
    FILE* p = popen(command, "r");
    if (!p)
        return "";
    char buf[256];
    std::string line;
    if (fgets(buf, sizeof(buf), p))
        line = buf;
    pclose(p);
    return line;
}

// Lines of /proc/cpuinfo that begin with `prefix`: their count, or the number of distinct ones.
int count_cpuinfo(const char* prefix, bool distinct, bool* opened = nullptr)
{
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (opened)
        *opened = f != nullptr;
    if (!f)
        return 0;
    std::set<std::string> seen;
    int count = 0;
    char buf[2048];
    std::string line;
    size_t plen = strlen(prefix);
    while (fgets(buf, sizeof(buf) - 1, f)) {
        line += buf;
        bool whole = !line.empty() && line.back() == '\n';
        if (!whole && !feof(f))
            continue;
        if (line.compare(0, plen, prefix) == 0) {
            count++;
            seen.insert(line);
        }
        line.clear();
    }
    fclose(f);
    return distinct ? (int)seen.size() : count;
}

// Output of "/usr/bin/sum <file>" run without a shell; empty on failure.
int sum_of(const std::string& file, std::string& out)
{
    out.clear();
    int p[2];
    if (pipe(p) != 0)
        return -1;
    const char* argv[] = {"/usr/bin/sum", file.c_str(), nullptr};
    // Quiet: thousands of zone files are summed; the start and end of each are not worth a line.
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(p[1], 1);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 2);
        }
        close_range(3, ~0U, 0);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(79);
    }
    close(p[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, n);
    close(p[0]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    size_t nl = out.find('\n');
    if (nl != std::string::npos)
        out.resize(nl);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return 0;
}

// "sum" prints the checksum, the block count and the file's name; only the first two tell
// whether two files are alike.
std::string sum_fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (fields.size() < 2) {
        i = line.find_first_not_of(" \t", i);
        if (i == std::string::npos)
            break;
        size_t e = line.find_first_of(" \t", i);
        fields.push_back(line.substr(i, e == std::string::npos ? std::string::npos : e - i));
        i = e;
    }
    return fields.size() == 2 ? fields[0] + " " + fields[1] : line;
}

}  // namespace

int Get_Mach_Arch()
{
    std::string line = first_line_of("uname -m");
    if (line.find("x86_64") != std::string::npos)
        return ARCH_TYPE_X86_64;
    if (line.find("aarch64") != std::string::npos)
        return ARCH_TYPE_AARCH64;
    if (line.find("mips64") != std::string::npos)
        return ARCH_TYPE_MIPS64;
    if (line.find("sw_64") != std::string::npos)
        return ARCH_TYPE_SW_64;
    return -1;
}

void pelor_sys_usleep(long useconds)
{
    struct timeval tv = {useconds / 1000000, useconds % 1000000};
    select(0, nullptr, nullptr, nullptr, &tv);
}

void pelor_sys_yield()
{
    pelor_sys_usleep(1);
}

namespace MAVO {
namespace Sys {

std::string getCPUModelName()
{
    return first_line_of("cat /proc/cpuinfo | grep model | cut -f2 -d: |  tail -n 1");
}

void get_issue(std::string& text)
{
    text.clear();
    FILE* f = ::fopen("/etc/issue", "r");
    char buf[257];
    bool ok = false;
    if (f) {
        if (fgets(buf, sizeof(buf), f)) {
            size_t len = strlen(buf);
            bool whole = (len > 0 && buf[len - 1] == '\n') || feof(f);
            if (len > 0 && buf[len - 1] == '\n')
                buf[--len] = '\0';
            if (whole && len <= 255) {
                text = buf;
                ok = true;
            }
        }
        fclose(f);
    }
    if (!ok) {
        text.clear();
        flog.ss << "Failed to read issue from " << "/etc/issue";
        flog.log(PELOR_LOG_WARN);
    }
}

int get_cpu_sockets()
{
    int arch = Get_Mach_Arch();
    switch (arch) {
    case ARCH_TYPE_X86_64:
        return get_cpu_sockets_from_cpuinfo();
    case ARCH_TYPE_AARCH64:
    case ARCH_TYPE_MIPS64:
    case ARCH_TYPE_SW_64:
        return get_cpu_sockets_from_lscpu();
    default:
        flog.ss << "Unsupported arch: " << arch;
        flog.log(PELOR_LOG_WARN);
        return 1;
    }
}

int get_cpu_sockets_from_lscpu()
{
    std::string line = first_line_of("LC_ALL=C lscpu | grep 'Socket(s):'");
    if (line.size() <= 10)
        return 1;
    int n = atoi(line.c_str() + 10);
    return n > 0 ? n : 1;
}

int get_cpu_sockets_from_cpuinfo()
{
    int n = count_cpuinfo("physical id", true);
    return n > 0 ? n : 1;
}

int get_cpu_cores()
{
    int n = count_cpuinfo("core id", true);
    return n > 0 ? n : 1;
}

int get_cpu_count()
{
    int n = count_cpuinfo("processor", false);
    return n > 0 ? n : 1;
}

std::string time_to_str(time_t t, bool do_full, bool do_short, bool do_date)
{
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return "<failed to convert time_t to str>";
    const char* fmt = do_short ? "%H:%M:%S" : do_date ? "%Y-%m-%d" : "%Y-%b-%d %H:%M:%S";
    char buf[128];
    size_t n = strftime(buf, sizeof(buf), fmt, &tm);
    if (n == 0)
        return "<failed to convert time_t to str>";
    std::string s(buf, n);
    if (do_full) {
        snprintf(buf, sizeof(buf), " (%ld)", (long)t);
        s += buf;
    }
    return s;
}

std::string time_to_str_full(time_t t)
{
    return time_to_str(t, true, false, false);
}

std::string time_to_str_date(time_t t)
{
    return time_to_str(t, false, false, true);
}

std::string time_to_str_short(time_t t)
{
    return time_to_str(t, false, true, false);
}

time_monotonic_t time_monotonic(bool do_ms)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return do_ms ? (time_monotonic_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 : (time_monotonic_t)ts.tv_sec;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return do_ms ? (time_monotonic_t)tv.tv_sec * 1000 + tv.tv_usec / 1000 : (time_monotonic_t)tv.tv_sec;
}

time_monotonic_t time_monotonic_ms()
{
    return time_monotonic(true);
}

int timezone(std::string& name)
{
    const char* localtime_path = "/etc/localtime";
    if (access(localtime_path, F_OK) != 0) {
        flog.ss << localtime_path << " does not exist, cannot tell timezone";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::vector<std::string> lines;
    int rc = exec_to_array("/usr/bin/sum /etc/localtime", lines);
    if (rc < 0)
        return rc;
    if (lines.empty()) {
        flog.ss << "empty sum?";
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    const std::string local_sum = lines[0];
    if (MAVO::log.level_info()) {
        flog.ss << "sum of /etc/localzone: '" << local_sum << "'";
        flog.log(PELOR_LOG_INFO);
    }
    const std::string dir = "/usr/share/zoneinfo/posix";
    if (access(dir.c_str(), R_OK | X_OK) != 0) {
        flog.ss << dir << " not found, cannot determine timezone";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    std::vector<std::string> files;
    rc = exec_to_array("/usr/bin/find " + dir + " -type f", files);
    if (rc < 0)
        return rc;
    if (MAVO::log.level_verbose()) {
        flog.ss << "checking " << files.size() << " zoneinfo file(s)";
        flog.log(PELOR_LOG_VERBOSE);
    }
    for (const auto& file : files) {
        std::string sum;
        if (sum_of(file, sum) < 0)
            continue;
        if (sum.empty()) {
            flog.ss << "empty sum for " << file;
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (sum_fields(sum) == sum_fields(local_sum)) {
            if (MAVO::log.level_info()) {
                flog.ss << "found match: '" << sum << "' " << file;
                flog.log(PELOR_LOG_INFO);
            }
            name = file.compare(0, dir.size() + 1, dir + "/") == 0 ? file.substr(dir.size() + 1) : file;
            return 0;
        }
    }
    flog.ss << "timezone cannot be determined";
    flog.log(PELOR_LOG_WARN);
    return -1;
}

}  // namespace Sys

MemStats::MemStats()
{
    read("/proc/meminfo");
}

MemStats::MemStats(const char* path)
{
    read(path);
}

void MemStats::read(const char* path)
{
    FILE* f = ::fopen(path, "r");
    if (!f) {
        m_good = false;
        flog.ss << "failed to read from /proc/meminfo";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    m_good = true;
    char buf[129];
    while (fgets(buf, sizeof(buf), f)) {
        size_t len = strlen(buf);
        if (len > 0 && buf[len - 1] == '\n')
            buf[--len] = '\0';
        else if (!feof(f))
            break;  // a line longer than 127 characters ends the reading
        char* save = nullptr;
        char* key = strtok_r(buf, ":", &save);
        char* value = key ? strtok_r(nullptr, ":", &save) : nullptr;
        if (!key || !value)
            continue;
        int64_t v = strtoll(value, nullptr, 10);
        m_values[key] = v;
        if (MAVO::log.level_verbose()) {
            flog.ss << "meminfo: " << key << "=" << v;
            flog.log(PELOR_LOG_VERBOSE);
        }
    }
    fclose(f);
}

int64_t MemStats::get(const std::string& key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? 0 : it->second;
}

int64_t MemStats::get_total() const
{
    return get("MemTotal");
}

int64_t MemStats::get_free() const
{
    return get("MemFree") + get("Buffers") + get("Cached");
}

int64_t MemStats::get_used() const
{
    return get_total() - get_free();
}

Countdown::Countdown(uint32_t period)
{
    reset(period);
}

void Countdown::reset(uint32_t period)
{
    if (period != 0)
        m_period = period;
    m_counter = m_period;
    m_expire = false;
    if (MAVO::log.level_verbose())
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Counter set to %d", (int)m_counter);
}

bool Countdown::decrement()
{
    if (m_counter == 0)
        return false;
    m_counter--;
    if (m_counter == 0 || m_expire) {
        reset(0);
        return true;
    }
    return false;
}

}  // namespace MAVO
