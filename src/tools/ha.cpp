// pelor-ha: see ha.h.
#include "ha.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace po = boost::program_options;

namespace ha {

namespace {

MAVO::Log_func flog("", "");

constexpr const char* starter = "/usr/lib/mavo/bin/mavompc-start";

struct Options {
    std::string username, desktop, uuid;
    bool is_server = false;
};

void dbg(const std::string& key, const std::string& value)
{
    if (MAVO::log.level_dbg()) {
        flog.ss << key << value;
        flog.log(PELOR_LOG_DBG);
    }
}

std::string home() { return MAVO::mc_user.home(); }

// Runs a program and waits for it: its exit status, or -1 (errno set) when it could not run.
int run_and_wait(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const int fds[3] = {-1, 1, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, words[0].c_str(), argv.data(), fds, 3, "");
    if (pid < 0)
        return -1;
    int status = MAVO::Sys::waitpid(pid);
    if (status == 79) {
        errno = ENOENT;
        return -1;
    }
    return status;
}

bool ping(const std::string& addr)
{
    if (addr.empty())
        return true;
    int status = run_and_wait({"/usr/bin/ping", "-c1", "-s1", "-W", "5", addr});
    if (MAVO::log.level_info()) {
        if (status == 0)
            flog.ss << "ping node target addr " << addr << " success " << addr;
        else
            flog.ss << "ping node target addr " << addr << " failed, status is " << status;
        flog.log(PELOR_LOG_INFO);
    }
    return status == 0;
}

std::string command_line(const std::vector<std::string>& cmd)
{
    std::string line;
    for (auto& w : cmd)
        line += (line.empty() ? "" : " ") + w;
    return line;
}

// Starts one desktop's starter without waiting for it: its pid, or -1 when it could not be run
// (logged).
pid_t start_desktop(const Desktop& d)
{
    std::vector<std::string> cmd = start_command(d);
    const std::string line = command_line(cmd);
    if (MAVO::log.level_info()) {
        flog.ss << "exec cmd `" << line << "`";
        flog.log(PELOR_LOG_INFO);
    }
    std::vector<char*> argv;
    for (auto& w : cmd)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const int fds[3] = {-1, 1, 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, cmd[0].c_str(), argv.data(), fds, 3, "");
    if (pid < 0) {
        flog.ss << "exec cmd `" << line << "` failed, error: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    return pid;
}

// The waits are settings only so that tests can shorten them; production uses the defaults.
void wait_seconds(const char* key, int def)
{
    int s = MAVO::env->get_int(key, def);
    if (s > 0)
        sleep(unsigned(s));
}

using Clock = std::chrono::steady_clock;

struct Pending {
    Desktop desktop;
    int failures = 0;
    Clock::time_point due{};
    pid_t starter = -1;  // the try that runs, -1 between tries
};

// What one ended try means for its desktop: true when it is done with (it runs, or its start
// was refused for good), false when it is tried again (at p.due).
bool try_ended(Pending& p, int status, int first, int longest)
{
    const std::string who = p.desktop.user + ":" + p.desktop.desktop;
    if (start_is_final(status)) {
        if (status != 0) {
            flog.ss << "start of " << who << " refused (status " << status << ": " << pelor_err_to_str(-status)
                    << "), not tried again";
            flog.log(PELOR_LOG_ERR);
        } else if (p.failures > 0) {
            flog.ss << who << " started at try " << p.failures + 1;
            flog.log(PELOR_LOG_NOTE);
        }
        return true;
    }
    ++p.failures;
    const int wait = retry_wait_seconds(p.failures, first, longest);
    p.due = Clock::now() + std::chrono::seconds(wait);
    flog.ss << "start of " << who << " failed (status " << status << ": " << pelor_err_to_str(-status) << ") at try "
            << p.failures << ", next try in " << wait << " s";
    flog.log(PELOR_LOG_WARN);
    return false;
}

// Starts each desktop, in the list's order with PELOR_TEST_HA_NEXT_WAIT (10 s) between one
// start and the next, and tries those that did not start again after a growing wait, until each
// runs or its start is refused for good (the operator ends the tries by stopping this process).
// The starter waits for its desktop's guest: the tries of several desktops run side by side, so
// that a node's desktops come back in about the time of one start, not of one after the other.
// One line per failed try tells what the starter said and when the next try is. False when the
// starter could not be run at all (no desktop is tried again; the tries running end first).
bool start_until_placed(const std::vector<Desktop>& list)
{
    const int first = MAVO::env->get_int("PELOR_HA_RETRY_FIRST_WAIT", 15);
    const int longest = MAVO::env->get_int("PELOR_HA_RETRY_LONGEST_WAIT", 300);
    const auto spacing = std::chrono::seconds(std::max(MAVO::env->get_int("PELOR_TEST_HA_NEXT_WAIT", 10), 0));
    std::vector<Pending> pending;
    for (auto& d : list)
        pending.push_back({d});
    bool runnable = true, started = false;
    Clock::time_point last_start{};
    while (!pending.empty()) {
        // The try that is due first, once the start before it is `spacing` ago.
        auto now = Clock::now();
        Pending* next = nullptr;
        for (auto& p : pending)
            if (p.starter < 0 && (!next || p.due < next->due))
                next = &p;
        if (runnable && next && next->due <= now && (!started || now >= last_start + spacing)) {
            next->starter = start_desktop(next->desktop);
            started = true;
            last_start = now;
            if (next->starter < 0)
                runnable = false;
        }
        bool ended = false;
        for (auto p = pending.begin(); p != pending.end();) {
            if (p->starter < 0) {
                // A desktop between tries is dropped once the starter cannot be run.
                p = runnable ? p + 1 : pending.erase(p);
                continue;
            }
            int raw = 0, status = 0;
            const pid_t r = ::waitpid(p->starter, &raw, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                ++p;
                continue;
            }
            if (r == p->starter) {
                MAVO::log.child_terminated(p->starter, raw, &status);
            } else {
                MAVO::log.printf(PELOR_LOG_ERR, "waiting for child %d failed: %s", int(p->starter), strerror(errno));
                status = 80;
            }
            p->starter = -1;
            ended = true;
            if (status == 79) {
                // The child's exec failed: the starter is not there.
                flog.ss << "exec cmd `" << command_line(start_command(p->desktop)) << "` failed, error: "
                        << strerror(ENOENT);
                flog.log(PELOR_LOG_ERR);
                runnable = false;
                p = pending.erase(p);
                continue;
            }
            p = try_ended(*p, status, first, longest) ? pending.erase(p) : p + 1;
        }
        if (ended || pending.empty())
            continue;
        // Sleep until the next try is due, looking at the running ones' ends meanwhile.
        auto wake = Clock::time_point::max();
        bool running = false;
        for (auto& p : pending) {
            if (p.starter >= 0)
                running = true;
            else if (runnable)
                wake = std::min(wake, std::max(p.due, started ? last_start + spacing : p.due));
        }
        now = Clock::now();
        if (running)
            wake = std::min(wake, now + std::chrono::milliseconds(200));
        if (wake > now)
            std::this_thread::sleep_for(wake - now);
    }
    return runnable;
}

int start_ha(const Options& o)
{
    if (o.uuid.empty()) {
        flog.ss << "error: operation requires --uuid";
        flog.log(PELOR_LOG_ERR);
        return -20;
    }
    Conf conf;
    int rc = load_conf(home() + "/ha/ha.conf", conf);
    if (rc != 0) {
        flog.ss << "load ha conf ret = " << rc << ", do nothing";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    const Node* node = nullptr;
    for (auto& n : conf.nodes)
        if (!node && (n.uuid == o.uuid || n.management_ip == o.uuid))
            node = &n;
    if (!node) {
        flog.ss << "node " << o.uuid << " network info not found, do nothing";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    std::vector<Desktop> list = load_list(home() + "/ha/ha_vm-" + node->uuid + ".list");
    if (list.empty())
        return 0;
    // The node service asks for a node's restart when this node takes the master role over from
    // it and again when the master counts it lost: one run per node tries its desktops until they
    // run, a second one would start each beside the first's tries (the node refused the second
    // copy's registration). The lock is held until this run ends.
    const std::string lock_path = "/var/run/mavo/pelor-ha-" + node->uuid + ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        flog.ss << "high availability of node " << o.uuid << " runs already: its desktops are left to that run";
        flog.log(PELOR_LOG_NOTE);
        ::close(lock_fd);
        return 0;
    }
    if (node_online(conf, *node, ping)) {
        if (std::string(MAVO::env->get_def("MAVO_FORCE_HOST_HA", "no")) != "yes") {
            flog.ss << "node " << o.uuid << " is judge as online, do nothing";
            flog.log(PELOR_LOG_WARN);
            return 0;
        }
        flog.ss << "node " << o.uuid << " is judge as online, but force host ha, do ha task #58023!";
        flog.log(PELOR_LOG_WARN);
    }
    wait_seconds("PELOR_TEST_HA_FIRST_WAIT", 60);
    start_until_placed(list);
    return 0;
}

int vm_ha(const Options& o)
{
    wait_seconds("PELOR_TEST_HA_NEXT_WAIT", 10);
    return start_until_placed({{o.username, o.desktop, o.is_server}}) ? 0 : -1;
}

using Operation = int (*)(const Options&);

}  // namespace

int load_conf(const std::string& path, Conf& conf)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    Json::Value root;
    std::string errors;
    try {
        if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject())
            return -2;
    } catch (const Json::Exception&) {
        return -2;
    }
    try {
        const Json::Value& level = root["ha_level"];
        const Json::Value& cond = root["server_failure_condition"];
        conf.level_global = level["global"].asBool();
        conf.level_vm = level["vm"].asBool();
        conf.refresh_interval = root["refresh_interval"].asUInt();
        conf.server_timeout_interval = root["server_timeout_interval"].asUInt();
        conf.ipmi_network = cond["ipmi_network"].asBool();
        conf.management_network = cond["management_network"].asBool();
        conf.storage_network = cond["storage_network"].asBool();
        dbg("ha_conf.ha_level.global: ", std::to_string(conf.level_global));
        dbg("ha_conf.ha_level.vm: ", std::to_string(conf.level_vm));
        dbg("ha_conf.refresh_interval: ", std::to_string(conf.refresh_interval));
        dbg("ha_conf.server_timeout_interval: ", std::to_string(conf.server_timeout_interval));
        dbg("ha_conf.server_failure_condition.ipmi_network: ", std::to_string(conf.ipmi_network));
        dbg("ha_conf.server_failure_condition.management_network: ", std::to_string(conf.management_network));
        dbg("ha_conf.server_failure_condition.storage_network: ", std::to_string(conf.storage_network));
        const Json::Value& list = root["server_list"];
        if (!list.isNull() && !list.isArray())
            throw Json::LogicError("server_list is not an array");
        for (const auto& info : list) {
            Node n{info["uuid"].asString(), info["ipmi_ip"].asString(), info["management_ip"].asString(),
                   info["storage_ip"].asString()};
            dbg("info.uuid: ", n.uuid);
            dbg("info.ipmi_ip: ", n.ipmi_ip);
            dbg("info.management_ip: ", n.management_ip);
            dbg("info.storage_ip: ", n.storage_ip);
            conf.nodes.push_back(n);
        }
    } catch (const Json::Exception& e) {
        flog.ss << "Error: parse json conf. " << e.what();
        flog.log(PELOR_LOG_ERR);
        return -3;
    }
    return 0;
}

std::vector<Desktop> load_list(const std::string& path)
{
    std::vector<Desktop> out;
    std::ifstream in(path);
    if (!in) {
        flog.ss << "ofstream " << path << " failed";
        flog.log(PELOR_LOG_ERR);
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Desktop d;
        int flag = 0;
        if (!(fields >> d.user >> d.desktop >> flag)) {
            flog.ss << "wrong line: " << line;
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        d.is_server = flag != 0;
        out.push_back(d);
    }
    if (MAVO::log.level_info()) {
        flog.ss << "load node ha vm list size is " << out.size();
        flog.log(PELOR_LOG_INFO);
    }
    return out;
}

bool node_online(const Conf& conf, const Node& node, const std::function<bool(const std::string&)>& reachable)
{
    return (conf.ipmi_network && reachable(node.ipmi_ip)) ||
           (conf.management_network && reachable(node.management_ip)) ||
           (conf.storage_network && reachable(node.storage_ip));
}

std::vector<std::string> start_command(const Desktop& d)
{
    std::vector<std::string> cmd = {starter, "-w", "-P", "2", "-u", d.user, "-c", d.desktop};
    if (d.is_server)
        cmd.push_back("-S");
    return cmd;
}

int retry_wait_seconds(int failures, int first, int longest)
{
    first = std::max(first, 1);
    longest = std::max(longest, first);
    long long wait = first;
    for (int i = 1; i < failures && wait < longest; ++i)
        wait *= 2;
    return int(std::min<long long>(wait, longest));
}

bool start_is_final(int status)
{
    return status == 0 || status == PELOR_ERR_USAGE || status == PELOR_ERR_REFUSED;
}

int ha_main(int argc, char** argv)
{
    struct stat st;
    if (stat("/var/lib/mavo/settings.node", &st) == 0)
        MAVO::log.start(argv[0], "pelor-ha", PELOR_BUILD_STAMP, false);
    pelor_set_paths();
    const std::map<std::string, Operation> operations = {{"start_ha", start_ha}, {"vm_ha", vm_ha}};

    Options o;
    po::options_description desc("Supported options");
    desc.add_options()("start-ha", "start ha for ha running vm")("vm-ha", "vm start ha for bluescreen vm")(
        "username", po::value<std::string>(&o.username), "user to operate on")(
        "desktop", po::value<std::string>(&o.desktop), "desktop to operate on")(
        "uuid", po::value<std::string>(&o.uuid), "server uuid")("isServer", "is virtualserver vm")(
        "help", "displays this message")("verbose", "enables verbose logging");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        flog.ss << e.what() << ", see --help";
        flog.log(PELOR_LOG_ERR);
        return 20;
    }
    MAVO::Util::trim_org0(o.username);
    o.is_server = vm.count("isServer") > 0;
    if (vm.count("verbose"))
        MAVO::log.set_level(PELOR_LOG_VERBOSE);
    std::string op = vm.count("vm-ha") ? "vm_ha" : vm.count("start-ha") ? "start_ha" : "";
    if (vm.count("help") || op.empty()) {
        std::cerr << desc << "\n"
                  << "examples:                 \n  pelor-ha --start-ha --uuid xxx \n"
                     "  pelor-ha --vm-ha --username mcadmin1 --desktop core --is-server \n";
        return 20;
    }
    return -operations.at(op)(o) & 0xff;
}

}  // namespace ha
