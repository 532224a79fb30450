// The real mavosmartd for benchmarks, inside the tests' sandbox (needs root): beside the
// stand-in node service (the cluster master's "get_organization_info" from a fixture) and the
// stand-in console over HTTPS, with a test CA whose server certificate names 10.99.0.1; clients
// run in the device namespace across the veth pair (10.99.0.2 -> 10.99.0.1:48642).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/desktop/deploy_fixture.h"
#include "../tests/libpelorpro/svc_test_util.h"
#include "../tests/smart-server/raz3_test_util.h"
#include "device_ns.h"
#include "fake_mc.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/raz3.h"
#include "sandbox.h"

namespace smart_bench {

// PELOR_BENCH_RAZ3_BLOCKS sets a benchmark gold's size in 64 KiB blocks (`fallback` otherwise).
inline uint32_t gold_blocks(uint32_t fallback)
{
    const char* v = getenv("PELOR_BENCH_RAZ3_BLOCKS");
    return v ? static_cast<uint32_t>(std::stoul(v)) : fallback;
}

// What every server benchmark's process needs before its first round: the sandbox, quiet logs,
// the stand-in image tools and their log directory, the stand-in console's administrators, and
// the QEMU version the server believes it runs (`kvm_ver`: it picks how layers are rebased).
inline void prepare_process(const char* kvm_ver)
{
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    pelor_test::install_fake("qemu-img");
    pelor_test::install_fake("mavo-util");
    mkdir("/var/log/mavo/fake", 0777);
    chmod("/var/log/mavo/fake", 0777);
    setenv("FAKE_MC_ADMIN_USERS", " admin | root ", 1);
    setenv("MAVO_KVM_VER", kvm_ver, 1);
}

// A RAZ3 gold with every block written, made before the server starts (it settles the desktop
// layout when it starts).
struct Raz3_gold {
    std::string image;
    uint32_t blocks;
    Raz3_gold(const std::string& name, uint32_t n) : blocks(n)
    {
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=NOTE\n");
        const std::string H = pelor_test::service_home();
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            MAVO::mkdir_p(H + d, nullptr);
        std::string dir = deploy_test::make_gold(H, name);
        pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
        image = dir + "/GUEST.IMG";
        ::unlink(image.c_str());
        const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'b', 'e', 'n', 'c', 'h'};
        if (MAVO::Raz3::create(image, blocks, sig, 1) != 0)
            throw std::runtime_error("cannot create the gold");
        MAVO::Raz3 img;
        if (img.open(image, MAVO::Raz3::MODE_READ_WRITE) != 0)
            throw std::runtime_error("cannot open the gold");
        // Slots in reverse order: no block lies at its own slot.
        for (uint32_t b = 0; b < blocks; ++b)
            if (img.write_block(b, smart_test::block_data(b, 2).data(), blocks - 1 - b, 2) != 0)
                throw std::runtime_error("cannot write the gold");
    }
    // New data and versions for 1 % of the blocks of `path` (the gold itself when empty), a
    // different set each round.
    void change(int round, const std::string& path = "") const
    {
        MAVO::Raz3 img;
        if (img.open(path.empty() ? image : path, MAVO::Raz3::MODE_READ_WRITE) != 0)
            throw std::runtime_error("cannot open the gold");
        uint32_t n = std::max<uint32_t>(1, blocks / 100);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t b = (i * 97 + static_cast<uint32_t>(round) * 13) % blocks;
            uint32_t slot = img.header()[MAVO::Zur::WORD_MAP + b];
            uint32_t v = 3 + static_cast<uint32_t>(round);
            if (img.write_block(b, smart_test::block_data(b, v).data(), slot, v) != 0)
                throw std::runtime_error("cannot change the gold");
        }
    }
};

// Runs a peer program (an argument vector) to its end; its exit status, 1 for a signal.
inline int run(const std::vector<std::string>& args)
{
    pid_t p = fork();
    if (p == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// The console's password of the benchmarks' users ("alice", "admin").
inline const std::string bench_password = "Bench-pw-1";

// Runs argv, in the network namespace of netns_pid when given; waits unless `background`; the
// exit status, or the pid of a background child. `input` becomes its standard input.
inline int run_argv(const std::vector<std::string>& argv, pid_t netns_pid = -1, bool background = false, int input = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (input >= 0)
            dup2(input, 0);
        if (netns_pid > 0) {
            int ns = open(("/proc/" + std::to_string(netns_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                _exit(98);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (background)
        return pid;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// The server's and the device's addresses moved from the veth pair to a tap on each side, each
// tap on a vde_switch of its own, and a wirefilter joining the two switches that delays every
// frame by delay_ms each way.
struct Delayed_link {
    std::vector<pid_t> children;
    // The switches and the filter read commands from their standard input and end at its end:
    // a pipe nobody writes to keeps them running.
    int console[2] = {-1, -1};

    Delayed_link(const pelor_test::Device_ns& device, const std::string& dir, int delay_ms)
    {
        const pid_t dev = device.holder();
        auto must = [](int rc, const char* what) {
            if (rc != 0)
                throw std::runtime_error(std::string("delayed link: ") + what);
        };
        must(run_argv({"ip", "tuntap", "add", "dly-srv", "mode", "tap"}), "server tap");
        must(run_argv({"ip", "tuntap", "add", "dly-dev", "mode", "tap"}, dev), "device tap");
        must(run_argv({"ip", "addr", "del", "10.99.0.1/24", "dev", "smart-srv"}), "server address off the veth");
        must(run_argv({"ip", "addr", "del", "10.99.0.2/24", "dev", "smart-dev"}, dev), "device address off the veth");
        must(run_argv({"ip", "addr", "add", "10.99.0.1/24", "dev", "dly-srv"}), "server address");
        must(run_argv({"ip", "addr", "add", "10.99.0.2/24", "dev", "dly-dev"}, dev), "device address");
        must(run_argv({"ip", "link", "set", "dly-srv", "up"}), "server tap up");
        must(run_argv({"ip", "link", "set", "dly-dev", "up"}, dev), "device tap up");
        const std::string srv = dir + "/sw-srv", dvc = dir + "/sw-dev";
        must(pipe2(console, O_CLOEXEC), "pipe");
        children.push_back(run_argv({"vde_switch", "-s", srv, "-t", "dly-srv"}, -1, true, console[0]));
        children.push_back(run_argv({"vde_switch", "-s", dvc, "-t", "dly-dev"}, dev, true, console[0]));
        if (!pelor_test::wait_until([&] { return access((srv + "/ctl").c_str(), F_OK) == 0 &&
                                                 access((dvc + "/ctl").c_str(), F_OK) == 0; },
                                    std::chrono::seconds(10)))
            throw std::runtime_error("delayed link: no switches");
        children.push_back(
            run_argv({"wirefilter", "-v", srv + ":" + dvc, "-d", std::to_string(delay_ms)}, -1, true, console[0]));
        if (!pelor_test::wait_until([&] { return run_argv({"ping", "-c", "1", "-W", "1", "-q", "10.99.0.1"}, dev) == 0; },
                                    std::chrono::seconds(20)))
            throw std::runtime_error("delayed link: the server does not answer");
    }
    ~Delayed_link()
    {
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            kill(*it, SIGTERM);
            waitpid(*it, nullptr, 0);
        }
        for (int fd : console)
            if (fd >= 0)
                close(fd);
    }
};

// PELOR_BENCH_LINK_DELAY_MS=<ms>: the device and the server talk over a link of that delay each
// way instead of the bare veth pair (Delayed_link).
struct Smart_server_setup {
    pelor_test::Temp_dir dir;
    pelor_test::Device_ns device;
    std::unique_ptr<Delayed_link> delayed;
    pelor_test::Fake_mc mc;
    std::unique_ptr<svc_test::Fake_service> svc;
    std::string ca;
    pid_t pid = -1;

    explicit Smart_server_setup(const std::string& name) : dir(name)
    {
        if (const char* ms = getenv("PELOR_BENCH_LINK_DELAY_MS"))
            delayed = std::make_unique<Delayed_link>(device, dir.path(), atoi(ms));
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=NOTE\n");
        ca = dir / "ca";
        std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        if (system(("sh " + script + " " + ca + " '' IP:10.99.0.1 >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("no test CA");
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-server.pem",
                               pelor_test::read_file(ca + "/server-bundle.pem"), 0600);
        pelor_test::write_file("/usr/lib/mavo/etc/mavotevod-dh2048.pem", pelor_test::read_file(ca + "/dh2048.pem"));
        if (!mc.ready())
            throw std::runtime_error("no stand-in console");
        // The benchmarks' users, each with the password bench_password.
        for (const char* name : {"alice", "admin"})
            mc.add_user(name, bench_password);
        pelor_test::write_mc_address("127.0.0.1");
        pelor_test::write_file("/usr/lib/mavo/etc/test-mc-ca.pem",
                               pelor_test::read_file(pelor_test::Fake_mc::ca_file()));
        setenv("PELOR_HTTPS_CA_FILE", "/usr/lib/mavo/etc/test-mc-ca.pem", 1);
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
        mkdir((dir / "cm").c_str(), 0755);
        pelor_test::write_file(dir / "cm/get_organization_info.reply", "org_id: org-0\n");
        svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(0),
                                                       std::vector<std::string>{"-cm-fixture", dir / "cm"},
                                                       dir / "svc.txt");
        if (!svc->ready())
            throw std::runtime_error("no stand-in node service");
        pid = fork();
        if (pid == 0) {
            int fd = open((dir / "stderr").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 2);
            std::string bin = std::string(PELOR_TEST_BINARY_DIR) + "/src/smart-server/mavosmartd";
            execl(bin.c_str(), bin.c_str(), (char*)nullptr);
            _exit(79);
        }
        if (!pelor_test::wait_until(
                [] {
                    return pelor_test::try_read_file("/var/log/mavo/1/mavosmartd.txt")
                               .value_or("")
                               .find("Document location: ") != std::string::npos;
                },
                std::chrono::seconds(30)))
            throw std::runtime_error("mavosmartd did not start");
    }
    ~Smart_server_setup()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    // Seconds of `timed` in the device namespace; -1 on failure.
    double on_device(const std::function<int()>& timed)
    {
        const std::string out = dir / "time";
        ::unlink(out.c_str());
        int st = device.run([&] {
            auto t0 = std::chrono::steady_clock::now();
            int rv = timed();
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (rv == 0)
                pelor_test::write_file(out, std::to_string(s));
            return rv;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "device: status %d\n", st);
            return -1;
        }
        return std::stod(pelor_test::read_file(out));
    }
};

// An rsync daemon on 10.99.0.1:port serving one module, as root (uploads write as the sender).
struct Rsync_daemon {
    pid_t pid = -1;
    Rsync_daemon(const std::string& conf, const std::string& port, const std::string& module,
                 const std::string& path, bool writable)
    {
        pelor_test::write_file(conf, "use chroot = no\nuid = root\ngid = root\n[" + module + "]\npath = " + path +
                                         "\nread only = " + (writable ? "no" : "yes") + "\n");
        pid = fork();
        if (pid == 0) {
            std::string c = "--config=" + conf;
            std::string p = "--port=" + port;
            execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=10.99.0.1", p.c_str(), c.c_str(),
                   (char*)nullptr);
            _exit(127);
        }
        if (!pelor_test::wait_until(
                [&] { return system(("rsync rsync://10.99.0.1:" + port + "/ >/dev/null 2>&1").c_str()) == 0; },
                std::chrono::seconds(10)))
            throw std::runtime_error("no rsync daemon");
    }
    ~Rsync_daemon()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    Rsync_daemon(const Rsync_daemon&) = delete;
    Rsync_daemon& operator=(const Rsync_daemon&) = delete;
};

// Waits until something listens on TCP `port` (a probe would take a one-connection peer's only
// connection).
inline bool wait_listening(unsigned port)
{
    char needle[32];
    snprintf(needle, sizeof needle, ":%04X 00000000:0000 0A", port);
    return pelor_test::wait_until(
        [&] { return pelor_test::try_read_file("/proc/net/tcp").value_or("").find(needle) != std::string::npos; },
        std::chrono::seconds(10));
}

}  // namespace smart_bench
