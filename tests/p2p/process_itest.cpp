// The distributor's command line, exit statuses and configuration as the session sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "mavo/file.h"
#include "p2p.h"
#include "sandbox.h"

namespace {

// Checks the distributor from two sides. Command-line cases start the built program as a child and
// compare its exit status, standard output and log files, while configuration cases load the
// config file in this process and read back what a real libtorrent session holds. The cases use
// fixed paths for pid files, logs and the config file, so they must not run at the same time on
// one file system, and the configuration tests remove their file when done.
const std::string kProgram = std::string(PELOR_TEST_BINARY_DIR) + "/src/p2p/pelor-p2pclient";

// Runs the distributor with args; its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& args, bool as_service_user = false)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        // The group changes first, because after setuid gives up root the process may no longer
        // change its group. Status 98 marks a failed switch and 97 a failed exec, so neither looks
        // like a status the tests expect.
        if (as_service_user && (setgid(pelor_test::service_gid()) || setuid(pelor_test::service_uid())))
            _exit(98);
        std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(97);
    }
    // The parent's copy of the write end has to go before reading, or the read would never reach
    // end of file.
    close(out[1]);
    // Output is drained before waitpid, since a child that fills the pipe would block and never
    // exit.
    std::string text = pelor_test::read_to_end(out[0]);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal yields -1, which matches no expected status.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

TEST(P2PProcess, ArgumentsAndExitStatuses)
{
    pelor_test::write_service_settings();
    // A live process of the service user in the pid file of test instances 2 and 3: the
    // distributor stops with 9 right after choosing its log and role.
    pid_t other = fork();
    if (other == 0) {
        if (setgid(pelor_test::service_gid()) == 0 && setuid(pelor_test::service_uid()) == 0)
            pause();
        _exit(0);
    }
    // Until the child has switched, /proc still shows the test's own user. If the switch fails the
    // child exits and this wait fails the test.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        auto st = pelor_test::try_read_file("/proc/" + std::to_string(other) + "/status").value_or("");
        return st.find("Uid:\t" + std::to_string(pelor_test::service_uid())) != std::string::npos;
    }));
    for (int n : {2, 3})
        pelor_test::write_file(MAVO::pid_file_path("pelor-p2pclient", n), std::to_string(other) + "\n");
    // Spellings -t, -te and -test all take the instance number, and a missing number is reported
    // as -test even when -t was typed. The rows with status 9 get past argument parsing and stop
    // at the pid file.
    struct { std::vector<std::string> args; int status; const char* out; } cases[] = {
        {{"-x"}, 20, "unrecognized argument '-x'\n"},
        {{"-cmx"}, 20, "unrecognized argument '-cmx'\n"},
        {{"-test"}, 85, "missing argument to -test\n"},
        {{"-X", "-t"}, 85, "missing argument to -test\n"},
        {{"-t", "2"}, 9, ""},
        {{"-X", "-test", "2"}, 9, ""},
        {{"-c", "-te", "3"}, 9, ""},
        // No node service on instance 5.
        {{"-t", "5"}, 107, ""},
    };
    for (auto& c : cases) {
        auto [status, out] = run(c.args);
        EXPECT_EQ(status, c.status) << c.args[0];
        EXPECT_EQ(out, c.out) << c.args[0];
    }
    std::string log = pelor_test::read_file("/var/log/mavo/1/mavop2p.txt.2");
    EXPECT_NE(log.find("Another instance of pelor-p2pclient is running"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists("/var/log/mavo/1/mavop2p.txt.3"));
    // The unsuffixed log would belong to a run without an instance number, so its absence shows
    // that the argument errors end before a log is opened.
    EXPECT_FALSE(std::filesystem::exists("/var/log/mavo/1/mavop2p.txt"));

    // Started as the service user, the program ends with 1 before it creates the log of instance
    // 4.
    auto [status, out] = run({"-t", "4"}, true);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(std::filesystem::exists("/var/log/mavo/1/mavop2p.txt.4"));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

lt::settings_pack session_settings(const std::string& config, bool cm)
{
    // A file left by an earlier call would otherwise be loaded in the case that needs none.
    std::filesystem::remove(kP2PConfigFile);
    if (!config.empty())
        pelor_test::write_file(kP2PConfigFile, config);
    P2PCommon conf(cm);
    EXPECT_EQ(conf.load_config_from_file(), config.empty() ? -1 : 0);
    // A limit of 0 means not configured and is replaced by the default, so a file that sets just
    // the download limit to 1048576 still gets kDefaultRateLimit for upload.
    int up = conf.get_global_up_limit() ? conf.get_global_up_limit() : kDefaultRateLimit;
    int down = conf.get_global_down_limit() ? conf.get_global_down_limit() : kDefaultRateLimit;
    lt::session_params params(p2p_settings(conf, cm, up, down));
    // Turned off after p2p_settings has filled the pack, so the session starts without DHT; the
    // value p2p_settings chose for enable_dht is therefore not visible to the callers.
    params.settings.set_bool(lt::settings_pack::enable_dht, false);
    lt::session ses(std::move(params));
    return ses.get_settings();
}

TEST(P2PConfig, TheSessionRunsWithTheConfiguredSettings)
{
    using S = lt::settings_pack;
    {
        lt::settings_pack s = session_settings("PELOR_P2P_GLOBAL_DOWN=1048576\nPELOR_P2P_BIND_ADDR=127.0.0.1\n"
                                               "PELOR_P2P_LISTEN_PORT=7001\nPELOR_P2P_OUT_IFACE=lo\n",
                                               true);
        EXPECT_EQ(s.get_int(S::download_rate_limit), 1048576);
        EXPECT_EQ(s.get_int(S::upload_rate_limit), kDefaultRateLimit);
        EXPECT_EQ(s.get_str(S::listen_interfaces), "127.0.0.1:7001");
        EXPECT_EQ(s.get_str(S::outgoing_interfaces), "lo");
        EXPECT_EQ(s.get_str(S::user_agent), "marun/idv-download");
        EXPECT_EQ(s.get_int(S::active_downloads), 32);
        EXPECT_EQ(s.get_int(S::active_seeds), 64);
        EXPECT_EQ(s.get_int(S::choking_algorithm), int(S::rate_based_choker));
        EXPECT_EQ(s.get_int(S::alert_mask), 2951039);
        EXPECT_TRUE(s.get_bool(S::dht_privacy_lookups));
        // Switched on, and harmless here: nothing answers on the test's network.
        EXPECT_TRUE(s.get_bool(S::enable_lsd));
        EXPECT_TRUE(s.get_bool(S::enable_upnp));
        EXPECT_TRUE(s.get_bool(S::enable_natpmp));
    }
    // The transport table: tcp only, utp only, both (other text, or no file at all).
    struct { const char* config; bool tcp, utp; } transports[] = {
        {"PELOR_P2P_GLOBAL_UP=5\n", true, false},
        {"PELOR_P2P_TRANSPORT_PROTOCOL=tcp\n", true, false},
        {"PELOR_P2P_TRANSPORT_PROTOCOL=utp\n", false, true},
        {"PELOR_P2P_TRANSPORT_PROTOCOL=both\n", true, true},
        {"", true, true},
    };
    // A file that lacks the protocol key gives tcp alone, as in the first row, while having no
    // file at all leaves both transports on.
    for (auto& t : transports) {
        lt::settings_pack s = session_settings(t.config, false);
        EXPECT_EQ(s.get_bool(S::enable_outgoing_tcp), t.tcp) << t.config;
        EXPECT_EQ(s.get_bool(S::enable_incoming_tcp), t.tcp) << t.config;
        EXPECT_EQ(s.get_bool(S::enable_outgoing_utp), t.utp) << t.config;
        EXPECT_EQ(s.get_bool(S::enable_incoming_utp), t.utp) << t.config;
        EXPECT_EQ(s.get_str(S::listen_interfaces), "0.0.0.0:6881");
    }
    std::filesystem::remove(kP2PConfigFile);
}

TEST(P2PConfig, FieldsFollowTheRoleAndNumbersFallBackToZero)
{
    pelor_test::write_file(kP2PConfigFile, "PELOR_P2P_MONITOR_DIR=/data/gold/\nPELOR_P2P_SINGLE_UP=none\n"
                                           "PELOR_P2P_SINGLE_DOWN=0\nPELOR_P2P_AUTO_UPDATE=1\n");
    // Both roles load the same file, so a difference between them comes from the constructor flag:
    // the monitor directory is kept for a node and stays empty for the cluster master.
    P2PCommon node(false), cm(true);
    ASSERT_EQ(node.load_config_from_file(), 0);
    ASSERT_EQ(cm.load_config_from_file(), 0);
    EXPECT_EQ(node.get_rud_monitor_dir(), "/data/gold/");
    EXPECT_EQ(cm.get_rud_monitor_dir(), "");
    // The text "none" is not a number and reads as 0, the same result as the explicit 0 of the
    // download limit.
    EXPECT_EQ(node.get_single_up_limit(), 0);
    EXPECT_EQ(node.get_single_down_limit(), 0);
    EXPECT_EQ(node.get_auto_state(), 1);
    // Port and protocol are not in the file, so these are the defaults that remain after a
    // successful load.
    EXPECT_EQ(node.get_listen_port(), 6881);
    EXPECT_EQ(node.get_transport_protocol(), "tcp");
    std::filesystem::remove(kP2PConfigFile);
}

}  // namespace
