// mavo-mc-runas: see mc_runas.h.
#include "mc_runas.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace runas {

namespace {

MAVO::Log_func flog("", "");

constexpr const char* installed_path = "/var/lib/mavo/bin/mavo-mc-runas";
constexpr const char* log_marker = "/var/lib/mavo/.log-mavo-mc-runas";
constexpr const char* log_path = "/var/log/mavo/1/mavo-mc-runas.txt";
constexpr const char* prefix_dev = "/var/run/mavo/prefix_dev";
constexpr size_t max_path = 4096;
constexpr size_t max_input = 3072;
constexpr int max_words = 256;

const Command commands[] = {
    {"mavo-create-gold", false, false},
    {"mavocmon-ni", true, false},
    {"mavo-img", true, false},
    {"mavo-util", true, false},
    {"mavo-session-list", false, false},
    {"mavo-provision", true, false},
    {"mavompc-start", true, false},
    {"mavo-print-get", true, false},
    {"ovs-vsctl", true, true},
    {"mavo-tap-control", true, true},
    {"useradd", true, true},
    {"usermod", true, true},
    {"userdel", true, true},
    {"groupadd", true, true},
    {"groupmod", true, true},
    {"groupdel", true, true},
    {"gluster", true, true},
    {"ipmitool", true, true},
    {"dmidecode", true, true},
    {"mavo-dump-storage-config", true, true},
    {"mount", true, true},
    {"timeout", true, true},
    {"mkdir", true, true},
    {"rm", true, true},
    {"ln", true, true},
    {"chmod", true, true},
    {"chown", true, true},
    {"umount", true, true},
    {"sh", true, true},
    {"ssh", true, true},
    {"cp", true, true},
    {"grep", true, true},
    {"mavo_net_vsctl", true, true},
    {"tunctl", true, true},
    {"ifconfig", true, true},
    {"mavo-local-cli", true, true},
    {"mavo-storage-util", true, true},
    {"mavo-common-cli.sh", true, true},
    {"qemu-img", true, true},
    {"get_storage_info.py", true, true},
    {"onekey-detect.py", true, true},
    {"collect_log_files.py", true, true},
    {"get_msstorage_info.py", true, true},
    {"ffmpeg_concat_video.py", true, true},
    {"apply-static-delta.sh", true, true},
    {"mount-ostree-data-disk.sh", true, true},
    {"umount-ostree-data-disk.sh", true, true},
    {"gluster_proxy_cli.py", true, true},
    {"rabbit_mq_cli.sh", true, true},
    {"san_storage_manage_dispatch.py", true, true},
    {"san-storage-util", true, true},
    {"mavo-pci-ctl.py", true, true},
    {"pstack", true, true},
    {"Pxe_Server_Deployment", true, true},
    {"ether-wake", true, true},
    {"command", true, true},
    {"mkfs.ntfs", true, true},
    {"mkntfs", true, true},
    {"parted", true, true},
    {"partprobe", true, true},
    {"losetup", true, true},
    {"fallocate", true, true},
    {"sync", true, true},
    {"rsync", true, true},
    {"unzip", true, true},
    {"iso2qcow2.bash", true, true},
    {"zip2qcow2.bash", true, true},
    {"-", true, false},
};

const char* const sbin_commands[] = {"useradd", "usermod", "userdel",   "groupadd",  "groupmod", "groupdel",
                                     "gluster", "ipmitool", "dmidecode", "ifconfig", "ether-wake", "mkfs.ntfs",
                                     "mkntfs",  "parted",   "partprobe", "losetup"};
const char* const bin_commands[] = {"mount", "timeout", "mkdir", "rm",  "ln",   "chmod",  "chown",
                                    "umount", "sh",     "ssh",   "cp",  "grep", "gluster_proxy_cli.py",
                                    "pstack", "fallocate", "sync", "rsync", "command", "unzip"};

volatile sig_atomic_t g_child = 0;
// Set while the command is being forked: a stop signal then waits for the child's pid, or the
// command would be left running with nobody to stop it.
volatile sig_atomic_t g_starting = 0;
volatile sig_atomic_t g_stop_requested = 0;

void on_exit_disconnect()
{
    if (MAVO::Svc::client.connected())
        MAVO::Svc::client.disconnect(true);
}

void on_stop_signal(int)
{
    signal(SIGTERM, SIG_IGN);
    if (g_child <= 0 && g_starting) {
        g_stop_requested = 1;
        return;
    }
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), SIGTERM);
    _exit(0);
}

bool in_list(const char* const* begin, const char* const* end, const std::string& name)
{
    for (auto p = begin; p != end; ++p)
        if (name == *p)
            return true;
    return false;
}

// Owned by root and writable by nobody else: a path another account could redirect is not
// trusted to lead to programs run as root.
bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The development prefix's program directory, when the link and what it leads to are root's.
bool trusted_prefix(std::string& target)
{
    struct stat lst, tst;
    if (lstat(prefix_dev, &lst) != 0 || !S_ISLNK(lst.st_mode) || lst.st_uid != 0)
        return false;
    char buf[max_path + 1];
    ssize_t n = readlink(prefix_dev, buf, max_path);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    if (stat(prefix_dev, &tst) != 0 || !S_ISDIR(tst.st_mode) || !root_only(tst))
        return false;
    target = buf;
    std::string bin = target + "/bin";
    struct stat bst;
    return stat(bin.c_str(), &bst) != 0 || root_only(bst);
}

void fail(int status, const std::string& message, const std::string& err_text)
{
    flog.ss << message;
    flog.log(PELOR_LOG_ERR);
    fprintf(stderr, "%s\n", err_text.c_str());
    exit(status);
}

bool all_digits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The account name behind a numeric id, and "root" for any account of uid 0, so that root's
// rules cannot be side-stepped by spelling. Empty for an id without an account.
std::string resolve_user(const std::string& given)
{
    if (all_digits(given)) {
        errno = 0;
        unsigned long id = strtoul(given.c_str(), nullptr, 10);
        struct passwd* pw = errno == 0 && id <= 0xfffffffeUL ? getpwuid(static_cast<uid_t>(id)) : nullptr;
        if (!pw)
            return "";
        return pw->pw_uid == 0 ? "root" : pw->pw_name;
    }
    if (struct passwd* pw = getpwnam(given.c_str()); pw && pw->pw_uid == 0)
        return "root";
    return given;
}

std::string read_input(bool& too_much)
{
    std::string input;
    char buf[4096];
    too_much = false;
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        input.append(buf, size_t(n));
        if (input.size() >= max_input) {
            too_much = true;
            break;
        }
    }
    return input;
}

int run_on_cluster_master(const std::vector<std::string>& words)
{
    MAVO::Svc::client.connect("mavo-mc-runas", 0);
    std::string input;
    if (cmd_reads_input(words)) {
        bool too_much = false;
        input = read_input(too_much);
        if (too_much) {
            flog.ss << "cannot handle more than " << max_input << " input bytes";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    MAVO::Svc::Request req;
    req << exec_request(words, input);
    int rc = req.send_recv();
    MAVO::Svc::client.disconnect(true);
    const std::string& data = req.data();
    if (!data.empty() && fwrite(data.data(), 1, data.size(), stdout) != data.size())
        rc = rc < 0 ? rc : -1;
    fflush(stdout);
    return rc;
}

int run_on_branch(const std::string& cluster, const std::string& user, const std::string& op_id,
                  const std::vector<std::string>& words)
{
    MAVO::Svc::client.connect("mavo-mc-runas", 0);
    MAVO::Svc::Request req;
    req << branch_request(cluster, user, op_id, words);
    int rc = req.send_recv();
    if (rc < 0) {
        flog.ss << "failed to forward request to branch";
        flog.log(PELOR_LOG_ERR);
        return rc;
    }
    return 0;
}

int run_the_command(MAVO::User& user, const Command& cmd, std::vector<std::string> words)
{
    int rc = cmd.as_named_user ? user.runas() : MAVO::mc_user.runas();
    if (rc < 0) {
        flog.ss << "runas failed";
        flog.log(PELOR_LOG_ERR);
        return 78;
    }
    clearenv();
    setenv("HOME", user.home().c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    setenv("USER", user.name().c_str(), 1);
    setenv("LOGNAME", user.name().c_str(), 1);
    setenv("PATH", "/bin:/usr/bin", 1);
    setenv("LD_LIBRARY_PATH", (std::string(ETCPATH) + "/libs").c_str(), 1);

    const std::string command = words[0];
    std::string path = program_path(command);
    words[0] = path;
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int fds[3] = {0, 1, 2};
    g_starting = 1;
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, path.c_str(), argv.data(), fds, 3, "");
    if (pid < 0) {
        g_starting = 0;
        if (g_stop_requested)
            _exit(0);
        flog.ss << "due to fork failure skipped running " << path;
        flog.log(PELOR_LOG_ERR);
        return 79;
    }
    g_child = pid;
    g_starting = 0;
    if (g_stop_requested) {
        kill(pid, SIGTERM);
        _exit(0);
    }
    int status = MAVO::Sys::waitpid(pid);
    if (status == 79 || status == 80) {
        flog.ss << "exec " << command << " failed";
        flog.log(PELOR_LOG_ERR);
        return 79;
    }
    return status;
}

}  // namespace

const Command* find_command(const std::string& name)
{
    for (const auto& c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string program_path(const std::string& command)
{
    std::string path;
    if (in_list(std::begin(sbin_commands), std::end(sbin_commands), command))
        path = "/usr/sbin/" + command;
    else if (in_list(std::begin(bin_commands), std::end(bin_commands), command))
        path = "/usr/bin/" + command;
    else if (std::string prefix; trusted_prefix(prefix))
        path = prefix + "/bin/" + command;
    else
        path = ::program_path(command);
    if (path.size() > max_path)
        path.resize(max_path);
    return path;
}

bool cmd_reads_input(const std::vector<std::string>& words)
{
    if (words.size() < 2 || words[0] != "mavo-util")
        return false;
    for (const char* opt : {"--authenticate", "--change-password", "--dt-list", "--dt-shutdown", "--dt-abort",
                            "--dt-revert"})
        if (words[1] == opt)
            return true;
    return false;
}

std::string invoked_as(int argc, char** argv)
{
    std::vector<const char*> args(argv, argv + argc);
    args.push_back(nullptr);
    std::string text = MAVO::Log::command_text(args.data());
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    text = " " + text;
    if (text.size() > max_path)
        text = text.substr(0, max_path) + "...";
    return text;
}

std::string exec_request(const std::vector<std::string>& words, const std::string& input)
{
    std::string text = "mavo_route: cm\nrsvp: true\nmavo_cmd: exec\nargs: " + std::to_string(words.size()) + "\n";
    for (size_t i = 0; i < words.size(); ++i)
        text += "arg" + std::to_string(i) + ": " + words[i] + "\n";
    return text + "__DATA__\n" + input;
}

std::string branch_request(const std::string& cluster, const std::string& user, const std::string& op_id,
                           const std::vector<std::string>& words)
{
    std::string text = "mavo_route: branch\ncluster: " + cluster + "\nmavo_cmd: run_on_branch\nusername: " + user +
                       "\nop_id: " + op_id + "\n";
    for (size_t i = 0; i < words.size(); ++i)
        text += "arg" + std::to_string(i) + ": " + words[i] + "\n";
    return text;
}

int runas_main(int argc, char** argv)
{
    atexit(on_exit_disconnect);
    if (geteuid() != 0) {
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        args[0] = const_cast<char*>(installed_path);
        execv(installed_path, args.data());
        MAVO::log.printf(PELOR_LOG_ERR, "execv %s failed: %s", installed_path, strerror(errno));
        return 85;
    }
    if (access(log_marker, F_OK) == 0) {
        MAVO::log.append_to_file(log_path);
        MAVO::log.start(argv[0], "mavo-mc-runas", PELOR_BUILD_STAMP, false);
        MAVO::log.set_prefix("[%d]", static_cast<int>(getpid()));
        flog.ss << "Invoked as:" << invoked_as(argc, argv);
        flog.log(PELOR_LOG_NOTE);
    } else {
        MAVO::log.set_level(PELOR_LOG_DISABLED);
    }
    pelor_set_paths();
    const bool isolated_gw = MAVO::env->get_yn("MAVO_ISOLATED_GATEWAY", false);

    if (argc < 3 || argc > max_words) {
        printf("\n usage: mavo-mc-runas <username|numeric-id> <command> [<args>...]\n");
        return 20;
    }
    const std::string resolved = resolve_user(argv[1]);
    std::unique_ptr<MAVO::User> user(MAVO::User::create(resolved.empty() ? argv[1] : resolved, false));
    if (!isolated_gw && (resolved.empty() || !user->is_valid())) {
        flog.ss << "invalid user: " << argv[1];
        flog.log(PELOR_LOG_ERR);
        return 21;
    }

    std::string branch, op_id;
    int first = 2;
    if (std::string(argv[2]) == "--branch") {
        if (argc < 8)
            fail(20, "missing arguments for --branch", "missing arguments for --branch");
        if (std::string(argv[4]) != "--op-id")
            fail(20, "missing --op-id", "missing --op-id");
        branch = argv[3];
        op_id = argv[5];
        first = 6;
        if (branch == MAVO::env->get_str("MAVO_CLUSTER_UUID"))
            branch.clear();
    }
    const std::string name = argv[first];
    const Command* cmd = find_command(name);
    if (!cmd)
        fail(82, "command " + name + " not supported", "command " + name + " not supported");

    const bool named_root = resolved == "root";
    const uid_t caller = getuid();
    const uid_t svc = MAVO::mc_user.uid();
    if (!isolated_gw && named_root && !cmd->root_allowed)
        fail(85, "command " + name + " cannot be run as root", "command " + name + " cannot be run as root");
    // Checked on an isolated gateway too: what is forwarded runs with the cluster's rights.
    if ((!named_root && caller != svc) || (named_root && caller != 0 && caller != svc)) {
        const std::string& account = MAVO::mc_user.name();
        fail(23, "command " + name + " must run as " + account, "command " + name + " must run as " + account);
    }

    std::vector<std::string> words(argv + first, argv + std::min(argc, first + 255));
    if (isolated_gw)
        return -run_on_cluster_master(words) & 0xff;
    if (!branch.empty())
        return run_on_branch(branch, argv[1], op_id, words) & 0xff;

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return run_the_command(*user, *cmd, words);
}

}  // namespace runas
