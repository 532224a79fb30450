/*
 * Binds the calling thread to the CPUs and memory of one NUMA node, so that a QEMU started from it
 * inherits both. sched_before_run_qemu drives the work: it identifies the CPU type, takes a
 * host-wide file lock, reads the nodes from sysfs, charges running qemu-kvm processes to them and
 * lets place_phytium or place_kunpeng choose. The steps share one Numa_state, whose host_cpus must
 * be set before any CPU set is sized. The node table is dropped afterwards, while the chosen node
 * stays known for migrate_pages_to_dst_node, which moves pages QEMU already has.
 */
#include "numa_placement.h"

#include <fcntl.h>
#include <numaif.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/debug.h"

namespace Runtime {

namespace {

// One state for the process, with no locking between threads; the file lock only keeps other
// processes out.
Numa_state s;

constexpr const char* node_dir = "/sys/devices/system/node";
// Number of bits in the node masks given to the kernel, which fit one 64-bit unsigned long.
constexpr unsigned long max_node = 64;
// Eleven tries with a one-second pause between them wait ten seconds at most.
constexpr int lock_attempts = 11;

// Up to `max` bytes of a small kernel file: -1 when it cannot be opened, else the count read.
ssize_t read_small(const std::string& path, size_t max, std::string& out)
{
    // The buffer gets its full size first because read() writes straight into it; it is cut to the
    // bytes received at the end.
    out.assign(max, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    // One read may return less than asked, so reading goes on until the end or until max. A read
    // error also ends the loop, so callers treat a count of 0 as a failure.
    while (got < max) {
        const ssize_t n = ::read(fd, &out[got], max - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    out.resize(got);
    return ssize_t(got);
}

std::string node_file(int n, const char* name) { return std::string(node_dir) + "/node" + std::to_string(n) + "/" + name; }

// Borrows the CPU set for node numbers to get the same compact text for log lines.
std::string node_list(const std::vector<int>& nodes)
{
    Cpu_set set(std::max(s.node_count, 1));
    for (int n : nodes)
        set.set(n);
    return cpu_set_to_list(set);
}

}  // namespace

Numa_state& numa_state() { return s; }

int Cpu_set::count() const
{
    int n = 0;
    for (uint64_t w : m_words)
        n += __builtin_popcountll(w);
    return n;
}

// Sets of different sizes are compared over the words both have.
bool Cpu_set::intersects(const Cpu_set& other) const
{
    for (size_t i = 0; i < m_words.size() && i < other.m_words.size(); ++i)
        if (m_words[i] & other.m_words[i])
            return true;
    return false;
}

// Fewer than three bytes are refused: the buffer becomes an empty string, or is left alone when
// its size is 0. In a larger buffer a long list is cut off and still terminated.
void cpu_set_to_list(char* buffer, size_t size, const Cpu_set& set)
{
    if (size < 3) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Bad string for ID listing");
        if (size > 0)
            buffer[0] = 0;
        return;
    }
    const std::string text = cpu_set_to_list(set);
    snprintf(buffer, size, "%s", text.c_str());
}

// Joins neighbouring numbers into ranges: CPUs 0, 1, 2, 3 and 8 give "0-3,8". An empty set gives
// an empty string.
std::string cpu_set_to_list(const Cpu_set& set)
{
    std::string out;
    for (int n = 0; n < set.limit(); ++n) {
        if (!set.has(n))
            continue;
        int last = n;
        while (set.has(last + 1))
            ++last;
        if (!out.empty())
            out += ",";
        out += std::to_string(n);
        if (last > n)
            out += "-" + std::to_string(last);
        // Jumps to the end of the run; the loop's own increment then moves past it.
        n = last;
    }
    return out;
}

// Adds a kernel list such as "0-3,8" to the set: 0 is set, the dash marks a range, 3 then sets 1
// to 3, and 8 is set alone. Numbers at or above the set's limit are dropped. The result counts the
// whole set, including CPUs that were in it before the call.
int cpu_set_add_list(Cpu_set& set, const char* text)
{
    long previous = -1;
    bool range = false;
    // Stopping at the newline matters for read_proc_allowed_cpus, which passes a pointer into a
    // file with further lines behind the list.
    for (const char* p = text; *p && *p != '\n';) {
        if (!isdigit(static_cast<unsigned char>(*p))) {
            if (*p == '-')
                range = true;
            ++p;
            continue;
        }
        char* end = nullptr;
        const long n = strtol(p, &end, 10);
        p = end;
        // The first number of the range was set in the previous round, so filling starts one above
        // it. A range that does not rise adds just its second number.
        if (range && previous >= 0 && n > previous) {
            for (long c = previous + 1; c <= n && c < set.limit(); ++c)
                set.set(int(c));
        } else if (n < set.limit()) {
            set.set(int(n));
        }
        range = false;
        previous = n;
    }
    return set.count();
}

// Accepts node0 or node12 but not the bare word "node" or other names in the directory, since
// discover_nodes converts what follows the fourth character to a number.
bool node_and_digits(const dirent* entry)
{
    const char* name = entry->d_name;
    if (strncmp(name, "node", 4) != 0 || !name[4])
        return false;
    for (const char* p = name + 4; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// The larger of the configured and online counts is used, because it limits every CPU set and CPU
// numbers at or above it would be lost. A result of -1 makes sched_before_run_qemu stop before
// placing anything.
int count_host_cpus()
{
    const long n = std::max(sysconf(_SC_NPROCESSORS_CONF), sysconf(_SC_NPROCESSORS_ONLN));
    if (n < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Cannot count number of processors");
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:sysconf cpu num: %ld", n);
    return int(n);
}

// The result selects the placement: 0 leads to place_phytium, 1 to place_kunpeng, and -1 means no
// binding at all. Upper and lower case are treated alike.
int bind_type_of(const std::string& line)
{
    const auto has = [&](const char* word) {
        return strcasestr(line.c_str(), word) != nullptr;
    };
    if (has("Phytium") || has("S2500") || has("FT-2000"))
        return 0;
    if (has("Kunpeng") || has("HUAWEI"))
        return 1;
    MAVO::log.printf(PELOR_LOG_ERR, "[SCHEDULE]:No support this cpu type. %s", line.c_str());
    return -1;
}

// Only the first line of the command's output is examined. A pipe that cannot be opened is tried
// three times, with a second's sleep after each failure, and no output at all gives -1.
int get_bind_type()
{
    FILE* pipe = nullptr;
    for (int attempt = 1; attempt <= 3 && !pipe; ++attempt) {
        pipe = ::popen(s.lscpu_command.c_str(), "r");
        if (!pipe) {
            MAVO::log.printf(PELOR_LOG_ERR, "popen fail! try: %d, errno: %d, errs: %s", attempt, errno,
                             strerror(errno));
            ::sleep(1);
        }
    }
    if (!pipe) {
        MAVO::log.printf(PELOR_LOG_ERR, "popen fail! errno: %d, errs: %s", errno, strerror(errno));
        return -1;
    }
    char line[256];
    int type = -1;
    if (!fgets(line, sizeof line, pipe)) {
        MAVO::log.printf(PELOR_LOG_ERR, "[SCHEDULE]:lscpu! fgets fail! errno: %d, errs: %s", errno, strerror(errno));
    } else {
        line[strcspn(line, "\n")] = 0;
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:lscpu: %s", line);
        type = bind_type_of(line);
    }
    ::pclose(pipe);
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:bind type: %d,[Pytium:0, Kunpeng:1, other:-1]", type);
    return type;
}

// Takes a write lock on the lock file and returns 0, or 1 after the last try. The lock belongs to
// the process and lasts while the file stays open, so the descriptor is kept in s.lock_fd for
// sched_unlock.
int sched_lock()
{
    const int pid = getpid();
    // 0644: only root, which places on these hosts, can hold the host's turn; another user
    // holding it would delay every start by ten seconds.
    const int fd = ::open(s.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:[%d]: open file: %s fail!", pid, s.lock_path.c_str());
        return 1;
    }
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        // Start and length stay zero, which covers the whole file.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK returns at once when another process holds the lock, which is what lets this
        // loop limit the wait.
        const int ret = ::fcntl(fd, F_SETLK, &lock);
        if (ret == 0) {
            s.lock_fd = fd;
            return 0;
        }
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:[%d]: fcntl file: %s fail! ret: %d: %s, try: %d", pid,
                         s.lock_path.c_str(), ret, strerror(errno), attempt);
        if (attempt + 1 < lock_attempts)
            ::sleep(1);
    }
    ::close(fd);
    s.lock_fd = -1;
    return 1;
}

// The descriptor is closed and forgotten even if unlocking fails, and closing releases the lock as
// well. A second call finds -1 and returns 1.
int sched_unlock()
{
    const int pid = getpid();
    if (s.lock_fd < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:[%d]: s_lock_fd: %d illegal!", pid, s.lock_fd);
        return 1;
    }
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    const int ret = ::fcntl(s.lock_fd, F_SETLK, &lock);
    if (ret != 0)
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:[%d]: fcntl s_lock_fd: %d fail! ret: %d: %s", pid, s.lock_fd, ret,
                         strerror(errno));
    ::close(s.lock_fd);
    s.lock_fd = -1;
    return ret != 0;
}

namespace {

int read_node_cpulist(int n)
{
    std::string text;
    const ssize_t got = read_small(node_file(n, "cpulist"), 4096, text);
    if (got < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:open node%d cpulist fail! %d", n, errno);
        return 1;
    }
    if (got == 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:read node%d cpulist fail!", n);
        return 1;
    }
    Numa_node& node = s.nodes[n];
    // discover_nodes hands over an empty set, so the returned count is the node's own. Both sets
    // start out equal; account_qemu_process later takes CPUs out of idle_cpus only.
    node.cpu_count = cpu_set_add_list(node.idle_cpus, text.c_str());
    node.cpus = node.idle_cpus;
    return 0;
}

int read_node_distance(int n)
{
    std::string text;
    const ssize_t got = read_small(node_file(n, "distance"), 4096, text);
    if (got < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:node%d get distance fail!", n);
        return 1;
    }
    if (got == 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not get node%d distance data", n);
        return 1;
    }
    Numa_node& node = s.nodes[n];
    const char* p = text.c_str();
    // A line "10 20" gives the distances 10 and 20. No more values are kept than there are nodes,
    // and text without a further number ends the loop.
    while (*p && *p != '\n' && int(node.distance.size()) < s.node_count) {
        char* end = nullptr;
        const long d = strtol(p, &end, 10);
        if (end == p)
            break;
        node.distance.push_back(uint8_t(d));
        p = end;
    }
    return 0;
}

// The first number after `label`, in MB; false when the label is missing.
bool meminfo_mb(const std::string& text, const char* label, int64_t& mb)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return false;
    const char* p = text.c_str() + at + strlen(label);
    // Searching for digits starts behind the label because lines begin with a node number: "Node 0
    // MemTotal: 32768000 kB" must give 32768000 / 1024 = 32000, not 0.
    while (*p && !isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (!*p)
        return false;
    mb = strtoll(p, nullptr, 10) / 1024;
    return true;
}

int read_node_meminfo(int n)
{
    std::string text;
    const ssize_t got = read_small(node_file(n, "meminfo"), 4096, text);
    if (got < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:open node%d meminfo fail!", n);
        return 1;
    }
    if (got == 0)
        return 1;
    Numa_node& node = s.nodes[n];
    if (!meminfo_mb(text, "MemTotal:", node.total_mbs)) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not get node%d MemTotal", n);
        return 1;
    }
    if (!meminfo_mb(text, "MemFree:", node.free_mbs)) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not get node%d MemFree", n);
        return 1;
    }
    // Memory holding file cache that was not used lately; the kernel can give it back, so the
    // second pass of the node choice counts it as available.
    if (!meminfo_mb(text, "Inactive(file):", node.inactive_file_mbs)) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not get node Inactive(file)");
        return 1;
    }
    // A node without memory of its own clears the flag for the whole host.
    if (node.total_mbs == 0)
        s.full_memory = 0;
    return 0;
}

}  // namespace

// Builds the node table in two steps: all directory numbers are collected first, because the
// table's size and the distance rows depend on their count, and then each node's files are read.
// The first unreadable node fails the whole discovery with 1, so no placement is made from a
// partial table.
int discover_nodes()
{
    dirent** entries = nullptr;
    const int count = ::scandir(node_dir, &entries, [](const dirent* e) -> int { return node_and_digits(e); }, nullptr);
    if (count <= 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:open dir: %s fail! %d", node_dir, errno);
        if (entries)
            free(entries);
        return 1;
    }
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i) {
        numbers.push_back(atoi(entries[i]->d_name + 4));
        // scandir allocates each entry and the array separately, so both have to be freed.
        free(entries[i]);
    }
    free(entries);
    s.node_count = count;
    s.nodes.assign(count, Numa_node());
    // Every set is sized by the host's CPU count, which must therefore be known by now.
    for (Numa_node& node : s.nodes)
        node.idle_cpus = node.cpus = Cpu_set(s.host_cpus);
    for (int n : numbers) {
        // Node numbers run from 0 to the count less one; a gap is no table this code can hold.
        if (n < 0 || n >= count) {
            MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:open dir: %s fail! %d", node_dir, n);
            return 1;
        }
        s.nodes[n].node_id = n;
        if (read_node_cpulist(n) || read_node_distance(n) || read_node_meminfo(n))
            return 1;
    }
    return 0;
}

// The second field of the stat file is the command name in parentheses, as in "1234 (qemu-kvm) S".
// The parentheses are part of the comparison, so a longer name that starts alike does not match. A
// process that ended since /proc was listed gives false.
bool is_qemu_kvm_process(int pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::string text;
    const ssize_t got = read_small(path, 1024, text);
    if (got < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not open stat file: %s", path.c_str());
        return false;
    }
    if (got < 50) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not read stat file: %s", path.c_str());
        return false;
    }
    const size_t start = text.find(' ');
    if (start == std::string::npos)
        return false;
    const size_t end = text.find(' ', start + 1);
    return text.compare(start + 1, end == std::string::npos ? std::string::npos : end - start - 1, "(qemu-kvm)") == 0;
}

// Adds to the given set and does not clear it, so the caller passes a fresh one. On failure it
// returns 1 and the set is unchanged.
int read_proc_allowed_cpus(int pid, Cpu_set& allowed)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::string text;
    const ssize_t got = read_small(path, 4096, text);
    if (got < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not open stat file: %s", path.c_str());
        return 1;
    }
    if (got == 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Tried to research PID %d, but cannot read status file.", pid);
        return 1;
    }
    const size_t at = text.find("Cpus_allowed_list:");
    if (at == std::string::npos) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not get node Cpus_allowed_list");
        return 1;
    }
    cpu_set_add_list(allowed, text.c_str() + at + strlen("Cpus_allowed_list:"));
    return 0;
}

// Takes the first number after "smp" on the command line: "-smp 4,sockets=1" gives 4. Arguments
// there are separated by NUL bytes, which a search in a std::string passes over. A count below 1
// or above the host's CPUs is not believed and gives -1.
int get_num_kvm_vcpu_threads(int pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    std::string text;
    const ssize_t got = read_small(path, 4096, text);
    if (got < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "[SCHEDULE]: open file: %s fail!", path.c_str());
        return -1;
    }
    if (got == 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "[SCHEDULE]: read file: %s fail! ret: %zd", path.c_str(), got);
        return -1;
    }
    size_t at = text.find("smp");
    if (at == std::string::npos)
        return -1;
    while (at < text.size() && !isdigit(static_cast<unsigned char>(text[at])))
        ++at;
    if (at == text.size())
        return -1;
    const long n = strtol(text.c_str() + at, nullptr, 10);
    return n >= 1 && n <= s.host_cpus ? int(n) : -1;
}

// The list is filled from the front and ends at the first 0, or at max_node_procs when it is full.
int node_proc_count(const Numa_node& node)
{
    int n = 0;
    while (n < max_node_procs && node.procs[n] != 0)
        ++n;
    return n;
}

// Charges one running QEMU to the node it is confined to. Its allowed CPUs are compared with each
// node's full CPU list, not with the idle ones, so the order in which processes are visited does
// not change the node. A process touching several nodes, or none, is charged to nobody.
void account_qemu_process(int pid)
{
    Cpu_set allowed(s.host_cpus);
    if (read_proc_allowed_cpus(pid, allowed))
        return;
    const int vcpus = get_num_kvm_vcpu_threads(pid);
    std::vector<int> belongs;
    for (int n = 0; n < s.node_count; ++n)
        if (s.nodes[n].cpus.intersects(allowed))
            belongs.push_back(n);
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:proc[%d]'s cpu list: %s, belong nodes: %s, vcpus: %d", pid,
                     cpu_set_to_list(allowed).c_str(), node_list(belongs).c_str(), vcpus);
    if (belongs.size() != 1) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:proc[%d] belong to multi nodes. do nothing.", pid);
        return;
    }
    Numa_node& node = s.nodes[belongs[0]];
    // A QEMU pinned to a few CPUs owns them; one spread over more shares the node.
    if (allowed.count() <= 8)
        for (int c = 0; c < allowed.limit(); ++c)
            if (allowed.has(c))
                node.idle_cpus.clear(c);
    // With a full list the pid is left out, but the virtual CPUs below are still added to the
    // load.
    const int slot = node_proc_count(node);
    if (slot < max_node_procs)
        node.procs[slot] = pid;
    // An unknown count is -1 and must not lower the sum.
    if (vcpus > 0)
        node.bind_vcpus += vcpus;
}

int scan_qemu_processes()
{
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:Could not open /proc");
        return -1;
    }
    // The pids are gathered before any is examined, so /proc is closed again before the
    // per-process files are opened.
    std::vector<int> pids;
    while (const dirent* e = ::readdir(proc))
        if (isdigit(static_cast<unsigned char>(e->d_name[0])))
            pids.push_back(atoi(e->d_name));
    ::closedir(proc);
    for (int pid : pids)
        if (is_qemu_kvm_process(pid))
            account_qemu_process(pid);
    return 0;
}

void show_nodes()
{
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:The number of node: %d, cpus: %d, is_full_memory: %d", s.node_count,
                     s.host_cpus, s.full_memory);
    for (int i = 0; i < s.node_count; ++i) {
        const Numa_node& n = s.nodes[i];
        std::string procs;
        for (int p = 0; p < node_proc_count(n); ++p)
            procs += " " + std::to_string(long(n.procs[p]));
        char line[4096];
        snprintf(line, sizeof line,
                 "Node[%d]: node_id:%d, total_mbs:%ld, free_mbs:%ld, inactive_file_mbs:%ld, cpus[%s]: %d , bind "
                 "vcpus:%d, procs:%s, idle cpus:%s",
                 i, n.node_id, long(n.total_mbs), long(n.free_mbs), long(n.inactive_file_mbs),
                 cpu_set_to_list(n.cpus).c_str(), n.cpu_count, n.bind_vcpus, procs.c_str(),
                 cpu_set_to_list(n.idle_cpus).c_str());
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]: %s.", line);
    }
}

// Among nodes with enough memory the one with the fewest QEMU processes wins, and free memory only
// breaks a tie. For a need of 8192 MB, a node with 8500 free and one process beats a node with
// 9000 free and three. The result is -1 when neither pass finds a node.
int pick_node_kunpeng(const std::vector<int>& candidates, int need_mb)
{
    for (int pass = 0; pass < 2; ++pass) {
        int best = -1;
        for (int n : candidates) {
            const Numa_node& node = s.nodes[n];
            // The second pass runs only if free memory alone was enough nowhere, and then adds the
            // reclaimable file cache.
            const int64_t memory = pass == 0 ? node.free_mbs : node.free_mbs + node.inactive_file_mbs;
            if (memory < need_mb)
                continue;
            if (best < 0) {
                best = n;
                continue;
            }
            const Numa_node& b = s.nodes[best];
            const int procs = node_proc_count(node), best_procs = node_proc_count(b);
            if (procs < best_procs || (procs == best_procs && node.free_mbs > b.free_mbs))
                best = n;
        }
        if (best >= 0)
            return best;
    }
    return -1;
}

// Here the node with the most memory wins and the process count plays no part. The memory must
// exceed the need: for 4096 MB, nodes with 4096 and 4000 free both fail the first pass; with 500
// and 300 of file cache they reach 4596 and 4300, and the first is chosen.
int pick_node_phytium(const std::vector<int>& candidates, int need_mb)
{
    for (int pass = 0; pass < 2; ++pass) {
        int best = -1;
        int64_t best_memory = 0;
        for (int n : candidates) {
            const Numa_node& node = s.nodes[n];
            const int64_t memory = pass == 0 ? node.free_mbs : node.free_mbs + node.inactive_file_mbs;
            if (memory > need_mb && (best < 0 || memory > best_memory)) {
                best = n;
                best_memory = memory;
            }
        }
        if (best >= 0)
            return best;
    }
    return -1;
}

// Takes the lowest-numbered idle CPUs, and at least one even for a need of 0. With CPUs 2, 3, 6
// and 7 idle, a need of 3 takes 2, 3 and 6. The node itself is not changed, and a node with too
// few idle CPUs gives a smaller set.
Cpu_set take_idle_cpus(const Numa_node& node, int need_cpus)
{
    Cpu_set taken(node.idle_cpus.limit());
    int left = std::max(need_cpus, 1);
    for (int c = 0; c < node.idle_cpus.limit() && left > 0; ++c)
        if (node.idle_cpus.has(c)) {
            taken.set(c);
            --left;
        }
    return taken;
}

int bind_cpus(const Cpu_set& set)
{
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:sched_setaffinity cpu_list: %s", cpu_set_to_list(set).c_str());
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // The kernel mask has a fixed size, so CPU numbers from CPU_SETSIZE upwards are left out.
    for (int c = 0; c < set.limit() && c < CPU_SETSIZE; ++c)
        if (set.has(c))
            CPU_SET(c, &mask);
    // Pid 0 means the calling thread; processes it starts afterwards inherit the mask.
    if (::sched_setaffinity(0, sizeof mask, &mask) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:sched_setaffinity fail! errno: %d", errno);
        return 1;
    }
    return 0;
}

// From here on the calling thread's new pages must come from this node, and its children inherit
// the policy. bound_node is written only on success, since migrate_pages_to_dst_node takes a value
// of 0 or more as a completed binding.
int bind_memory_to_node(int node)
{
    if (node < 0 || node > 31) {
        MAVO::log.printf(PELOR_LOG_ERR, "[SCHEDULE]:Bad node id: %d, support nodeid range[0-31]", node);
        return 1;
    }
    // One bit for each node: node 2 gives 0x4.
    const unsigned long mask = 1ul << node;
    if (::set_mempolicy(MPOL_BIND, &mask, max_node) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[SCHEDULE]:set_mempolicy fail! nodemask: 0x%lx, maxnode: %lu, errno: %d, %s",
                         mask, max_node, errno, strerror(errno));
        return 1;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:set_mempolicy succ! nodemask: 0x%lx, maxnode: %lu, node_id: %d", mask,
                     max_node, node);
    s.bound_node = node;
    return 0;
}

// QEMUs share the whole node here, so a candidate is judged by its total CPUs and by the virtual
// CPUs already charged to it, not by idle_cpus. A 32-CPU node with 30 charged still qualifies, and
// at 32 it is passed over.
int place_kunpeng(int need_cpus, int need_mb)
{
    std::vector<int> candidates;
    for (int n = 0; n < s.node_count; ++n) {
        const Numa_node& node = s.nodes[n];
        if (node.bind_vcpus >= node.cpu_count) {
            MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]: Node%d has no idle cpu.", n);
            continue;
        }
        if (node.cpus.count() >= need_cpus)
            candidates.push_back(n);
    }
    if (candidates.empty())
        return 1;
    const int best = pick_node_kunpeng(candidates, need_mb);
    if (best < 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:No Satisfy! CPU satisfy on nodes: %s, but no memory.",
                         node_list(candidates).c_str());
        return 1;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:Satisfy cpu and mem demand. best_node: %d", best);
    // All CPUs of the node are allowed, not just as many as were asked for.
    if (bind_cpus(s.nodes[best].cpus)) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:Bind cpu fail!");
        return 1;
    }
    if (bind_memory_to_node(best)) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:Bind memory policy fail! best_node: %d", best);
        return 1;
    }
    s.bound_cpus = s.nodes[best].cpus;
    return 0;
}

// Each desktop gets CPUs of its own here, so a candidate needs enough idle ones, and only those
// taken are bound. This differs from place_kunpeng, which hands out the full node.
int place_phytium(int need_cpus, int need_mb)
{
    std::vector<int> candidates;
    for (int n = 0; n < s.node_count; ++n)
        if (s.nodes[n].idle_cpus.count() >= need_cpus)
            candidates.push_back(n);
    if (candidates.empty())
        return 1;
    const int best = pick_node_phytium(candidates, need_mb);
    if (best < 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:No Satisfy! CPU satisfy on nodes: %s, but no memory.",
                         node_list(candidates).c_str());
        return 1;
    }
    const Cpu_set taken = take_idle_cpus(s.nodes[best], need_cpus);
    // A need of 0 admits a node with nothing idle, from which no CPU can be taken; an empty mask
    // would be refused by the kernel.
    if (taken.count() == 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:No Satisfy! Allocate CPU fail, on nodes: %s.",
                         node_list(candidates).c_str());
        return 1;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:Satisfy cpu and mem demand. best_node_id: %d", best);
    if (bind_cpus(taken)) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:Bind cpu fail!");
        return 1;
    }
    if (bind_memory_to_node(best)) {
        MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:Bind memory policy fail! best_node_id: %d", best);
        return 1;
    }
    s.bound_cpus = taken;
    return 0;
}

// Only the table goes: node_count and bound_node stay, as migrate_pages_to_dst_node still needs
// them.
void free_nodes() { s.nodes.clear(); }

// Placement is optional: each failure is logged at most, nothing is returned, and the caller goes
// on without a binding. The CPU type is found before the lock is taken, so an unsupported host
// never waits for it.
void sched_before_run_qemu(int need_cpus, int need_mb)
{
    MAVO::log.printf(PELOR_LOG_INFO, "[SCHEDULE]:Schedule! need cpu: %d, need mem: %dMB", need_cpus, need_mb);
    s.host_cpus = count_host_cpus();
    if (s.host_cpus <= 0)
        return;
    const int type = get_bind_type();
    if (type < 0)
        return;
    if (sched_lock())
        return;
    // The lock is held from reading the nodes until the binding is done, so two starts do not do
    // this at the same time. It is released below whether or not a node was found.
    if (discover_nodes() == 0 && scan_qemu_processes() == 0) {
        show_nodes();
        if (type == 0)
            place_phytium(need_cpus, need_mb);
        else
            place_kunpeng(need_cpus, need_mb);
    }
    sched_unlock();
    free_nodes();
}

// Moves pages QEMU already holds on other nodes to the bound node, since the memory policy only
// steers new allocations. Nothing happens while no node is bound.
void migrate_pages_to_dst_node(int pid)
{
    // Before the first start there is no QEMU, and 0 would move the runtime's own pages.
    if (s.bound_node < 0 || pid <= 0)
        return;
    unsigned long old_nodes = 0;
    // With four nodes and node 1 bound, old_nodes is 0xd (nodes 0, 2 and 3) and new_nodes is 0x2.
    for (int n = 0; n < s.node_count && n < 32; ++n)
        if (n != s.bound_node)
            old_nodes |= 1ul << n;
    const unsigned long new_nodes = 1ul << s.bound_node;
    // A positive result counts pages that could not be moved and is accepted; only a negative one
    // is an error.
    if (::migrate_pages(pid, max_node, &old_nodes, &new_nodes) < 0) {
        MAVO::log.printf(PELOR_LOG_ERR,
                         "[SCHEDULE]: migrate_pages to node%d fail! qemu_pid: %d, maxnode: %lu, old_nodes: 0x%lx, "
                         "new_nodes: 0x%lx, errno: %d, error: %s",
                         s.bound_node, pid, max_node, old_nodes, new_nodes, errno, strerror(errno));
        return;
    }
    MAVO::log.printf(PELOR_LOG_DBG,
                     "[SCHEDULE]: migrate_pages to node%d succ! total_node: %d, pid: %d, maxnode: %lu, old_nodes: "
                     "0x%lx, new_nodes: 0x%lx",
                     s.bound_node, s.node_count, pid, max_node, old_nodes, new_nodes);
}

}  // namespace Runtime
