// What the guest reaches on the host: the forwarded-service listeners, a real smbd started on a
// connection the QEMU stand-in makes as a guest would, smbclient listing the shares through a
// socat bridge, and the share preparation with the generator stand-in.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forwarded_services.h"
#include "guest_shares.h"
#include "mavo/unix.h"
#include "runtime_core.h"
#include "runtime_fixture.h"

using namespace Runtime;

namespace runtime_test {
namespace {

const std::string fake_log = "/var/log/mavo/fake/";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The words are taken by value because the argument vector points into them: data() gives the
// writable char* an exec call wants, and the strings must live until the call returns. Callers
// test the result for > 0 before they wait for it or signal it.
pid_t spawn(std::vector<std::string> words, int out = -1)
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Descriptors for stdin, stdout and stderr. With out = 7 both output streams go to 7, {-1, 7,
    // 7}; without it stderr stays the caller's, {-1, -1, 2}.
    const int fds[3] = {-1, out, out < 0 ? 2 : out};
    return pelor_sys_execvx(PELOR_EXEC_WITH_PATH, argv[0], argv.data(), fds, 3, nullptr);
}

// One pass of the runtime's select loop over its registry.
void loop_once()
{
    fd_set set;
    FD_ZERO(&set);
    int bound = 0;
    state.connections.fd_set_fill(set, bound);
    // A quiet pass lasts at most 100 ms, so callers can test their condition between passes.
    timeval tv{0, 100000};
    // A timeout returns 0 and still runs select_proc, with an emptied set, so connections get
    // their turn when nothing is readable. Only an error skips it, as the set's content is then
    // not defined.
    if (::select(bound, &set, nullptr, nullptr, &tv) >= 0)
        state.connections.select_proc(set);
}

class ServicesTest : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        pelor_test::write_file(std::string("/usr/lib/mavo/bin/mavo-gen-smbconf.sh"),
                               read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-gen-smbconf.sh"), 0755);
        pelor_test::install_fake("smbd-inet", "smbd");
        // Records outlive a test. An old smbd.argv would satisfy a wait before any smbd ran, and
        // an old .fail file would make the generator fail in a test that expects it to work.
        for (const char* f : {"mavo-gen-smbconf.argv", "mavo-gen-smbconf.fail", "smbd.argv"})
            ::unlink((fake_log + f).c_str());
        d1 = provision("alice", "d1");
        MAVO::Composite_user alice("alice", false);
        home = ~alice;
    }
    std::string d1, home;
};

// The listeners of one runtime: their socket files, and the line that binds each to its port.
TEST_F(ServicesTest, ListenersOfTheForwardedServices)
{
    struct Case {
        const char* name;
        bool clientsmb_disabled, installing;
        // The expected text has one line per listener, its name followed by the two numbers its
        // bind line ends with, in the order the names are looked up below.
        const char* listeners;
    } cases[] = {
        {"server", true, false,
         "nosvc-5-445 5 445\nnosvc-5-139 5 139\nsmbd-4-445 4 445\nsmbd-4-139 4 139\nguestsvc 4 1984\nguestsvc2 4 2017\n"},
        {"client SMB allowed", false, false,
         "nosvc-5-139 5 139\nsmbd-4-445 4 445\nsmbd-4-139 4 139\nguestsvc 4 1984\nguestsvc2 4 2017\n"},
        {"installing", true, true, "nosvc-5-445 5 445\nnosvc-5-139 5 139\nsmbd-4-445 4 445\nsmbd-4-139 4 139\n"},
    };
    for (const Case& c : cases) {
        const bool disabled = c.clientsmb_disabled, installing = c.installing;
        Start run = start(runtime_args({}), 3, [disabled, installing] {
            cfg.set_flag(Cfg_flag::disable_clientsmb, disabled);
            state.run_mode = installing ? 1 : 2;
            // A file left by an earlier run under a listener's name.
            MAVO::mkdir_p_helper(cfg.rundir.str(), false, nullptr);
            for (const char* name : {"nosvc-5-445", "nosvc-5-139", "smbd-4-445", "smbd-4-139", "guestsvc", "guestsvc2"})
                ::unlink((cfg.rundir.str() + "/PORT-" + name).c_str());
            // A regular file now stands where one socket belongs. The S_ISSOCK test below holds
            // only if setting up the listener replaces it.
            write_file(cfg.rundir.str() + "/PORT-smbd-4-445", "stale");
            initialize_inetd();
            std::string f;
            for (const char* name : {"nosvc-5-445", "nosvc-5-139", "smbd-4-445", "smbd-4-139", "guestsvc", "guestsvc2"}) {
                // A name without a listener gives null here, which is how the cases with fewer
                // listeners are told apart.
                auto* l = dynamic_cast<Slirp_connection*>(state.connections[name]);
                const std::string path = cfg.rundir.str() + "/PORT-" + name;
                struct stat st {};
                const bool there = ::lstat(path.c_str(), &st) == 0;
                // A missing listener must leave no file either; if both are absent the name simply
                // does not appear in the result.
                if (!l) {
                    if (there)
                        f += std::string(name) + " has a file but no listener\n";
                    continue;
                }
                // lstat does not follow links, so a link to a socket would not pass. The mask
                // 07777 takes in the set-id and sticky bits, so the mode must be exactly 0700.
                if (!there || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0700)
                    f += std::string(name) + " socket file wrong\n";
                // For smbd-4-445 the bind line is the word slirp_add_exec, a 0, the quoted path
                // after a colon, then "4 445" and a newline. Cutting off this prefix leaves "4
                // 445", and the name put before it gives "smbd-4-445 4 445".
                const std::string want = "slirp_add_exec 0 \":" + path + "\" ";
                const std::string& bind = l->bind_command();
                if (bind.compare(0, want.size(), want) != 0)
                    f += "bad bind line " + bind;
                f += name + std::string(" ") + bind.substr(want.size());
            }
            return f;
        });
        ASSERT_EQ(run.status, 0) << c.name << run.err;
        // Complaints collected in the runtime land in the same string as the listeners, so any of
        // them breaks the equality and shows up in the failure output.
        EXPECT_EQ(run.facts, c.listeners) << c.name;
    }
}

// The QEMU stand-in connects to the listeners as guest connections would arrive; the one on
// 4:445 runs smbd with exactly "-s" and the desktop's configuration, and smbclient, bridged by
// socat from TCP to the same socket, lists the shares. The probe port's connection is held
// for a second and then closed, while the loop goes on.
TEST_F(ServicesTest, GuestConnectionStartsSmbdThatListsTheShares)
{
    const std::string qemu_dir = tmp / "qemu";
    ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
    ::setenv("FAKE_QEMU_DIR", qemu_dir.c_str(), 1);
    const std::string listing = tmp / "smbclient.txt";
    Start run = start(runtime_args({}), 3, [&] {
        MAVO::mkdir_p_helper(cfg.rundir.str(), false, nullptr);
        write_smb_conf(true);
        // The monitor is reachable both through the registry, which serves it in the loop, and
        // through state.monitor. It is set before the listeners are made.
        state.connections["monitor"] = state.monitor = new Monitor;
        initialize_inetd();
        const int far = state.monitor->new_fd();
        std::vector<std::string> words = {std::string(PELOR_TEST_FAKES_BIN) + "/fake-qemu"};
        std::vector<char*> argv = {words[0].data(), nullptr};
        const int fds[3] = {far, far, 2};
        const pid_t qemu = pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
        state.connections.activate();
        const std::string slirp = qemu_dir + "/slirp.txt";
        // Waits by running the loop, since what is waited for happens only while the registry is
        // served. 900 passes of up to 100 ms bound the time spent in select to about 90 seconds;
        // the condition is tested once more at the end.
        const auto until = [](const std::function<bool()>& done) {
            for (int i = 0; i < 900 && !done(); ++i)
                loop_once();
            return done();
        };
        std::string f;
        if (!until([&] {
                const std::string s = try_read_file(slirp).value_or("");
                return s.find("4 2017") != std::string::npos && exists(fake_log + "smbd.argv");
            }))
            f += "no smbd started; slirp: " + try_read_file(slirp).value_or("") + "\n";
        f += "slirp:\n" + try_read_file(slirp).value_or("");
        const std::string smbd = try_read_file(fake_log + "smbd.argv").value_or("");
        // The comparison binds tighter than the conditional, so the whole record is compared with
        // "-s", the configuration path and nothing more; a third argument would add a line and
        // fail.
        f += smbd == "-s\n" + cfg.smb_conf.str() + "\n" ? "smbd got -s and the configuration\n" : "smbd got " + smbd;
        const std::string port_file = cfg.rundir.str() + "/PORT-smbd-4-445";
        // smbclient speaks TCP while the listener is a Unix socket, so socat joins the two. With
        // fork it goes on listening after the first connection.
        const pid_t socat =
            spawn({"socat", "TCP-LISTEN:14445,bind=127.0.0.1,reuseaddr,fork", "UNIX-CONNECT:" + port_file});
        until([] {
            return try_read_file("/proc/net/tcp").value_or("").find(" 0100007F:386D 00000000:0000 0A") !=
                   std::string::npos;
        });
        const int out = ::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const pid_t client = spawn({"smbclient", "-L", "//127.0.0.1", "-p", "14445", "-N"}, out);
        ::close(out);
        int status = -1;
        // The loop has to run while smbclient works, because it is what accepts the bridged
        // connection and starts smbd for it. A blocking waitpid here would leave both sides
        // waiting.
        if (client > 0)
            until([&] { return ::waitpid(client, &status, WNOHANG) == client; });
        // If smbclient never ended, status is still -1, which WIFEXITED does not take for a normal
        // exit, so -1 is reported and not a false 0.
        f += "smbclient status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
        // The check for a positive pid matters: kill with -1 would signal every process this one
        // may signal. Waiting afterwards leaves no zombies.
        for (pid_t pid : {socat, qemu})
            if (pid > 0 && ::kill(pid, SIGTERM) == 0)
                ::waitpid(pid, nullptr, 0);
        return f;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.facts.find("smbd got -s and the configuration\n"), std::string::npos) << run.facts;
    EXPECT_NE(run.facts.find("4 445 connected\n"), std::string::npos) << run.facts;
    EXPECT_NE(run.facts.find("4 2017 connected\n"), std::string::npos) << run.facts;
    EXPECT_NE(run.facts.find("smbclient status 0"), std::string::npos) << run.facts << run.err;
    const std::string shares = try_read_file(listing).value_or("");
    // The run of blanks is smbclient's column layout, so this matches only a share named docs that
    // is listed with the type Disk.
    EXPECT_NE(shares.find("docs            Disk"), std::string::npos) << shares;
    EXPECT_NE(shares.find("IPC$"), std::string::npos) << shares;
    EXPECT_TRUE(run.logged("Accepted a svc agent connection")) << run.err;
    EXPECT_TRUE(run.logged("Executing sfd ")) << run.err;
}

// The generator's arguments and the printcap for the share settings of one desktop.
TEST_F(ServicesTest, GeneratorArgumentsFollowTheShareSettings)
{
    const std::string rundir = "/var/run/mavo/users/alice/d1";
    // The arguments that follow the share options in each case; only the printcap path is passed
    // in. The runtime's pid, known after the run, is added by the comparison.
    auto tail = [&](const std::string& printcap) {
        return rundir + "/smbd\n/usr/lib/mavo/bin\nd1\n" + printcap + "\n" + rundir + "/vprint\n/usr/lib/mavo/etc/MSI\n" +
               rundir + "/smbd/smb.conf\n" + d1 + "\n";
    };
    // The expected devices depend on the machine: where only /media and /mnt exist this is "media
    // mnt", and where none exists the removable media case expects no option at all.
    std::string devs;
    for (const char* d : {"cdrom", "media", "mnt"})
        if (exists(std::string("/") + d))
            devs += (devs.empty() ? "" : " ") + std::string(d);
    // Turning the host printer off takes the client-printer entry away with it, so the second case
    // keeps only guest-printer. A documents folder that does not exist is left out, and
    // docs_shared is then false.
    struct Case {
        std::string name, settings, args, printcap;
        bool docs_shared;
    } cases[] = {
        {"defaults", "", "-docs\n" + home + "/Shares\n", "host-printer|host-printer:\nclient-printer|client-printer:\n"
                                                        "guest-printer|guest-printer:\n", true},
        {"home and documents read-only, no host printer", "PELOR_SHARED_HOME=\"on\"\nPELOR_SHARED_HOME_RO=\"yes\"\n"
                                             "PELOR_SHARED_DOCS_RO=\"yes\"\nPELOR_HOST_PRINTER_ENABLE=\"no\"\n",
         "-home\n" + home + "\n-homero\n-docs\n" + home + "/Shares\n-docsro\n", "guest-printer|guest-printer:\n", true},
        {"missing documents folder, no printers", "PELOR_SHARED_DOCS_DIR_SET=\"yes\"\nPELOR_SHARED_DOCS_DIR=\"/nowhere\"\n"
                                                  "PELOR_HOST_PRINTER_ENABLE=\"no\"\nPELOR_GUEST_PRINTER_ENABLE=\"no\"\n",
         "", "", false},
        {"removable media", "PELOR_SHARED_DEVS=\"on\"\nPELOR_SHARED_DOCS=\"off\"\nPELOR_SHARED_DEVS_RO=\"yes\"\n",
         devs.empty() ? "" : "-devs\n" + devs + "\n-devsro\n",
         "host-printer|host-printer:\nclient-printer|client-printer:\nguest-printer|guest-printer:\n", false},
    };
    for (const Case& c : cases) {
        // Written before each start, so that every runtime reads the settings of its own case.
        write_file(H + "/.mavo/settings.pol1", c.settings);
        Start run = start(runtime_args({}), 3, [] {
            write_smb_conf(true);
            // The pid is passed back because the generator gets it as its last argument. The facts
            // read like "4711 1", split at the blank below into the pid and the documents flag.
            return std::to_string(getpid()) + " " + std::to_string(state.flag(State_flag::docs_shared));
        });
        ASSERT_EQ(run.status, 0) << c.name << run.err;
        const std::string pid = run.facts.substr(0, run.facts.find(' '));
        EXPECT_EQ(run.facts.substr(run.facts.find(' ') + 1), c.docs_shared ? "1" : "0") << c.name;
        // The fallback text tells a generator that was never run from one run without options. A
        // record left by the previous case would end in that runtime's pid and not match.
        EXPECT_EQ(try_read_file(fake_log + "mavo-gen-smbconf.argv").value_or("<not run>"),
                  c.args + tail(rundir + "/smbd/printcap") + pid + "\n")
            << c.name;
        EXPECT_EQ(try_read_file(rundir + "/smbd/printcap").value_or("<none>"), c.printcap) << c.name;
        EXPECT_FALSE(run.logged("will not share documents")) << c.name;
        // The host printer's spool is made in all cases, even with the printers switched off.
        EXPECT_TRUE(exists(rundir + "/vprint/hostprinter")) << c.name;
    }
}

// The runtime directory is the service account's: links it plants at the printcap's and the
// spool's names are replaced or refused, and the files they point at keep their content.
TEST_F(ServicesTest, SharesAreNeverWrittenThroughALink)
{
    const std::string rundir = "/var/run/mavo/users/alice/d1", secret = tmp / "secret";
    write_file(secret, "root only\n", 0600);
    // The directories must exist beforehand for the links to be planted in them; the runtime then
    // finds both already there.
    ASSERT_EQ(MAVO::mkdir_p_helper(rundir + "/smbd", false, nullptr), 0);
    ASSERT_EQ(MAVO::mkdir_p_helper(rundir + "/vprint", false, nullptr), 0);
    ASSERT_EQ(symlink(secret.c_str(), (rundir + "/smbd/printcap").c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), (rundir + "/vprint/hostprinter").c_str()), 0);
    Start run = start(runtime_args({}), 3, [] {
        write_smb_conf(true);
        return std::string("written");
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(secret), "root only\n");
    struct stat st;
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The content alone would not show a chmod that went through a link, so the mode is checked as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // lstat looks at the name itself: a regular file here means the link was replaced and not
    // written through.
    ASSERT_EQ(::lstat((rundir + "/smbd/printcap").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(rundir + "/smbd/printcap"),
              "host-printer|host-printer:\nclient-printer|client-printer:\nguest-printer|guest-printer:\n");

    // Links swapped in for the share directories before the runtime ends go themselves; the
    // directories they point at keep their content and their mode.
    const std::string outside = tmp / "outside";
    write_file(outside + "/keep", "precious");
    ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
    // The strings are captured by value, so the body has its own copies to build the paths from.
    Start ended = start(runtime_args({}), 3, [rundir, outside] {
        write_smb_conf(true);
        for (const char* name : {"/smbd", "/vprint"}) {
            // The real directory has to go first, since symlink fails on a name that exists.
            MAVO::Sys::rmdir_no_follow(rundir + name);
            if (::symlink(outside.c_str(), (rundir + name).c_str()) != 0)
                return std::string("no link");
        }
        fflush(stderr);
        // Leaves through exit, so the runtime's exit handling meets the links in place of its
        // directories. The return after it is never reached.
        exit(0);
        return std::string();
    });
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(read_file(outside + "/keep"), "precious");
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // stat would follow a link to the outside directory, which still exists; lstat fails only once
    // the link itself is gone.
    for (const char* name : {"/smbd", "/vprint"})
        EXPECT_NE(::lstat((rundir + name).c_str(), &st), 0) << name;
}

// Layers a|b|c: a is linked; b has no title, so the linking stops there, and "-apps" is passed.
// A title that would name a path of its own is refused in the same way.
TEST_F(ServicesTest, ApplicationLayerLinks)
{
    const std::string apps = tmp / "apps";
    write_file(apps + "/a/.settings.mavo", "MAVO_APP_TITLE=\"Office\"\n");
    write_file(apps + "/b/.settings.mavo", "OTHER=\"x\"\n");
    // Joined to the link directory, ".." would name its parent instead of an entry in it.
    write_file(apps + "/c/.settings.mavo", "MAVO_APP_TITLE=\"..\"\n");
    const std::string rundir = "/var/run/mavo/users/alice/d1";
    struct Case {
        const char* layers;
        // In "a|b|c" the walk ends at b, so c's bad title is never reported. In "a||c|b" the empty
        // layer is passed over and the walk ends at c. Both leave just the link for a.
        const char* error;
    } cases[] = {{"a|b|c", "title not found in "}, {"a||c|b", "unusable title \"..\" in "}};
    for (const Case& c : cases) {
        write_file(d1 + "/apps.provisioned",
                   std::string("MAVO_APP_LAYERS=\"") + c.layers + "\"\nAPPS_DIR=\"" + apps + "\"\n");
        Start run = start(runtime_args({}), 3, [rundir] {
            write_smb_conf(true);
            std::string f;
            if (DIR* d = opendir((rundir + "/apps.runtime").c_str())) {
                // Skips "." and "..", while a longer name with a leading dot would be listed and
                // break the comparison.
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.' || strlen(e->d_name) > 2)
                        f += std::string(e->d_name) + "\n";
                closedir(d);
            }
            return f;
        });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.facts, "Office\n") << c.layers;
        // readlink adds no terminating zero, so the buffer starts zeroed and one byte is held
        // back. If the link is missing the target stays empty and the comparison fails.
        char target[4096] = {};
        ::readlink((rundir + "/apps.runtime/Office").c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target), apps + "/a");
        EXPECT_TRUE(run.logged(std::string(c.error) + apps)) << run.err;
        EXPECT_FALSE(run.logged("moved provisioned app layers into runtime state")) << c.layers;
        // The link directory is passed on even though the linking stopped early, so the layers
        // linked so far are still shared.
        EXPECT_NE(read_file(fake_log + "mavo-gen-smbconf.argv").find("-apps\n" + rundir + "/apps.runtime\n"),
                  std::string::npos);
    }
}

// The share directories: removed at exit unless the desktop's files now belong to another
// runtime of this host; those of a guest moved to another host go with its images kept; one
// that cannot be made ends the runtime with 35.
TEST_F(ServicesTest, ShareDirectoriesAtExitAndWhenTheyCannotBeMade)
{
    const std::string rundir = "/var/run/mavo/users/alice/d1";
    struct Case {
        // kept is the expected outcome: keep_images alone saves the directories, but not once the
        // guest has moved away.
        bool keep_images, moved_away, kept;
    } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keep_images) + " " + std::to_string(c.moved_away));
        Start run = start(runtime_args({}), 3, [c] {
            write_smb_conf(true);
            // The second call, with false, runs on directories that already exist; the removal at
            // exit has to work after it too.
            write_smb_conf(false);
            if (c.keep_images)
                state.set_flag(State_flag::keep_images);
            if (c.moved_away)
                remove_share_dirs_of_moved_guest();
            fflush(stderr);
            exit(0);
            return std::string();
        });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(exists(rundir + "/smbd"), c.kept);
        EXPECT_EQ(exists(rundir + "/vprint"), c.kept);
        EXPECT_EQ(run.logged("deleted directory=" + rundir + "/smbd"), !c.kept) << run.err;
        // Clears what a case was meant to keep, so that the next one starts without the
        // directories.
        MAVO::Sys::rmdir(rundir + "/smbd");
        MAVO::Sys::rmdir(rundir + "/vprint");
    }
    Start run = start(runtime_args({}), 3, [] {
        // The parent directory does not exist either, so mkdir fails with ENOENT, whose text the
        // log line must carry.
        cfg.smb_dir = "/nonexistent/smbd";
        write_smb_conf(true);
        return std::string("went on");
    });
    EXPECT_EQ(run.status, 35);
    EXPECT_TRUE(run.logged("mkdir /nonexistent/smbd failed: No such file or directory")) << run.err;

    write_file(fake_log + "mavo-gen-smbconf.fail", "3");
    Start failed = start(runtime_args({}), 3, [] {
        write_smb_conf(true);
        return std::string("went on");
    });
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(failed.facts, "went on");
    EXPECT_TRUE(failed.logged("failed to exec /usr/lib/mavo/bin/mavo-gen-smbconf.sh, returned 3")) << failed.err;
}

}  // namespace
}  // namespace runtime_test

namespace runtime_test {
namespace {

// The probe port's connection is closed a second after it came, on a later pass of the loop,
// which does not stop for it.
TEST_F(ServicesTest, ProbeConnectionIsHeldASecondWithoutStallingTheLoop)
{
    Start run = start(runtime_args({}), 3, [] {
        MAVO::mkdir_p_helper(cfg.rundir.str(), false, nullptr);
        initialize_inetd();
        // The connection is made before the first pass of the loop; a listening Unix socket queues
        // it until the runtime accepts it.
        const int guest = pelor_unix_connect(cfg.rundir.str() + "/PORT-guestsvc2", false);
        const auto from = std::chrono::steady_clock::now();
        int passes = 0;
        bool closed = false;
        // The limit of 30 seconds ends the wait if the connection is never closed, and the result
        // then begins with "open".
        while (!closed && std::chrono::steady_clock::now() - from < std::chrono::seconds(30)) {
            loop_once();
            ++passes;
            char c;
            // recv returns 0 only when the peer has closed. While the connection is open and
            // silent, MSG_DONTWAIT makes it return -1 at once, so the check never holds up the
            // loop.
            closed = ::recv(guest, &c, 1, MSG_DONTWAIT) == 0;
        }
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
        // With passes of at most 100 ms, a second takes about ten of them. A loop that slept
        // through the second inside one pass would see the close after very few, so more than 3
        // passes shows it kept turning.
        return std::string(closed ? "closed" : "open") + (held.count() >= 1000 ? " after a second" : " too early") +
               (passes > 3 ? " while the loop ran" : " with the loop stalled");
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "closed after a second while the loop ran");
    EXPECT_TRUE(run.logged("Accepted a svc agent connection")) << run.err;
}

}  // namespace
}  // namespace runtime_test
