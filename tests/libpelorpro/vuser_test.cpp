// Users and accounts inside the sandbox's passwd: name parsing, homes, the user kinds, crafted
// names, ownership handover (with planted links), becoming the service account, shares and the
// default Windows desktop file.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/vuser.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

// The service account gets this group through a line in /etc/group, and the runas test looks for
// the number among the process's groups to see that supplementary groups are set too.
const gid_t extra_gid = 4242;
const char* const extra_group = "pelor-extra";

class Node_settings : public ::testing::Environment {
public:
    void SetUp() override {
        // A failed ASSERT leaves SetUp at once, so outside the sandbox neither the settings nor
        // /etc/group are written.
        ASSERT_TRUE(pelor_test::in_sandbox());
        pelor_test::write_service_settings();
        // A supplementary group of the service account, in the sandbox's own copy of /etc/group.
        if (getgrnam(extra_group) == nullptr) {
            // The lookup above keeps a second run in the same sandbox from adding the line twice.
            // The stream closes at the end of this block, so the line is on disk before the
            // service user is initialised.
            std::ofstream group("/etc/group", std::ios::app);
            group << extra_group << ":x:" << extra_gid << ":" << pelor_test::service_user() << "\n";
        }
        MAVO::mc_user.initialize();
    }
};
// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* const node_settings = ::testing::AddGlobalTestEnvironment(new Node_settings);

using pelor_test::Log_capture;

// Every path below `dir` (recursively), to see what an operation created.
std::set<std::string> tree(const std::string& dir) {
    std::set<std::string> out;
    // The path stands between single quotes, so it must not contain one itself. Errors are
    // dropped, and a missing directory gives an empty set.
    std::string cmd = "find '" + dir + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        std::string s = line;
        // Cuts the trailing newline: for "/a/b\n" the last other character is at 3, so erasing
        // starts at 4. If the line is only a newline, npos + 1 wraps to 0 and the whole string
        // goes.
        s.erase(s.find_last_not_of('\n') + 1);
        out.insert(s);
    }
    if (p) {
        pclose(p);
    }
    return out;
}

int exit_status(int status) {
    // A child killed by a signal gives 1000 plus the signal number, such as 1011 for signal 11,
    // which cannot be mistaken for an exit code of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

struct stat lstat_of(const std::string& path) {
    // Zeroed first, so a path that cannot be read comes back with mode 0 and uid 0. lstat
    // describes a link itself and not its target, which the ownership tests depend on.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

class User_test : public ::testing::Test {
protected:
    // The separation switch is shared by the whole process. It is set before and after each test,
    // so one that turns it off does not affect the next.
    void SetUp() override { MAVO::Env::set_multi_tenant_separation(true); }
    void TearDown() override {
        MAVO::Env::set_multi_tenant_separation(true);
        unsetenv("MAVO_ISOLATED_GATEWAY");
    }
    const std::string home = pelor_test::service_home();
};

TEST_F(User_test, NameParsing) {
    struct Case {
        bool separation;
        // The five values after in are what the accessors must return. With separation on,
        // "carol@0local#org3" loses its 0local domain and keeps the organisation, giving
        // "carol#org3". With separation off, "alice#org7" is named "alice" while org() still
        // returns "org7", and a name without an organisation has an empty org() instead of
        // "org-0".
        std::string in, name, simple, domain, org, orgless;
    } cases[] = {
        {true, "alice", "alice", "alice", "", "org-0", "alice"},
        {true, "alice#org7", "alice#org7", "alice", "", "org7", "alice"},
        {true, "alice#org-0", "alice", "alice", "", "org-0", "alice"},
        {true, "bob@corp.example", "bob@corp.example", "bob", "corp.example", "org-0", "bob@corp.example"},
        {true, "bob@corp.example#org2", "bob@corp.example#org2", "bob", "corp.example", "org2", "bob@corp.example"},
        {true, "carol@0local#org3", "carol#org3", "carol", "", "org3", "carol"},
        {false, "alice#org7", "alice", "alice", "", "org7", "alice"},
        {false, "alice", "alice", "alice", "", "", "alice"},
        {false, "bob@corp#org2", "bob@corp", "bob", "corp", "org2", "bob@corp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + (c.separation ? " (separation on)" : " (separation off)"));
        // Set before the user is built, so parsing and the reads below see the same setting.
        MAVO::Env::set_multi_tenant_separation(c.separation);
        MAVO::Composite_user u(c.in, false);
        ASSERT_TRUE(u.is_valid());
        EXPECT_EQ(u.name(), c.name);
        EXPECT_EQ(*u, c.name);
        EXPECT_EQ(u.simple_name(), c.simple);
        EXPECT_EQ(u.domain(), c.domain);
        EXPECT_EQ(u.org(), c.org);
        EXPECT_EQ(u.orgless_name(), c.orgless);
    }
}

TEST_F(User_test, Equality) {
    MAVO::Composite_user local("alice", false);
    MAVO::Composite_user remote("alice@corp", false);
    MAVO::Composite_user org7("alice#org7", false);
    EXPECT_TRUE(local == std::string("alice"));
    // A user with a domain does not match the bare name, while alice#org7, who has none, matches
    // both the full and the simple name.
    EXPECT_FALSE(remote == std::string("alice"));
    EXPECT_TRUE(remote == std::string("alice@corp"));
    EXPECT_TRUE(org7 == std::string("alice#org7"));
    EXPECT_TRUE(org7 == std::string("alice"));  // simple name of a local user
    EXPECT_TRUE(local != remote);
    // "org-0" is the default organisation and is dropped from the name, so both users end up as
    // "alice".
    MAVO::Composite_user again("alice#org-0", false);
    EXPECT_TRUE(local == again);
}

TEST_F(User_test, CompositeHomes) {
    struct Case {
        bool separation;
        bool tevo;
        // home is the part after the service account's home, and data_home is the same path
        // without the leading slash. A user without a domain is stored under "0local". With tevo
        // set, the directory is the full name directly below the service home and data_home is
        // empty.
        std::string in, home, data_home;
    } cases[] = {
        {true, false, "alice", "/mavo-orgs/org-0/users/0local/alice", "mavo-orgs/org-0/users/0local/alice"},
        {true, false, "bob@corp#org2", "/mavo-orgs/org2/users/corp/bob", "mavo-orgs/org2/users/corp/bob"},
        {false, false, "alice", "/.mavo-users/0local/alice", ".mavo-users/0local/alice"},
        {false, false, "bob@corp#org2", "/.mavo-users/corp/bob", ".mavo-users/corp/bob"},
        {true, true, "alice", "/alice", ""},
        {true, true, "bob@corp#org2", "/bob@corp#org2", ""},
        {false, true, "bob@corp#org2", "/bob@corp", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + (c.separation ? " on" : " off") + (c.tevo ? " client device" : ""));
        MAVO::Env::set_multi_tenant_separation(c.separation);
        MAVO::Composite_user u(c.in, c.tevo);
        ASSERT_TRUE(u.is_valid());
        EXPECT_EQ(u.home(), home + c.home);
        EXPECT_EQ(~u, home + c.home);
        EXPECT_EQ(u.data_home(), c.data_home);
        EXPECT_EQ(u.owns_masterless_desktops(), c.tevo);
        // A composite user has no account of its own and counts as current when the process runs
        // as the service account, so the expected value depends on who runs the test.
        EXPECT_TRUE(u.is_current_user() == (getuid() == pelor_test::service_uid()));
    }
}

// A user's home is made by root inside the service account's home: a link the account planted
// on the way has no directory made where it points.
TEST_F(User_test, AHomeIsNotMadeThroughALinkOfTheServiceAccount) {
    const std::string org = home + "/mavo-orgs/org-link";
    pelor_test::Temp_dir outside{"home-outside"};
    ASSERT_EQ(MAVO::mkdir_p(home + "/mavo-orgs", nullptr), 0);
    // The parent directory now belongs to the service account, which could therefore place such a
    // link in it.
    ASSERT_EQ(chown((home + "/mavo-orgs").c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), org.c_str()), 0);
    MAVO::Composite_user u("carol#org-link", false);
    ASSERT_TRUE(u.is_valid());
    // The path is put together from the name alone and takes no notice of the link; the refusal
    // comes when the directories are to be made.
    EXPECT_EQ(u.home(), org + "/users/0local/carol");
    EXPECT_NE(u.ensure_home_exists(), 0);
    EXPECT_FALSE(std::filesystem::exists(outside / "users")) << "made through the link";
    ::unlink(org.c_str());

    // The same steps without a link succeed, which shows that the failure above is due to the link
    // and not to the name or the parent directory.
    MAVO::Composite_user v("carol#org-real", false);
    ASSERT_EQ(v.ensure_home_exists(), 0);
    EXPECT_EQ(lstat_of(v.home()).st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISDIR(lstat_of(v.home()).st_mode));
    MAVO::Sys::rmdir(home + "/mavo-orgs/org-real");
}

TEST_F(User_test, CreatePicksTheKind) {
    // create returns a pointer the caller has to free, hence the unique_ptr here and below.
    std::unique_ptr<MAVO::User> root(MAVO::User::create("root", false));
    auto* unix_root = dynamic_cast<MAVO::Unix_user*>(root.get());
    ASSERT_NE(unix_root, nullptr);
    EXPECT_EQ(unix_root->uid(), 0u);
    EXPECT_EQ(root->org(), "org-0");
    EXPECT_EQ(root->home(), getpwnam("root")->pw_dir);
    EXPECT_TRUE(root->is_root());
    EXPECT_TRUE(root->is_current_user());

    std::unique_ptr<MAVO::User> svc(MAVO::User::create(pelor_test::service_user(), false));
    ASSERT_NE(dynamic_cast<MAVO::Unix_user*>(svc.get()), nullptr);
    // Asked for by name, the service account is an ordinary Unix_user and not the special Mc_user
    // class.
    EXPECT_EQ(dynamic_cast<MAVO::Mc_user*>(svc.get()), nullptr);
    EXPECT_EQ(dynamic_cast<MAVO::Unix_user*>(svc.get())->uid(), pelor_test::service_uid());
    EXPECT_EQ(svc->home(), home);
    EXPECT_TRUE(svc->data_home().empty());

    std::unique_ptr<MAVO::User> alice(MAVO::User::create("alice#org5", false));
    ASSERT_NE(dynamic_cast<MAVO::Composite_user*>(alice.get()), nullptr);
    EXPECT_TRUE(alice->is_valid());
    // Root never creates an organisation user's home here...
    EXPECT_FALSE(MAVO::file_exists(alice->home()));
    // ...the service account does.
    int status = pelor_test::run_in_child([] {
        // runas changes the ids of the whole process, so it is done in a child. In this and the
        // other child tests, 98 means that the preparation failed, and 97 or 96 that a check did.
        if (MAVO::mc_user.runas() != 0) {
            return 98;
        }
        std::unique_ptr<MAVO::User> u(MAVO::User::create("dave#org5", false));
        struct stat st;
        // Validity is tested first, since a refused user has an empty home and there would be
        // nothing to stat.
        return u->is_valid() && ::stat(u->home().c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 97;
    });
    EXPECT_EQ(exit_status(status), 0);
    EXPECT_EQ(lstat_of(home + "/mavo-orgs/org5/users/0local/dave").st_uid, pelor_test::service_uid());
}

TEST_F(User_test, CraftedNamesAreRefused) {
    // The name with a NUL byte needs its length given, because a string built from the bare
    // literal would end at "a". The others try path parts, separators in the wrong order, control
    // characters and empty parts.
    const std::string cases[] = {
        "a/../b", "..", ".", "x#y@z", std::string("a\0b", 3), "a\nfake log line", "@corp", "a@", "a@..",
        "a@corp/x", "a#..", "a#org/x", "a#o\x01", "", "#org7", "../../etc#org7",
    };
    // Both kinds are tried because each builds its home differently: with tevo set, the name
    // becomes a directory name as a whole.
    for (bool tevo : {false, true}) {
        for (const std::string& name : cases) {
            SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes: " + name);
            Log_capture cap;
            MAVO::Composite_user u;
            // reset returns the error code, which a constructor cannot do. Name and home must be
            // empty afterwards, so that no path can be built from a refused name.
            EXPECT_EQ(u.reset(name, tevo), -PELOR_ERR_INVALID_USER);
            EXPECT_FALSE(u.is_valid());
            EXPECT_TRUE(u.home().empty());
            EXPECT_TRUE(u.name().empty());
            EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "In void MAVO::User::set_name(const std::string&): bad username "));
            std::string shares;
            // Every operation that would touch the disk has to refuse again by itself, since
            // callers can hold a user that is not valid.
            EXPECT_EQ(u.get_shares_path(shares, false, false), -PELOR_ERR_INVALID_USER);
            EXPECT_EQ(u.set_default_windows_desktop("Win10"), -PELOR_ERR_INVALID_USER);
            EXPECT_EQ(u.ensure_home_exists(), -PELOR_ERR_INVALID_USER);
        }
    }
    // Run as the service account, create() would make the home of a valid name: crafted names
    // leave the service home as it was.
    const std::set<std::string> before = tree(home);
    // Needs the service account, because create makes no home for an organisation user when run as
    // root. Comparing the tree before and after then shows that none of the names left a directory
    // behind.
    int status = pelor_test::run_in_child([&] {
        if (MAVO::mc_user.runas() != 0) {
            return 98;
        }
        for (const std::string& name : cases) {
            std::unique_ptr<MAVO::User> u(MAVO::User::create(name, false));
            if (u->is_valid()) {
                return 97;
            }
        }
        return 0;
    });
    EXPECT_EQ(exit_status(status), 0);
    EXPECT_EQ(tree(home), before);
}

TEST_F(User_test, SeparationFollowsTheServiceHome) {
    // Other tests may have made organisation homes: keep them aside meanwhile.
    const std::string orgs = home + "/mavo-orgs";
    // rename fails when there is no such directory, and had_orgs then keeps the last step from
    // trying to bring it back.
    const bool had_orgs = ::rename(orgs.c_str(), (orgs + ".saved").c_str()) == 0;
    for (bool with_orgs : {false, true}) {
        if (with_orgs) {
            ::mkdir((home + "/mavo-orgs").c_str(), 0755);
        } else {
            ::rmdir((home + "/mavo-orgs").c_str());
        }
        // Set to the opposite of what is expected, so the check passes only if initialize really
        // changes the switch.
        MAVO::Env::set_multi_tenant_separation(!with_orgs);
        // A separate object, so the shared mc_user keeps its state.
        MAVO::Mc_user fresh;
        fresh.initialize();
        EXPECT_EQ(MAVO::Env::multi_tenant_separation(), with_orgs);
        EXPECT_EQ(fresh.name(), pelor_test::service_user());
        EXPECT_EQ(fresh.uid(), pelor_test::service_uid());
        EXPECT_EQ(fresh.org(), "org-0");
        // With separation on, the service account is recognised with an organisation attached to
        // its name; with it off, the longer name is someone else.
        EXPECT_TRUE(fresh.is_same_as(pelor_test::service_user() + "#org3") == with_orgs);
        EXPECT_TRUE(fresh.is_same_as(pelor_test::service_user()));
    }
    ::rmdir(orgs.c_str());
    if (had_orgs) {
        ASSERT_EQ(::rename((orgs + ".saved").c_str(), orgs.c_str()), 0);
    }
}

TEST_F(User_test, PoolManager) {
    // Without its home the pool manager is a fatal configuration error.
    int status = pelor_test::run_in_child([] {
        // Initialising without the directory ends the process with 85, so it has to happen in a
        // child.
        MAVO::Pool_mgr p;
        p.initialize();
        return 0;
    });
    EXPECT_EQ(exit_status(status), 85);

    ::mkdir((home + "/.mavo-pools").c_str(), 0755);
    // The directory is made just before this call; without it, initialising a pool manager would
    // end the process, as the child above shows.
    MAVO::Pool_mgr& p = MAVO::Pool_mgr::get();
    EXPECT_EQ(p.name(), "pool-mgr");
    EXPECT_EQ(p.home(), home + "/.mavo-pools");
    EXPECT_EQ(p.data_home(), ".mavo-pools");
    EXPECT_EQ(p.uid(), pelor_test::service_uid());
    EXPECT_EQ(&p, &MAVO::pool_mgr);

    std::unique_ptr<MAVO::Pool_mgr> copy(p.clone());
    // The qualified call goes past the override in Pool_mgr, so it reads the name the clone took
    // over before anything makes the copy initialise itself.
    EXPECT_EQ(copy->User::name(), "pool-mgr");
    EXPECT_TRUE(copy->is_valid());
    // The copy initialises itself on first use and stays the pool manager.
    EXPECT_EQ(copy->uid(), pelor_test::service_uid());
    EXPECT_EQ(copy->name(), "pool-mgr");
    EXPECT_EQ(copy->home(), home + "/.mavo-pools");
}

TEST_F(User_test, BranchUploadUser) {
    pelor_test::Temp_dir cwd("branch");
    ::chmod(cwd.path().c_str(), 0777);
    // The first three cases share this value and depend on their order: root ends with 85 while
    // the directory is missing, the service account creates it, and root then accepts it.
    const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    struct Case {
        std::string name;
        bool as_service_account;
        std::string uuid;
        int status;
    } cases[] = {
        {"root, missing directory", false, uuid, 85},
        {"service account creates it", true, uuid, 0},
        {"root, existing directory", false, uuid, 0},
        {"bad uuid", true, "../../x", 1},
        {"bad uuid as root", false, "a/b", 1},
        {"dot-dot", true, "..", 1},
        {"dot", true, ".", 1},
        {"blank", true, "a b", 1},
        {"client device staging name", true, "dev.1_tevo-uuid-alice", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = pelor_test::run_in_child([&] {
            // The home of this user is relative, so the working directory decides where it is
            // made. The temporary directory is open to everyone, which lets the service account
            // create .mavo-branches in it.
            if (::chdir(cwd.path().c_str()) != 0 || (c.as_service_account && MAVO::mc_user.runas() != 0)) {
                return 98;
            }
            MAVO::Branch_upload_user b(c.uuid);
            if (!b.is_valid()) {
                // 1 means a clean refusal with name and home both empty; 96 means that something
                // of the bad value was kept.
                return b.User::name().empty() && b.User::home().empty() ? 1 : 96;
            }
            bool ok = b.User::name() == "branch-" + c.uuid && b.User::home() == ".mavo-branches/" + c.uuid &&
                      b.User::data_home() == b.User::home() && b.is_branch_upload_user() &&
                      b.owns_masterless_desktops() && b.branch_uuid() == c.uuid;
            return ok ? 0 : 97;
        });
        EXPECT_EQ(exit_status(status), c.status);
    }
    // Only the two accepted values have left directories. A dot inside a name is allowed, as in
    // "dev.1_tevo-uuid-alice", while "." and ".." alone are refused.
    EXPECT_EQ(tree(cwd.path()), (std::set<std::string>{cwd.path(), cwd / ".mavo-branches", cwd / ".mavo-branches/" + uuid,
                                                        cwd / ".mavo-branches/dev.1_tevo-uuid-alice"}));
}

TEST_F(User_test, RunasGivesTheAccountsIdsAndGroups) {
    int status = pelor_test::run_in_child([&] {
        if (MAVO::mc_user.runas() != 0) {
            return 98;
        }
        gid_t groups[256];
        int n = getgroups(256, groups);
        // getgroups returns -1 on failure; max turns that into an empty range, so has_extra is
        // false and nothing outside the array is read.
        bool has_extra = std::find(groups, groups + std::max(n, 0), extra_gid) != groups + std::max(n, 0);
        // The mask can only be read by setting another, so this leaves it at 0 for the rest of the
        // child.
        mode_t mask = umask(0);
        const char* h = getenv("HOME");
        bool ok = getuid() == pelor_test::service_uid() && geteuid() == pelor_test::service_uid() &&
                  getgid() == pelor_test::service_gid() && getegid() == pelor_test::service_gid() && has_extra &&
                  mask == 022 && h != nullptr && home == h;
        // Running as the account already, runas is a no-op that succeeds.
        return ok && MAVO::mc_user.runas() == 0 ? 0 : 97;
    });
    EXPECT_EQ(exit_status(status), 0);

    // Another unprivileged account cannot become the service account.
    status = pelor_test::run_in_child([] {
        // The group goes first: once the uid is unprivileged, the process may no longer change its
        // gid.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 98;
        }
        // runas returns a negative error code, and an exit status has to be positive.
        return -MAVO::mc_user.runas();
    });
    EXPECT_EQ(exit_status(status), PELOR_ERR_INVALID_USER);

    // The effective switch goes back and forth.
    status = pelor_test::run_in_child([] {
        // Only the effective uid changes. The real uid stays 0, and that is what allows runas_root
        // to switch back.
        if (MAVO::mc_user.runas_temporarily() != 0 || geteuid() != pelor_test::service_uid() || getuid() != 0) {
            return 97;
        }
        if (MAVO::mc_user.runas_root() != 0 || geteuid() != 0 || getegid() != 0) {
            return 96;
        }
        return 0;
    });
    EXPECT_EQ(exit_status(status), 0);

    MAVO::Composite_user alice("alice", false);
    // No child is needed: an organisation user has no account to switch to, so the call fails.
    EXPECT_EQ(alice.runas(), -1);
}

class Will_own_test : public User_test {
protected:
    // share/{file, sub/file2, to-file -> outside/secret, to-dir -> outside/dir}; all root's.
    void SetUp() override {
        // The base SetUp runs first and the base TearDown last, so the separation switch is
        // handled as in the other tests.
        User_test::SetUp();
        pelor_test::write_file(share + "/file", "f");
        pelor_test::write_file(share + "/sub/file2", "f2");
        pelor_test::write_file(outside + "/secret", "s");
        pelor_test::write_file(outside + "/dir/inner", "i");
        ASSERT_EQ(::symlink((outside + "/secret").c_str(), (share + "/to-file").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/dir").c_str(), (share + "/sub/to-dir").c_str()), 0);
    }
    void TearDown() override {
        // Removes the whole parent directory, including what single tests add beside share and
        // outside. The path is written out, so it has to change together with those two.
        ASSERT_EQ(system("rm -rf /var/lib/mavo/will-own"), 0);
        User_test::TearDown();
    }
    void expect_handed_over() {
        const uid_t svc = pelor_test::service_uid();
        // The links are in this list because they change owner themselves. Their targets are in
        // the second list and must stay with root, which a chown that followed links would break.
        for (const char* p : {"", "/file", "/sub", "/sub/file2", "/to-file", "/sub/to-dir"}) {
            EXPECT_EQ(lstat_of(share + p).st_uid, svc) << p;
        }
        for (const char* p : {"", "/secret", "/dir", "/dir/inner"}) {
            EXPECT_EQ(lstat_of(outside + p).st_uid, 0u) << p;
        }
    }
    const std::string share = "/var/lib/mavo/will-own/share";
    const std::string outside = "/var/lib/mavo/will-own/outside";
};

TEST_F(Will_own_test, ServiceAccountTakesTheTreeButNotLinkTargets) {
    EXPECT_EQ(MAVO::mc_user.will_own_r(share), 0);
    expect_handed_over();
}

// The tree's top, or a directory above it, swapped for a link by the account: nothing behind the
// link changes hands.
TEST_F(Will_own_test, ATreeThroughALinkIsNotHandedOver) {
    // This local home hides the member of the same name in the fixture; here it is a directory
    // below will-own.
    const std::string home = "/var/lib/mavo/will-own/home";
    ASSERT_EQ(MAVO::mkdir_p(home, nullptr), 0);
    ASSERT_EQ(::chown(home.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (home + "/desk").c_str()), 0);
    // "desk" is itself a link to the tree, while "up" is a link above it, so that home/up/share is
    // a real directory reached through a link. Both forms must be caught.
    ASSERT_EQ(::symlink("/var/lib/mavo/will-own", (home + "/up").c_str()), 0);
    for (const std::string& top : {home + "/desk", home + "/up/outside", home + "/up/share"}) {
        // The call reports success although nothing is handed over, so the return value alone
        // proves nothing and the owners have to be checked.
        EXPECT_EQ(MAVO::mc_user.will_own_r(top), 0) << top;
        for (const char* p : {"", "/secret", "/dir", "/dir/inner"})
            EXPECT_EQ(lstat_of(outside + p).st_uid, 0u) << top << p;
        EXPECT_EQ(lstat_of(share + "/file").st_uid, 0u) << top;
    }
}

TEST_F(Will_own_test, OrganisationUserTreeGoesToTheServiceAccount) {
    // alice has no uid of her own, so the tree goes to the service account with the same result as
    // in the test before.
    MAVO::Composite_user alice("alice", false);
    EXPECT_EQ(alice.will_own_r(share), 0);
    expect_handed_over();
}

TEST_F(Will_own_test, SingleFiles) {
    MAVO::Unix_user svc(pelor_test::service_user());
    Log_capture cap;
    // A missing single file is an error, unlike the missing tree further down, for which
    // will_own_r returns 0.
    EXPECT_EQ(svc.will_own(share + "/missing"), -1);
    EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "stat(" + share + "/missing) failed: "));
    EXPECT_EQ(svc.will_own(share + "/file"), 0);
    EXPECT_EQ(lstat_of(share + "/file").st_uid, pelor_test::service_uid());
    EXPECT_EQ(svc.will_own(share + "/file"), 0);  // already owned
    // A link at the name is refused, as it stands and through the organisation user: its
    // target, and the link itself, stay root's.
    MAVO::Composite_user bob("bob", false);
    // The list is typed as pointers to the base class, since the two users are of different
    // classes.
    for (MAVO::User* u : std::initializer_list<MAVO::User*>{&svc, &bob}) {
        EXPECT_EQ(u->will_own(share + "/to-file"), -1);
        EXPECT_EQ(lstat_of(outside + "/secret").st_uid, 0u);
        EXPECT_EQ(lstat_of(share + "/to-file").st_uid, 0u);
    }
    EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "not handing " + share + "/to-file to uid "));
    // A missing tree is not an error.
    EXPECT_EQ(svc.will_own_r(share + "/missing"), 0);

    // Not running as the service account: an organisation user's handover only warns.
    int status = pelor_test::run_in_child([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 98;
        }
        // Created inside the child, because lines logged there do not reach a capture in the
        // parent.
        Log_capture inner;
        MAVO::Composite_user alice("alice", false);
        return alice.will_own(share + "/sub") == 0 && inner.has(PELOR_LOG_WARN, "not mc user in will_own") ? 0 : 97;
    });
    EXPECT_EQ(exit_status(status), 0);
    // The 0 returned in the child was not a handover: the directory still belongs to root.
    EXPECT_EQ(lstat_of(share + "/sub").st_uid, 0u);
}

TEST_F(User_test, SharesPath) {
    MAVO::Composite_user u("erin#org9", false);
    // get_shares_path makes the last directory but not the home above it, as the homeless user
    // below shows.
    ASSERT_EQ(u.ensure_home_exists(), 0);
    std::string shares;
    // The second argument chooses Documents in place of Shares. With the third one set, Shares is
    // open to everyone with mode 0777, whereas Documents is made with 0755 when it is not set.
    ASSERT_EQ(u.get_shares_path(shares, false, true), 0);
    EXPECT_EQ(shares, u.home() + "/Shares");
    EXPECT_EQ(lstat_of(shares).st_mode & 07777, 0777u);
    ASSERT_EQ(u.get_shares_path(shares, true, false), 0);
    EXPECT_EQ(shares, u.home() + "/Documents");
    EXPECT_TRUE(S_ISDIR(lstat_of(shares).st_mode));
    EXPECT_EQ(lstat_of(shares).st_mode & 07777, 0755u);

    // No home: the shares directory cannot be made.
    MAVO::Composite_user homeless("frank#org9", false);
    Log_capture cap;
    EXPECT_EQ(homeless.get_shares_path(shares, false, false), -1);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "Failed to create " + homeless.home() + "/Shares"));
}

TEST_F(User_test, DefaultWindowsDesktopFile) {
    MAVO::Composite_user u("gina#org9", false);
    ASSERT_EQ(u.ensure_home_exists(), 0);
    const std::string path = u.home() + "/mavo.default.win";
    std::string dt = "stale";

    EXPECT_EQ(u.set_default_windows_desktop("Win 10 Pro"), 0);
    // The exact form matters: one line, the value in double quotes and a newline at the end.
    EXPECT_EQ(pelor_test::read_file(path), "DEFAULT_WIN=\"Win 10 Pro\"\n");
    EXPECT_EQ(lstat_of(path).st_uid, pelor_test::service_uid());
    EXPECT_EQ(u.get_default_windows_desktop(dt), 0);
    EXPECT_EQ(dt, "Win 10 Pro");

    // A value that would add lines to the file is refused; the file stays.
    for (const std::string& bad : {std::string("x\nDEFAULT_WIN=\"other\""), std::string("x\r"), std::string("x\0y", 3)}) {
        // With "x\nDEFAULT_WIN=..." the rest of the value would become a line of its own in the
        // file. The refusal comes before anything is written, so the former content is intact.
        EXPECT_EQ(u.set_default_windows_desktop(bad), -PELOR_ERR_BAD_VALUE);
        EXPECT_EQ(pelor_test::read_file(path), "DEFAULT_WIN=\"Win 10 Pro\"\n");
    }

    // An empty name removes the file instead of writing an empty value.
    EXPECT_EQ(u.set_default_windows_desktop(""), 0);
    EXPECT_FALSE(MAVO::file_exists(path));
    Log_capture cap;
    EXPECT_EQ(u.get_default_windows_desktop(dt), -PELOR_ERR_NOT_FOUND);
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, path + " does not exist"));

    pelor_test::write_file(path, "OTHER=1\n");
    // Same error code as for a missing file, but logged as an error instead of a note, so the log
    // tells the two apart.
    EXPECT_EQ(u.get_default_windows_desktop(dt), -PELOR_ERR_NOT_FOUND);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "DEFAULT_WIN not found in " + path));

    // A home that cannot take the file.
    MAVO::Composite_user homeless("hank#org9", false);
    // The home was not created for this user, so there is nowhere to put the file, and the setter
    // does not make the home itself.
    EXPECT_EQ(homeless.set_default_windows_desktop("Win10"), -PELOR_ERR_SESS_CREATE);
}

TEST_F(User_test, PersonalSettingsFilesAndShow) {
    MAVO::Unix_user svc(pelor_test::service_user());
    std::vector<std::string> ext;
    svc.personalized_settings_extensions(ext);
    // An account has two files, the one with the uid first and the one with the name second. An
    // organisation user has just one, with the organisation in its name.
    EXPECT_EQ(ext, (std::vector<std::string>{"/settings.user." + std::to_string(pelor_test::service_uid()),
                                             "/settings.user." + pelor_test::service_user()}));
    MAVO::Composite_user alice("alice#org7", false);
    ext.clear();
    alice.personalized_settings_extensions(ext);
    EXPECT_EQ(ext, std::vector<std::string>{"/settings.user.alice#org7"});

    alice.set_groups({"staff", "domain users"});
    EXPECT_TRUE(alice.is_in_group("staff"));
    EXPECT_FALSE(alice.is_in_group("wheel"));
    Log_capture cap;
    alice.show("T: ");
    // The groups come out sorted, with "domain users" first and quoted because of its space. The
    // domain is shown as 0local although domain() returns an empty string for this user.
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "T: User: alice#org7 simple=alice, domain=0local, org=org7 Home=" + home +
                                            "/mavo-orgs/org7/users/0local/alice, Groups: 'domain users' staff "));
    MAVO::Composite_user bob("bob", false);
    bob.show("");
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "User: bob simple=bob, domain=0local, org=org-0 Home=" + home +
                                            "/mavo-orgs/org-0/users/0local/bob, Groups: <none>"));
}

TEST_F(User_test, CurrentUser) {
    MAVO::Current_user me;
    EXPECT_TRUE(me.is_valid());
    EXPECT_EQ(me.uid(), getuid());
    EXPECT_TRUE(me.is_current_user());
    // The name has to match the passwd entry of the real uid, whoever runs the tests.
    EXPECT_EQ(me.name(), getpwuid(getuid())->pw_name);
}

}  // namespace

namespace {

TEST(Unix_user_data_home, FollowsTheNodeSetting) {
    // The setting is read once per process: a fresh child sees the rewritten node file.
    const std::string node = "/var/lib/mavo/settings.node";
    // The node file is shared with the other tests, so its content is kept and written back once
    // the child has ended, before the result is checked.
    const std::string saved = pelor_test::read_file(node);
    int status = pelor_test::run_in_child([&] {
        pelor_test::write_file(node, saved + "PELOR_USER_DATA_HOME=udata\n");
        MAVO::Unix_user svc(pelor_test::service_user());
        svc.init_data_home();
        // The setting holds just "udata", and the data home becomes "/home/udata".
        return svc.data_home() == "/home/udata" ? 0 : 97;
    });
    pelor_test::write_file(node, saved);
    EXPECT_EQ(exit_status(status), 0);

    // The parent process works without the setting, so init_data_home leaves the data home empty.
    MAVO::Unix_user svc(pelor_test::service_user());
    svc.init_data_home();
    EXPECT_EQ(svc.data_home(), "");
}

}  // namespace
