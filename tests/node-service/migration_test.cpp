// Live migration, virtual-server operations and high availability on the node, in-process:
// the prepares launch the real launcher stand-in (which becomes a do-nothing runtime), the
// relays queue for runtime stand-ins registered over socket pairs, and the HA restarter is
// its recording stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop_fixture.h"
#include "log_capture.h"
#include "mavo/env.h"
#include "mavo/sys.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using svc_test::Family;
using svc_test::Held_port;

namespace {

const std::string pelor_log = "/var/log/mavo/fake/pelor.log";
const std::string ha_log = "/var/log/mavo/fake/pelor-ha.log";

time_t fake_now = 1000;
time_t fake_clock() { return fake_now; }

// The launcher stand-in's "args=" of each start, in order.
std::vector<std::string> launches()
{
    std::vector<std::string> out;
    std::istringstream in(pelor_test::try_read_file(pelor_log).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(" args=");
        if (line.rfind("start pid=", 0) == 0 && at != std::string::npos)
            out.push_back(line.substr(at + 6));
    }
    return out;
}

std::vector<std::string> ha_runs()
{
    std::vector<std::string> out;
    std::istringstream in(pelor_test::try_read_file(ha_log).value_or(""));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

class Migration : public svc_test::Desktops {
protected:
    void SetUp() override
    {
        pelor_set_paths();
        mkdir("/var/log/mavo/fake", 0777);
        chmod("/var/log/mavo/fake", 0777);
        unlink(pelor_log.c_str());
        unlink(ha_log.c_str());
        svc.launcher_path = pelor_test::install_fake("pelor");
        pelor_test::install_fake("pelor-ha");
        pelor_test::write_file("/var/lib/mavo/fake/pelor.runtime", "/bin/true\n");
        svc.port_holds.clock = fake_clock;
        std::filesystem::create_directories(pelor_test::service_home() + "/ha");
        for (const char* f : {"/ha/ha.conf", "/ha/ha_vm-.list"})
            std::filesystem::remove_all(pelor_test::service_home() + f);
        std::filesystem::remove_all(svc.ha_vm_list_path());
    }
    // Sends a request as the cluster master does (connection 0 is the link; here a client).
    void from_cm(const std::string& text) { send(cm, text); }
    bool launched(size_t n) { return pelor_test::wait_until([&] { return launches().size() >= n; }, 15s); }
    int cm = connect();
};

const std::string prepare1 = "mavo_cmd: start_migrate_prepare\nusername: u\ndesktop: d\ntaskid: 7\n"
                             "migrate_dest_ip: 10.0.0.2\nmigrate_source_ip: 10.0.0.1\n";

}  // namespace

TEST_F(Migration, PreparesLaunchTheIncomingRuntimeOnAPortNobodyElseHolds)
{
    const std::string tail = " -A 22345 -g 7#10.0.0.1#10.0.0.2";
    {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        from_cm(prepare1);
        ASSERT_TRUE(launched(1));
        EXPECT_EQ(launches()[0], "-T 20 u d" + tail);
        EXPECT_TRUE(log.has(PELOR_LOG_INFO, "get migrate port:22345 success for user:u:d"));
        EXPECT_TRUE(log.has(PELOR_LOG_INFO, "adding dt observer for pelor-runtime/"));
    }
    ASSERT_EQ(svc.observers.size(), 1u);
    pid_t first = svc.observers.begin()->first;
    EXPECT_EQ(svc.observers[first].desktop(), "d");

    // A second prepare while the first runtime has not bound its port yet gets the next one;
    // a port bound by somebody else is skipped as well.
    {
        Held_port held(22346);
        from_cm(prepare1);
        ASSERT_TRUE(launched(2));
    }
    EXPECT_EQ(launches()[1], "-T 20 u d -A 22347 -g 7#10.0.0.1#10.0.0.2");

    // A pool desktop's prepare, and a server desktop's through protocol 2.
    from_cm("mavo_cmd: prepare_migrate2\nusername: u\ndesktop: d\npool_instance: p\nid: 7\nserver_mode: true\n"
            "taskid: 8\nmigrate_dest_ip: b\nmigrate_source_ip: a\n");
    ASSERT_TRUE(launched(3));
    EXPECT_EQ(launches()[2], "-I p:7 -comment u:d/p.7 -T 20 -S u d -A 22346 -g 8#a#b");
    bool pool_observed = false;
    for (auto& [pid, o] : svc.observers)
        pool_observed |= o.desktop() == "d/p" && o.id() == "7";
    EXPECT_TRUE(pool_observed);

    // The first runtime registers (light, as a destination does): its port is free again.
    fake_now += 100;
    int rt = connect();
    svc.peer_creds[rt].pid = first;
    send(rt, "mavo_cmd: register_session_info\nr_pid: " + std::to_string(first) + "\n");
    ASSERT_TRUE(answer(rt));
    from_cm(prepare1);
    ASSERT_TRUE(launched(4));
    EXPECT_EQ(launches()[3], "-T 20 u d" + tail);

    // Holds end after 180 s even when nobody registers.
    fake_now += 80;
    from_cm(prepare1);
    ASSERT_TRUE(launched(5));
    EXPECT_EQ(launches()[4], "-T 20 u d -A 22346 -g 7#10.0.0.1#10.0.0.2");
}

TEST_F(Migration, PreparesRefuseValuesThatCouldPassForOptionsAndLaunchNothing)
{
    const struct {
        const char* key;
        const char* value;
    } bad[] = {
        {"username", "-rf"}, {"desktop", "a\x01b"}, {"pool_instance", "-x"}, {"id", "1\x7f"},
        {"taskid", "7#9"},   {"taskid", "-1"},    {"migrate_source_ip", "a#b"}, {"migrate_dest_ip", "b\tc"},
    };
    for (auto& b : bad) {
        pelor_test::Log_capture log;
        MAVO::Util::Map m;
        m.parse(prepare1 + b.key + ": " + b.value + "\n");  // the last occurrence of a key counts
        ASSERT_EQ(m[b.key], b.value) << b.key;
        EXPECT_EQ(svc.start_migrate_prepare(cm, m), -1) << b.key;
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, "refusing to prepare migration of ")) << b.key;
    }
    EXPECT_TRUE(svc.observers.empty());
    // Nothing was held either: the next good prepare has the first port.
    from_cm(prepare1);
    ASSERT_TRUE(launched(1));
    EXPECT_EQ(launches().size(), 1u);
    EXPECT_EQ(launches()[0], "-T 20 u d -A 22345 -g 7#10.0.0.1#10.0.0.2");
}

TEST_F(Migration, NoFreePortLaunchesNothing)
{
    std::vector<std::unique_ptr<Held_port>> held;
    for (int p = 22345; p < 22400; ++p)
        held.push_back(std::make_unique<Held_port>(p));
    pelor_test::Log_capture log;
    from_cm(prepare1);
    EXPECT_EQ(log.exact(PELOR_LOG_ERR, "get migrate port failed"), 1);
    EXPECT_TRUE(svc.observers.empty());
}

TEST_F(Migration, RelaysQueueTheWholeRequestForTheRuntimeOrWarn)
{
    Family f;
    int rt = runtime_conn(f);
    register_desktop(rt, f, "alice", "win10");
    const std::string keys = "username: alice\ndesktop: win10\ntaskid: 9\nmigrate_dest_ip: 10.0.0.2\n"
                             "migrate_source_ip: 10.0.0.1\nresult: inprogress\ndest_storage: st2\n";
    const struct {
        const char* cmd;
        const char* not_found;  // after "bob:win10"... see below
        pelor_log_level_t level;
        const char* queued;
    } rows[] = {
        {"start_migrate", "trying to start_migrate bob:win10 failed, cannot find it in sessions", PELOR_LOG_INFO,
         "start notify pelor-runtime do migrate alice:win10 from 10.0.0.1 to 10.0.0.2 runtime pid:"},
        {"migrate_status", "send migrate status to bob:win10 that is not up?", PELOR_LOG_NOTE,
         "migrate_status send SIGUSR1 to pid:"},
        {"migrate_progress", "migrate_progress trying to migrate bob:win10 failed, cannot find it in sessions",
         PELOR_LOG_INFO, "start notify pelor-runtime  migrate status, desktop:alice:win10 from 10.0.0.1 to 10.0.0.2"},
        {"do_migrate2", "trying to do_migrate bob:win10 failed, cannot find it in sessions", PELOR_LOG_NOTE,
         "[src migrate] 1.do_migrate task[9] to key alice:win10 migrate to 10.0.0.2 runtime pid "},
        {"start_migrate2", "trying to start_migrate bob:win10 failed, cannot find it in sessions", PELOR_LOG_NOTE,
         "[src migrate] 3.start_migrate task[9] to key alice:win10 migrate to 10.0.0.2 runtime pid "},
        {"migrate_progress2", "migrate_progress bob:win10 failed, cannot find it in sessions", PELOR_LOG_INFO,
         "[migrate] x.migrate_progress task[9] to key alice:win10 migrate to 10.0.0.2 at_sfd "},
        {"finish_migrate2", "trying to finish_migrate bob:win10 failed, cannot find it in sessions", PELOR_LOG_NOTE,
         "[dst migrate] 4.finish_migrate taskid[9] dt_name alice:win10 result inprogress runtime pid:"},
        {"virtualserver_storage_migrate", "send virtualserver_storage_migrate cmd to bob:win10 that is not up?",
         PELOR_LOG_NOTE, "virtualserver_storage_migrate send SIGUSR1 to pid:"},
        {"virtualserver_snapshot_operate", "send virtualserver_snapshot operate to bob:win10 that is not up?",
         PELOR_LOG_NOTE, "virtualserver_snapshot_operate send SIGUSR1 to pid:"},
        {"virtualserver_backup_vm", "send virtualserver_backup_vm cmd to bob:win10failed, that is not active?",
         PELOR_LOG_NOTE, "virtualserver_backup_vm send SIGUSR1 to pid:"},
        {"query_disks_info", "send query_disks_info cmd to bob:win10failed, that is not active?", PELOR_LOG_NOTE,
         "quer_disks_info send SIGUSR1 to pid:"},
    };
    for (auto& r : rows) {
        const std::string text = std::string("mavo_cmd: ") + r.cmd + "\n" + keys;
        {
            pelor_test::Log_capture log(PELOR_LOG_INFO);
            from_cm(text);
            ASSERT_EQ(svc.desktop_messages[rt].size(), 1u) << r.cmd;
            EXPECT_EQ(svc.desktop_messages[rt].front(), text) << r.cmd;
            EXPECT_TRUE(log.has(r.level, r.queued)) << r.cmd;
            svc.desktop_messages[rt].clear();
        }
        {
            pelor_test::Log_capture log;
            std::string other = text;
            other.replace(other.find("alice"), 5, "bob");
            from_cm(other);
            EXPECT_TRUE(svc.desktop_messages[rt].empty()) << r.cmd;
            EXPECT_EQ(log.exact(PELOR_LOG_WARN, r.not_found), 1) << r.cmd;
        }
    }
    EXPECT_TRUE(ring("Task Status").empty()) << "only a clone files a task";
}

TEST_F(Migration, CloneOfAServerNotRunningHereFilesOneFailedTask)
{
    Family f;
    int rt = runtime_conn(f);
    register_desktop(rt, f, "alice", "srv1", "is_server: 1\n");
    const std::string clone = "mavo_cmd: clone_online_server\nusername: alice\ndesktop: srv1\ndst_username: bob\n"
                              "dst_desktop: srv2\ndst_title: t\ndst_storage: st1\ntaskId: 41\nreason: command from mc\n";
    {
        pelor_test::Log_capture log;
        from_cm(clone);
        EXPECT_EQ(svc.desktop_messages[rt].size(), 1u);
        EXPECT_TRUE(log.has(PELOR_LOG_NOTE, " src alice:srv1 dst bobsrv2 dst_storage st1"));
    }
    EXPECT_TRUE(ring("Task Status").empty());
    std::string gone = clone;
    gone.replace(gone.find("srv1"), 4, "srv9");
    pelor_test::Log_capture log;
    from_cm(gone);
    EXPECT_EQ(log.exact(PELOR_LOG_WARN, "send clone_online_server cmd to alice:srv9failed, that is not active?"), 1);
    auto tasks = ring("Task Status");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_NE(tasks[0].find("task_id=41|domain_uuid=srv9|task_result=failed|dbg.from=mavocmd|"
                            "task_detail=this src server is not running|error_code=1204"),
              std::string::npos)
        << tasks[0];
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "task_detail=this src server is not running"));
}

TEST_F(Migration, FinishMigrateLooksTwiceThenTriesRuntimesWithoutAUser)
{
    const std::string finish = "mavo_cmd: finish_migrate\nusername: alice\ndesktop: win10\nmigrate_dest_ip: b\n"
                               "migrate_source_ip: a\ntaskid: 3\nresult: completed\n";
    Family f;
    int rt = runtime_conn(f);
    // The runtime's report arrives during the wait after the first lookup.
    int sleeps = 0;
    svc.migration_sleep = [&](unsigned s) {
        EXPECT_EQ(s, 1u);
        if (++sleeps == 1)
            register_desktop(rt, f, "alice", "win10");
    };
    {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        from_cm(finish);
        EXPECT_EQ(sleeps, 1);
        ASSERT_EQ(svc.desktop_messages[rt].size(), 1u);
        EXPECT_EQ(svc.desktop_messages[rt].front(), finish);
        EXPECT_TRUE(log.has(PELOR_LOG_INFO, "finish_migrate send SIGUSR1 to pid:" + std::to_string(f.runtime) +
                                                " loop:2 desktop:alice:win10"));
        EXPECT_TRUE(log.has(PELOR_LOG_INFO, "start notify pelor-runtime  migrate finished:completed,desktop:alice:win10"));
    }

    // Unknown desktop: only the light-registered runtime (no report, so no user) gets it.
    Family light;
    int lt = connect();
    svc.peer_creds[lt].pid = light.runtime;
    send(lt, "mavo_cmd: register_session_info\nr_pid: " + std::to_string(light.runtime) + "\n");
    ASSERT_TRUE(answer(lt));
    svc.desktop_messages[rt].clear();
    sleeps = 0;
    svc.migration_sleep = [&](unsigned) { ++sleeps; };
    std::string other = finish;
    other.replace(other.find("win10"), 5, "win11");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    from_cm(other);
    EXPECT_EQ(sleeps, 2);
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "finish_migrate trying to find alice:win11 failed, cannot find it in sessions, "
                                        "session count 2 loop count:3"));
    EXPECT_TRUE(svc.desktop_messages[rt].empty());
    ASSERT_EQ(svc.desktop_messages[lt].size(), 1u);
    EXPECT_EQ(svc.desktop_messages[lt].front(), other);
    EXPECT_EQ(log.exact(PELOR_LOG_WARN, "finish_migrate send SIGUSR1 to pid:" + std::to_string(light.runtime)), 1);
    EXPECT_FALSE(log.has("cannot signal")) << "the light registration keeps the runtime's handle";
}

// ---- High availability

namespace {

class Ha : public Migration {
protected:
    std::string conf() { return svc.ha_conf_path(); }
    std::string list() { return svc.ha_vm_list_path(); }
    std::string list_text() { return pelor_test::try_read_file(list()).value_or("<none>"); }
    void write_conf(const std::string& text)
    {
        // Through a new file, so that each write is a new modification time.
        pelor_test::write_file(conf() + ".new", text);
        rename((conf() + ".new").c_str(), conf().c_str());
        struct timespec t[2] = {{0, UTIME_NOW}, {++stamp, 0}};
        utimensat(AT_FDCWD, conf().c_str(), t, 0);
    }
    time_t stamp = 1700000000;
};

}  // namespace

TEST_F(Ha, ConfigurationFileAndItsFailures)
{
    {
        pelor_test::Log_capture log;
        EXPECT_EQ(svc.reload_ha_conf(), -1);
        EXPECT_EQ(log.exact(PELOR_LOG_ERR, "stat ha conf failed"), 1);
        EXPECT_TRUE(svc.ha_conf.ha_level.vm);
        EXPECT_FALSE(svc.ha_conf.ha_level.global);
        EXPECT_EQ(svc.ha_conf_refresh_interval(), 300);
        EXPECT_EQ(svc.ha_conf.server_timeout_interval, 90u);
    }
    const std::string nested(100000, '[');
    const struct {
        const char* text;
        int parse;
        const char* error;
    } cases[] = {
        {"{ not json", -2, "load ha conf failed, ret = -2"},
        {nested.c_str(), -2, "load ha conf failed, ret = -2"},
        {"{\"ha_level\": {\"global\": true}, \"refresh_interval\": \"soon\"}", -3, "Error: parse json conf. "},
        {"{\"ha_level\": [1]}", -3, "Error: parse json conf. "},
    };
    for (auto& c : cases) {
        write_conf(c.text);
        _HaConf parsed;
        pelor_test::Log_capture log;
        EXPECT_EQ(parse_ha_conf(conf(), parsed), c.parse) << std::string(c.text).substr(0, 60);
        EXPECT_EQ(svc.reload_ha_conf(), -2) << std::string(c.text).substr(0, 60);
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, c.error)) << std::string(c.text).substr(0, 60);
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, "load ha conf failed, ret = ")) << std::string(c.text).substr(0, 60);
        EXPECT_FALSE(svc.ha_conf.ha_level.global) << "the configuration in force stays";
        // Not parsed again until it changes.
        pelor_test::Log_capture again(PELOR_LOG_VERBOSE);
        EXPECT_EQ(svc.reload_ha_conf(), 0);
        EXPECT_TRUE(again.has(PELOR_LOG_VERBOSE, "ha conf have not changed "));
    }
    // A file that parses: missing keys read as false or 0, comments are allowed.
    write_conf("// cluster HA\n{\"ha_level\": {\"global\": true}, \"server_timeout_interval\": 45}\n");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    EXPECT_EQ(svc.reload_ha_conf(), 0);
    EXPECT_TRUE(svc.ha_conf.ha_level.global);
    EXPECT_FALSE(svc.ha_conf.ha_level.vm);
    EXPECT_EQ(svc.ha_conf_refresh_interval(), 0) << "a missing interval reloads at every pass";
    EXPECT_EQ(svc.ha_conf.server_timeout_interval, 45u);
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "ha_conf.ha_level.global: 1"));
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "ha_conf.refresh_interval: 0"));
    EXPECT_TRUE(svc.ha_list_dirty);
}

TEST_F(Ha, ListOfProtectedDesktopsIsReplacedWholeWhenItChanges)
{
    Family a, s, p;
    int ra = runtime_conn(a), rs = runtime_conn(s), rp = runtime_conn(p);
    register_desktop(ra, a, "alice", "win10", "is_ha: 1\n");
    EXPECT_EQ(list_text(), "alice\twin10\t0\n");
    register_desktop(rs, s, "bob", "srv", "is_ha: 1\nis_server: 1\n");
    EXPECT_EQ(list_text(), "alice\twin10\t0\nbob\tsrv\t1\n");
    // An unprotected desktop coming causes no rewrite.
    std::string before = list() + ".before";
    ASSERT_EQ(link(list().c_str(), before.c_str()), 0);
    register_desktop(rp, p, "carol", "plain");
    struct stat st1, st2;
    ASSERT_EQ(stat(list().c_str(), &st1), 0);
    ASSERT_EQ(stat(before.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino);

    // Every desktop once the whole node is protected; the old list's inode keeps its bytes
    // (a reader on another node never sees a half-written list).
    write_conf("{\"ha_level\": {\"global\": true, \"vm\": true}, \"refresh_interval\": 60}");
    EXPECT_EQ(svc.reload_ha_conf(), 0);
    EXPECT_EQ(svc.save_ha_vm_list(), 0);
    EXPECT_EQ(list_text(), "alice\twin10\t0\nbob\tsrv\t1\ncarol\tplain\t0\n");
    EXPECT_EQ(pelor_test::read_file(before), "alice\twin10\t0\nbob\tsrv\t1\n");
    EXPECT_FALSE(std::filesystem::exists(list() + ".tmp"));
    unlink(before.c_str());

    // A failed rename keeps the flag, so the next periodic call tries again.
    write_conf("{\"ha_level\": {\"global\": false, \"vm\": true}}");
    EXPECT_EQ(svc.reload_ha_conf(), 0);
    std::filesystem::remove(list());
    std::filesystem::create_directories(list() + "/x");
    {
        pelor_test::Log_capture log;
        EXPECT_EQ(svc.save_ha_vm_list(), -2);
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, "rename(" + list() + ".tmp," + list() + ") failed: "));
        EXPECT_TRUE(svc.ha_list_dirty);
    }
    std::filesystem::remove_all(list());
    end_session(ra);
    EXPECT_EQ(list_text(), "bob\tsrv\t1\n");
    EXPECT_FALSE(svc.ha_list_dirty);
}

TEST_F(Ha, AMigratedDesktopIsProtectedOnceItRunsHere)
{
    write_conf("{\"ha_level\": {\"global\": true, \"vm\": true}}");
    ASSERT_EQ(svc.reload_ha_conf(), 0);
    ASSERT_EQ(svc.save_ha_vm_list(), 0);
    Family f;
    int rt = runtime_conn(f);
    send(rt, "mavo_cmd: register_session_info\nr_pid: " + std::to_string(f.runtime) + "\n");
    ASSERT_TRUE(answer(rt));
    const std::string report = "mavo_cmd: update_session\nusername: alice\ndesktop: win10\nr_pid: " +
                               std::to_string(f.runtime) + "\nv_pid: " + std::to_string(f.qemu) + "\n";
    // Still incoming: the source's copy is the one that runs, and its node's list names it.
    send(rt, report + "is_migrate_session: 1\n");
    EXPECT_EQ(list_text(), "");
    // The migration finished: the desktop runs here now.
    send(rt, report + "is_migrate_session: 0\n");
    EXPECT_EQ(list_text(), "alice\twin10\t0\n");
    // Its later reports change nothing; its end takes it off the list.
    std::string before = list() + ".before";
    ASSERT_EQ(link(list().c_str(), before.c_str()), 0);
    send(rt, report);
    struct stat st1, st2;
    ASSERT_EQ(stat(list().c_str(), &st1), 0);
    ASSERT_EQ(stat(before.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    unlink(before.c_str());
    end_session(rt);
    EXPECT_EQ(list_text(), "");
}

TEST_F(Ha, TheRestarterGetsExactlyItsArguments)
{
    // Refused values first: nothing may be started for them.
    for (const char* bad : {"mavo_cmd: vm_ha\nusername: -x\ndesktop: d\nis_server: 0\n",
                            "mavo_cmd: start_ha\nuuid: --vm-ha\n"}) {
        pelor_test::Log_capture log;
        from_cm(bad);
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, "exec pelor-ha child failed")) << bad;
    }
    from_cm("mavo_cmd: vm_ha\nusername: alice\ndesktop: win10\nis_server: true\n");
    ASSERT_TRUE(pelor_test::wait_until([] { return ha_runs().size() >= 1; }, 15s));
    from_cm("mavo_cmd: vm_ha\nusername: alice\ndesktop: win10\nis_server: 0\n");
    ASSERT_TRUE(pelor_test::wait_until([] { return ha_runs().size() >= 2; }, 15s));
    from_cm("mavo_cmd: start_ha\nuuid: node-uuid-2\n");
    ASSERT_TRUE(pelor_test::wait_until([] { return ha_runs().size() >= 3; }, 15s));

    // The link: a first connection starts nothing, a move to another cluster master that is
    // not this node neither; this node taking over from another address does.
    svc.our_public_ipaddr = "10.0.0.9";
    svc.cm_address = "10.0.0.5";
    svc.cm_is_local = false;
    svc.cm_addr_change_ha();
    svc.cm_address = "10.0.0.6";
    svc.cm_addr_change_ha();
    svc.cm_is_local = true;
    svc.cm_addr_change_ha();
    ASSERT_TRUE(pelor_test::wait_until([] { return ha_runs().size() >= 4; }, 15s));
    svc.cm_addr_change_ha();  // still this node: nothing more
    from_cm("mavo_cmd: start_ha\nuuid: end\n");
    ASSERT_TRUE(pelor_test::wait_until([] { return ha_runs().size() >= 5; }, 15s));
    EXPECT_EQ(ha_runs(), (std::vector<std::string>{"args=--vm-ha --username alice --desktop win10 --isServer",
                                                   "args=--vm-ha --username alice --desktop win10",
                                                   "args=--start-ha --uuid node-uuid-2",
                                                   "args=--start-ha --uuid 10.0.0.6", "args=--start-ha --uuid end"}));
}
