// The world a desktop runtime starts in, inside the test sandbox: node settings, the product's
// auxiliary programs, a gold image with a desktop provisioned from it, and the stand-in node
// service on the node's socket (its in-process cluster master answers console requests from
// fixture files). Each start of the runtime runs in a forked child, because the configuration
// phases end the process on failure; the child reports what the test asks through a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../libpelorpro/svc_test_util.h"
#include "configuration_phases.h"
#include "gtest/gtest.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "qemu_img.h"
#include "sandbox.h"

namespace runtime_test {

using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

// What one start of the runtime left behind.
struct Start {
    int status = -1;   // exit status; -1 when the child did not exit normally
    std::string out;   // standard output
    std::string err;   // standard error: the log and the dumps
    std::string facts; // what the probe wrote

    bool logged(const std::string& text) const { return err.find(text) != std::string::npos; }
};

class Runtime_test : public ::testing::Test {
protected:
    std::string H = pelor_test::service_home();
    pelor_test::Temp_dir tmp{"runtime"};
    std::string cm_dir = tmp / "cm";
    std::string fixture_dir = tmp / "fixture";
    std::string record_dir = tmp / "record";
    std::string events_file = tmp / "events.txt";
    // The stand-in node service's queue of requests for the runtime ("-messages").
    std::string messages_dir = tmp / "messages";
    std::string gold_dir;
    std::unique_ptr<svc_test::Fake_service> svc;
    // The runtime the test started with spawn_runtime and has not ended yet, or -1.
    pid_t runtime_pid = -1;

    // Node settings that the test adds before SetUp runs.
    virtual std::string node_settings() { return ""; }

    void SetUp() override
    {
        pelor_test::write_service_settings(node_settings());
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users", "/ISO"})
            ASSERT_EQ(MAVO::mkdir_p_helper(H + d, false, nullptr), 0);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        for (const char* program : {"pelor-print", "smbd", "qemu-kvm", "qemu-kvm-2.1"})
            pelor_test::install_fake("mavo-util", program);
        pelor_test::install_fake("mavo-util");
        pelor_test::install_fake("qemu-img");
        for (const std::string& d : {cm_dir + "/mc_request", fixture_dir, record_dir})
            ASSERT_EQ(MAVO::mkdir_p_helper(d, false, nullptr), 0);
        gold_dir = make_gold("g1", 1);
        answer_mc("mc_mavo_assignMACAddress",
                  "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0c\"/>\n");
        answer_mc("mc_unauth_incrementConfigValue", "37\n");
        extra_session_info("{\"advance\": {\"server_ha\": true, \"vm_ha\": 2}, \"nic2\": \"tap-alice-d1\"}", "");
        extra_session_info("{\"niclist\": [], \"desktopniclist\": [], \"diskList\": []}", "pol1");
        netcfg("");
        start_service();
    }
    // The sandbox lives as long as the test program: each test leaves the desktops' world as
    // it found it.
    void TearDown() override
    {
        stop_runtime();
        svc.reset();
        if (HasFailure())
            std::cerr << "--- the stand-in node service's log:\n" << try_read_file(tmp / "svc.log").value_or("") << "---\n";
        for (const std::string& d : {H + "/mavo-orgs", H + "/.mavo", H + "/.mavo-pools", H + "/.mavo-users",
                                     H + "/ISO", std::string("/var/run/mavo/users")})
            MAVO::Sys::rmdir(d);
    }

    void start_service()
    {
        svc.reset();
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-cm-fixture", cm_dir, "-fixture", fixture_dir, "-record", record_dir, "-events",
                                     events_file, "-level", "DBG"},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
    }

    // The console's answer to a request path (file name: the path with "/", "?", "&", "=" as "_").
    void answer_mc(const std::string& name, const std::string& body, int code = 0)
    {
        write_file(cm_dir + "/mc_request/" + name, body);
        const std::string code_file = cm_dir + "/mc_request/" + name + ".code";
        if (code != 0)
            write_file(code_file, std::to_string(code));
        else
            ::unlink(code_file.c_str());
    }
    void extra_session_info(const std::string& json, const std::string& policy, const std::string& desktop = "d1",
                            const std::string& user = "alice")
    {
        answer_mc("mc_mavo_getExtraSessionInfo_imagename_" + desktop + "_username_" + user + "_policyuuid_" + policy,
                  json);
    }
    // The node's network configuration answer ("netcfg_query"): reply lines and error.
    void netcfg(const std::string& lines, int error = 0)
    {
        write_file(fixture_dir + "/netcfg_query.reply", lines);
        write_file(fixture_dir + "/netcfg_query.error", std::to_string(error));
    }

    std::vector<std::string> recorded(const std::string& cmd)
    {
        std::vector<std::string> names, out;
        if (DIR* d = opendir(record_dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() > 4 && n.find("-" + cmd + ".txt") != std::string::npos)
                    names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(read_file(record_dir + "/" + n));
        return out;
    }
    std::string events() { return try_read_file(events_file).value_or(""); }
    // The real runtime for alice's d1 at VERBOSE with `extra` arguments, its standard error in
    // tmp/runtime.log (runtime_log()), its QEMU the stand-in that records under qemu_dir (when
    // given). The caller waits for it or ends it (stop_runtime, tear-down).
    pid_t spawn_runtime(const std::string& qemu_dir, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {std::string(PELOR_TEST_BINARY_DIR) + "/src/runtime/pelor-runtime",
                                         "-C", "d1", "-N", "alice", "-L", "VERBOSE"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int err = ::open((tmp / "runtime.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            if (!qemu_dir.empty())
                setenv("FAKE_QEMU_DIR", qemu_dir.c_str(), 1);
            execv(argv[0], argv.data());
            _exit(79);
        }
        return pid;
    }
    std::string runtime_log() { return try_read_file(tmp / "runtime.log").value_or(""); }
    // The exit status of runtime_pid (1000 + the signal when a signal ended it), or -1 when it
    // still runs after a minute.
    int wait_runtime_exit()
    {
        int status = 0;
        if (!pelor_test::wait_until([&] { return waitpid(runtime_pid, &status, WNOHANG) == runtime_pid; },
                                    std::chrono::seconds(60)))
            return -1;
        runtime_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    // Kills the runtime (runtime_pid by default) and reaps it.
    void stop_runtime() { stop_runtime(runtime_pid); }
    static void stop_runtime(pid_t& pid)
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Whole or not at all: the service may look at the queue at any moment.
    void queue(const std::string& name, const std::string& text)
    {
        write_file(messages_dir + "/." + name, text);
        ASSERT_EQ(rename((messages_dir + "/." + name).c_str(), (messages_dir + "/" + name).c_str()), 0);
    }
    std::string last_report()
    {
        const auto reports = recorded("update_session");
        return reports.empty() ? "" : reports.back();
    }
    static int report_int(const std::string& report, const std::string& key)
    {
        const size_t at = report.find("\n" + key + ": ");
        return at == std::string::npos ? -1 : atoi(report.c_str() + at + key.size() + 3);
    }

    // A published gold of the given version with its image layer and settings.
    std::string make_gold(const std::string& name, int version, const std::string& settings = "PELOR_MACH_TYPE=\"70\"\n")
    {
        std::string table = try_read_file(H + "/.mavo/imagetab").value_or("");
        table += name + "=\"" + H + "\"\n";
        write_file(H + "/.mavo/imagetab", table);
        const std::string dir = H + "/mavo-orgs/org-0/gold/" + name;
        EXPECT_EQ(MAVO::mkdir_p_helper(dir, false, nullptr), 0);
        MAVO::Session gold(MAVO::Mc_user::get(), name, false);
        EXPECT_EQ(gold.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, ""), 0);
        write_file(dir + "/mavo.gold", "version=" + std::to_string(version) + "\ndetails=c-d1\nmtime=m-1700000000\n");
        write_file(dir + "/" + MAVO::Disk_image::layer_name(version), "");
        write_file(dir + "/settings.local", settings);
        return dir;
    }

    // A desktop of `user` provisioned from gold g1, with its policy; returns its directory.
    std::string provision(const std::string& user, const std::string& name, unsigned flags = PELOR_SFLG_PROVISIONED_FOR_VDI,
                          const std::string& settings = "", const std::string& gold = "")
    {
        MAVO::Composite_user owner(user, false);
        MAVO::Session s(owner, name, false);
        EXPECT_EQ(MAVO::mkdir_p_helper(s.dir(), false, nullptr), 0);
        EXPECT_EQ(MAVO::Session::create_session_info(s.dir() + "/.session-info", flags, "", 0,
                                                     gold.empty() ? gold_dir : gold, "org-0", "-", "-", "0", "0"),
                  0);
        write_file(s.dir() + "/settings.local.policy", "PELOR_POLICY=\"pol1\"\n");
        write_file(H + "/.mavo/settings.pol1", settings);
        return s.dir();
    }

    // alice's d1 ready for its machine to start: provisioned from g1, whose layer is a qcow2
    // image, with the node service's answer to the desktop's registration. d1's directory.
    std::string provision_startable()
    {
        const std::string d1 = provision("alice", "d1");
        EXPECT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        write_file(fixture_dir + "/register_new_session.reply",
                   "sid: 7\nvnc_port: 3\nhost_ipaddr: 10.0.0.9\nresuming: false\n");
        return d1;
    }

    // Starts the runtime's configuration in a child with `args` (program name first); after the
    // phases that `phases` names (1 to 3), `probe` may write facts for the test.
    Start start(std::vector<std::string> args, int phases = 1,
              const std::function<std::string()>& probe = nullptr)
    {
        const std::string out_path = tmp / "out.txt", err_path = tmp / "err.txt", facts_path = tmp / "facts.txt";
        ::unlink(facts_path.c_str());
        const int status = pelor_test::run_in_child([&] {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            MAVO::log.set_level(PELOR_LOG_DBG);
            static MAVO::Events::Reporter reporter;
            Runtime::state.events = &reporter;
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            Runtime::configuration_phase_1(static_cast<int>(args.size()), argv.data());
            if (phases >= 2)
                Runtime::configuration_phase_2();
            if (phases >= 3)
                Runtime::configuration_phase_3();
            if (probe)
                write_file(facts_path, probe());
            fflush(stdout);
            fflush(stderr);
            return 0;
        });
        Start run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = try_read_file(out_path).value_or("");
        run.err = try_read_file(err_path).value_or("");
        run.facts = try_read_file(facts_path).value_or("");
        return run;
    }

    static std::vector<std::string> runtime_args(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"pelor-runtime", "-C", "d1", "-N", "alice"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

}  // namespace runtime_test
