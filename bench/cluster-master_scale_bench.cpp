// The real mavocmd with many node links. Inside the tests' sandbox: the stand-in node service
// grants the cluster-master role, the stand-in console answers the desktop's extra session
// information, and this program opens N node links to the cluster master from 127.x source
// addresses, each speaking the real frames a node sends: its registration, two load reports,
// its storage report and its desktop report. Then:
//   - reports: every link sends one "server_update" per round, each round closed by a request
//     per link whose answer says the link's frames were handled; against rounds of the closing
//     requests alone. The master's CPU (user + system, from /proc) per report is the difference
//     over the reports sent, and its resident size is read after the reports;
//   - placement: "get_referral" for alice's desktop "win" as a node service relays a broker's
//     request, one at a time from the first link; after each answer the chosen node reports
//     the session's end, so that every request is a new placement. Latency median and p99;
//   - the same placements answered in this process by a cluster master object holding N nodes
//     of the same reports (the search with its console call, without the node link).
// Arguments: the node counts (default 100 1000 3000). Not a Google Benchmark run: each size is
// one cluster master process.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/cluster-master/cm_test_util.h"
#include "../tests/cluster-master/test_node.h"
#include "../tests/desktop/deploy_fixture.h"
#include "cluster-master_desktop.h"
#include "cm.h"
#include "fake_mc.h"
#include "mavo/debug.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int instance = 6;
constexpr int placements = 300;
// At least 20 000 reports at each size: the CPU clock counts in ticks of 10 ms.
constexpr int reports_at_least = 20000;
const std::string H = "/home/marun-mavo";

std::string source(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// A quarter of the nodes lack the network the desktop's NIC needs.
std::string tags_of(int i) { return i % 4 == 0 ? "ssd" : "ssd, NETWORK:br1"; }

std::string update_of(int i)
{
    return "mavo_cmd: server_update\nresource_tags: " + tags_of(i) + "\nloadavg: " + std::to_string(double((i * 31) % 97) / 10.0) +
           "\nmax_sessions: 10\nmem_threshold: 90\nmem_util: 10\nmem_total: 256000\nmem_used: " +
           std::to_string(20000 + (i * 7919) % 200000) + "\n";
}

// Clock ticks of user + system time of a process.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int f = 3; rest >> field; ++f) {
        if (f == 14)
            utime = std::stol(field);
        if (f == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "cluster-master scale: %s\n%s\n", what.c_str(), cm_test::cm_log(instance).c_str());
    exit(1);
}

// Every link's earlier frames have been handled (one link's requests run in order).
void fence(std::vector<std::unique_ptr<cm_test::Test_node>>& nodes)
{
    for (auto& n : nodes)
        if (!n->send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"))
            fail("a link closed");
    for (auto& n : nodes)
        if (!n->recv_cmd("get_cm_nodes_ads"))
            fail("a closing request was not answered");
}

const std::string referral_request =
    "mavo_route: cm\nmavo_cmd: get_referral\nrsvp: true\nsvc_id: 77\nsvc_ipaddr: 127.1.0.1\n"
    "username: alice\ndesktop: win\nprotocol: SPICE\nsflg: 4096\nclient_ip: 10.1.1.1\n";

struct Figures {
    double median_us = 0, p99_us = 0, cpu_us_per_report = 0, inproc_median_us = 0, inproc_p99_us = 0;
    long rss = 0;
};

Figures real_master(int n)
{
    using namespace cm_test;
    Figures out;
    pelor_test::write_service_settings(
        "PELOR_DBG_NO_KVM_CHECK=1\nPELOR_MAVO_PUBADDR=127.0.0.1\nMAVOCMD_ADMITTED_NODES=127.1.0.0/16\n");
    for (const char* dir : {"/var/run/mavo", "/var/lib/mavo", "/var/log/mavo/1"})
        if (chown(dir, pelor_test::service_uid(), pelor_test::service_gid()) != 0)
            fail(std::string("chown ") + dir);
    unlink(MAVO::get_mavocmd_log(instance).c_str());
    Child svc = start_fake_svc(instance);
    Child cm = start_mavocmd({"-test", std::to_string(instance)});
    if (!log_has(instance, "starting, command ", 1, 60s))
        fail("mavocmd did not start");
    auto role = grant_role(instance);
    const int port = MAVO::get_mavocmd_port(instance);
    if (!pelor_test::wait_until([&] { return tcp_listening("127.0.0.1", port); }, 60s))
        fail("mavocmd did not take the role");

    std::vector<std::unique_ptr<Test_node>> nodes;
    for (int i = 0; i < n; ++i) {
        auto node = std::make_unique<Test_node>(source(i), "127.0.0.1", port);
        if (!node->ok() || !node->send(Test_node::new_server(source(i), "u" + std::to_string(i))) ||
            !node->recv_cmd("send_desktop_status", 60s))
            fail("node " + std::to_string(i) + " was not registered");
        nodes.push_back(std::move(node));
    }
    for (int i = 0; i < n; ++i) {
        // The score is computed before the new slot count is taken: the second report settles it.
        const std::string update = update_of(i);
        if (!nodes[size_t(i)]->send(update) || !nodes[size_t(i)]->send(update) ||
            !nodes[size_t(i)]->send("mavo_cmd: storage_info_update\nstorage_info: Local|online|ZUzozozo#\n") ||
            !nodes[size_t(i)]->send("mavo_cmd: desktop_status\nis_full: true\n"))
            fail("a link closed");
    }
    fence(nodes);

    // Reports: rounds with and without one load report per link.
    long fences_only = 0, with_reports = 0;
    const int report_rounds = std::max(5, reports_at_least / n);
    for (int r = 0; r < report_rounds; ++r) {
        long t0 = cpu_ticks(cm.pid());
        fence(nodes);
        fences_only += cpu_ticks(cm.pid()) - t0;
        t0 = cpu_ticks(cm.pid());
        for (int i = 0; i < n; ++i)
            if (!nodes[size_t(i)]->send(update_of(i + r)))
                fail("a link closed");
        fence(nodes);
        with_reports += cpu_ticks(cm.pid()) - t0;
    }
    out.cpu_us_per_report = double(with_reports - fences_only) * 1e6 / double(sysconf(_SC_CLK_TCK)) /
                            double(n * report_rounds);
    out.rss = rss_kib(cm.pid());

    // Placements.
    std::vector<double> us;
    for (int k = 0; k < placements; ++k) {
        const auto t0 = Clock::now();
        if (!nodes[0]->send(referral_request))
            fail("the first link closed");
        auto answer = nodes[0]->recv_cmd("get_referral", 60s);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!answer || !answer->as_bool("mavo_response"))
            fail("no answer to a referral");
        const std::string pubaddr = (*answer)["pubaddr"];
        if (answer->has("mavo_rc") && answer->as_int("mavo_rc") != 0)
            fail("the referral failed: " + answer->str());
        // The chosen node: pubaddr names another node, none the requesting one.
        Test_node* chosen = nodes[0].get();
        for (int i = 0; i < n && !pubaddr.empty(); ++i)
            if (source(i) == pubaddr)
                chosen = nodes[size_t(i)].get();
        // One write: two small ones would wait for the delayed acknowledgement of the first.
        if (!chosen->write_raw(Test_node::frame("mavo_cmd: session_exit\nusername: alice\ndesktop: win\n") +
                               Test_node::frame("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n")) ||
            !chosen->recv_cmd("get_cm_nodes_ads"))
            fail("the chosen node's link closed");
    }
    out.median_us = percentile(us, 0.5);
    out.p99_us = percentile(us, 0.99);
    if (cm_log(instance).find("referring alice:win to ") == std::string::npos)
        fail("the referrals were not placements");
    nodes.clear();
    role.reset();
    return out;
}

// The same placements in this process: a cluster master object whose nodes hold what the
// links reported, the search with its console call and the reservation, then the session's end.
void in_process(int n, Figures& out)
{
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    std::string addr = "127.0.0.1";
    Cm cm(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
    for (int i = 0; i < n; ++i) {
        Slot_t slot = -1;
        Node& node = *cm.assign_node(source(i), "u" + std::to_string(i), 3001 + i, slot);
        node.ready = node.online = true;
        node.user_address = source(i);
        node.max_sessions = 10;
        node.mem_total = 256000;
        node.mem_used = uint64_t(20000 + (i * 7919) % 200000);
        node.mem_threshold = 90;
        node.loadavg = double((i * 31) % 97) / 10.0;
        node.set_resource_tags(tags_of(i));
        node.update_load_score();
        node.deserialize_storage_info("Local|online|ZUzozozo#");
    }
    MAVO::Util::Map request;
    request.parse(referral_request);
    std::vector<double> us;
    for (int k = 0; k < placements; ++k) {
        Node* chosen = nullptr;
        unsigned assigned = 0;
        const auto t0 = Clock::now();
        const int rc = cm.get_referral_helper_new(request, chosen, assigned);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (rc != 0 || !chosen)
            fail("the in-process placement failed: " + std::to_string(rc));
        chosen->reservations.erase("alice:win");
    }
    out.inproc_median_us = percentile(us, 0.5);
    out.inproc_p99_us = percentile(us, 0.99);
}

void deploy_desktop()
{
    if (const std::string err = cm_bench::deploy_alice_win(H); !err.empty())
        fail(err);
    // The cluster master runs as the service account: its home's directories are its own.
    for (const char* d : {"", "/mavo-orgs", "/.mavo", "/.mavo-users", "/.mavo-pools"})
        if (chown((H + d).c_str(), pelor_test::service_uid(), pelor_test::service_gid()) != 0)
            fail(std::string("chown ") + H + d);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(atoi(argv[i]));
    if (sizes.empty())
        sizes = {100, 1000, 3000};
    // Two descriptors per link in this sandbox: the node's end and the master's.
    rlimit files{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files);
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    pelor_test::Fake_mc mc;
    // The test CA where the service account can read it.
    const std::string ca = "/var/lib/mavo/cm-scale-ca.pem";
    pelor_test::write_file(ca, pelor_test::try_read_file(pelor_test::Fake_mc::ca_file()).value_or(""));
    chmod(ca.c_str(), 0644);
    setenv("PELOR_HTTPS_CA_FILE", ca.c_str(), 1);
    setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
    mc.set_reply("/mc/mavo/getExtraSessionInfo.reply", "HTTP/1.0 200 OK\n\n{\"niclist\":[{\"bridge\":\"br1\"}]}");
    deploy_desktop();

    printf("%6s %12s %12s %14s %10s %14s %14s %8s\n", "nodes", "median_us", "p99_us", "cpu_us/report",
           "rss_MiB", "inproc_med_us", "inproc_p99_us", "ratio");
    for (int n : sizes) {
        Figures f = real_master(n);
        in_process(n, f);
        printf("%6d %12.0f %12.0f %14.1f %10.1f %14.0f %14.0f %8.2f\n", n, f.median_us, f.p99_us,
               f.cpu_us_per_report, double(f.rss) / 1024.0, f.inproc_median_us, f.inproc_p99_us,
               f.inproc_median_us > 0 ? f.median_us / f.inproc_median_us : 0.0);
        fflush(stdout);
    }
    return 0;
}
