// The runtime's side of live migration and its crash handling, in a forked child per case:
// its monitor speaks to the QEMU stand-in (whose "info migrate" answers are scripted) and its
// node-service link to the stand-in node service, which records every message it gets. The
// migration clock is passed in and the steps' waits are replaced, so nothing here waits for
// seconds of real time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "../libpelorpro/svc_test_util.h"
#include "gtest/gtest.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "migration.h"
#include "runtime_core.h"
#include "sandbox.h"

using namespace Runtime;
using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

namespace {

std::string info(const char* status, unsigned long long total, unsigned long long remaining)
{
    return std::string("globals:\r\nMigration status: ") + status + "\r\ntotal ram: " + std::to_string(total) +
           " kbytes\r\ntransferred ram: " + std::to_string(total - remaining) + " kbytes\r\nremaining ram: " +
           std::to_string(remaining) + " kbytes\r\n";
}

class Migration : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"migration"};
    std::string qemu_dir = tmp / "qemu";
    std::string record_dir = tmp / "record";
    std::string log_path = tmp / "runtime.log";
    std::unique_ptr<svc_test::Fake_service> svc;
    int status = -1;

    // INFO lines are what several cases look for; the loop re-reads the level from here.
    static constexpr const char* settings = "PELOR_DBG_MOD_ALL=DBG\n";
    void SetUp() override
    {
        pelor_test::write_service_settings(settings);
        std::filesystem::create_directories(qemu_dir);
        std::filesystem::create_directories(record_dir);
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0), std::vector<std::string>{"-record", record_dir, "-level", "DBG"}, tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
    }
    // Scripts the Nth "info migrate" answer.
    void answer_info(int n, const std::string& text) { write_file(qemu_dir + "/reply.info." + std::to_string(n), text); }

    // Runs `body` in a child runtime linked to the service and to a QEMU stand-in; its exit
    // status (or `body`'s result) lands in `status`.
    void run(const std::function<int()>& body)
    {
        const int st = pelor_test::run_in_child([&] {
            const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            MAVO::log.set_level(PELOR_LOG_DBG);
            migration_sleep = [](unsigned) {};
            if (MAVO::Svc::client.connect("pelor-runtime", 0) != 0)
                return 90;
            state.monitor = new Monitor;
            const int far = state.monitor->new_fd();
            setenv("FAKE_QEMU_DIR", qemu_dir.c_str(), 1);
            const std::string qemu = std::string(PELOR_TEST_FAKES_BIN) + "/fake-qemu";
            char* argv[] = {const_cast<char*>(qemu.c_str()), nullptr};
            int fds[3] = {far, far, 2};
            state.qemu_pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, qemu.c_str(), argv, fds, 3, nullptr);
            ::close(far);
            state.monitor->wait_for_output();
            state.user_name = "alice";
            cfg.desktop_name = "win10";
            cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
            const int rc = body();
            // QEMU records each command after echoing it: it must not lose its monitor first.
            if (state.monitor->send("quit\n") > 0)
                ::waitpid(state.qemu_pid, nullptr, 0);
            MAVO::Svc::client.disconnect(true);
            return rc;
        });
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::vector<std::string> hmp()
    {
        std::vector<std::string> out;
        std::istringstream in(try_read_file(qemu_dir + "/hmp.txt").value_or(""));
        std::string line;
        while (std::getline(in, line))
            if (line != "quit")  // the end of each run
                out.push_back(line);
        return out;
    }
    // QEMU records a command when it reads it, which may be after the runtime has ended.
    bool sent(const std::string& command)
    {
        return pelor_test::wait_until([&] {
            auto h = hmp();
            return std::find(h.begin(), h.end(), command) != h.end();
        });
    }
    // The record once it holds at least n commands (or after the wait).
    std::vector<std::string> hmp_of(size_t n)
    {
        pelor_test::wait_until([&] { return hmp().size() >= n; });
        return hmp();
    }
    // The service's record of every message of that command, in order.
    std::vector<std::string> messages(const std::string& cmd)
    {
        std::vector<std::string> names, out;
        for (auto& e : std::filesystem::directory_iterator(record_dir)) {
            const std::string n = e.path().filename().string();
            if (n.size() > cmd.size() + 4 && n.substr(n.size() - cmd.size() - 5) == "-" + cmd + ".txt")
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(read_file(record_dir + "/" + n));
        return out;
    }
    bool wait_messages(const std::string& cmd, size_t n)
    {
        return pelor_test::wait_until([&] { return messages(cmd).size() >= n; });
    }
    std::string log() { return try_read_file(log_path).value_or(""); }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
};

const std::string start_request = "mavo_cmd: start_migrate\nusername: alice\ndesktop: win10\nmigrate_dest_ip: 10.0.0.2\n"
                                  "migrate_dest_port: 22345\ntaskid: 7\nmigrate_source_ip: 10.0.0.1\n";

std::string progress(const std::string& result, int percentage)
{
    return "mavo_route: cm\nmavo_cmd: migrate_progress\nusername:alice\ndesktop:win10\nmigrate_source_ip: 10.0.0.1\n"
           "migrate_dest_ip: 10.0.0.2\nmigrate_dest_port: 22345\ntaskid:7\nresult:" +
           result + "\nmigrate_progress:" + std::to_string(percentage) + "\n";
}

int start(const std::string& text)
{
    MAVO::Util::Map request;
    request.parse(text);
    return dispatch_message(request);
}

}  // namespace

TEST_F(Migration, SourceStartsQemuWithTheExactMonitorCommands)
{
    run([] {
        if (start("mavo_cmd: start_migrate\nmigrate_dest_ip: 10.0.0.2\ntaskid: 7\n") != -1)
            return 1;  // no port: nothing is started
        if (start(start_request) != 0)
            return 2;
        if (!state.flag(State_flag::migrating_out) || !state.flag(State_flag::keep_images))
            return 3;
        return state.migrate_source_ip == "10.0.0.1" && state.migrate_taskid == "7" ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hmp_of(4), (std::vector<std::string>{"migrate_set_capability auto-converge on",
                                               "migrate_set_parameter cpu-throttle-initial 40",
                                               "migrate_set_parameter cpu-throttle-increment 20",
                                               "migrate -d tcp:10.0.0.2:22345"}));
    EXPECT_TRUE(logged("<migrate> received monitor cmd request,cmd: migrate -d tcp:10.0.0.2:22345"));

    // The setting replaces the three tuning commands, part by part.
    std::filesystem::remove(qemu_dir + "/hmp.txt");
    write_file("/var/lib/mavo/settings.node",
               read_file("/var/lib/mavo/settings.node") + "MAVO_MIGRATE_PARAM=\"migrate_set_speed 1g#migrate_set_downtime 1\"\n");
    run([] { return start(start_request); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hmp_of(3), (std::vector<std::string>{"migrate_set_speed 1g", "migrate_set_downtime 1",
                                               "migrate -d tcp:10.0.0.2:22345"}));
    EXPECT_TRUE(logged("migrate set param:migrate_set_downtime 1"));
    pelor_test::write_service_settings(settings);
}

TEST_F(Migration, SourceReportsProgressEverySevenSecondsAndExitsKeepingItsImagesWhenDone)
{
    answer_info(1, info("active", 1000, 333));  // 66.7 %
    answer_info(2, info("active", 1000, 333));  // not falling: the guest is stopped
    answer_info(3, info("active", 1000, 1));    // 99.9 %, never 100 while active
    answer_info(4, info("active", 0, 0));       // no total: nothing sent
    answer_info(5, "globals:\r\nMigration status: completed\r\n");
    run([] {
        start(start_request);
        check_migrate_status(99, 100);
        check_migrate_status(100, 103);  // within the 7 seconds: no check
        check_migrate_status(103, 107);
        if (!state.vcpus_paused)
            return 5;
        check_migrate_status(107, 114);
        check_migrate_status(114, 121);
        check_migrate_status(121, 50);  // the clock went back: the timer starts over
        return 6;                       // not reached: completed exits 0
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(wait_messages("migrate_progress", 4));
    EXPECT_EQ(messages("migrate_progress"), (std::vector<std::string>{progress("inprogress", 66),
                                                                      progress("inprogress", 66),
                                                                      progress("inprogress", 99),
                                                                      progress("completed", 100)}));
    auto h = hmp_of(10);  // the 4 opening commands, 5 queries and one stop
    EXPECT_EQ(std::count(h.begin(), h.end(), "info migrate"), 5);
    EXPECT_EQ(std::count(h.begin(), h.end(), "stop"), 1);
    EXPECT_TRUE(logged("migrate remaining ram increase, stop vm!"));
    EXPECT_TRUE(logged("migrate success,runtime exit"));
}

TEST_F(Migration, SourceFailureOrTimeOutReportsFailedAndResumesTheGuest)
{
    answer_info(1, info("active", 1000, 500));
    answer_info(2, info("active", 1000, 600));  // growing: stopped
    answer_info(3, "globals:\r\nMigration status: failed\r\n");
    run([] {
        start(start_request);
        check_src_migrate_status();
        check_src_migrate_status();
        check_src_migrate_status();
        if (state.flag(State_flag::migrating_out) || state.flag(State_flag::keep_images) || state.vcpus_paused)
            return 1;
        return 0;
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(wait_messages("migrate_progress", 3));
    EXPECT_EQ(messages("migrate_progress").back(), progress("failed", 0));
    EXPECT_TRUE(sent("cont"));
    EXPECT_EQ(hmp().back(), "cont");
    EXPECT_TRUE(logged("migrate failed, status:failed"));

    // 1200 s of checks without an end: "failed" after the last progress; the guest goes on.
    std::filesystem::remove_all(qemu_dir);
    std::filesystem::create_directories(qemu_dir);
    write_file(qemu_dir + "/reply.info", info("active", 0, 0));
    run([] {
        start(start_request);
        check_src_migrate_status();
        if (!state.flag(State_flag::migrating_out) || migrate_elapsed != 7)
            return 1;
        migrate_elapsed = 1197;
        check_src_migrate_status();  // 1204 s
        return state.flag(State_flag::migrating_out) || state.flag(State_flag::keep_images) ? 2 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("migrate timeout"));
}

TEST_F(Migration, DestinationAnnouncesItselfAndWaitsAtMost180SecondsForTheSource)
{
    const std::string dst = "mavo_route: cm\nmavo_cmd: dst_migrate_progress\nusername:alice\ndesktop:win10\ntaskid:7\n"
                            "migrate_dest_ip:10.0.0.2\nmigrate_dest_port:22345\nmigrate_source_ip:10.0.0.1\n";
    run([] {
        cfg.incoming = "22345";
        cfg.migrate_info = "7#10.0.0.1#10.0.0.2";
        if (send_start_migrate() != 0)
            return 1;
        check_migrate_status(999, 1000);
        // Neither progress 0 nor an empty result tells that the source started.
        for (const char* text : {"mavo_cmd: migrate_status\nresult: inprogress\nprogress: 0\n",
                                 "mavo_cmd: migrate_status\nprogress: 5\n"})
            start(text);
        check_migrate_status(1000, 1180);
        check_migrate_status(1180, 1187);  // past the deadline
        return 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("wait src migrate started timeout, exit!"));
    ASSERT_TRUE(wait_messages("dst_migrate_progress", 2));
    EXPECT_EQ(messages("dst_migrate_progress"), (std::vector<std::string>{dst, dst}));
    auto s = messages("start_migrate");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].substr(0, s[0].find("pid: ")), "mavo_route: cm\nmavo_cmd: start_migrate\n");
    EXPECT_EQ(s[0].substr(s[0].find("\nusername:")), "\nusername:alice\ndesktop:win10\ntaskid:7\nmigrate_dest_ip:10.0.0.2\n"
                                                     "migrate_dest_port:22345\nmigrate_source_ip:10.0.0.1\n");

    // Once the source has started, the wait has no end; a bad task text announces nothing.
    run([] {
        cfg.incoming = "22345";
        cfg.migrate_info = "7#10.0.0.1#10.0.0.2";
        start("mavo_cmd: migrate_status\nresult: inprogress\nprogress: 1\n");
        check_migrate_status(999, 1000);
        check_migrate_status(1000, 5000);
        cfg.migrate_info = "7#10.0.0.1";
        return send_start_migrate() == -1 && send_dst_migrate_progress() == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wait_messages("dst_migrate_progress", 4));
}

TEST_F(Migration, FinishMigrateResumesTheGuestOrEndsTheDestination)
{
    run([] {
        cfg.incoming = "22345";
        state.report.is_migrate_session = 1;
        state.set_flag(State_flag::keep_images);
        state.vcpus_paused = true;
        start("mavo_cmd: finish_migrate\nusername: alice\ndesktop: win10\nmigrate_dest_ip: b\nmigrate_source_ip: a\n"
              "result: completed\n");
        if (cfg.incoming.is_set() || state.flag(State_flag::keep_images) || state.vcpus_paused)
            return 1;
        if (state.report.is_migrate_session != 0 || !state.flag(State_flag::report_now))
            return 2;
        // A "start_migrate" reaching a destination is dropped; this one is ordinary now.
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hmp_of(1), std::vector<std::string>{"cont"});
    EXPECT_TRUE(logged("migrate desktop:alice:win10 from a to b success"));

    run([] {
        cfg.incoming = "22345";
        start("mavo_cmd: start_migrate\nmigrate_dest_ip: x\nmigrate_dest_port: 1\n");
        // A virtual-server operation reaches the runtime, which logs it as unknown.
        start("mavo_cmd: virtualserver_snapshot_operate\nusername: alice\ndesktop: win10\noperation: create\n");
        start("mavo_cmd: finish_migrate\nusername: alice\ndesktop: win10\nmigrate_dest_ip: b\nmigrate_source_ip: a\n"
              "result: failed\n");
        return 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("vm now is dst migrating"));
    EXPECT_TRUE(logged("unknown command: virtualserver_snapshot_operate"));
    EXPECT_TRUE(logged("migrate desktop:alice:win10 from a to b failed, migrate dest pelor-runtime exit"));
    EXPECT_EQ(hmp(), std::vector<std::string>{"cont"}) << "nothing more reached the monitor";
}

TEST_F(Migration, CrashWatchdogActsByTheDesktopsHaSetting)
{
    const struct {
        unsigned conf;
        bool abnormal_reboot;
        int is_server;
        const char* monitor;  // the command QEMU gets, "" for none
        const char* vm_ha;    // the message to the node, "" for none
        int status;
    } cases[] = {
        {3, false, 0, "system_reset", "", 0},
        {0, true, 0, "system_reset", "", 0},
        {1, true, 0, "", "", 0},
        {0, false, 0, "", "", 0},
        {2, false, 0, "", "mavo_cmd: vm_ha\nusername:alice\ndesktop:win10\nis_server:0\n", 0},
        {2, false, 1, "", "mavo_cmd: vm_ha\nusername:alice\ndesktop:win10\nis_server:true\n", 0},
    };
    for (auto& c : cases) {
        std::filesystem::remove_all(qemu_dir);
        std::filesystem::create_directories(qemu_dir);
        for (auto& e : std::filesystem::directory_iterator(record_dir))
            std::filesystem::remove(e.path());
        run([&] {
            cfg.extra_session_info.advance.vm_ha = c.conf;
            cfg.set_flag(Cfg_flag2::vm_abnormal_reboot, c.abnormal_reboot);
            state.report.is_server = c.is_server;
            // Two ticks of the watchdog's 2-second job: the second finds it run down.
            state.crash_watchdog = 1;
            do_periodical_ops(1000);
            if (state.crash_watchdog != 0)
                return 10;
            do_periodical_ops(1002);
            return state.report.sess_status == 1 ? 0 : 11;
        });
        EXPECT_EQ(status, c.status) << c.conf << "\n" << log();
        std::string conf_line = "[watchdog]guest consider as crash, crash ha conf is " + std::to_string(c.conf);
        EXPECT_TRUE(logged(conf_line)) << c.conf;
        if (*c.monitor)
            EXPECT_TRUE(sent(c.monitor)) << c.conf;
        else {
            auto h = hmp();
            EXPECT_EQ(std::find(h.begin(), h.end(), "system_reset"), h.end()) << c.conf;
        }
        if (*c.vm_ha) {
            ASSERT_TRUE(wait_messages("vm_ha", 1)) << c.conf;
            EXPECT_EQ(messages("vm_ha"), std::vector<std::string>{c.vm_ha});
            EXPECT_TRUE(logged("notify prod do vm ha success"));
        } else {
            EXPECT_TRUE(messages("vm_ha").empty()) << c.conf;
        }
    }
}

TEST_F(Migration, CrashHandOffThatCannotReachTheNodeStartsQemuAgain)
{
    run([this] {
        cfg.extra_session_info.advance.vm_ha = 2;
        // As the runtime does with a reconnection delay: a lost service is an error to handle.
        MAVO::Svc::client.handles_service_disconnects();
        svc->stop();
        MAVO::Svc::client.silent_disconnect();
        proc_vm_crash();
        // The killed QEMU is collected; the run loop then starts it again.
        return state.flag(State_flag::restart_requested) && state.guest_exit_code == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("send vm ha cmd failed, reboot guest!"));
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("notify prod vm ha faild, ret="); at != std::string::npos;
         at = text.find("notify prod vm ha faild, ret=", at + 1))
        ++n;
    EXPECT_EQ(n, 2u);
}

TEST_F(Migration, IncomingPortCheckUsesLsofFromPathWhenTheFixedOneIsMissing)
{
    // A listener on the port: found at the first try.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    run([&] {
        lsof_path = "/nonexistent/lsof";
        cfg.incoming = port;
        return wait_qemu_dst_migrate_ready(3) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("wait dst migrate qemu ready success, try times 1"));
    close(fd);

    // Nothing listens: every try fails, then the time-out.
    run([&] {
        lsof_path = "/nonexistent/lsof";
        cfg.incoming = port;
        return wait_qemu_dst_migrate_ready(2) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("wait dst migrate qemu ready ret = 1, try times 2"));
    EXPECT_TRUE(logged("wait migrate dst port ready timeout 2"));

    // No lsof at all.
    run([&] {
        lsof_path = "/nonexistent/lsof";
        setenv("PATH", "/nonexistent", 1);
        cfg.incoming = port;
        return wait_qemu_dst_migrate_ready(2) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("system cmd check migrate dst port failed"));
}
