// Deployment of golds and pools to users' desktops, the application lists and undeployment,
// on real directories of the sandbox's service account. Written files are compared byte for
// byte with golden files in tests/data/provision.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "deploy_fixture.h"
#include "log_capture.h"
#include "mavo/app_layer.h"

namespace {

// A client device's desktop of its own user disk: its directory and its ".session-info".
void provision_on_device(const MAVO::Session& t) {
    ASSERT_EQ(MAVO::mkdir_p(t.dir(), nullptr), 0);
    ASSERT_EQ(MAVO::Session::create_session_info(t.dir() + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_TEVO_WS, "", 0,
                                                 "", "", "-", "-", "0", "0"),
              0);
}

using deploy_test::expect_golden;
using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

class Deploy : public deploy_test::Deploy_env {};

TEST_F(Deploy, GoldToUserWritesEveryFile) {
    const std::string gold = make_gold("win", 2, PELOR_SFLG_VDAGENT);
    write_file(H + "/.mavo/rule/p1.xml", "<rules>p1</rules>\n");
    write_file(H + "/.mavo-apps/policy_assignment_app/list1", read_file(deploy_test::data_path("policy_list.csv")));
    MAVO::Composite_user alice("alice", false);
    MAVO::Session d(alice, "win", false);
    // The desktop's own dispatch list from an earlier deployment: its fifth column stays.
    write_file(d.dir() + "/appdisp/remote.csv", read_file(deploy_test::data_path("desktop_list.csv")));

    MAVO::Session g(MAVO::Mc_user::get(), "win", false);
    ASSERT_TRUE(g.exists());
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    // The rule's flags lack VDAGENT: the master's bit is passed on.
    ASSERT_EQ(g.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "app-a/1,app-b/3", "10.0.0.0/8", "-", 2, "3", "0",
                       "list1"),
              0);
    EXPECT_TRUE(cap.contains("Deployed " + gold + " to " + d.dir() + ", policy in " + d.dir() +
                             "/settings.local.policy"))
        << cap.all();
    expect_golden("deploy_session_info.txt", read_file(d.dir() + "/.session-info"));
    expect_golden("deploy_policy.txt", read_file(d.dir() + "/settings.local.policy"));
    expect_golden("deploy_apps_provisioned.txt", read_file(d.dir() + "/apps.provisioned"));
    expect_golden("deploy_remote.csv", read_file(d.dir() + "/appdisp/remote.csv"));
    EXPECT_EQ(read_file(d.dir() + "/appctrl/remote.xml"), "<rules>p1</rules>\n");
    EXPECT_FALSE(exists(d.dir() + "/settings.local.policy.tmp." + std::to_string(getpid())));

    MAVO::Session back(alice, "win", false);
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.flags(), unsigned(PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_VDAGENT));
    EXPECT_EQ(back.master_dir(), gold);
    EXPECT_EQ(back.client_address_filter(), "10.0.0.0/8");
}

TEST_F(Deploy, NoPolicyAndNoLayers) {
    make_gold("plain");
    MAVO::Composite_user alice("alice", false);
    MAVO::Session d(alice, "plain", false);
    // Left from an earlier deployment with layers and application-control rules.
    write_file(d.dir() + "/apps.provisioned", "MAVO_APP_LAYERS=\"old\"\n");
    write_file(d.dir() + "/appctrl/remote.xml", "<old/>");
    write_file(d.dir() + "/settings.local.policy", "PELOR_POLICY=\"kept\"\n");
    MAVO::Session g(MAVO::Mc_user::get(), "plain", false);
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(g.deploy(d, "", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "-"), 0);
    EXPECT_TRUE(cap.contains(", no policy")) << cap.all();
    EXPECT_FALSE(exists(d.dir() + "/apps.provisioned"));
    EXPECT_FALSE(exists(d.dir() + "/appctrl"));
    EXPECT_FALSE(exists(d.dir() + "/appdisp"));
    // An existing policy file is left as it is.
    EXPECT_EQ(read_file(d.dir() + "/settings.local.policy"), "PELOR_POLICY=\"kept\"\n");

    // A policy and no layers: exactly one line.
    ASSERT_EQ(g.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "", "-", "-", 0, "0", "0", "-"), 0);
    EXPECT_EQ(read_file(d.dir() + "/settings.local.policy"), "PELOR_POLICY=\"p1\"\n");
}

TEST_F(Deploy, RefusedDeployments) {
    make_gold("g1");
    MAVO::Session g(MAVO::Mc_user::get(), "g1", false);
    MAVO::Session self(MAVO::Mc_user::get(), "g1", false);
    const std::string info_before = read_file(g.dir() + "/.session-info");
    EXPECT_EQ(g.deploy(self, "", 0x1000, "-", "-", "-", 0, "0", "0", "-"), -85);
    EXPECT_EQ(read_file(g.dir() + "/.session-info"), info_before);

    MAVO::Composite_user alice("alice", false);
    struct Case {
        const char* what;
        std::string policy, layers, list;
        int rc;
    } cases[] = {
        {"quote in the policy", "p\"1", "-", "-", -22},
        {"line end in the layers", "", "a/1\nPELOR_X=1", "-", -22},
        {"policy naming a path", "../../etc/x", "-", "-", -20},
        {"list naming a path", "", "-", "../../../etc/passwd", -20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MAVO::Session d(alice, "g1", false);
        EXPECT_EQ(g.deploy(d, c.policy, 0x1000, c.layers, "-", "-", 0, "0", "0", c.list), c.rc);
        EXPECT_FALSE(exists(d.dir() + "/.session-info"));
    }
}

TEST_F(Deploy, PoolDesktopAndDesktopsOfThePool) {
    make_gold("pg");
    const std::string pool_dir = make_pool("pool1", "pg");
    expect_golden("pool_session_info.txt", read_file(pool_dir + "/.session-info"));
    EXPECT_EQ(read_file(pool_dir + "/mavo.pool"), "TITLE=\"Pool pool1\"\n");
    MAVO::Pooled_session pool("pool1");
    ASSERT_EQ(pool.load(), 0);
    EXPECT_EQ(pool.flags(), 4104u);

    MAVO::Composite_user bob("bob", false);
    MAVO::Session d(bob, "pool1", false);
    d.set_deref(false);
    ASSERT_EQ(pool.deploy(d, "-", "2027-01-01", "0", "1"), 0);
    expect_golden("pool_member_session_info.txt", read_file(d.dir() + "/.session-info"));
    const std::string own = d.dir();

    // Loaded, the desktop runs on the pool's image.
    MAVO::Session member(bob, "pool1", false);
    ASSERT_EQ(member.load(), 0);
    EXPECT_TRUE(member.is_provisioned_pool_instance());
    EXPECT_EQ(member.guest_img(), pool.guest_img());

    // Undeploying it removes the member's own directory, never the pool's.
    ASSERT_EQ(member.undeploy(false), 0);
    EXPECT_FALSE(exists(own));
    EXPECT_TRUE(exists(pool_dir + "/.session-info"));
}

TEST_F(Deploy, Undeploy) {
    make_gold("u1");
    MAVO::Session g(MAVO::Mc_user::get(), "u1", false);
    ASSERT_TRUE(g.exists());
    EXPECT_EQ(g.undeploy(false), -85);  // a gold on a server node

    MAVO::Composite_user alice("alice", false);
    MAVO::Session d(alice, "u1", false);
    ASSERT_EQ(g.deploy(d, "p1", 0x1000, "a/1", "-", "-", 0, "0", "0", "-"), 0);
    write_file(d.dir() + "/DISK.IMG", "user data");
    const std::string runtime = "/var/run/mavo/users/" + alice.name() + "/u1/apps.runtime";
    write_file(runtime + "/layer/file", "x");
    MAVO::Session loaded(alice, "u1", false);
    ASSERT_EQ(loaded.load(), 0);
    ASSERT_EQ(loaded.undeploy(false), 0);
    for (const char* f : {"/.session-info", "/settings.local.policy", "/apps.provisioned"})
        EXPECT_FALSE(exists(d.dir() + f)) << f;
    EXPECT_FALSE(exists(runtime));
    // The user's data stays (so the directory does too).
    EXPECT_EQ(read_file(d.dir() + "/DISK.IMG"), "user data");

    // A client device with user disk only: only USER.IMG goes.
    MAVO::Composite_user carol("carol", true);
    MAVO::Session t(carol, "u1", true);
    ASSERT_NO_FATAL_FAILURE(provision_on_device(t));
    write_file(t.imgdir() + "/USER.IMG", "u");
    write_file(t.dir() + "/settings.local", "PELOR_TITLE=\"t\"\n");
    ASSERT_EQ(t.undeploy(true), 0);
    EXPECT_FALSE(exists(t.imgdir() + "/USER.IMG"));
    EXPECT_TRUE(exists(t.dir() + "/.session-info"));
    EXPECT_TRUE(exists(t.dir() + "/settings.local"));
    // Without: the client device's copies go too, and the empty directory.
    write_file(t.imgdir() + "/USER.IMG", "u");
    ASSERT_EQ(t.undeploy(false), 0);
    EXPECT_FALSE(exists(t.dir()));
}

// A client device's desktop directory swapped for a link to another user's after it was loaded:
// undeploying removes none of the other's files, its disk least of all.
TEST_F(Deploy, UndeployThroughADirectorySwappedForALinkRemovesNothingThere) {
    MAVO::Composite_user carol("carol", true);
    MAVO::Session t(carol, "u1", true);
    ASSERT_NO_FATAL_FAILURE(provision_on_device(t));
    ASSERT_EQ(t.imgdir(), t.dir());
    const std::string parent = t.dir().substr(0, t.dir().rfind('/'));
    ASSERT_EQ(chown(parent.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    pelor_test::Temp_dir other{"deploy-other"};
    const char* files[] = {".session-info", "settings.local", "settings.local.policy", "mavo.gold", "USER.IMG"};
    for (const char* f : files)
        write_file(other / f, "bob's\n");
    MAVO::Sys::rmdir(t.dir(), false);
    ASSERT_EQ(symlink(other.path().c_str(), t.dir().c_str()), 0);
    ASSERT_EQ(lchown(t.dir().c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    for (bool disk_only : {true, false}) {
        t.undeploy(disk_only);
        for (const char* f : files)
            EXPECT_EQ(try_read_file(other / f).value_or("<gone>"), "bob's\n") << f << (disk_only ? " (disk only)" : "");
    }
    ::unlink(t.dir().c_str());
}

// ---- application layers and dispatch lists

TEST_F(Deploy, AppLayersFile) {
    MAVO::Composite_user alice("alice", false);
    const std::string dir = alice.home() + "/d";
    ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
    ASSERT_EQ(AppLayer::deploy("u1/2,u3/4", "/home/x/.mavo-apps", dir, alice), 0);
    EXPECT_EQ(read_file(dir + "/apps.provisioned"),
              "MAVO_APP_LAYERS=\"u1/2,u3/4\"\nAPPS_DIR=\"/home/x/.mavo-apps\"\n");
    // An empty list removes the file, also a directory planted in its place.
    ASSERT_EQ(AppLayer::deploy("", "/home/x/.mavo-apps", dir, alice), 0);
    EXPECT_FALSE(exists(dir + "/apps.provisioned"));
    write_file(dir + "/apps.provisioned/junk", "x");
    ASSERT_EQ(AppLayer::deploy("", "/x", dir, alice), 0);
    EXPECT_FALSE(exists(dir + "/apps.provisioned"));
    EXPECT_EQ(AppLayer::deploy("u1\"\nX=1", "/x", dir, alice), -22);
    EXPECT_FALSE(exists(dir + "/apps.provisioned"));
    EXPECT_EQ(AppLayer::deploy("u1/2", "/x", alice.home() + "/missing", alice), -1);

    AppLayer layer("a1b2/7");
    EXPECT_EQ(layer.uuid, "a1b2");
    EXPECT_EQ(layer.version, "7");
    AppLayer_map_t layers;
    layers[layer.id] = layer;
    AppLayer copy = layers["a1b2/7"];
    EXPECT_EQ(copy.id, "a1b2/7");
    EXPECT_TRUE(layers["new"].id.empty());
}

TEST_F(Deploy, DispatchListMerge) {
    const std::string d = H + "/lists";
    struct Case {
        const char* what;
        std::optional<std::string> desktop;  // nullopt: no desktop list yet
        std::string policy, expected;
    } cases[] = {
        {"no desktop list: a byte copy", std::nullopt, "a,b,c,d,e,f,g\nno newline", "a,b,c,d,e,f,g\nno newline"},
        {"kept fifth column, seventh dropped", "a,1,2,3,KEEP,5\n", "a,b,c,d,e,f,g\nz,1,2,3,4,5,6\n",
         "a,b,c,d,KEEP,f\nz,1,2,3,4,5,6\n"},
        {"later desktop line wins", "a,1,2,3,OLD,5\na,1,2,3,NEW,5\n", "a,b,c,d,e,f\n", "a,b,c,d,NEW,f\n"},
        {"empty fields count", "k,,,,V\n", "k,,,,,x\n", "k,,,,V,x\n"},
        {"short lines stay as the policy gives them", "a,1,2,3,K\nb,1\n", "a,b,c\nb,x,y,z,w,v\n",
         "a,b,c\nb,x,y,z,w,v\n"},
        {"a quote in the kept value is not kept", "a,1,2,3,x\"y,5\n", "a,b,c,d,e,f\n", "a,b,c,d,e,f\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MAVO::Sys::rmdir(d, false);
        write_file(d + "/policy", c.policy);
        if (c.desktop)
            write_file(d + "/remote.csv", *c.desktop);
        MAVO::Session::copy_policy_assignment_apps_file(d + "/policy", d + "/remote.csv");
        EXPECT_EQ(read_file(d + "/remote.csv"), c.expected);
        EXPECT_FALSE(exists(d + "/remote.csv.tmp"));
    }
}

// The desktop's directory is the service account's while root deploys into it: a link planted
// at any name the deployment writes, or at a directory it writes into, is never followed.
TEST_F(Deploy, LinksPlantedInTheDesktopAreNotFollowed) {
    make_gold("lk");
    write_file(H + "/.mavo/rule/p1.xml", "<rules>p1</rules>\n");
    write_file(H + "/.mavo-apps/policy_assignment_app/list1", read_file(deploy_test::data_path("policy_list.csv")));
    MAVO::Session g(MAVO::Mc_user::get(), "lk", false);
    ASSERT_TRUE(g.exists());
    pelor_test::Temp_dir outside{"deploy-outside"};
    const std::string secret = outside / "secret";
    const std::string pid = std::to_string(getpid());
    struct Case {
        const char* name;    // planted in the desktop's directory
        std::string target;  // what the link points at
    } cases[] = {
        {"appctrl", outside.path()},
        {"appdisp", outside.path()},
        {"appdisp/remote.csv", secret},
        {"appdisp/remote.csv", outside / "new-file"},  // dangling: a copy would create it
        {"appdisp/remote.csv.tmp", secret},
        {"apps.provisioned", secret},
        {"apps.provisioned", outside.path()},  // removing the old file must not empty the target
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
        MAVO::Sys::rmdir(outside / "new-file", false);
        write_file(secret, "root only\n", 0600);
        MAVO::Composite_user user("user" + std::to_string(++n), false);
        MAVO::Session d(user, "lk", false);
        const std::string link = d.dir() + "/" + c.name;
        ASSERT_EQ(MAVO::mkdir_p(link.substr(0, link.rfind('/')), nullptr), 0);
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        ASSERT_EQ(g.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "app-a/1", "-", "-", 0, "0", "0", "list1"), 0);
        EXPECT_EQ(read_file(secret), "root only\n");
        struct stat st;
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_FALSE(exists(outside / "new-file"));
        EXPECT_FALSE(exists(outside / "remote.xml"));
        EXPECT_FALSE(exists(outside / "remote.csv"));
        EXPECT_EQ(read_file(d.dir() + "/appctrl/remote.xml"), "<rules>p1</rules>\n");
        // No list of the desktop's own: the policy's, byte for byte.
        EXPECT_EQ(read_file(d.dir() + "/appdisp/remote.csv"), read_file(deploy_test::data_path("policy_list.csv")));
        for (const char* f : {"appctrl", "appdisp", "appdisp/remote.csv", "apps.provisioned"}) {
            ASSERT_EQ(::lstat((d.dir() + "/" + f).c_str(), &st), 0) << f;
            EXPECT_FALSE(S_ISLNK(st.st_mode)) << f;
        }
    }
}

}  // namespace

namespace {

// Holds each open of `path` until `on_open` has run (a fanotify permission event), so that a test
// can do what another account would do between a deployment's steps, at a known one.
class Open_gate {
public:
    Open_gate(const std::string& path, std::function<void()> on_open) : m_on_open(std::move(on_open)) {
        m_fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (m_fd < 0 || fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0)
            return;
        m_thread = std::thread([this] { run(); });
    }
    ~Open_gate() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_thread.joinable(); }
    int opens() const { return m_opens; }

private:
    void run() {
        while (!m_stop) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            alignas(fanotify_event_metadata) char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
                if (m_opens++ == 0)
                    m_on_open();
                struct fanotify_response r = {ev->fd, FAN_ALLOW};
                EXPECT_EQ(::write(m_fd, &r, sizeof r), ssize_t(sizeof r));
                if (ev->fd >= 0)
                    ::close(ev->fd);
            }
        }
    }
    std::function<void()> m_on_open;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opens{0};
    std::thread m_thread;
};

// The service account's links: planted at the master's sources, the rule file and the dispatch
// list, they copy nothing they point at into the user's desktop.
TEST_F(Deploy, LinkedSourcesAreNotCopied) {
    make_gold("ls");
    pelor_test::Temp_dir outside{"deploy-outside"};
    const std::string secret = outside / "secret";
    write_file(secret, "root only\n", 0600);
    ASSERT_EQ(MAVO::mkdir_p(H + "/.mavo/rule", nullptr), 0);
    ASSERT_EQ(MAVO::mkdir_p(H + "/.mavo-apps/policy_assignment_app", nullptr), 0);
    for (const std::string& link : {H + "/.mavo/rule/p1.xml", H + "/.mavo-apps/policy_assignment_app/list1"}) {
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0) << link;
        ASSERT_EQ(lchown(link.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    }
    MAVO::Session g(MAVO::Mc_user::get(), "ls", false);
    MAVO::Composite_user user("user1", false);
    MAVO::Session d(user, "ls", false);
    ASSERT_EQ(g.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "list1"), 0);
    for (const char* f : {"/appctrl/remote.xml", "/appdisp/remote.csv"})
        EXPECT_NE(try_read_file(d.dir() + f).value_or(""), "root only\n") << f;
}

// The desktop's directory swapped for a link once the dispatch list is being read: the lists
// still land in the directory opened at the start, and nothing is made or removed where the
// link points.
TEST_F(Deploy, DesktopDirectorySwappedForALinkMidwayTakesNothingElsewhere) {
    make_gold("sw");
    write_file(H + "/.mavo/rule/p1.xml", "<rules>p1</rules>\n");
    const std::string list = H + "/.mavo-apps/policy_assignment_app/list1";
    write_file(list, read_file(deploy_test::data_path("policy_list.csv")));
    MAVO::Session g(MAVO::Mc_user::get(), "sw", false);
    MAVO::Composite_user user("user1", false);
    MAVO::Session d(user, "sw", false);
    ASSERT_EQ(MAVO::mkdir_p(d.dir(), nullptr), 0);
    // The desktop's directory and the one holding it are the service account's.
    const std::string parent = d.dir().substr(0, d.dir().rfind('/'));
    for (const std::string& dir : {parent, d.dir()})
        ASSERT_EQ(chown(dir.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    pelor_test::Temp_dir outside{"deploy-outside"};
    write_file(outside / "appctrl", "root only\n", 0600);
    const std::string moved = d.dir() + ".real";
    Open_gate gate(list, [&] {
        EXPECT_EQ(rename(d.dir().c_str(), moved.c_str()), 0);
        EXPECT_EQ(symlink(outside.path().c_str(), d.dir().c_str()), 0);
        EXPECT_EQ(lchown(d.dir().c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    });
    if (!gate.ok())
        GTEST_SKIP() << "no fanotify permission events here";
    // The policy file's directory is walked to afresh and refused, the lists are not.
    g.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "list1");
    EXPECT_EQ(gate.opens(), 1);
    EXPECT_EQ(read_file(outside / "appctrl"), "root only\n");
    for (const char* f : {"appdisp", "remote.csv", "remote.xml", "settings.local.policy"})
        EXPECT_FALSE(exists(outside / f)) << f;
    EXPECT_EQ(read_file(moved + "/appctrl/remote.xml"), "<rules>p1</rules>\n");
    EXPECT_EQ(read_file(moved + "/appdisp/remote.csv"), read_file(deploy_test::data_path("policy_list.csv")));
    ::unlink(d.dir().c_str());
    MAVO::Sys::rmdir(moved, false);
}

}  // namespace
