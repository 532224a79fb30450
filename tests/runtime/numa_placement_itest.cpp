// NUMA placement: the node tree as a fixture mounted over sysfs inside the sandbox, running
// QEMUs as real sleepers named "qemu-kvm" with their own command lines and CPU sets, a
// recording lscpu on PATH, the real affinity, memory-policy and page-migration calls against
// node 0 of this host, and the host-wide lock contended by a second process.
#include "numa_placement.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "log_capture.h"
#include "sandbox.h"

using namespace Runtime;

namespace {

constexpr const char* sys_nodes = "/sys/devices/system/node";

// Values are given in kB, as the kernel prints them, while Numa_node holds MB: 8388608 kB is read
// back as 8192. The MemUsed and Active(file) lines are there so that the reader has to pick its
// lines by name and not by position.
std::string meminfo(int node, long total_kb, long free_kb, long inactive_kb)
{
    const std::string n = "Node " + std::to_string(node) + " ";
    return n + "MemTotal:       " + std::to_string(total_kb) + " kB\n" + n + "MemFree:        " +
           std::to_string(free_kb) + " kB\n" + n + "MemUsed:        1 kB\n" + n +
           "Active(file):   0 kB\n" + n + "Inactive(file): " + std::to_string(inactive_kb) + " kB\n";
}

// All tests share the one Numa_state behind numa_state(), which is reset before and after each.
// Tests of discovery build the node tree with sysfs() and processes with sleeper(); tests of the
// choice alone fill the state through table() and node(). Code that really binds CPUs or memory
// runs in a child process, so the binding does not stay on the test program.
class Numa_placement : public ::testing::Test {
protected:
    pelor_test::Temp_dir dir{"numa"};
    pelor_test::Log_capture logs{PELOR_LOG_DBG};
    std::vector<pid_t> sleepers;
    // Write ends of the sleepers' standard input. Nothing is written to them, so each sleeper
    // stays blocked in its read until TearDown kills it.
    std::vector<int> sleeper_pipes;
    // Set only after the mount succeeded, so TearDown unmounts nothing it did not mount.
    bool mounted = false;
    std::string saved_path = getenv("PATH") ? getenv("PATH") : "";

    void SetUp() override
    {
        Numa_state& s = numa_state();
        s = Numa_state();
        // This must follow the reset, which would wipe it. node() sizes its CPU sets by this
        // number. The lock file is removed as well, so that the test of its mode sees one newly
        // created by the runtime.
        s.host_cpus = int(sysconf(_SC_NPROCESSORS_CONF));
        ::unlink(s.lock_path.c_str());
        // lscpu answers with the fixture's model line and notes every call.
        pelor_test::write_file(dir / "bin/lscpu",
                               "#!/bin/sh\necho \"$*\" >> " + dir / "lscpu-calls" + "\ncat " + dir / "lscpu-out" + "\n",
                               0755);
        // The fixture's directory comes first so its lscpu is found before the host's. The old
        // path has to stay behind it, because the script itself calls cat.
        setenv("PATH", (dir / "bin:" + saved_path).c_str(), 1);
        lscpu("Model name:                      Kunpeng-920\n");
    }
    void TearDown() override
    {
        // Each sleeper is also waited for after the kill, so no dead "qemu-kvm" stays in the
        // process table for a later test's scan.
        for (pid_t pid : sleepers) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : sleeper_pipes)
            ::close(fd);
        if (mounted)
            ::umount(sys_nodes);
        setenv("PATH", saved_path.c_str(), 1);
        numa_state() = Numa_state();
    }
    // The extra line ahead of the text makes the reader look for the model line and not take the
    // first one.
    void lscpu(const std::string& out) { pelor_test::write_file(dir / "lscpu-out", "Architecture: aarch64\n" + out); }

    // Nodes of "cpulist|MemTotal kB|MemFree kB|Inactive(file) kB".
    void sysfs(const std::vector<std::string>& nodes)
    {
        // Mounting needs the privileges of the sandbox. A failed ASSERT leaves only this helper,
        // not the calling test.
        ASSERT_EQ(::mount("tmpfs", sys_nodes, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        mounted = true;
        std::string distance;
        // One distance line is built for all nodes; with two nodes it reads "10 20".
        for (size_t i = 0; i < nodes.size(); ++i)
            distance += (i ? " " : "") + std::string(i ? "20" : "10");
        for (size_t i = 0; i < nodes.size(); ++i) {
            const std::string base = std::string(sys_nodes) + "/node" + std::to_string(i);
            std::vector<std::string> f;
            size_t at = 0;
            // The loop takes the fields that end in a bar, and the line after it takes the last
            // one. All four fields must be given, as f[1] to f[3] are converted to numbers without
            // a check.
            for (size_t bar; (bar = nodes[i].find('|', at)) != std::string::npos; at = bar + 1)
                f.push_back(nodes[i].substr(at, bar - at));
            f.push_back(nodes[i].substr(at));
            pelor_test::write_file(base + "/cpulist", f[0] + "\n");
            pelor_test::write_file(base + "/distance", distance + "\n");
            pelor_test::write_file(base + "/meminfo", meminfo(int(i), std::stol(f[1]), std::stol(f[2]), std::stol(f[3])));
        }
        pelor_test::write_file(std::string(sys_nodes) + "/possible", "0-" + std::to_string(nodes.size() - 1) + "\n");
    }

    // A process named "qemu-kvm" with `args` after its name, allowed on `cpus` (empty: all),
    // alive until the test ends.
    pid_t sleeper(const std::string& args, const std::vector<int>& cpus)
    {
        // The kernel names a process after the file name given to exec, so running the shell
        // through this link makes it "qemu-kvm". From the second sleeper on the link already
        // exists, and the failing symlink call does no harm.
        const std::string link = dir / "qemu-kvm";
        ::symlink("/bin/sh", link.c_str());
        int fds[2];
        if (::pipe(fds) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            // The CPU mask is set before the exec because it survives it, so the process already
            // has its final CPUs when a scan finds it.
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int c : cpus)
                    CPU_SET(c, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            dup2(fds[0], 0);
            // For "sh -c", the word after the command becomes $0 and the rest are positional
            // parameters. The shell therefore ignores the QEMU options, yet they stand in
            // /proc/<pid>/cmdline for the scan to read. read is a shell builtin, so no other
            // program replaces the process.
            std::vector<std::string> words = {link, "-c", "read line", "qemu-kvm"};
            for (size_t at = 0; at < args.size();) {
                const size_t sp = args.find(' ', at);
                words.push_back(args.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
                at = sp == std::string::npos ? args.size() : sp + 1;
            }
            // The pointers refer to the strings in words, which must not change from here on.
            // execv needs the null pointer at the end.
            std::vector<char*> argv;
            for (auto& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(link.c_str(), argv.data());
            // Reached only if the exec failed. _exit keeps the forked copy from running the test
            // program's own exit handlers.
            _exit(79);
        }
        ::close(fds[0]);
        // Noted before the wait below, so TearDown ends the process even if it never becomes
        // ready.
        sleepers.push_back(pid);
        sleeper_pipes.push_back(fds[1]);
        // Ready once it runs as "(qemu-kvm)" and its new command line is in place: during the
        // exec the name changes before the arguments can be read.
        EXPECT_TRUE(pelor_test::wait_until([&] {
            return is_qemu_kvm_process(pid) &&
                   pelor_test::try_read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("").find("qemu-kvm") !=
                       std::string::npos;
        })) << args;
        return pid;
    }
    static Numa_node node(int id, const std::string& cpus, int64_t free_mbs, int64_t inactive = 0, int procs = 0,
                          int bind_vcpus = 0)
    {
        Numa_node n;
        n.node_id = id;
        // The sets are sized by the current host_cpus, so a test that wants another number must
        // set it before calling this. The process ids filled in below are invented; nodes built
        // here are for the choice only.
        n.cpus = n.idle_cpus = Cpu_set(numa_state().host_cpus);
        n.cpu_count = cpu_set_add_list(n.cpus, cpus.c_str());
        n.idle_cpus = n.cpus;
        n.total_mbs = 65536;
        n.free_mbs = free_mbs;
        n.inactive_file_mbs = inactive;
        for (int p = 0; p < procs; ++p)
            n.procs[p] = 1000 + p;
        n.bind_vcpus = bind_vcpus;
        return n;
    }
    static void table(std::vector<Numa_node> nodes)
    {
        // The count is taken first, since the move on the next line leaves the vector without its
        // nodes.
        numa_state().node_count = int(nodes.size());
        numa_state().nodes = std::move(nodes);
    }
    // The calling thread's CPUs as a list.
    static std::string own_cpus()
    {
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        Cpu_set out(CPU_SETSIZE);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                out.set(c);
        return cpu_set_to_list(out);
    }
};

TEST_F(Numa_placement, CpuListsReadAndWritten)
{
    // The limit is the size of the set, and CPUs at or above it are dropped: with 16,
    // "0-3,14-20,40" keeps 0-3, 14 and 15, six in all. A newline ends the list, so "\n0-3" adds
    // nothing, and a blank separates like a comma.
    const struct {
        const char* text;
        int limit;
        int count;
        const char* list;
    } cases[] = {{"0-3,8,10-11\n", 16, 7, "0-3,8,10-11"},
                 {"5", 16, 1, "5"},
                 {"", 16, 0, ""},
                 {"\n0-3", 16, 0, ""},
                 {"0-3,14-20,40", 16, 6, "0-3,14-15"},
                 {"1 3 5-6", 8, 4, "1,3,5-6"},
                 {"0-127", 128, 128, "0-127"}};
    for (auto& c : cases) {
        Cpu_set set(c.limit);
        EXPECT_EQ(cpu_set_add_list(set, c.text), c.count) << c.text;
        EXPECT_EQ(cpu_set_to_list(set), c.list) << c.text;
        // The size is in whole 64-bit words: 16 CPUs take (16+63)/64 = 1 word or 8 bytes, 128 take
        // 2 words or 16 bytes.
        EXPECT_EQ(set.bytes(), size_t((c.limit + 63) / 64 * 8));
    }
    Cpu_set set(16);
    cpu_set_add_list(set, "0-3,8,10-11");
    // Six bytes hold "0-3,8" and its null byte exactly, and the next range is left out whole, not
    // cut in the middle. Two bytes cannot hold even "0-3". The message is expected once over both
    // calls.
    char small[6], tiny[2];
    cpu_set_to_list(small, sizeof small, set);
    EXPECT_STREQ(small, "0-3,8");
    cpu_set_to_list(tiny, sizeof tiny, set);
    EXPECT_EQ(logs.count("[SCHEDULE]:Bad string for ID listing"), 1);
}

TEST_F(Numa_placement, LscpuWordsGiveTheBindType)
{
    // 1 stands for the Kunpeng kind, 0 for Phytium and -1 for neither. The word has to be on a
    // model name line: "Vendor ID: HUAWEI" gives -1, while "BIOS Model name: HUAWEI Kunpeng 920
    // 5250" counts.
    const struct {
        const char* model;
        int type;
        const char* log;
    } cases[] = {{"Model name: Kunpeng-920\n", 1, "[SCHEDULE]:lscpu: Model name: Kunpeng-920"},
                 {"Model name: Phytium,FT-2000+/64\n", 0, nullptr},
                 {"Model name: phytium S2500/64 C00\n", 0, nullptr},
                 {"Model name: FT-2000/4\n", 0, nullptr},
                 {"BIOS Model name: HUAWEI Kunpeng 920 5250\n", 1, nullptr},
                 {"Model name: Cortex-A72\n", -1, "[SCHEDULE]:lscpu! fgets fail! errno:"},
                 {"Vendor ID: HUAWEI\n", -1, "[SCHEDULE]:lscpu! fgets fail! errno:"}};
    for (auto& c : cases) {
        lscpu(c.model);
        // The log is cleared for each row so that a message of an earlier row is not counted
        // again.
        logs.lines.clear();
        EXPECT_EQ(get_bind_type(), c.type) << c.model;
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1) << c.model;
        }
    }
    // bind_type_of() judges a line it is given and starts no lscpu. The seven calls counted below
    // are thus one for each row above.
    EXPECT_EQ(bind_type_of("Model name: HUAWEI TaiShan"), 1);
    EXPECT_EQ(bind_type_of("Model name: Cortex-A72"), -1);
    EXPECT_EQ(logs.count("[SCHEDULE]:No support this cpu type. Model name: Cortex-A72"), 1);
    const std::string calls = pelor_test::read_file(dir / "lscpu-calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 7);
}

TEST_F(Numa_placement, VcpuCountFromTheCommandLineOfARunningQemu)
{
    // The count may stand alone or as cpus=. A missing option, zero and an absurdly large number
    // all give -1, so a caller has one value to test for.
    const struct {
        const char* args;
        int vcpus;
    } cases[] = {{"-name d1 -smp 4,sockets=1", 4},
                 {"-smp cpus=2,maxcpus=8", 2},
                 {"-m 1024 -name d2", -1},
                 {"-smp 0", -1},
                 {"-smp 100000", -1}};
    for (auto& c : cases) {
        const pid_t pid = sleeper(c.args, {});
        EXPECT_EQ(get_num_kvm_vcpu_threads(pid), c.vcpus) << c.args;
    }
    EXPECT_FALSE(is_qemu_kvm_process(getpid()));
    EXPECT_EQ(get_num_kvm_vcpu_threads(999999), -1);
}

TEST_F(Numa_placement, RunningQemusAreChargedToTheNodeTheyAreConfinedTo)
{
    Numa_state& s = numa_state();
    // Node 1 starts at CPU 10, which one sleeper takes, so it needs at least CPU 11 to have an
    // idle one left.
    if (s.host_cpus < 12)
        GTEST_SKIP() << "needs 12 CPUs, the host has " << s.host_cpus;
    const int last = s.host_cpus - 1;
    sysfs({"0-9|8388608|4194304|1048576", "10-" + std::to_string(last) + "|8388608|2097152|0"});
    const pid_t pinned = sleeper("-smp 4", {0, 1, 2, 3, 4, 5, 6, 7});
    const pid_t wide = sleeper("-smp 2", {0, 1, 2, 3, 4, 5, 6, 7, 8});
    // Every CPU of the host named: a test run pinned to a few CPUs (taskset) would pass them on.
    std::vector<int> all_cpus(s.host_cpus);
    std::iota(all_cpus.begin(), all_cpus.end(), 0);
    const pid_t spread = sleeper("-smp 8", all_cpus);
    const pid_t no_smp = sleeper("-m 512", {10});
    // The scan charges processes to the nodes that discovery found, so the order matters.
    ASSERT_EQ(discover_nodes(), 0);
    ASSERT_EQ(scan_qemu_processes(), 0);
    ASSERT_EQ(s.node_count, 2);
    const Numa_node& n0 = s.nodes[0];
    const Numa_node& n1 = s.nodes[1];
    EXPECT_EQ(n0.cpu_count, 10);
    EXPECT_EQ(n0.total_mbs, 8192);
    EXPECT_EQ(n0.free_mbs, 4096);
    EXPECT_EQ(n0.inactive_file_mbs, 1024);
    EXPECT_EQ(n0.distance, (std::vector<uint8_t>{10, 20}));
    // Only the process confined to eight CPUs takes them out of the idle set; the one allowed on
    // nine does not, so CPU 8 stays idle. Both are charged with their virtual CPUs, 4 + 2 = 6.
    EXPECT_EQ(cpu_set_to_list(n0.idle_cpus), "8-9");
    EXPECT_EQ(n0.bind_vcpus, 6);
    EXPECT_EQ(node_proc_count(n0), 2);
    // Either order is accepted, since the order in which the scan meets the two processes is not
    // fixed.
    EXPECT_TRUE((n0.procs[0] == pinned && n0.procs[1] == wide) || (n0.procs[0] == wide && n0.procs[1] == pinned));
    EXPECT_EQ(cpu_set_to_list(n1.idle_cpus), "11-" + std::to_string(last));
    // Without -smp no virtual CPUs are charged, but the process is still listed on its node and
    // its CPU 10 is not idle.
    EXPECT_EQ(n1.bind_vcpus, 0);
    EXPECT_EQ(node_proc_count(n1), 1);
    EXPECT_EQ(n1.procs[0], no_smp);
    EXPECT_EQ(logs.count("[SCHEDULE]:proc[" + std::to_string(spread) + "] belong to multi nodes. do nothing."), 1);
    show_nodes();
    // The number after the CPU list is the node's CPU count: 10 to last is last - 9 CPUs.
    EXPECT_EQ(logs.count("[SCHEDULE]: Node[1]: node_id:1, total_mbs:8192, free_mbs:2048, inactive_file_mbs:0, cpus[10-" +
                         std::to_string(last) + "]: " + std::to_string(last - 9) + " , bind vcpus:0, procs: " +
                         std::to_string(no_smp) + ", idle cpus:11-" + std::to_string(last) + "."),
              1);

    // A node without its meminfo ends discovery.
    ::unlink((std::string(sys_nodes) + "/node1/meminfo").c_str());
    EXPECT_NE(discover_nodes(), 0);
    EXPECT_EQ(logs.count("[SCHEDULE]:open node1 meminfo fail!"), 1);
}

TEST_F(Numa_placement, NodeChoiceOfEachProcessorKind)
{
    // Set before the table, because its node() calls size their CPU sets by it.
    numa_state().host_cpus = 128;
    const struct {
        const char* name;
        std::vector<Numa_node> nodes;
        int need_mb;
        int kunpeng, phytium;
    } cases[] = {
        {"equal memory, node 1 holds a QEMU", {node(0, "0-7", 4096), node(1, "8-15", 4096, 0, 1)}, 1024, 0, 0},
        {"one QEMU each, more memory wins", {node(0, "0-7", 4096, 0, 1), node(1, "8-15", 6000, 0, 1)}, 1024, 1, 1},
        {"all equal: node 0", {node(0, "0-7", 4096, 0, 1), node(1, "8-15", 4096, 0, 1)}, 1024, 0, 0},
        {"fewer QEMUs beat more memory", {node(0, "0-7", 9000, 0, 2), node(1, "8-15", 2000, 0, 1)}, 1024, 1, 0},
        {"exactly enough", {node(0, "0-7", 1024, 0), node(1, "8-15", 1000, 500)}, 1024, 0, 1},
        {"exactly enough, no inactive memory", {node(0, "0-7", 1024, 0), node(1, "8-15", 1000, 24)}, 1024, 0, -1},
        {"only with inactive file memory", {node(0, "0-7", 500, 400), node(1, "8-15", 600, 600)}, 1024, 1, 1},
        {"not at all", {node(0, "0-7", 500, 100), node(1, "8-15", 600, 100)}, 4096, -1, -1}};
    // Kunpeng looks at the number of QEMUs first and then at free memory; Phytium prefers memory,
    // as "fewer QEMUs beat more memory" shows. For Kunpeng 1024 MB free satisfies a need of 1024,
    // but Phytium wants more than the need: it passes over node 0 for the 1000 + 500 of node 1,
    // and rejects 1000 + 24. -1 means that no node fits.
    for (auto& c : cases) {
        table(c.nodes);
        EXPECT_EQ(pick_node_kunpeng({0, 1}, c.need_mb), c.kunpeng) << c.name;
        EXPECT_EQ(pick_node_phytium({0, 1}, c.need_mb), c.phytium) << c.name;
    }
    // Phytium takes the lowest idle CPUs of the node, at least one.
    Numa_node n = node(0, "0-7", 4096);
    // With 0 and 2 taken, the idle CPUs are 1 and 3-7, so three of them are 1, 3 and 4. The second
    // call gets CPU 1 again: taking CPUs does not remove them from the node's idle set.
    n.idle_cpus.clear(0);
    n.idle_cpus.clear(2);
    EXPECT_EQ(cpu_set_to_list(take_idle_cpus(n, 3)), "1,3-4");
    EXPECT_EQ(cpu_set_to_list(take_idle_cpus(n, 0)), "1");
}

TEST_F(Numa_placement, PlacementOnThisHostBindsNodeZeroAndMigratesItsPages)
{
    Numa_state& s = numa_state();
    if (s.host_cpus < 4)
        GTEST_SKIP() << "needs 4 CPUs";
    const int last = s.host_cpus - 1;
    // Node 0 as the host has it (its CPUs 0-1 of the fixture), node 1 holding a confined QEMU.
    sysfs({"0-1|8388608|4194304|0", "2-" + std::to_string(last) + "|8388608|4194304|0"});
    // Both nodes have the same memory, so this process on node 1 tips the choice to node 0.
    const pid_t other = sleeper("-smp 1", {2});
    const pid_t qemu = sleeper("-smp 2", {});
    const int status = pelor_test::run_in_child([&] {
        sched_before_run_qemu(2, 2048);
        // Each check has its own bit, and the child's exit status tells which failed: 6 would be
        // the checks shifted by 1 and 2. An exit status has eight bits, so there is room for one
        // more check.
        int bad = 0;
        bad |= (numa_state().bound_node != 0) << 0;
        bad |= (own_cpus() != "0-1") << 1;
        bad |= (logs.count("[SCHEDULE]:Satisfy cpu and mem demand. best_node: 0") != 1) << 2;
        bad |= (logs.count("[SCHEDULE]:set_mempolicy succ! nodemask: 0x1, maxnode: 64, node_id: 0") != 1) << 3;
        // After placement the node table is empty and the lock given back, but bound_node must
        // remain, as the migration that follows works from it.
        bad |= !numa_state().nodes.empty() << 4;
        bad |= (numa_state().lock_fd != -1) << 5;
        migrate_pages_to_dst_node(qemu);
        bad |= (logs.count("[SCHEDULE]: migrate_pages to node0 succ! total_node: 2, pid: " + std::to_string(qemu)) !=
                1)
               << 6;
        return bad;
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    (void)other;
    struct stat st;
    ASSERT_EQ(::stat(s.lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Numa_placement, NodeThirtyThreeGetsTheCpusButNoMemoryBindingOrMigration)
{
    numa_state().host_cpus = int(sysconf(_SC_NPROCESSORS_CONF));
    std::vector<Numa_node> nodes;
    // Nodes 0 to 32 have no memory, so node 33 is the only one that can meet the need of 1024 MB.
    // All of them use CPU 0, which lets the test run on a host of any size.
    for (int i = 0; i < 33; ++i)
        nodes.push_back(node(i, "0", 0));  // no memory at all
    nodes.push_back(node(33, "0", 4096));
    table(nodes);
    const int status = pelor_test::run_in_child([&] {
        int bad = 0;
        // The CPUs are bound before the memory policy is tried, so the call fails and yet the
        // process is left on CPU 0. bound_node stays -1, and for that reason the migration does
        // nothing and logs nothing.
        bad |= (place_kunpeng(1, 1024) == 0) << 0;
        bad |= (own_cpus() != "0") << 1;
        bad |= (logs.count("[SCHEDULE]:Bad node id: 33, support nodeid range[0-31]") != 1) << 2;
        bad |= (logs.count("[SCHEDULE]:Bind memory policy fail! best_node: 33") != 1) << 3;
        bad |= (numa_state().bound_node != -1) << 4;
        migrate_pages_to_dst_node(getpid());
        bad |= (logs.count("migrate_pages") != 0) << 5;
        return bad;
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Numa_placement, ABusyLockMeansElevenTriesAndAnUnplacedStart)
{
    Numa_state& s = numa_state();
    sysfs({"0|8388608|4194304|0"});
    // A second runtime holds the host's turn until told to let go.
    int hold[2], held[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(held), 0);
    // The holder has to be another process: fcntl locks belong to a process, so a second request
    // from the same one would simply succeed. They are not inherited by fork either, so the child
    // takes the lock itself.
    const pid_t holder = fork();
    // The child closes its copy of hold's write end; otherwise its read below would not see the
    // end of the pipe when the parent closes its own.
    if (holder == 0) {
        ::close(hold[1]);
        if (sched_lock() != 0)
            _exit(1);
        char c = 'x';
        (void)!::write(held[1], &c, 1);
        (void)!::read(hold[0], &c, 1);
        _exit(0);
    }
    ::close(hold[0]);
    ::close(held[1]);
    char c;
    // Blocks until the lock is really held, so the attempts below cannot come too early. If the
    // child failed to get it, the pipe ends without a byte and the test stops here.
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    const std::string before = own_cpus();
    sched_before_run_qemu(1, 1024);
    // Tries are numbered from 0, so the last of the eleven is "try: 10". After that the start goes
    // on without any placement: no node is chosen and the CPUs stay as they were.
    EXPECT_EQ(logs.count("fail! ret: -1: Resource temporarily unavailable, try: "), 11);
    EXPECT_EQ(logs.count("try: 10"), 1);
    EXPECT_EQ(logs.count("[SCHEDULE]:Satisfy"), 0);
    EXPECT_EQ(s.bound_node, -1);
    EXPECT_EQ(s.lock_fd, -1);
    EXPECT_EQ(own_cpus(), before);
    ::close(hold[1]);
    // Closing the pipe lets the holder exit, and the kernel drops its lock with it. Waiting for
    // that exit makes sure the lock is free before the next attempt.
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Free again: this runtime takes its turn at once.
    logs.lines.clear();
    EXPECT_EQ(sched_lock(), 0);
    EXPECT_EQ(sched_unlock(), 0);
    EXPECT_EQ(logs.count("fcntl file"), 0);
    // An unlock without a lock held returns 1 and logs the descriptor -1, which the first unlock
    // left behind.
    EXPECT_EQ(sched_unlock(), 1);
    EXPECT_EQ(logs.count("s_lock_fd: -1 illegal!"), 1);
    ::close(held[0]);
}

}  // namespace
