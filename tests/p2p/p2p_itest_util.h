// Hosts for the distributor's tests: each host is a child in network, mount and UTS namespaces
// of its own (own host name, own /var/run/mavo, /var/lib/mavo and /var/log/mavo bound from a
// directory of the test, so the test reads them after the host is gone), joined to the test's
// bridge "p2pbr0" by a veth pair. The bridge has no address and there is no default route, so
// DHT, local discovery, UPnP and NAT-PMP reach nothing outside. In the host a stand-in node
// service runs, then the child becomes pelor-p2pclient.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/unix.h"
#include "sandbox.h"

namespace p2p_test {

inline int run_cmd(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline void ensure_bridge()
{
    if (run_cmd({"ip", "link", "show", "p2pbr0"}) == 0)
        return;
    run_cmd({"ip", "link", "add", "p2pbr0", "type", "bridge"});
    run_cmd({"ip", "link", "set", "p2pbr0", "up"});
}

// Makes <dir>/<name>.torrent of the single file <data_dir>/<name> with the tracker on the
// cluster master and the comment given; returns the hex info-hash.
inline std::string make_torrent(const std::string& data_dir, const std::string& name, const std::string& comment,
                                const std::string& out_dir, const std::string& tracker = "http://10.61.0.1:6969/announce")
{
    lt::file_storage fs;
    lt::add_files(fs, data_dir + "/" + name);
    lt::create_torrent t(fs, 65536);
    t.add_tracker(tracker);
    t.set_comment(comment.c_str());
    lt::set_piece_hashes(t, data_dir);
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), t.generate());
    std::string path = out_dir + "/" + name + ".torrent";
    pelor_test::write_file(path, std::string(buf.begin(), buf.end()));
    lt::torrent_info ti(buf, lt::from_span);
    std::string hex;
    static const char d[] = "0123456789abcdef";
    for (unsigned char c : ti.info_hashes().v1) {
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    return hex;
}

// The tracker stand-in in `dir`: records how it was started (dir/tracker.args, its environment
// in dir/tracker.env), then runs a copy of the real tracker with the list of `hashes` (the
// packaged tracker serves listed hashes only). Returns what a cluster-master host runs before
// the distributor: the stand-in bound over "/usr/bin/opentracker" and the cluster master's
// command socket, which marks the host as the cluster master.
inline std::function<void()> cluster_master_setup(const std::string& dir, const std::vector<std::string>& hashes)
{
    std::filesystem::create_directories(dir + "/real");
    std::filesystem::copy_file("/usr/bin/opentracker", dir + "/real/opentracker",
                               std::filesystem::copy_options::overwrite_existing);
    chmod((dir + "/real").c_str(), 0755);
    std::string list;
    for (const auto& h : hashes)
        list += h + "\n";
    pelor_test::write_file(dir + "/hashes", list);
    pelor_test::write_file(dir + "/opentracker",
                           "#!/bin/sh\n"
                           // Each record appears whole (readers poll for the file).
                           "cat /proc/$$/environ > " + dir + "/tracker.env.tmp\n"
                           "mv " + dir + "/tracker.env.tmp " + dir + "/tracker.env\n"
                           "printf '%s\\n' \"$@\" > " + dir + "/tracker.args.tmp\n"
                           "mv " + dir + "/tracker.args.tmp " + dir + "/tracker.args\n"
                           "exec " + dir + "/real/opentracker \"$@\" -w " + dir + "/hashes\n",
                           0755);
    chmod(dir.c_str(), 0777);
    return [dir] {
        mount((dir + "/opentracker").c_str(), "/usr/bin/opentracker", nullptr, MS_BIND, nullptr);
        pelor_test::write_file(MAVO::get_mavocmd_socket(0), "");
    };
}

class Host {
public:
    // base: a directory of the test for this host's state; ip: its address on the bridge.
    Host(std::string name, std::string ip, std::string base)
        : m_name(std::move(name)), m_ip(std::move(ip)), m_base(std::move(base))
    {
        for (const char* d : {"run", "lib", "log", "log/1"}) {
            std::filesystem::create_directories(m_base + "/" + d);
            chmod((m_base + "/" + d).c_str(), 0777);
        }
    }
    ~Host() { stop(); }

    std::string log_file() const { return m_base + "/log/1/mavop2p.txt"; }
    std::string log() const { return pelor_test::try_read_file(log_file()).value_or(""); }
    bool log_has(const std::string& text, std::chrono::seconds t = std::chrono::seconds(60)) const
    {
        return pelor_test::wait_until([&] { return log().find(text) != std::string::npos; }, t,
                                      std::chrono::milliseconds(100));
    }
    std::string dir(const char* d) const { return m_base + "/" + d; }
    pid_t pid() const { return m_pid; }
    // The host keeps the test's network (and its loopback services) in place of a network of
    // its own on the bridge; call before start.
    void share_network() { m_shared_net = true; }

    // Starts the host; config: the text of /var/lib/mavo/p2p.config (none when empty);
    // wrap: argv prefix before the distributor (faketime, say); before: run in the host's
    // namespaces before the distributor starts.
    bool start(const std::vector<std::string>& args, const std::string& config = "",
               const std::vector<std::string>& wrap = {}, const std::function<void()>& before = {})
    {
        if (!m_shared_net)
            ensure_bridge();
        std::string settings = pelor_test::try_read_file("/var/lib/mavo/settings.node").value_or("");
        int ready[2], go[2];
        if (pipe(ready) || pipe(go))
            return false;
        fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(go[1]);
            if (unshare(CLONE_NEWNS | CLONE_NEWUTS | (m_shared_net ? 0 : CLONE_NEWNET)) < 0)
                _exit(96);
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            sethostname(m_name.c_str(), m_name.size());
            const std::pair<const char*, const char*> binds[] = {
                {"run", "/var/run/mavo"}, {"lib", "/var/lib/mavo"}, {"log", "/var/log/mavo"}};
            for (auto& [from, to] : binds)
                if (mount((m_base + "/" + from).c_str(), to, nullptr, MS_BIND, nullptr) < 0)
                    _exit(95);
            pelor_test::write_file("/var/lib/mavo/settings.node", settings);
            if (!config.empty())
                pelor_test::write_file("/var/lib/mavo/p2p.config", config);
            pid_t me = getpid();
            (void)!write(ready[1], &me, sizeof(me));
            char c;
            if (read(go[0], &c, 1) != 1)
                _exit(94);
            if (!m_shared_net) {
                run_cmd({"ip", "link", "set", "lo", "up"});
                run_cmd({"ip", "addr", "add", m_ip + "/24", "dev", "eth0"});
                run_cmd({"ip", "link", "set", "eth0", "up"});
            }
            if (before)
                before();
            pid_t svc = fork();
            if (svc == 0) {
                std::string fake = std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod";
                execl(fake.c_str(), fake.c_str(), "-log", "/var/log/mavo/fake-pelorprod.txt", "-pidfile",
                      "/var/run/mavo/fake-pelorprod.pid", nullptr);
                _exit(79);
            }
            if (!pelor_test::wait_until([] { return pelor_unix_connect(MAVO::Svc::get_socket(0), true) == 0; },
                                        std::chrono::seconds(30)))
                _exit(93);
            std::vector<std::string> all = wrap;
            all.push_back(std::string(PELOR_TEST_BINARY_DIR) + "/src/p2p/pelor-p2pclient");
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(78);
        }
        close(ready[1]);
        close(go[0]);
        pid_t child = 0;
        bool ok = read(ready[0], &child, sizeof(child)) == sizeof(child);
        std::string veth = "v" + m_name;
        if (ok && !m_shared_net) {
            run_cmd({"ip", "link", "del", veth});
            ok = run_cmd({"ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns",
                          std::to_string(child)}) == 0 &&
                 run_cmd({"ip", "link", "set", veth, "master", "p2pbr0"}) == 0 &&
                 run_cmd({"ip", "link", "set", veth, "up"}) == 0;
        }
        char c = 'g';
        (void)!write(go[1], &c, 1);
        close(ready[0]);
        close(go[1]);
        return ok;
    }

    // Waits for the distributor's end; its wait status, or -1 when it did not end in time.
    int wait_exit(std::chrono::seconds t = std::chrono::seconds(90))
    {
        int st = -1;
        bool done = pelor_test::wait_until(
            [&] {
                pid_t r = waitpid(m_pid, &st, WNOHANG);
                return r == m_pid;
            },
            t, std::chrono::milliseconds(50));
        if (!done)
            return -1;
        m_pid = -1;
        end_service();
        return st;
    }
    void signal(int sig) { kill(m_pid, sig); }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int st;
            waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
        end_service();
    }

private:
    void end_service()
    {
        auto text = pelor_test::try_read_file(m_base + "/run/fake-pelorprod.pid");
        if (text && atoi(text->c_str()) > 1)
            kill(atoi(text->c_str()), SIGKILL);
        unlink((m_base + "/run/fake-pelorprod.pid").c_str());
    }

    std::string m_name, m_ip, m_base;
    pid_t m_pid = -1;
    bool m_shared_net = false;
};

}  // namespace p2p_test
