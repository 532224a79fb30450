// The process: command line, start-up, signals, and the configuration record.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "p2p.h"

#ifndef PELOR_BUILD_STAMP
// Starts the process and holds its configuration record. p2pclient_main installs the signal
// handlers, reads the arguments, names the log, moves into a process group of its own, changes
// account unless it runs on kvmgt, and then hands over to p2p_run. The signal handlers leave word
// for the rest of the program in g_sigusr2_received. P2PCommon is separate from that sequence: it
// takes its values from the configuration file when load_config_from_file is called.
#define PELOR_BUILD_STAMP "unknown"
#endif

bool is_cm = false;
std::atomic<bool> g_sigusr2_received{false};
// A signal can interrupt a thread in the middle of an operation on the flag. With a lock behind
// the atomic, the handler would then wait for its own thread.
static_assert(std::atomic<bool>::is_always_lock_free);

const char* const kP2PConfigFile = "/var/lib/mavo/p2p.config";

P2PCommon::P2PCommon(const bool& cm) : is_cm(cm) {}

// A key missing from the file leaves its field as it was; only the transport falls back to "tcp".
// When the file itself is missing, nothing is assigned, not even that fallback.
int P2PCommon::load_config_from_file()
{
    MAVO::log.printf(PELOR_LOG_INFO, "open config:%s", kP2PConfigFile);
    if (!MAVO::file_exists(kP2PConfigFile)) {
        MAVO::log.printf(PELOR_LOG_INFO, "Waiting for %s", kP2PConfigFile);
        return -1;
    }
    MAVO::Env::File f(kP2PConfigFile);
    auto str = [&](const char* key, std::string& field) {
        if (const char* v = f.get(key))
            field = v;
    };
    // atoi turns text that is not a number into 0, so a present but unreadable value replaces the
    // default instead of keeping it.
    auto num = [&](const char* key, int32_t& field) {
        if (const char* v = f.get(key))
            field = atoi(v);
    };
    if (!is_cm)
        str("PELOR_P2P_MONITOR_DIR", rud_monitor_dir);
    str("PELOR_P2P_BIND_ADDR", bind_address);
    str("PELOR_P2P_OUT_IFACE", outgoing_iface);
    num("PELOR_P2P_LISTEN_PORT", listen_port);
    num("PELOR_P2P_AUTO_UPDATE", auto_state);
    num("PELOR_P2P_GLOBAL_UP", global_up_limit);
    num("PELOR_P2P_GLOBAL_DOWN", global_down_limit);
    num("PELOR_P2P_SINGLE_UP", single_up_limit);
    num("PELOR_P2P_SINGLE_DOWN", single_down_limit);
    if (const char* v = f.get("PELOR_P2P_TRANSPORT_PROTOCOL"))
        transport_protocol = v;
    else
        transport_protocol = "tcp";
    return 0;
}

static void on_stop_signal(int sig)
{
    g_sigusr2_received.store(true);
    // Where signal() resets the handler on delivery, a second SIGUSR2 would end the process
    // without this.
    if (sig == SIGUSR2)
        signal(SIGUSR2, on_stop_signal);
}

static void on_fatal_signal(int sig)
{
    g_sigusr2_received.store(true);
    char buf[128];
    int n = snprintf(buf, sizeof(buf), "...................." " W \x1b[40;33;01m%d caught signal %s (%d), terminating\x1b[m\n",
                     int(getpid()), strsignal(sig), sig);
    // snprintf returns the length it wanted, not what it stored: for 140 wanted, n becomes 127 and
    // the write stays inside buf.
    if (n > int(sizeof(buf)) - 1)
        n = sizeof(buf) - 1;
    if (n > 0)
        (void)!write(2, buf, size_t(n));
    // kill(0, ...) reaches the whole process group, this process included. Ignoring SIGTERM first
    // lets it get as far as _exit.
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    _exit(0);
}

static std::thread::id g_main_thread;
static bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

int p2pclient_main(int argc, char** argv)
{
    if (getuid() != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Must be run as root");
        return 1;
    }
    signal(SIGTERM, on_stop_signal);
    signal(SIGUSR2, on_stop_signal);
    signal(SIGINT, on_fatal_signal);
    signal(SIGQUIT, on_fatal_signal);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    int instance = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A leading part of "-test" is enough: "-t 2" gives instance 2 and a log name ending in
        // ".2". A lone "-" matches here too, which is why "-cm" asks for at least two characters.
        if (std::string("-test").compare(0, a.size(), a) == 0) {
            if (i + 1 >= argc) {
                printf("missing argument to -test\n");
                fflush(stdout);
                return 85;
            }
            instance = atoi(argv[++i]);
        } else if (a == "-X") {
            MAVO::log.set_verbosity(true);
        } else if (a.size() >= 2 && std::string("-cm").compare(0, a.size(), a) == 0) {
            is_cm = true;
        } else {
            printf("unrecognized argument '%s'\n", argv[i]);
            fflush(stdout);
            return 20;
        }
    }
    std::string log_name = std::string("/var/log/mavo") + "/1/mavop2p.txt";
    if (instance > 0)
        log_name += "." + std::to_string(instance);
    MAVO::log.append_to_file(log_name.c_str());

    pelor_set_paths();
    // From here on the group-wide SIGTERM of on_fatal_signal stays within this program's own group
    // and does not reach its launcher's.
    setpgrp();
    if (MAVO::Env::is_tevo()) {
        MAVO::log.printf(PELOR_LOG_INFO, "Start in kvmgt, use root, start run p2p");
    } else {
        if (MAVO::mc_user.runas() < 0)
            return -1;
        MAVO::log.printf(PELOR_LOG_INFO, "runas mc user, start run p2p");
    }
    MAVO::log.start(argv[0], "pelor-p2pclient", PELOR_BUILD_STAMP, true);
    // Set before the callback is registered: on_main_thread compares with it, and a default thread
    // id equals no running thread.
    g_main_thread = std::this_thread::get_id();
    MAVO::log.set_split_check_cb(on_main_thread);
    MAVO::store_pid("pelor-p2pclient", instance, false);
    try {
        MAVO::Svc::client.connect("pelor-p2pclient", instance);
        int r = p2p_run(is_cm);
        pelor_reap_child_processes();
        // The sign is turned for the exit status: a loop result of -1 ends the process with 1.
        return -r;
    } catch (const std::exception& e) {
        MAVO::log.printf(PELOR_LOG_ERR, "int main(int, char**) caught: %s", e.what());
        return 1;
    }
}
