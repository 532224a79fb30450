// Host statistics: load, memory, the home file system, CPU utilisation and clock, the text
// forms of the report and the change test.
#include "stats.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/host.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

struct CPU_t {
    bool initialised = false;
    uint64_t cur[8] = {};
    uint64_t prev[8] = {};
};

CPU_t g_cpu;

}  // namespace

int run_capture(const std::vector<std::string>& argv, std::string& out)
{
    out.clear();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> v;
    for (auto& a : argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    int fds[3] = {-1, p[1], -1};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, v[0], v.data(), fds, 3, nullptr);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, size_t(n));
    close(p[0]);
    int status = MAVO::Sys::waitpid(pid);
    // A program that could not be executed counts as not started.
    return status == 79 && out.empty() ? -1 : status;
}

Stats::Stats(int threads, const sessions_t& s)
    : cpu_sockets(uint32_t(MAVO::Sys::get_cpu_sockets())), cpu_cores(uint32_t(MAVO::Sys::get_cpu_cores())),
      cpu_threads(uint32_t(threads)), sessions(s)
{
}

Stats& Stats::operator=(const Stats& o)
{
    loadavg = o.loadavg;
    mem_util = o.mem_util;
    mem_eff = o.mem_eff;
    mem_threshold = o.mem_threshold;
    disk_util = o.disk_util;
    net_rx_kbps = o.net_rx_kbps;
    net_tx_kbps = o.net_tx_kbps;
    return *this;
}

bool Stats::operator==(const Stats& o) const
{
    return loadavg == o.loadavg && mem_util == o.mem_util && mem_eff == o.mem_eff && mem_threshold == o.mem_threshold &&
           disk_util == o.disk_util && net_rx_kbps == o.net_rx_kbps && net_tx_kbps == o.net_tx_kbps;
}

double Stats::loadavg_delta(const Stats& o) const { return std::fabs(loadavg - o.loadavg); }

int Stats::compute()
{
    get_memutil();
    get_diskutil();
    get_net_info(false);
    get_net_bridge();
    loadavg = get_short_term_loadavg();
    mem_threshold = uint32_t(MAVO::env->get_int("PELOR_MEMUTIL_THRESHOLD", 95));
    diskIO_sum = get_diskIO_sum();
    get_cpuUtil();
    get_cpuTotal();
    get_disk_IO_info();
    get_diskInfo();
    return 0;
}

int Stats::get_memutil()
{
    mem_util = mem_eff = 0;
    vm_used = 0;
    uint64_t kib = 0;
    for (auto& s : sessions)
        kib += uint64_t(s.second.mem_size() > 0 ? s.second.mem_size() : 0);
    vm_used = kib >> 10;
    MAVO::MemStats mem;
    if (!mem.good())
        return -1;
    int64_t total = mem.get("MemTotal"), used = total - mem.get("MemFree") - mem.get("Buffers") - mem.get("Cached");
    mem_used = used > 0 ? uint64_t(used / 1024) : 0;
    mem_total = total > 0 ? uint64_t(total / 1024) : 0;
    mem_util = mem_total ? uint32_t(mem_used * 100 / mem_total) : 0;
    mem_eff = mem_used ? uint32_t(vm_used * 100 / mem_used) : 0;
    if (MAVO::log.level_verbose()) {
        flog.ss << "Memory stats: used = " << mem_used << " vm_used = " << vm_used << " util = " << mem_util
                << " eff = " << mem_eff;
        flog.log(PELOR_LOG_VERBOSE);
    }
    return 0;
}

int Stats::get_diskutil()
{
    struct statfs st{};
    if (statfs((MAVO::mc_user.home() + "/").c_str(), &st) != 0)
        return -1;
    int64_t used = int64_t(st.f_blocks) - int64_t(st.f_bfree);
    uint64_t divisor = st.f_blocks ? st.f_blocks : 1;
    int64_t util = used * 100 / int64_t(divisor);
    disk_util = util > 0 ? uint32_t(util) : 0;
    disk_total = (uint64_t(st.f_bsize) * divisor) >> 20;
    if (MAVO::log.level_verbose()) {
        flog.ss << "Disk stats: util = " << disk_util;
        flog.log(PELOR_LOG_VERBOSE);
    }
    return 0;
}

void Stats::get_loadavgs(double& short_term, double& long_term, double factor)
{
    short_term = long_term = 0.01;
    FILE* f = fopen("/proc/loadavg", "r");
    if (!f)
        return;
    double a = 0, b = 0, c = 0;
    if (fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3 && cpu_threads > 0) {
        short_term = a / (cpu_threads * factor);
        long_term = c / (cpu_threads * factor);
    }
    fclose(f);
}

double Stats::get_short_term_loadavg()
{
    double s, l;
    get_loadavgs(s, l, 1);
    return s;
}

// The sum of the fourth and fifth columns of iostat's extended device report from its fourth
// line on.
double Stats::get_diskIO_sum()
{
    std::string out;
    if (run_capture({"/usr/bin/iostat", "-d", "-k", "-x"}, out) < 0) {
        flog.ss << "popen diskIO_sum.sh   failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    std::istringstream in(out);
    std::string line;
    double count = 0;
    for (int nr = 1; std::getline(in, line); ++nr) {
        if (nr < 4)
            continue;
        std::istringstream words(line);
        std::string w[5];
        for (auto& x : w)
            words >> x;
        count += atof(w[3].c_str()) + atof(w[4].c_str());
    }
    // The value went through a printed line before: the same precision as awk's print.
    char text[64];
    snprintf(text, sizeof(text), "%.6g", count);
    return atof(text);
}

int Stats::get_cpuUtil()
{
    FILE* f = fopen("/proc/stat", "r");
    if (!f) {
        flog.ss << "fopen /proc/stat failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    unsigned long long v[8] = {};
    int n = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                   &v[7]);
    fclose(f);
    if (n < 4)
        return -1;
    for (int i = 0; i < 8; ++i)
        g_cpu.cur[i] = v[i];
    float busy;
    if (!g_cpu.initialised) {
        g_cpu.initialised = true;
        float total = 0;
        for (auto c : g_cpu.cur)
            total += float(c);
        busy = total > 0 ? 100.0f - float(g_cpu.cur[3]) * (100.0f / total) : 0.0f;
    } else {
        int64_t d[8];
        float total = 0;
        for (int i = 0; i < 8; ++i) {
            d[i] = int64_t(g_cpu.cur[i] - g_cpu.prev[i]);
            total += float(d[i]);
        }
        if (d[3] < 0)
            d[3] = 0;
        if (total <= 0)
            total = 1;
        busy = 100.0f - float(d[3]) * (100.0f / total);
    }
    cpu_util = std::trunc((double(busy) * 1000 + 5) / 10) / 100;
    for (int i = 0; i < 8; ++i)
        g_cpu.prev[i] = g_cpu.cur[i];
    if (MAVO::log.level_verbose()) {
        flog.ss << "CPU stats: util = " << cpu_util;
        flog.log(PELOR_LOG_VERBOSE);
    }
    return 0;
}

// The clock rates of all logical CPUs: the "cpu MHz" lines of /proc/cpuinfo, read directly.
int Stats::get_cpuTotal()
{
    int arch = Get_Mach_Arch();
    if (arch == 1 || arch == 2) {
        cpu_total = atof(MAVO::env->get_def("PELOR_SERVER_CPU_HZ", "2.6"));
    } else {
        std::ifstream in("/proc/cpuinfo");
        if (!in) {
            flog.ss << "popen cpuTotal failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        std::string line;
        double mhz = 0;
        while (std::getline(in, line)) {
            if (line.find("cpu MHz") == std::string::npos)
                continue;
            std::istringstream words(line);
            std::string w[4];
            for (auto& x : w)
                words >> x;
            mhz += atof(w[3].c_str());
        }
        char text[64];
        snprintf(text, sizeof(text), "%.1f", mhz / 1000);
        cpu_total = atof(text);
    }
    if (MAVO::log.level_verbose()) {
        flog.ss << "CPU stats: total = " << cpu_total;
        flog.log(PELOR_LOG_VERBOSE);
    }
    return 0;
}

std::string Stats::map_to_string()
{
    std::ostringstream out;
    bool first = true;
    for (auto& rx : net_rx_kbps) {
        const std::string& name = rx.first;
        if (!first)
            out << "#";
        first = false;
        out << name << "," << rx.second << ",";
        auto tx = net_tx_kbps.find(name);
        out << (tx != net_tx_kbps.end() ? std::to_string(tx->second) : std::string("0")) << ",";
        auto ratio = [&](const std::map<std::string, float>& m) {
            auto it = m.find(name);
            if (it == m.end())
                return std::string("0");
            std::ostringstream r;
            r << std::fixed << std::setprecision(2) << it->second;
            return r.str();
        };
        std::string duplex, link;
        std::string dl = get_netDuplex(name, duplex, link) == 0 ? duplex + "," + link : std::string("unknown,unknown");
        out << ratio(net_rx_ratio) << "," << dl << "," << ratio(net_tx_ratio);
    }
    return out.str();
}

std::string Stats::disk_map_to_string(const std::string& which)
{
    std::ostringstream out;
    auto num = [](const std::map<std::string, double>& m, const std::string& k) {
        auto it = m.find(k);
        if (it == m.end())
            return std::string("0");
        std::ostringstream o;
        o << it->second;
        return o.str();
    };
    auto text = [](const std::map<std::string, std::string>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? std::string("0") : it->second;
    };
    bool first = true;
    if (which == "disk_health") {
        for (auto& d : disk_capacity) {
            out << (first ? "" : "&") << d.first << "," << num(disk_capacity, d.first) << "," << text(disk_type, d.first)
                << "," << text(disk_health, d.first);
            first = false;
        }
    } else if (which == "disk_io") {
        for (auto& d : fs_total_gb) {
            auto io = fs_iops.find(d.first);
            out << (first ? "" : "&") << d.first << "," << num(fs_total_gb, d.first) << "," << num(fs_used_gb, d.first)
                << "," << num(fs_used_pct, d.first) << "," << num(fs_read_kbps, d.first) << ","
                << num(fs_write_kbps, d.first) << "," << (io != fs_iops.end() ? io->second : 0);
            first = false;
        }
    }
    return out.str();
}

double Stats::used_pct_of_mount(const std::string& mount_point)
{
    auto m = mount_device.find(mount_point);
    if (m == mount_device.end())
        return 0;
    auto p = fs_used_pct.find(m->second);
    return p == fs_used_pct.end() ? 0 : p->second;
}

void Stats::serialize(std::ostream& out)
{
    out << "loadavg: " << loadavg << "\n"
        << "mem_util: " << mem_util << "\n"
        << "mem_eff: " << mem_eff << "\n"
        << "mem_threshold: " << mem_threshold << "\n"
        << "disk_util: " << disk_util << "\n"
        << "disk_root: " << used_pct_of_mount("/") << "\n"
        << "disk_log: " << used_pct_of_mount("/var/log") << "\n"
        << "disk_home: " << used_pct_of_mount("/home") << "\n"
        << "net_info: " << map_to_string() << "\n"
        << "diskIO_sum: " << diskIO_sum << "\n"
        << "mem_used: " << (unsigned long)mem_used << "\n"
        << "mem_total: " << (unsigned long)mem_total << "\n"
        << "cpu_util: " << cpu_util << "\n"
        << "cpu_total: " << cpu_total << "\n"
        << "cpu_sockets: " << int(cpu_sockets) << "\n"
        << "cpu_cores: " << int(cpu_cores) << "\n"
        << "cpu_threads: " << int(cpu_threads) << "\n"
        << "disk_total: " << (unsigned long)disk_total << "\n"
        << "net_bridge: " << net_bridge << "\n"
        << "disk_health: " << disk_map_to_string("disk_health") << "\n"
        << "disk_io: " << disk_map_to_string("disk_io") << "\n"
        << "disk_read_average: " << disk_read_average << "\n"
        << "disk_write_average: " << disk_write_average << "\n"
        << "disk_read_write_average: " << (unsigned long)disk_read_write_average << "\n"
        << "net_read_average: " << net_read_average << "\n"
        << "net_write_average: " << net_write_average << "\n";
}

std::string Stats::show()
{
    std::ostringstream out;
    out << "loadavg " << std::fixed << std::setprecision(3) << loadavg << ", " << std::defaultfloat
        << "memory: " << mem_used << " MB (" << mem_util << "%) used, "
        << "of that VMs use " << vm_used << " MB (" << mem_eff << "%), "
        << "disk: " << disk_util << "% used"
        << "network: " << "receive bandwidth: " << map_to_string();
    return out.str();
}
