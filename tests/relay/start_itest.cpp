// mavompc-start against the real broker of the node (port 48622) and the stand-in node service
// with its QEMU launcher: output lines and exit statuses as a caller meets them, a set-uid root
// copy run by unprivileged users, and the storage nodes read from a GlusterFS attribute.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "gluster_volume.h"
#include "relay_test_util.h"

using namespace relay_test;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the tool with args and extra environment, as root or (uid > 0) as that user.
Result run_tool(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                uid_t uid = 0, gid_t gid = 0)
{
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        for (auto& e : env)
            putenv(strdup(e.c_str()));
        if (uid > 0) {
            if (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0)
                _exit(98);
        }
        std::vector<std::string> all = {path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(79);
    }
    close(out[1]);
    close(err[1]);
    Result r;
    std::thread t([&] { r.err = pelor_test::read_to_end(err[0]); });
    r.out = pelor_test::read_to_end(out[0]);
    t.join();
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

class StartTool : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"start-itest"};
    Desktops desktops;
    std::unique_ptr<Node> node;
    std::string tool = bin("mavompc-start");

    void SetUp() override
    {
        desktops.create("win7");
        node = std::make_unique<Node>(0, tmp / "node0");
    }
    void TearDown() override
    {
        if ((HasFailure() || getenv("RELAY_TEST_LOGS")) && node) {
            std::string b = node->broker_log();
            std::string t = pelor_test::try_read_file("/var/log/mavo/1/mavompc-start.txt").value_or("");
            std::cerr << "---- broker log ----\n" << b.substr(b.size() > 8000 ? b.size() - 8000 : 0)
                      << "---- start tool log ----\n" << t.substr(t.size() > 8000 ? t.size() - 8000 : 0);
        }
        node.reset();
    }
    std::string ticket_file_ticket()
    {
        MAVO::Session desk(desktops.owner(), "win7", false);
        std::string t;
        time_t created;
        EXPECT_EQ(desk.get_ticket(t, &created), 0);
        return t;
    }
    void last_boot(const std::string& subject)
    {
        MAVO::Session desk(desktops.owner(), "win7", false);
        pelor_test::write_file(desk.last_boot_path(), "spice_security=\"" + subject + "\"\n");
    }
};

}  // namespace

TEST_F(StartTool, UsageAndInputErrorsBeforeTheBroker)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_part, err_part;
    } cases[] = {
        {{}, 20, " Usage: mavompc-start [-w] -P <proto> -u <username> [-c <config>]\n", ""},
        {{"-P", "15", "-u", "tina"}, 20, "  -g              this flag is for gateway\n", ""},
        {{"-P", "2", "-u"}, 20, "\n missing argument to -u\n\n Usage:", "missing argument to -u-u\n"},
        {{"-z"}, 20, "unrecognized argument '-z'\n", "unrecognized argument -z\n"},
        {{"-P", "2", "-u", "tina", "-i", "10.0.0.1\ndesktop: other"}, 20, "", "line breaks are not allowed"},
        {{"-P", "2", "-u", "tina", "--op-id", "op\r1"}, 20, "", "line breaks are not allowed"},
        {{"-P", "2", "-u", "bad/name", "-c", "win7"}, 21, "", "failed to find user info for bad/name\n"},
        {{"-P", "2", "-u", "tina", "-c", "nosuch"}, 85, "", "failed to load nosuch\n"},
        {{"-P", "2", "-u", "tina"}, 85, "", "user tina has no windows desktop\n"},
        // Everything checked, but no broker listens.
        {{"-P", "2", "-u", "tina", "-c", "win7"}, 90, "", "failed to connect to mavompc \n"},
    };
    for (auto& c : cases) {
        std::string all;
        for (auto& a : c.args)
            all += a + " ";
        SCOPED_TRACE(all);
        Result r = run_tool(tool, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

TEST_F(StartTool, StartsTheDesktopThroughTheBrokerAndPrintsTicketAndSubject)
{
    ASSERT_TRUE(node->start());
    last_boot("C=XX,O=Pelor,CN=node-1");
    Result r = run_tool(tool, {"-w", "-P", "2", "-u", "tina", "-c", "win7", "--op-id", "op-9", "-i", "10.1.2.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "is_rud=false,is_gpu=false,first_startup=false\n" + ticket_file_ticket() +
                         "\nC=XX,O=Pelor,CN=node-1\n");
    // With -w the desktop runs when the tool returns.
    ASSERT_EQ(node->requests("launch_desktop").size(), 1u);
    MAVO::Util::Map launch;
    launch.parse(node->requests("launch_desktop")[0], '0');
    EXPECT_EQ(launch["op_id"], "op-9");
    EXPECT_EQ(node->requests("wait_for_protocol_availability").size(), 1u);
    auto referral = node->requests("get_referral");
    ASSERT_EQ(referral.size(), 1u);
    EXPECT_NE(referral[0].find("protocol: SPICE\n"), std::string::npos);
    EXPECT_NE(referral[0].find("client_ip: 10.1.2.3\n"), std::string::npos);
    // A start tool is no display connection.
    EXPECT_TRUE(node->requests("set_broker").empty());
    EXPECT_TRUE(node->broker_log_has("launcher: <mavompc-start>"));
    // The ticket stays out of both logs.
    EXPECT_EQ(node->broker_log().find(ticket_file_ticket()), std::string::npos);
    EXPECT_EQ(pelor_test::read_file("/var/log/mavo/1/mavompc-start.txt").find(ticket_file_ticket()), std::string::npos);
}

TEST_F(StartTool, BrokerErrorsBecomeTheExitStatus)
{
    ASSERT_TRUE(node->start());
    struct Case {
        const char* cmd;
        int code;
        bool cm;
    } cases[] = {
        {"get_referral", -46, true},
        {"launch_desktop", -105, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        if (c.cm)
            pelor_test::write_file(tmp / ("node0/cm/" + std::string(c.cmd) + ".error"), std::to_string(c.code) + "\n");
        else
            node->fail(c.cmd, c.code);
        Result r = run_tool(tool, {"-w", "-P", "5", "-u", "tina", "-c", "win7"});
        EXPECT_EQ(r.status, -c.code);
        EXPECT_EQ(r.out, "");
        unlink((tmp / ("node0/cm/" + std::string(c.cmd) + ".error")).c_str());
        unlink((tmp / ("node0/fixture/" + std::string(c.cmd) + ".error")).c_str());
    }
    EXPECT_NE(pelor_test::read_file("/var/log/mavo/1/mavompc-start.txt").find("got error from mavompcd: "),
              std::string::npos);
}

// A desktop whose guest never reports its display protocol (a guest that does not boot) keeps
// the broker waiting: the tool gives up after its time-out with a clear error, not never.
TEST_F(StartTool, AProtocolThatNeverComesUpEndsTheWaitWithAnError)
{
    ASSERT_TRUE(node->start());
    // The stand-in's desktop has SPICE and VNC ports only: RDP (protocol 0) never comes up.
    Result r = run_tool(tool, {"-w", "-P", "0", "-u", "tina", "-c", "win7"}, {"MAVO_MPC_START_TIMEOUT=3"});
    EXPECT_EQ(r.status, 80) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tina:win7 did not start within 3 s"), std::string::npos) << r.err;
    EXPECT_EQ(node->requests("wait_for_protocol_availability").size(), 1u);
    EXPECT_NE(pelor_test::read_file("/var/log/mavo/1/mavompc-start.txt").find("tina:win7 did not start within 3 s"),
              std::string::npos);
    // The same desktop's SPICE is up: the start completes as before.
    r = run_tool(tool, {"-w", "-P", "2", "-u", "tina", "-c", "win7"}, {"MAVO_MPC_START_TIMEOUT=3"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A desktop whose gold lacks the top layer its metadata names (a branch between versions) is
// not started: the tool ends at once (its log names the missing layer at level INFO), and
// nothing is launched.
TEST_F(StartTool, AGoldWithoutItsTopLayerIsRefusedAtOnce)
{
    const std::string gold = pelor_test::service_home() + "/mavo-orgs/org-0/gold/g2";
    ASSERT_EQ(MAVO::mkdir_p(gold, nullptr), 0);
    pelor_test::write_file(gold + "/settings.local", "PELOR_TITLE=\"g2\"\n");
    pelor_test::write_file(gold + "/mavo.gold", "type=qcow2\nversion=2\n");
    pelor_test::write_file(gold + "/GUEST.IMG", "");
    // The image table names the gold's storage.
    ASSERT_EQ(MAVO::mkdir_p(pelor_test::service_home() + "/.mavo", nullptr), 0);
    pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", "g2=\"" + pelor_test::service_home() + "\"\n");
    desktops.create("g2", "PELOR_SI_MASTER=\"" + gold + "\"\n");
    const std::string info = desktops.dir("g2") + "/.session-info";
    pelor_test::write_file(info, std::regex_replace(pelor_test::read_file(info), std::regex("\"1420\""), "\"1400\""));
    Desktops::chown_tree(pelor_test::service_home());
    ASSERT_TRUE(node->start());
    Result r = run_tool(tool, {"-w", "-P", "2", "-u", "tina", "-c", "g2"});
    EXPECT_EQ(r.status, 85) << r.err;
    EXPECT_EQ(r.err, "failed to load g2\n");
    EXPECT_TRUE(node->requests("launch_desktop").empty());
    // With the layer in place the same desktop loads and starts.
    pelor_test::write_file(gold + "/GUEST-2.IMG", "");
    Desktops::chown_tree(pelor_test::service_home());
    r = run_tool(tool, {"-w", "-P", "2", "-u", "tina", "-c", "g2"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(StartTool, ConnectionSchedulingPrintsTheChosenNodeUnlessGateway)
{
    ASSERT_TRUE(node->start({"MAVO_CLIENT_CONNECTION_SCHEDULING=yes"}));
    last_boot("CN=x");
    // Test instance 5 on 127.0.0.9 stands for the chosen node; its broker is a plain listener.
    ASSERT_EQ(system("ip addr add 127.0.0.9/32 dev lo 2>/dev/null; true"), 0);
    Listener other(49605, "127.0.0.9");
    node->cm_reply("get_referral", "pubaddr: mavo-stress-5.127.0.0.9\n");
    std::vector<std::string> env = {"MAVO_CLIENT_CONNECTION_SCHEDULING=yes"};
    Result r = run_tool(tool, {"-P", "2", "-u", "tina", "-c", "win7"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "is_rud=false,is_gpu=false,first_startup=false\n" + ticket_file_ticket() +
                         "\nCN=x\nhost=127.0.0.9:48622\n");
    int fwd = other.accept();
    EXPECT_GE(fwd, 0);
    close(fwd);

    r = run_tool(tool, {"-g", "-P", "2", "-u", "tina", "-c", "win7"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("host="), std::string::npos) << r.out;
    fwd = other.accept();
    close(fwd);
}

// The master refers the start to a node whose broker is gone (a node switched off that the
// master has not yet counted lost): no record comes from there, and the tool must fail with
// "broker not reachable", with and without connection scheduling, not report a start.
TEST_F(StartTool, AStartReferredToANodeWhoseBrokerIsGoneFails)
{
    for (bool scheduling : {false, true}) {
        SCOPED_TRACE(scheduling ? "scheduling" : "no scheduling");
        std::vector<std::string> env;
        if (scheduling)
            env.push_back("MAVO_CLIENT_CONNECTION_SCHEDULING=yes");
        node = std::make_unique<Node>(0, tmp / (scheduling ? "node0s" : "node0"));
        ASSERT_TRUE(node->start(env));
        ASSERT_EQ(system("ip addr add 127.0.0.9/32 dev lo 2>/dev/null; true"), 0);
        node->cm_reply("get_referral", "pubaddr: mavo-stress-5.127.0.0.9\n");
        Result r = run_tool(tool, {"-w", "-P", "2", "-u", "tina", "-c", "win7"}, env);
        EXPECT_EQ(r.status, 90) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(node->broker_log().find("failed to connect to MPC on 127.0.0.9"), std::string::npos);
    }
}

// A pool desktop: the cluster master hands tina instance 2, which runs under the pool manager.
// The broker finds it by its instance name and hands it over; the tool gives the instance the
// desktop's ticket and reads the instance's last-boot file, without waiting for tina's own.
TEST_F(StartTool, PoolInstanceIsHandedOverWithTheTicket)
{
    // The pool manager's pool desktop, and the user's desktop of that pool: the pool flag 0x8000
    // beside the static VDI flags (hexadecimal).
    ASSERT_EQ(MAVO::mkdir_p(pelor_test::service_home() + "/.mavo-pools", nullptr), 0);
    MAVO::Session pool(MAVO::Pool_mgr::get(), "pool1", false);
    ASSERT_EQ(MAVO::mkdir_p(pool.dir(), nullptr), 0);
    pelor_test::write_file(pool.dir() + "/.session-info", "PELOR_SI_TYPE=\"1428\"\nPELOR_STORAGE_LOCATION=\"" +
                                                            pelor_test::service_home() + "\"\n");
    const std::string info = desktops.create("pool1", "PELOR_SI_POOL=\"pool1\"\n") + "/.session-info";
    pelor_test::write_file(info, std::regex_replace(pelor_test::read_file(info), std::regex("\"1420\""), "\"9420\""));
    MAVO::Session inst(MAVO::Pool_mgr::get(), "pool1", false, 2);
    ASSERT_EQ(MAVO::mkdir_p(inst.instance_dir(), nullptr), 0);
    pelor_test::write_file(inst.last_boot_path(), "spice_security=\"CN=pool1-2\"\n");
    Desktops::chown_tree(pelor_test::service_home());
    node->plant_record("pool1-2", "sid: 12\nusername: pool-mgr\ndesktop: pool1/2\nr_pid: " + std::to_string(getpid()) +
                                      "\nflags: 10\nspice_port: 5999\npmask: 4\n");
    node->cm_reply("get_referral", "instance: 2\n");
    ASSERT_TRUE(node->start());

    Result r = run_tool(tool, {"-P", "2", "-u", "tina", "-c", "pool1"});
    EXPECT_EQ(r.status, 0) << r.err;
    MAVO::Session desk(desktops.owner(), "pool1", false);
    std::string ticket, copied;
    ASSERT_EQ(desk.get_ticket(ticket, nullptr), 0);
    EXPECT_EQ(r.out, "is_rud=false,is_gpu=false,first_startup=false\n" + ticket + "\nCN=pool1-2\n");
    EXPECT_EQ(inst.get_ticket(copied, nullptr), 0);
    EXPECT_EQ(copied, ticket);

    const auto handed = node->requests("add_instance_user");
    ASSERT_EQ(handed.size(), 1u) << node->broker_log();
    EXPECT_NE(handed[0].find("username: tina\n"), std::string::npos);
    EXPECT_NE(handed[0].find("desktop: pool1/2\n"), std::string::npos);
    EXPECT_TRUE(node->requests("launch_desktop").empty());
    const std::string log = pelor_test::read_file("/var/log/mavo/1/mavompc-start.txt");
    EXPECT_EQ(log.find("not found"), std::string::npos);
}

TEST_F(StartTool, SetUidCopyServesAllowedCallersOnly)
{
    ASSERT_TRUE(node->start({"MAVO_CLIENT_CONNECTION_SCHEDULING=yes"}));
    last_boot("CN=x");
    // Accounts of the sandbox's own passwd copy: the desktop's owner, a member of the service
    // account's group, and a stranger.
    gid_t mc_gid = pelor_test::service_gid();
    {
        std::ofstream pw("/etc/passwd", std::ios::app);
        pw << "tina:x:4301:4301::/nonexistent:/bin/false\n"
           << "helper:x:4302:4302::/nonexistent:/bin/false\n"
           << "stranger:x:4303:4303::/nonexistent:/bin/false\n";
        std::ofstream gr("/etc/group", std::ios::app);
        gr << "tina:x:4301:\nhelper:x:4302:\nstranger:x:4303:\n";
    }
    {
        // helper joins the service account's group.
        std::string g = pelor_test::read_file("/etc/group");
        std::string mc = pelor_test::service_user();
        size_t at = g.find("\n" + mc + ":x:" + std::to_string(mc_gid) + ":");
        ASSERT_NE(at, std::string::npos);
        size_t eol = g.find('\n', at + 1);
        bool empty = g[eol - 1] == ':';
        g.insert(eol, empty ? "helper" : ",helper");
        std::ofstream gr("/etc/group", std::ios::trunc);
        gr << g;
    }
    std::string copy = tmp / "bin/mavompc-start";
    MAVO::mkdir_p(tmp / "bin", nullptr);
    chmod(tmp.path().c_str(), 0755);
    ASSERT_EQ(system(("cp " + tool + " " + copy).c_str()), 0);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    chmod("/var/log/mavo/1", 0777);

    // LeakSanitizer cannot run in a set-uid process.
    std::vector<std::string> env = {"MAVO_CLIENT_CONNECTION_SCHEDULING=yes", "PELOR_PREFIX_DEV=/nonexistent",
                                    "ASAN_OPTIONS=detect_leaks=0"};
    node->cm_reply("get_referral", "pubaddr: mavo-stress-5.127.0.0.9\n");
    ASSERT_EQ(system("ip addr add 127.0.0.9/32 dev lo 2>/dev/null; true"), 0);
    Listener other(49605, "127.0.0.9");
    struct Case {
        const char* who;
        uid_t uid;
        gid_t gid;
        int status;
    } cases[] = {
        {"the desktop's owner", 4301, 4301, 0},
        {"a member of the service group", 4302, 4302, 0},
        {"a stranger", 4303, 4303, 97},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.who);
        Result r = run_tool(copy, {"-P", "2", "-u", "tina", "-c", "win7"}, env, c.uid, c.gid);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            // The caller's environment asked for scheduling; set-uid, the tool takes no
            // settings from it, so there is no "host=" line.
            EXPECT_EQ(r.out, "is_rud=false,is_gpu=false,first_startup=false\n" + ticket_file_ticket() + "\nCN=x\n");
            int fwd = other.accept(5s);
            if (fwd >= 0)
                close(fwd);
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(StartTool, StorageNodesComeFromTheGlusterAttribute)
{
    // The desktop's storage location is the service account's home, "marun-mavo", which the
    // storage table knows as "ZUzozozo", a GlusterFS volume.
    desktops.create("gfs", "");
    MAVO::Session desk(desktops.owner(), "gfs", false);
    ASSERT_EQ(pelor_test::service_user(), "marun-mavo");
    pelor_test::write_file("/var/lib/mavo/storage_info", "# type|mount|name\n\nNFS|/srv|other\nGlusterFS|/home|ZUzozozo\n");
    pelor_test::write_file(desk.last_boot_path(), "");
    std::string image = desk.imgdir() + "/USER.IMG";
    pelor_test::write_file(image, "");
    Desktops::chown_tree(pelor_test::service_home());
    std::string value = "(<DISTRIBUTE:vol-dht> (<REPLICATE:vol-replicate-0> "
                        "<POSIX(/bricks/b1):gfs-node-a:/bricks/b1/USER.IMG> "
                        "<POSIX(/bricks/b1):gfs-node-b:/bricks/b1/USER.IMG>))";
    ASSERT_EQ(system(("setfattr -n trusted.glusterfs.pathinfo -v '" + value + "' " + image).c_str()), 0);
    ASSERT_TRUE(node->start());
    Result r = run_tool(tool, {"-w", "-P", "2", "-u", "tina", "-c", "gfs"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto referral = node->requests("get_referral");
    ASSERT_EQ(referral.size(), 1u);
    EXPECT_NE(referral[0].find("storage: gfs-node-a,gfs-node-b\n"), std::string::npos) << referral[0];
}

// The images on real GlusterFS volumes of two nodes, read through their FUSE mount: a replicated
// volume's attribute names both bricks' nodes, a one-brick volume's only its node, and the
// cluster master is asked to prefer exactly those.
TEST_F(StartTool, StorageNodesOfImagesOnRealVolumes)
{
    pelor_test::Node_ns::ensure_bridge("gfsbr0", "10.66.0.1/24");
    pelor_test::Node_ns a("gfs-a", "gfsbr0", "10.66.0.11/24"), b("gfs-b", "gfsbr0", "10.66.0.12/24");
    pelor_test::Gluster_nodes gluster({&a, &b});
    gluster.create_volume("both", {0, 1});
    gluster.create_volume("onb", {1});
    pelor_test::write_file("/var/lib/mavo/storage_info", "GlusterFS|online|ZUzozozo\n");
    ASSERT_TRUE(node->start());
    struct Case {
        const char* desktop;
        const char* volume;
        const char* si_type;  // USER.IMG for a desktop provisioned for VDI, else DELTA.IMG
        const char* image;
        std::multiset<std::string> nodes;
    } cases[] = {
        {"gfsrep", "both", "1420", "USER.IMG", {"gfs-a", "gfs-b"}},
        {"gfsone", "onb", "0420", "DELTA.IMG", {"gfs-b"}},
    };
    std::vector<std::string> binds;
    for (auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        // The desktop's directory is a directory of the volume, as when the service account's
        // home is the volume's mount.
        const std::string dir = desktops.dir(c.desktop), mnt = tmp / (std::string("mnt-") + c.volume);
        ASSERT_EQ(MAVO::mkdir_p(mnt, nullptr), 0);
        gluster.mount(c.volume, mnt);
        ASSERT_EQ(MAVO::mkdir_p(mnt + "/" + c.desktop, nullptr), 0);
        ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        ASSERT_EQ(::mount((mnt + "/" + c.desktop).c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
        binds.push_back(dir);
        const std::string info = desktops.create(c.desktop) + "/.session-info";
        pelor_test::write_file(info, std::regex_replace(pelor_test::read_file(info), std::regex("\"1420\""),
                                                        std::string("\"") + c.si_type + "\""));
        MAVO::Session desk(desktops.owner(), c.desktop, false);
        pelor_test::write_file(desk.last_boot_path(), "");
        ASSERT_EQ(MAVO::mkdir_p(desk.imgdir(), nullptr), 0);
        pelor_test::write_file(desk.imgdir() + "/" + c.image, "qcow2 stand-in\n");
        Desktops::chown_tree(pelor_test::service_home());

        Result r = run_tool(tool, {"-w", "-P", "2", "-u", "tina", "-c", c.desktop});
        EXPECT_EQ(r.status, 0) << r.err;
        auto referral = node->requests("get_referral");
        ASSERT_FALSE(referral.empty());
        MAVO::Util::Map req;
        req.parse(referral.back(), '0');
        std::multiset<std::string> named;
        std::vector<std::string> parts;
        MAVO::Util::split(parts, req["storage"], ',');
        named.insert(parts.begin(), parts.end());
        EXPECT_EQ(named, c.nodes) << referral.back();
    }
    for (auto& dir : binds)
        umount2(dir.c_str(), MNT_DETACH);
}

TEST_F(StartTool, DirectConnectionPrefixesAndAddsTheDesktopsAddress)
{
    ASSERT_TRUE(node->start());
    MAVO::Session desk(desktops.owner(), "win7", false);
    pelor_test::write_file(desk.dir() + "/settings.local.policy", "PELOR_POLICY=\"direct\"\n");
    pelor_test::write_file(pelor_test::service_home() + "/.mavo/settings.direct", "MAVO_CLIENT_DIRECT_CONNECTION=yes\n");
    pelor_test::write_file(desk.spice_host_port_path(), "spice_host_port=192.0.2.7:5912\n");
    pelor_test::write_file(desk.get_guest_ip_path(), "192.0.2.99\n");
    last_boot("CN=direct");
    Desktops::chown_tree(pelor_test::service_home());
    // The launched desktop also reports an RDP port (the broker waits for it on the RDP start).
    node->launch_extra("alt_proto_port: 3390\n");
    struct Case {
        const char* protocol;
        std::string last_line;
    } cases[] = {
        {"2", "spice_host_port=192.0.2.7:5912\n"},
        {"0", "192.0.2.99\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        Result r = run_tool(tool, {"-w", "-P", c.protocol, "-u", "tina", "-c", "win7"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "is_rud=false,is_gpu=false,first_startup=false\nticket=" + ticket_file_ticket() +
                             "\nsubject=CN=direct\n" + c.last_line);
    }
}
