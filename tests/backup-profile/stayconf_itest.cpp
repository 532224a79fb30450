// The editor as a user meets it: the real "stayconf" binary under Xvfb, driven with xdotool
// (keys, typing) and closed as a window manager closes a window. The sandbox's mount namespace
// gives it its own "/etc" (the profile, a test user with a password, a sudoers drop-in), its
// own "/usr/bin" (the guest script stand-in) and an empty "/tmp"; saves run the real /bin/mv,
// the real sudo and the binary itself as the symbolic link pass.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gtk_harness.h"
#include "overlay.h"
#include "sandbox.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names above.
#include <gdk/gdkx.h>

using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::wait_until;
using pelor_test::write_file;

namespace {

const std::string kProfile = BP_PROFILE_PATH;
const std::string kScriptLog = "/var/run/mavo/guestconfig.log";
const std::string kEditor = std::string(PELOR_TEST_BINARY_DIR) + "/src/backup-profile/stayconf";
constexpr uid_t kUserId = 4077;
const char* const kUser = "bpuser";
// crypt(3) SHA-512 of "pw".
const char* const kUserHash =
    "$6$bpsalt77$mLJS1sHDlfD0ZhllcfqKJ13JA7q82bUHhE3HK7WtGr4QUSXahozU5pP04epP7pgQVflc2z3ThaRtvYW8EkDW4.";

const std::string kLeakSuppressions = "/var/run/mavo/stayconf-lsan.supp";

// Runs before the display comes up, so that the X server's files land in the private /tmp.
class Host_environment : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_NO_THROW(pelor_test::mount_private_tmp());
        const std::string etc = pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-overlay", {"passwd", "group", "hosts"});
        write_file(etc + "/passwd", read_file("/etc/passwd") + kUser + ":x:4077:4077::/home/bpuser:/bin/sh\n");
        write_file(etc + "/group", read_file("/etc/group") + kUser + ":x:4077:\n");
        write_file(etc + "/shadow", std::string("root:*:19000:0:99999:7:::\n") + kUser + ":" + kUserHash +
                                        ":19000:0:99999:7:::\n", 0600);
        // Every sudo asks for the password: nothing cached from an earlier call counts.
        write_file(etc + "/sudoers.d/stayconf-test",
                   std::string(kUser) + " ALL=(root) ALL\nDefaults:" + kUser +
                       " timestamp_timeout=0, !lecture, passwd_tries=1\n",
                   0440);
        ASSERT_EQ(mkdir("/home/bpuser", 0700), 0);
        ASSERT_EQ(chown("/home/bpuser", kUserId, kUserId), 0);
        pelor_test::overlay_dir("/usr/bin", "/var/run/mavo/bin-overlay");
        // The editor, built with the leak checker, keeps fontconfig's cache to its end.
        write_file(kLeakSuppressions, "leak:libfontconfig.so\n");
    }
};

testing::Environment* const host_env = testing::AddGlobalTestEnvironment(new Host_environment);
testing::Environment* const gtk_env = testing::AddGlobalTestEnvironment(new bp_test::Gtk_environment);

void install_script(bool present)
{
    // Through the overlay, never its layers: the mount sees what is done.
    const std::string path = BP_GUESTCONFIG_PATH;
    if (present)
        write_file(path, read_file(std::string(PELOR_TEST_FAKES_SRC) + "/guestconfig.sh"), 0755);
    else
        unlink(path.c_str());
}

std::string run_out(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* out = nullptr;
    int status = -1;
    g_spawn_sync(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                 &out, nullptr, &status, nullptr);
    std::string s = out ? out : "";
    g_free(out);
    return s;
}

std::string xdo(std::vector<std::string> args)
{
    args.insert(args.begin(), "xdotool");
    return run_out(args);
}

// The visible top-level window of that title, or "" when there is none.
std::string find_window(const std::string& title)
{
    std::string ids = xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
    return ids.substr(0, ids.find('\n'));
}

std::string await_window(const std::string& title)
{
    std::string id;
    EXPECT_TRUE(wait_until([&] { return !(id = find_window(title)).empty(); }, std::chrono::seconds(60)))
        << "no window " << title;
    return id;
}

std::vector<std::string> visible_windows()
{
    std::vector<std::string> ids;
    const std::string out = xdo({"search", "--onlyvisible", "--classname", "stayconf"});
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        ids.push_back(out.substr(pos, end - pos));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return ids;
}

// The message box of the editor: its only visible window without a title.
std::string await_box()
{
    std::string id;
    EXPECT_TRUE(wait_until(
        [&] {
            for (const std::string& w : visible_windows())
                if (xdo({"getwindowname", w}) == "\n")
                    id = w;
            return !id.empty();
        },
        std::chrono::seconds(60)))
        << "no message box";
    return id;
}

void keys(const std::string& window, const std::vector<std::string>& names)
{
    xdo({"windowfocus", window});
    std::vector<std::string> args{"key", "--delay", "30"};
    args.insert(args.end(), names.begin(), names.end());
    xdo(args);
}

void type(const std::string& window, const std::string& text)
{
    xdo({"windowfocus", window});
    xdo({"type", "--delay", "30", text});
}

// What a window manager does when the user closes a window: WM_DELETE_WINDOW.
void close_window(const std::string& window)
{
    GdkEvent* ev = gdk_event_new(GDK_CLIENT_EVENT);
    ev->client.message_type = gdk_atom_intern("WM_PROTOCOLS", FALSE);
    ev->client.data_format = 32;
    ev->client.data.l[0] = static_cast<long>(gdk_x11_atom_to_xatom(gdk_atom_intern("WM_DELETE_WINDOW", FALSE)));
    ev->client.data.l[1] = GDK_CURRENT_TIME;
    gdk_event_send_client_message(ev, static_cast<GdkNativeWindow>(std::stoul(window)));
    gdk_event_free(ev);
    gdk_flush();
}

void shot(const std::string& name)
{
    EXPECT_TRUE(bp_test::xvfb()->screenshot(bp_test::screenshot_dir() + "/" + name + ".png"));
}

// One run of the editor, as root or as the test user, its output kept.
class Editor {
public:
    explicit Editor(bool as_user = false, std::vector<std::string> args = {}, bool display = true)
        : logs_("stayconf-logs")
    {
        const std::string out = logs_ / "out", err = logs_ / "err";
        const std::string disp = bp_test::xvfb()->display();
        pid_ = fork();
        if (pid_ == 0) {
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            setenv("LSAN_OPTIONS", ("suppressions=" + kLeakSuppressions + ":print_suppressions=0").c_str(), 1);
            if (display)
                setenv("DISPLAY", disp.c_str(), 1);
            else
                unsetenv("DISPLAY");
            if (as_user) {
                setenv("HOME", "/home/bpuser", 1);
                setenv("USER", kUser, 1);
                if (setgroups(0, nullptr) != 0 || setgid(kUserId) != 0 || setuid(kUserId) != 0)
                    _exit(97);
            }
            std::vector<char*> argv{const_cast<char*>(kEditor.c_str())};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kEditor.c_str(), argv.data());
            _exit(98);
        }
    }
    ~Editor()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for the end; the exit status, or -1 when it did not end in time (it is killed).
    int finish()
    {
        int status = 0;
        const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                      std::chrono::seconds(120), std::chrono::milliseconds(20));
        if (!ended)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return try_read_file(logs_ / "out").value_or(""); }
    std::string err() const { return try_read_file(logs_ / "err").value_or(""); }

private:
    pelor_test::Temp_dir logs_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The lines of `text` that begin with one of `prefixes`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& prefixes)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        for (const std::string& p : prefixes)
            if (line.rfind(p, 0) == 0)
                out.push_back(line);
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> scratch_files()
{
    std::vector<std::string> out;
    GDir* d = g_dir_open("/tmp", 0, nullptr);
    while (const char* n = d ? g_dir_read_name(d) : nullptr)
        if (g_str_has_prefix(n, "stayconf"))
            out.push_back(n);
    if (d)
        g_dir_close(d);
    return out;
}

class StayconfRun : public testing::Test {
protected:
    void SetUp() override
    {
        unlink(kProfile.c_str());
        unlink(kScriptLog.c_str());
        install_script(true);
    }
    void TearDown() override { EXPECT_EQ(scratch_files(), std::vector<std::string>{}) << "scratch files left"; }
};

const std::vector<std::string> kRootSteps = {"root save return", "root it is backuping",
                                             "root finish  save_symlink", "root finish  backup"};

TEST_F(StayconfRun, RootTourAndSaveOfATypedRoute)
{
    Editor editor;
    const std::string main = await_window("备份文件");
    ASSERT_FALSE(main.empty());
    const std::string geometry = xdo({"getwindowgeometry", main});
    EXPECT_NE(geometry.find("Geometry: 600x450"), std::string::npos) << geometry;
    shot("e2e-page-link");
    // The page buttons take the focus in turn: "路由设置", then "开机脚本".
    keys(main, {"Tab", "space"});
    shot("e2e-page-route");
    keys(main, {"Tab", "space"});
    shot("e2e-page-shell");
    // " 编辑" with nothing selected.
    keys(main, {"Tab", "space"});
    const std::string box = await_box();
    ASSERT_FALSE(box.empty());
    shot("e2e-box-select-a-row");
    keys(box, {"Return"});
    ASSERT_TRUE(wait_until([&] { return visible_windows().size() == 1; }));
    // The boot-script page's add dialog, cancelled.
    keys(main, {"Tab", "Tab", "space"});
    std::string dlg = await_window("新增文件");
    shot("e2e-dialog-boot-script");
    keys(dlg, {"Escape"});
    ASSERT_TRUE(wait_until([&] { return find_window("新增文件").empty(); }));
    // Back to "路由设置" (three buttons to the left) and a route typed in.
    keys(main, {"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "space", "Tab", "Tab", "Tab", "Tab", "space"});
    dlg = await_window("新增路由");
    type(dlg, " r1 ");
    keys(dlg, {"Tab"});
    type(dlg, "10.0.0.0");
    keys(dlg, {"Tab"});
    type(dlg, "255.0.0.0");
    keys(dlg, {"Tab"});
    type(dlg, "10.0.0.1");
    shot("e2e-dialog-route");
    keys(dlg, {"alt+o"});
    ASSERT_TRUE(wait_until([&] { return find_window("新增路由").empty(); }));
    shot("e2e-page-route-added");
    close_window(main);
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    EXPECT_EQ(read_file(kProfile), "version,1\nrut,del,yes\nrut,add,r1,10.0.0.0,255.0.0.0,10.0.0.1,,\n");
    EXPECT_EQ(lines_with(editor.out(), kRootSteps),
              (std::vector<std::string>{"root save return  code  0 ", "root it is backuping  ",
                                        "root finish  save_symlink return code 0",
                                        "root finish  backup return code 0"}));
}

TEST_F(StayconfRun, RootSaveOfNothingWritesTwoLinesThenThePassThenTheScript)
{
    Editor editor;
    const std::string main = await_window("备份文件");
    ASSERT_FALSE(main.empty());
    close_window(main);
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    EXPECT_EQ(read_file(kProfile), "version,1\nrut,del,yes\n");
    EXPECT_NE(editor.out().find("open file  [/etc/.stayconf.ini] is not exist \n"), std::string::npos);
    // The script ran once, as root, with "backup", on the profile already in place.
    EXPECT_EQ(read_file(kScriptLog), "call 1 uid=0 args=backup\nversion,1\nrut,del,yes\nend\n");
}

TEST_F(StayconfRun, UnchangedProfileIsSavedWithTheNextVersionAndThePassRunsBeforeTheScript)
{
    // Only lines a load and a save give back as they are; the deleted link is one the pass
    // removes from the profile.
    const std::string body =
        "lnk,file,/srv/missing-a,/srv/link-a,symbolic|deleted\n"
        "rut,del,no\n"
        "rut,add,r1,10.0.0.0,255.0.0.0,10.0.0.1,,\n"
        "rut,add,r2,10.1.0.0,255.255.0.0,10.1.0.1,3,eth0\n";
    write_file(kProfile, "version,7\n" + body);
    Editor editor;
    const std::string main = await_window("备份文件");
    ASSERT_FALSE(main.empty());
    close_window(main);
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    EXPECT_NE(editor.out().find("The content is same.\n"), std::string::npos) << editor.out();
    const std::string after_pass = "version,8\n" + body.substr(body.find('\n') + 1);
    EXPECT_EQ(read_file(kProfile), after_pass);
    EXPECT_EQ(read_file(kScriptLog), "call 1 uid=0 args=backup\n" + after_pass + "end\n");
    EXPECT_EQ(lines_with(editor.out(), kRootSteps).size(), 4u) << editor.out();
}

TEST_F(StayconfRun, WithoutTheScriptNeitherThePassNorTheScriptRuns)
{
    install_script(false);
    write_file(kProfile, "version,2\nlnk,file,/srv/missing-b,/srv/link-b,symbolic|deleted\n");
    Editor editor;
    const std::string main = await_window("备份文件");
    ASSERT_FALSE(main.empty());
    close_window(main);
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    // Saved, the deleted line still in it: no pass ran.
    EXPECT_EQ(read_file(kProfile), "version,3\nlnk,file,/srv/missing-b,/srv/link-b,symbolic|deleted\nrut,del,yes\n");
    EXPECT_EQ(lines_with(editor.out(), kRootSteps), std::vector<std::string>{"root save return  code  0 "});
    EXPECT_FALSE(try_read_file(kScriptLog));
}

TEST_F(StayconfRun, SaveSymlinkAsAnyWordRunsThePassWithoutAWindowOrADisplay)
{
    const std::string profile = "version,4\nlnk,file,/srv/data-c,/srv/links/c,symbolic\n";
    struct Case {
        std::vector<std::string> args;
        bool display;
    } cases[] = {
        {{"--save_symlink"}, false},
        {{"-x", "--save_symlink", "more"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        write_file(kProfile, profile);
        unlink("/srv/links/c");
        Editor pass(false, c.args, c.display);
        ASSERT_EQ(pass.finish(), 0) << pass.err();
        EXPECT_TRUE(find_window("备份文件").empty());
        char target[64] = "";
        ASSERT_GT(readlink("/srv/links/c", target, sizeof target - 1), 0) << pass.out() << pass.err();
        EXPECT_STREQ(target, "/srv/data-c");
        EXPECT_EQ(read_file(kProfile), profile);
    }
    // The editor itself needs the display, and says so.
    Editor editor(false, {}, false);
    EXPECT_EQ(editor.finish(), 1);
    EXPECT_NE(editor.err().find("cannot open display"), std::string::npos) << editor.err();
}

TEST_F(StayconfRun, PlantedLinkAtTheOldScratchNameChangesNothing)
{
    write_file("/var/run/mavo/victim", "precious\n");
    ASSERT_EQ(symlink("/var/run/mavo/victim", "/tmp/stayconf.tmp"), 0);
    Editor editor;
    const std::string main = await_window("备份文件");
    ASSERT_FALSE(main.empty());
    close_window(main);
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    EXPECT_EQ(read_file("/var/run/mavo/victim"), "precious\n");
    char target[64] = "";
    EXPECT_GT(readlink("/tmp/stayconf.tmp", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/var/run/mavo/victim");
    EXPECT_EQ(read_file(kProfile), "version,1\nrut,del,yes\n");
    unlink("/tmp/stayconf.tmp");
}

// The test user saves through sudo: the password typed into the editor's dialog.
class UserSave : public StayconfRun {
protected:
    static constexpr const char* kStored = "version,5\nrut,del,no\n";

    void SetUp() override
    {
        StayconfRun::SetUp();
        write_file(kProfile, kStored);
    }

    // Closes the editor and answers the password dialog with `typed` (nullptr: cancel).
    void close_and_answer(Editor& editor, const char* typed, const std::string& shot_name = "")
    {
        const std::string main = await_window("备份文件");
        ASSERT_FALSE(main.empty());
        close_window(main);
        const std::string dlg = await_window("保存配置");
        ASSERT_FALSE(dlg.empty());
        if (!typed) {
            keys(dlg, {"Escape"});
            return;
        }
        type(dlg, typed);
        if (!shot_name.empty())
            shot(shot_name);
        // From the entry to "确定".
        keys(dlg, {"Tab", "Return"});
        (void)editor;
    }
};

TEST_F(UserSave, PasswordWithALeadingBlankLetsSudoReplaceTheProfile)
{
    Editor editor(true);
    close_and_answer(editor, " pw", "e2e-dialog-password");
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    EXPECT_EQ(read_file(kProfile), "version,6\nrut,del,no\n");
    EXPECT_EQ(lines_with(editor.out(), {"save return", "it is backuping", "finish "}),
              (std::vector<std::string>{"save return  code  0 ", "it is backuping  ",
                                        "finish  save_symlink return code 0", "finish  backup return code 0"}))
        << editor.out() << editor.err();
    EXPECT_EQ(read_file(kScriptLog), "call 1 uid=0 args=backup\nversion,6\nrut,del,no\nend\n");
    // Readable by the next editing user, as before.
    struct stat st {};
    ASSERT_EQ(stat(kProfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(editor.out().find("pw"), std::string::npos);
}

TEST_F(UserSave, WrongPasswordLeavesTheProfileAndPrintsEachStatus)
{
    Editor editor(true);
    close_and_answer(editor, "nope");
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    EXPECT_EQ(read_file(kProfile), kStored);
    const std::vector<std::string> steps = lines_with(editor.out(), {"save return", "it is backuping", "finish "});
    ASSERT_EQ(steps.size(), 4u) << editor.out();
    EXPECT_NE(steps[0], "save return  code  0 ");
    EXPECT_NE(steps[2], "finish  save_symlink return code 0");
    EXPECT_NE(steps[3], "finish  backup return code 0");
    EXPECT_FALSE(try_read_file(kScriptLog));
}

TEST_F(UserSave, CancelledPasswordRunsNothing)
{
    Editor editor(true);
    close_and_answer(editor, nullptr);
    ASSERT_EQ(editor.finish(), 0) << editor.err();
    EXPECT_EQ(read_file(kProfile), kStored);
    EXPECT_TRUE(lines_with(editor.out(), {"save return", "it is backuping", "finish "}).empty()) << editor.out();
    EXPECT_FALSE(try_read_file(kScriptLog));
}

}  // namespace
