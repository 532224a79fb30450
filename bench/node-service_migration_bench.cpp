// Migration relays and the HA list in the node service.
//
// BM_Relay/relay and /ping: one relayed migration message end to end (a "migrate_status"
// frame from the cluster master's side of the link, the runtime's queue, SIGUSR1 to the
// runtime, its "get_message" and the answer) against one local "ping" round trip. The service
// is the real Svc driven over socket pairs in this process; the runtime is a child that ignores
// SIGUSR1. Report the rates: relay per second over ping per second.
//
// BM_HaList/service and /bare: this node's list of 480 protected desktops rewritten by the
// service, against writing the same bytes through a scratch file and a rename here.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mavo/cm_msg.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"
#include "svc.h"

namespace {

constexpr int instance = 9;

struct Node {
    Node() : svc(1, instance, true)
    {
        svc.m_key = 0x5a5a1234;
        svc.max_fds = 4096;
        svc.max_sessions = 100000;
    }
    ~Node()
    {
        for (auto& c : svc.connections)
            close(c.first);
        svc.connections.clear();
    }
    int client()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            abort();
        svc.add_client(sv[0]);
        svc.peer_creds[sv[0]].known = true;
        ends[sv[0]] = sv[1];
        return sv[0];
    }
    void exchange(int sfd, const std::string& text)
    {
        std::string body;
        if (MAVO::Svc::send_msg(ends[sfd], svc.key(), text, 1000) != 0 || svc.proc_sfd(sfd) != 0 ||
            MAVO::Svc::recv_msg(ends[sfd], svc.key(), body, 1000) != 0)
            abort();
    }
    Svc svc;
    std::map<int, int> ends;
};

void BM_Relay(benchmark::State& st)
{
    Node node;
    const pid_t runtime = fork();
    if (runtime == 0) {
        signal(SIGUSR1, SIG_IGN);
        for (;;)
            pause();
    }
    const int rt = node.client();
    node.svc.peer_creds[rt].pid = runtime;
    node.exchange(rt, "mavo_cmd: register_new_session\nusername: alice\ndesktop: win10\nr_pid: " +
                          std::to_string(runtime) + "\n");
    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, link) != 0)
        abort();
    node.svc.cm_fd = link[0];
    const std::string status = "mavo_cmd: migrate_status\nusername: alice\ndesktop: win10\nprogress: 40\n"
                               "result: inprogress\ntaskid: 7\n";
    const bool relay = st.range(0) == 1;
    for (auto _ : st) {
        if (relay) {
            MAVO::Cm::Msg frame;
            frame << status;
            if (frame.send(link[1]) < 0 || node.svc.handle_cm_message() < 0)
                abort();
            node.exchange(rt, "mavo_cmd: get_message\n");
        } else {
            node.exchange(rt, "mavo_cmd: ping\n");
        }
    }
    st.counters["per_second"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    close(link[1]);
    kill(runtime, SIGKILL);
    waitpid(runtime, nullptr, 0);
}
BENCHMARK(BM_Relay)->ArgName("relay")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HaList(benchmark::State& st)
{
    // In the sandbox: the node settings name the service account, whose home holds the list.
    if (access("/var/lib/mavo/settings.node", F_OK) != 0)
        if (FILE* f = fopen("/var/lib/mavo/settings.node", "w")) {
            fputs("PELOR_MC_USER=marun-mavo\n", f);
            fclose(f);
        }
    Node node;
    const std::string dir = MAVO::Env::service_home() + "/ha";
    if (MAVO::mkdir_p_helper(dir + "/x", true, nullptr) < 0)
        abort();
    std::string text;
    for (int i = 0; i < 480; ++i) {
        auto& entry = node.svc.sessions[10000 + i];
        entry.run().username = "user" + std::to_string(i);
        entry.run().desktop = "win10";
        entry.run().is_ha = 1;
        entry.run().is_server = i % 2;
        text += entry.run().username + "\twin10\t" + std::to_string(i % 2) + "\n";
    }
    const bool service = st.range(0) == 1;
    const std::string list = dir + "/bench.list", scratch = list + ".tmp";
    for (auto _ : st) {
        if (service) {
            node.svc.ha_list_dirty = true;
            if (node.svc.save_ha_vm_list() != 0)
                abort();
        } else {
            FILE* f = fopen(scratch.c_str(), "w");
            if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0 ||
                rename(scratch.c_str(), list.c_str()) != 0)
                abort();
        }
    }
    node.svc.sessions.clear();
}
BENCHMARK(BM_HaList)->ArgName("service")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
