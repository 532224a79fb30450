// Disk and network sampling for the host statistics: mounted file systems and their I/O rates,
// whole disks (type, capacity, health), interface rates and link facts, Open vSwitch bridges.
// The host's tools run from argument vectors; the selections a shell pipeline would make are
// made here on the same lines, columns and words.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/host.h"
#include "mavo/map.h"
#include "stats.h"

// Fills one Stats object's maps and averages from /proc, /sys, /etc/mtab and the output of host
// tools. For disk I/O, get_disk_IO_info turns mounts into kernel device names, get_disk_IO_rate
// finds those in /proc/diskstats, and get_kernel_stat reads the counters that are compared with
// the previous ones. For the network, get_net_info samples the interfaces chosen by
// get_net_statistics_device and falls back to get_nobr_net when there are none. Previous counters
// live at namespace scope, without a lock, so they outlast each Stats. Several totals are built
// with +=, so the object must start out zeroed.
static thread_local MAVO::Log_func flog("", "");

namespace {

// Bounds the partition table and both counter arrays, which share one index; devices found once
// the table is full get no I/O figures.
constexpr int max_partitions = 64;
const char* const ovs_socket = "/var/run/openvswitch/db.sock";
const char* const ovs_vsctl = "/usr/lib/mavo/bin/ovs-vsctl";
const char* const disk_health_file = "/var/lib/mavo/disk_health";
// In seconds. A file aged exactly 120 is still read, one aged 121 is not.
constexpr time_t disk_health_max_age = 120;

// Links a row of /proc/diskstats to a mount: major, minor and name come from the kernel, while
// label is the device as /etc/mtab spells it and is the key of the fs_ maps.
struct Partition {
    unsigned major = 0, minor = 0;
    std::string name;
    std::string label;
};

// Raw cumulative counters of one device; a single reading means nothing until an earlier one is
// subtracted. Sector counts are 64-bit, the others 32-bit.
struct blkio_info {
    unsigned rd_ios = 0, rd_merges = 0;
    unsigned long long rd_sectors = 0;
    unsigned rd_ticks = 0, wr_ios = 0, wr_merges = 0;
    unsigned long long wr_sectors = 0;
    unsigned wr_ticks = 0, ticks = 0, aveq = 0;
};

// Cumulative clock ticks summed over all processors. Nice time is folded into user, interrupt time
// into system.
struct cpu_info {
    unsigned long long user = 0, system = 0, idle = 0, iowait = 0;
};

Partition m_patitions[max_partitions];
// Count of valid slots in m_patitions; new_blkio[i] holds the counters of m_patitions[i].
int m_n_partitions = 0;
blkio_info old_blkio[max_partitions], new_blkio[max_partitions];
cpu_info old_cpu, new_cpu;
// Keyed by interface name. An entry appears, zeroed, the first time a name is sampled and is kept
// from then on.
std::map<std::string, Net_bytes> g_net_rx, g_net_tx;

// Empty lines are kept and a last line without a newline still counts; a trailing newline adds no
// extra element.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Any run of blanks is one separator, so padded tool columns can be picked by index. A blank line
// gives an empty vector.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Needs m_patitions built already, because rows of other devices are read and dropped. Results go
// to new_blkio and new_cpu; both files stay open for the caller to close.
void get_kernel_stat(FILE* diskstats, FILE* stat)
{
    // The caller has just read this stream to its end while building the table.
    rewind(diskstats);
    char line[512];
    while (fgets(line, sizeof(line), diskstats)) {
        unsigned major = 0, minor = 0;
        blkio_info b;
        unsigned long long c[11] = {};
        unsigned u[12] = {};
        // The number of converted fields tells the row format: 12 for a full row, 6 for the short
        // one with four counters. The name and the count of I/Os in progress are skipped and not
        // counted, and so is anything after the last field.
        int n = sscanf(line, "%4u %4u %*s %u %u %llu %u %u %u %llu %u %*u %u %u", &u[0], &u[1], &u[2], &u[3], &c[0],
                       &u[4], &u[5], &u[6], &c[1], &u[7], &u[8], &u[9]);
        major = u[0];
        minor = u[1];
        if (n == 6) {
            // An older partition line: reads, read sectors, writes, write sectors.
            unsigned long long v[4] = {};
            // The first scan spread these four numbers over fields meant for the long format, so
            // the row is scanned again. Just the two sector counts are kept.
            if (sscanf(line, "%*u %*u %*s %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]) == 4) {
                b.rd_sectors = v[1];
                b.wr_sectors = v[3];
            }
        } else if (n == 12) {
            b.rd_ios = u[2];
            b.rd_merges = u[3];
            b.rd_sectors = c[0];
            b.rd_ticks = u[4];
            b.wr_ios = u[5];
            b.wr_merges = u[6];
            b.wr_sectors = c[1];
            b.wr_ticks = u[7];
            b.ticks = u[8];
            b.aveq = u[9];
        } else {
            continue;
        }
        for (int i = 0; i < m_n_partitions; ++i)
            if (m_patitions[i].major == major && m_patitions[i].minor == minor)
                new_blkio[i] = b;
    }
    rewind(stat);
    while (fgets(line, sizeof(line), stat)) {
        // The blank after "cpu" selects the line that sums all processors and passes over cpu0,
        // cpu1 and so on.
        if (strncmp(line, "cpu ", 4) != 0)
            continue;
        unsigned long long v[7] = {};
        int n = sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
        new_cpu.user = v[0] + v[1];
        new_cpu.system = v[2];
        new_cpu.idle = v[3];
        // Rows with four values have no iowait column. With all seven present, the last two (hard
        // and soft interrupts) are added to system below.
        new_cpu.iowait = n == 4 ? 0 : v[4];
        if (n == 7)
            new_cpu.system += v[5] + v[6];
        break;
    }
}

}  // namespace

// Appends to out without clearing it. Adjacent separators give empty fields, a trailing one does
// not: splitting "a  b " on a blank yields "a", "", "b". Empty text yields one empty string.
void Stats::split_string(const std::string& text, std::vector<std::string>& out, char sep)
{
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            if (start < text.size() || start == 0)
                out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Strips newlines at both ends and nothing else; blanks and tabs stay. Text made of newlines alone
// becomes empty.
void Stats::trim(std::string& text)
{
    size_t b = text.find_first_not_of('\n');
    if (b == std::string::npos) {
        text.clear();
        return;
    }
    size_t e = text.find_last_not_of('\n');
    text = text.substr(b, e - b + 1);
}

// Returns -1 just when /etc/mtab cannot be opened. If the rate step fails, the space figures
// stand, the I/O figures become zero and the result is still 0.
int Stats::get_disk_IO_info()
{
    FILE* f = fopen("/etc/mtab", "r");
    if (!f) {
        flog.ss << "Failed to open /etc/mtab file";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::vector<std::string> names, labels;
    char buf[4096];
    while (fgets(buf, sizeof(buf), f)) {
        std::string line(buf);
        trim(line);
        // Keeps mounts backed by a device node, and drops every line with "/boot" anywhere in it.
        if (line.compare(0, 5, "/dev/") != 0 || line.find("/boot") != std::string::npos)
            continue;
        std::vector<std::string> fields;
        split_string(line, fields, ' ');
        // Field 0 is the device, field 1 the mount point; an entry whose mount point cannot be
        // reached is passed over.
        if (fields.size() < 2 || access(fields[1].c_str(), F_OK) != 0)
            continue;
        const std::string& device = fields[0];
        struct statvfs vfs{};
        if (statvfs(fields[1].c_str(), &vfs) != 0) {
            flog.ss << "read statvfs error";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        double bsize = double(vfs.f_bsize);
        // Used space is the total less what ordinary users may still take, so blocks reserved for
        // root count as used. With 1000 blocks, 150 free and 50 of those reserved, f_bavail is 100
        // and the result is 900 used, or 90 %.
        double total = double(vfs.f_blocks) * bsize, used = double(vfs.f_blocks - vfs.f_bavail) * bsize;
        fs_total_gb[device] = total / 1073741824.0;
        fs_used_gb[device] = used / 1073741824.0;
        fs_used_pct[device] = total > 0 ? used / total * 100 : 0;
        // Keyed by mount point, unlike the fs_ maps, which are keyed by device; a device mounted
        // twice has two entries here and one there.
        mount_device[fields[1]] = device;
        std::string path = words_of(device).empty() ? device : words_of(device)[0];
        struct stat st{};
        // lstat looks at the link itself. Device-mapper paths are usually links such as
        // /dev/mapper/x to ../dm-0, and /proc/diskstats knows only the dm-0 name.
        if (lstat(path.c_str(), &st) != 0) {
            flog.ss << "Failed to lstat: " << path << " " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        std::string target = path;
        if (S_ISLNK(st.st_mode)) {
            char link[256] = {};
            ssize_t n = readlink(path.c_str(), link, 255);
            if (n < 0)
                continue;
            // readlink writes no terminating zero, so its returned length sets the end of the
            // string.
            target.assign(link, size_t(n));
        }
        // Keeps what follows the last slash: "../dm-0" becomes "dm-0", "/dev/sda1" becomes "sda1".
        // names and labels grow together, so equal indexes describe the same mount.
        names.push_back(target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1));
        labels.push_back(device);
    }
    fclose(f);
    if (get_disk_IO_rate(names, labels) < 0) {
        // Gives every mounted device an explicit zero, so its key exists in the I/O maps even
        // without a measurement.
        for (auto& l : labels) {
            fs_iops[l] = 0;
            fs_read_kbps[l] = 0;
            fs_write_kbps[l] = 0;
        }
        disk_read_average = disk_write_average = 0;
        disk_read_write_average = 0;
    }
    return 0;
}

// names[k] is the kernel name for labels[k]. Reads /proc/diskstats twice, first to build the table
// and then for the counters. A -1 return comes before the saved counters are touched, so the next
// successful call measures over the longer interval.
int Stats::get_disk_IO_rate(const std::vector<std::string>& names, const std::vector<std::string>& labels)
{
    disk_read_average = disk_write_average = 0;
    disk_read_write_average = 0;
    FILE* cpuinfo = fopen("/proc/cpuinfo", "r");
    if (!cpuinfo) {
        flog.ss << "fopen /proc/cpuinfo failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // Needed later because the "cpu" line adds up the ticks of all processors.
    int n_cpus = 0;
    char line[256];
    while (fgets(line, sizeof(line), cpuinfo))
        if (strncmp(line, "processor\t:", 11) == 0)
            ++n_cpus;
    fclose(cpuinfo);
    FILE* diskstats = fopen("/proc/diskstats", "r");
    if (!diskstats) {
        flog.ss << "fopen /proc/diskstats failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    FILE* stat = fopen("/proc/stat", "r");
    if (!stat) {
        flog.ss << "fopen /proc/stat failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        fclose(diskstats);
        return -1;
    }
    // The partition table is rebuilt from the devices mounted now.
    m_n_partitions = 0;
    char buf[512];
    while (fgets(buf, sizeof(buf), diskstats)) {
        unsigned major = 0, minor = 0, first = 0;
        char name[32] = {};
        if (sscanf(buf, "%4u %4u %31s %u", &major, &minor, name, &first) != 4)
            continue;
        bool seen = false;
        // A major and minor pair gets one slot at most, so no device is added twice to the
        // averages.
        for (int i = 0; i < m_n_partitions; ++i)
            seen = seen || (m_patitions[i].major == major && m_patitions[i].minor == minor);
        if (seen || m_n_partitions >= max_partitions || names.empty())
            continue;
        // The first match wins, so a device mounted at several places is counted once.
        for (size_t k = 0; k < names.size(); ++k) {
            if (names[k] != name)
                continue;
            Partition& p = m_patitions[m_n_partitions++];
            p.major = major;
            p.minor = minor;
            p.name = name;
            p.label = labels[k];
            break;
        }
    }
    // Must come after the table is complete and before any difference is taken.
    get_kernel_stat(diskstats, stat);
    // Ticks of all processors since the last call, taken as 100 per second each. Dividing by the
    // processor count gives wall time in milliseconds: 4000 ticks on 4 processors are 4000 * 1000
    // / 4 / 100 = 10000 ms.
    double jiffies = double(new_cpu.user + new_cpu.system + new_cpu.idle + new_cpu.iowait) -
                     double(old_cpu.user + old_cpu.system + old_cpu.idle + old_cpu.iowait);
    // No elapsed time (or no processor to count it on) means no rate, not a division by zero.
    double elapsed = n_cpus > 0 ? jiffies * 1000 / n_cpus / 100 : 0;
    for (int i = 0; i < m_n_partitions; ++i) {
        const std::string& label = m_patitions[i].label;
        const blkio_info &o = old_blkio[i], &n = new_blkio[i];
        // The 32-bit counts are subtracted as unsigned before the conversion to double, so a
        // wrapped counter still gives the right step: from 4294967290 to 5 is 11.
        double reads = double(n.rd_ios - o.rd_ios), rsec = double(n.rd_sectors - o.rd_sectors);
        double writes = double(n.wr_ios - o.wr_ios), wsec = double(n.wr_sectors - o.wr_sectors);
        if (elapsed > 0) {
            // Reads and writes are truncated to whole operations per second separately, then
            // summed.
            fs_iops[label] += uint64_t(reads * 1000 / elapsed);
            fs_iops[label] += uint64_t(writes * 1000 / elapsed);
            // Sectors here are 512 bytes, so halving gives KiB: 20480 sectors in 10000 ms are 2048
            // per second, or 1024 KiB/s.
            fs_read_kbps[label] = rsec * 1000 / elapsed / 2;
            fs_write_kbps[label] = wsec * 1000 / elapsed / 2;
        } else {
            // Adding zero still creates the map entry, so the device is listed.
            fs_iops[label] += 0;
            fs_read_kbps[label] = 0;
            fs_write_kbps[label] = 0;
        }
        disk_read_average += fs_read_kbps[label];
        disk_write_average += fs_write_kbps[label];
        disk_read_write_average += fs_iops[label];
    }
    // This reading becomes the baseline for the next call. Disk and CPU counters must be saved
    // together, since the ticks are the clock for the disk rates.
    for (int i = 0; i < m_n_partitions; ++i)
        old_blkio[i] = new_blkio[i];
    old_cpu = new_cpu;
    fclose(diskstats);
    fclose(stat);
    return 0;
}

// Returns 0 on every path; when /proc/partitions cannot be read or names no whole disk, the maps
// are left as they were.
int Stats::get_diskInfo()
{
    FILE* f = fopen("/proc/partitions", "r");
    if (!f) {
        flog.ss << "open /proc/partitions failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    std::vector<std::string> disks;
    char line[100];
    while (fgets(line, sizeof(line), f)) {
        unsigned major, minor, blocks;
        char name[100] = {};
        // The heading and the blank line of /proc/partitions fail this scan and drop out.
        if (sscanf(line, " %u %u %u %99[^\n ]", &major, &minor, &blocks, name) != 4)
            continue;
        std::string n = name;
        // A trailing digit marks a partition: sda is kept, sda1 is not. NVMe disks end in a digit
        // themselves, so there the letter p decides: nvme0n1 is a disk, nvme0n1p2 a partition.
        bool whole = !n.empty() && !isdigit(static_cast<unsigned char>(n.back()));
        if (n.compare(0, 4, "nvme") == 0 && n.find('p') == std::string::npos)
            whole = true;
        if (whole)
            disks.push_back(n);
    }
    fclose(f);
    if (disks.empty())
        return 0;
    std::string lsblk_out;
    int lsblk_rc = run_capture({"/usr/bin/lsblk", "-d", "-o", "name,rota,tran"}, lsblk_out);
    if (lsblk_rc < 0) {
        flog.ss << "popen lsblk failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    std::vector<std::string> lsblk_lines = lines_of(lsblk_out);
    // The tool is not run here. Its presence decides whether the health file is consulted or the
    // disk is reported as "Unknown".
    bool smartctl = access("/usr/sbin/smartctl", X_OK) == 0;
    for (auto& name : disks) {
        // 1. The first listing line that mentions the disk: its rotational flag and transport.
        std::string type = "UnKnown";
        if (lsblk_rc >= 0) {
            for (auto& l : lsblk_lines) {
                if (l.find(name) == std::string::npos)
                    continue;
                std::vector<std::string> w = words_of(l);
                std::string flag = w.size() > 1 ? w[1] : "", tran = w.size() > 2 ? w[2] : "";
                trim(flag);
                trim(tran);
                // Flag 0 means non-rotational. "sda 0 sata" gives "SSD", "sdb 1 sata" gives "sata
                // HDD", and "sdc 1" with no transport gives "HDD".
                if (flag == "0")
                    type = "SSD";
                else if (tran.empty())
                    type = "HDD";
                else
                    type = tran + " HDD";
                break;
            }
        }
        disk_type[name] = type;
        // 2.
        double capacity = 0;
        disk_capacity[name] = get_disk_capacity(name, capacity) == 0 ? capacity : 0;
        // 3.
        if (!smartctl)
            disk_health[name] = "Unknown";
        else
            get_disk_health_info();
    }
    return 0;
}

// Returns -1 and leaves capacity untouched when the size cannot be read.
int Stats::get_disk_capacity(const std::string& disk, double& capacity)
{
    std::string path = "/sys/block/" + disk + "/size";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        flog.ss << "fopen" << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    unsigned long long sectors = 0;
    int n = fscanf(f, "%llu", &sectors);
    fclose(f);
    if (n != 1)
        return -1;
    // The kernel reports this size in 512-byte units whatever the disk's own sector size. The
    // result is in decimal gigabytes: 1953525168 units are about 1000.2.
    capacity = double(sectors) * 512 / 1e9;
    return 0;
}

// Takes in every disk of the file at once, keyed by the names written there. A missing, stale or
// unreadable file logs a warning and leaves disk_health unchanged.
void Stats::get_disk_health_info()
{
    struct stat st{};
    if (::stat(disk_health_file, &st) != 0) {
        flog.ss << (errno == ENOENT ? "[get_disk_health_info]disk health file not exist! file:"
                                    : "[get_disk_health_info] disk health file can not stat file:")
                << disk_health_file;
        flog.log(PELOR_LOG_WARN);
        return;
    }
    if (time(nullptr) - st.st_mtime > disk_health_max_age) {
        flog.ss << "[get_disk_health_info] disk health file not update excceed 2 minutes! file:" << disk_health_file;
        flog.log(PELOR_LOG_WARN);
        return;
    }
    FILE* f = fopen(disk_health_file, "r");
    if (!f) {
        flog.ss << "[get_disk_health_info] read error! file:" << disk_health_file;
        flog.log(PELOR_LOG_WARN);
        return;
    }
    char buf[1024];
    while (fgets(buf, sizeof(buf), f)) {
        std::string line(buf);
        trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        MAVO::Util::split(fields, line, '|');
        if (fields.size() == 2) {
            // Anything other than PASSED or OK counts as "Not healthy", an unrecognised word
            // included.
            disk_health[fields[0]] = fields[1] == "PASSED" || fields[1] == "OK" ? "Healthy" : "Not healthy";
        } else {
            flog.ss << "data " << line << " is exception";
            flog.log(PELOR_LOG_ERR);
        }
    }
    fclose(f);
}

// A missing interface or unreadable counter gives 0, which callers cannot tell from a counter that
// is really zero.
uint64_t Stats::get_net_stat(const std::string& iface, const std::string& counter)
{
    std::ifstream in("/sys/class/net/" + iface + "/statistics/" + counter);
    unsigned long long v = 0;
    if (!(in >> v))
        return 0;
    return v;
}

namespace {

// Any failure of ls gives an empty list, not an error; for the virtual devices that means nothing
// is filtered out.
std::vector<std::string> dir_names(const char* dir)
{
    std::vector<std::string> out;
    std::string text;
    if (run_capture({"/bin/ls", dir}, text) != 0)
        return out;
    for (auto& l : lines_of(text)) {
        Stats::trim(l);
        if (!l.empty())
            out.push_back(l);
    }
    return out;
}

// The bridges the switch's database lists, or -1 when the listing could not be run.
int list_bridges(std::vector<std::string>& out)
{
    std::string text;
    // Only a failure to start is an error. If the command runs but exits non-zero, whatever it
    // printed is used.
    if (run_capture({ovs_vsctl, std::string("--db=unix:") + ovs_socket, "list-br"}, text) < 0)
        return -1;
    for (auto& l : lines_of(text)) {
        Stats::trim(l);
        if (!l.empty())
            out.push_back(l.substr(0, 214));
    }
    return 0;
}

}  // namespace

// Appends to list. When the bridge listing fails it returns -1 with the physical interfaces
// already added, so callers should drop the list.
int Stats::get_net_statistics_device(std::vector<Net_IF>& list, bool with_bridges)
{
    if (access("/bin/ls", X_OK) != 0) {
        flog.ss << "popen ls /sys/class/net/ failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::vector<std::string> virt = dir_names("/sys/devices/virtual/net/");
    for (auto& name : dir_names("/sys/class/net/")) {
        // bonding_masters is a control file in that directory, not an interface. Names containing
        // that of a virtual device, such as lo, are dropped as well.
        bool skip = name.find("bonding_masters") != std::string::npos;
        for (auto& v : virt)
            skip = skip || name.find(v) != std::string::npos;
        if (!skip)
            list.push_back(Net_IF{name.substr(0, 214), 1});
    }
    if (with_bridges) {
        std::vector<std::string> bridges;
        if (list_bridges(bridges) < 0) {
            flog.ss << "popen ovs-vsctl  list-br failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        for (auto& b : bridges)
            list.push_back(Net_IF{b, 0});
    }
    return 0;
}

// The averages are added to, not reset, so a second call on the same object would count the
// interfaces twice.
int Stats::get_net_info(bool with_bridges)
{
    std::vector<Net_IF> list;
    if (get_net_statistics_device(list, with_bridges) < 0)
        return -1;
    if (list.empty())
        return get_nobr_net();
    // One timestamp serves all interfaces, so running ethtool inside the loop does not shift the
    // sampling times.
    int64_t now = MAVO::Sys::time_monotonic();
    for (auto& i : list) {
        Net_bytes& rx = g_net_rx[i.name];
        // The update must precede get_netratio, which works from the new rate.
        rx.update(get_net_stat(i.name, "rx_bytes"), now);
        Net_bytes& tx = g_net_tx[i.name];
        tx.update(get_net_stat(i.name, "tx_bytes"), now);
        net_rx_ratio[i.name] = get_netratio(i.name, rx.rate);
        net_tx_ratio[i.name] = get_netratio(i.name, tx.rate);
        net_rx_kbps[i.name] = rx.rate;
        net_tx_kbps[i.name] = tx.rate;
        // Bridges get their own map entries but stay out of the averages.
        if (i.physical) {
            net_read_average += double(rx.rate);
            net_write_average += double(tx.rate);
        }
    }
    return 0;
}

int Stats::get_nobr_net()
{
    std::string text;
    if (run_capture({"/sbin/ifconfig"}, text) < 0) {
        flog.ss << "popen ifconfig  list-br failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    int64_t now = MAVO::Sys::time_monotonic();
    for (auto& l : lines_of(text)) {
        std::vector<std::string> w = words_of(l);
        // Interface blocks open with "name:" as the first word; the indented detail lines are
        // passed over when their first word has no colon.
        if (w.empty() || w[0].find(':') == std::string::npos)
            continue;
        std::string name = w[0].substr(0, w[0].find(':'));
        trim(name);
        if (name.empty() || name == "lo" || name.find("tap") != std::string::npos)
            continue;
        Net_bytes& rx = g_net_rx[name];
        rx.update(get_net_stat(name, "rx_bytes"), now);
        net_rx_kbps[name] = rx.rate;
        net_read_average += double(rx.rate);
        net_rx_ratio[name] = get_netratio(name, rx.rate);
        Net_bytes& tx = g_net_tx[name];
        // On this road the transmit ratio is taken before the transmit sample.
        net_tx_ratio[name] = get_netratio(name, tx.rate);
        tx.update(get_net_stat(name, "tx_bytes"), now);
        net_tx_kbps[name] = tx.rate;
        net_write_average += double(tx.rate);
    }
    return 0;
}

// Share of the link speed in percent, or -1 when ethtool cannot be started. 102400 kbit/s is 100
// Mbit/s, which on a 1000 Mbit/s link gives 10.
float Stats::get_netratio(const std::string& iface, uint64_t kbps)
{
    if (iface.empty())
        return 0;
    std::string text;
    if (run_capture({"/usr/sbin/ethtool", iface}, text) < 0) {
        flog.ss << "popen ethtool failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    int speed = 1000;
    for (auto& l : lines_of(text)) {
        size_t at = l.find("Speed:");
        if (at == std::string::npos)
            continue;
        // Skips "Speed:" and the blank after it, then cuts at "Mb": "Speed: 1000Mb/s" leaves
        // "1000". Text without a number, such as "Unknown!", becomes 0.
        std::string rest = at + 7 <= l.size() ? l.substr(at + 7) : "";
        size_t mb = rest.find("Mb");
        if (mb != std::string::npos)
            rest = rest.substr(0, mb);
        speed = atoi(rest.c_str());
    }
    float mbps = float(kbps) / 1024.0f;
    // Speeds outside 10 to 10000, the 0 for an unknown speed included, are replaced by 1000.
    if (speed < 10 || speed > 10000)
        speed = 1000;
    // More than 1000 Mbit/s cannot come from a gigabit link, so the scale moves up: 2000 Mbit/s
    // reads as 20 %, not 200 %.
    if (int(mbps) > 1000)
        speed = 10000;
    return mbps / float(speed) * 100.0f;
}

// Leaves duplex and link untouched on -1. Otherwise duplex is "Full" unless ethtool names a mode,
// and link is "Connected" only if the reported word is exactly "yes".
int Stats::get_netDuplex(const std::string& iface, std::string& duplex, std::string& link)
{
    if (iface.empty())
        return -1;
    std::string text;
    if (run_capture({"/usr/sbin/ethtool", iface}, text) < 0) {
        flog.ss << "popen ethtool failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    duplex = "Full";
    std::string detected;
    for (auto& l : lines_of(text)) {
        std::vector<std::string> w = words_of(l);
        if (l.find("Duplex") != std::string::npos && w.size() > 1)
            duplex = w[1];
        else if (l.find("Link detected") != std::string::npos && w.size() > 2)
            detected = w[2];
    }
    link = detected == "yes" ? "Connected" : "Not Connected";
    return 0;
}

int Stats::get_net_bridge()
{
    std::vector<std::string> bridges;
    // Without the database socket the command is not run; the list stays empty, which is not an
    // error.
    if (access(ovs_socket, F_OK) == 0 && list_bridges(bridges) < 0) {
        flog.ss << "get_net_bridge popen ovs-vsctl  list-br failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string joined;
    for (auto& b : bridges)
        joined += (joined.empty() ? "" : ",") + b;
    // Several bridges are joined as "br0,br1"; with none, the fixed name is reported, so
    // net_bridge is not left empty.
    net_bridge = joined.empty() ? "mavoinat0" : joined;
    return 0;
}
