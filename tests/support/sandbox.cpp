#include "sandbox.h"

#include "loopback_ports.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pwd.h>

namespace fs = std::filesystem;

namespace pelor_test {

namespace {

bool g_in_sandbox = false;
int g_host_root = -1;
uid_t g_uid = static_cast<uid_t>(-1);
gid_t g_gid = static_cast<gid_t>(-1);

const char* const k_hostname = "pelor-test";

[[noreturn]] void die(const std::string& what, int err = errno)
{
    std::fprintf(stderr, "pelor test sandbox: %s: %s\n", what.c_str(), std::strerror(err));
    std::fflush(stderr);
    _exit(1);
}

void make_dirs(const std::string& path, mode_t mode = 0755)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            die("mkdir " + cur);
    }
}

void mount_tmpfs(const std::string& dir, const std::vector<std::string>& subdirs)
{
    make_dirs(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        die("mount tmpfs on " + dir);
    for (const auto& sub : subdirs)
        make_dirs(dir + "/" + sub);
}

void bring_up_loopback()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        die("socket");
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        die("SIOCGIFFLAGS lo");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
        die("SIOCSIFFLAGS lo");
    close(s);
}

// The kernel's own port choices kept off the fixed ports and the picked band (loopback_ports.h).
void narrow_automatic_ports()
{
    std::ofstream out("/proc/sys/net/ipv4/ip_local_port_range");
    out << automatic_ports_first << " " << automatic_ports_last << "\n";
    out.close();
    if (!out)
        die("write /proc/sys/net/ipv4/ip_local_port_range");
}

std::string slurp_or_die(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Drops the lines whose first field is `name`; collects the numbers of the third field.
std::string strip_entries(const std::string& text, const std::string& name, std::set<long>& ids)
{
    std::string out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        auto c1 = line.find(':');
        if (c1 != std::string::npos && line.compare(0, c1, name) == 0 && c1 == name.size())
            continue;
        auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 != std::string::npos)
            ids.insert(std::strtol(line.c_str() + c2 + 1, nullptr, 10));
        out += line + "\n";
    }
    return out;
}

void write_or_die(const std::string& path, const std::string& text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        die("create " + path);
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("write " + path);
        off += static_cast<size_t>(n);
    }
    if (fchmod(fd, mode) != 0)
        die("chmod " + path);
    close(fd);
}

// Puts the service account into copies of /etc/passwd and /etc/group, and the host name into a
// copy of /etc/hosts, that are bind-mounted over the originals. The copies live on a tmpfs that
// is detached from its staging directory at once, so nothing is left behind on the machine.
void add_etc_files()
{
    const std::string& name = service_user();
    if (name.empty() || name.find_first_of(":\n/") != std::string::npos)
        die("bad PELOR_MC_USER \"" + name + "\"", EINVAL);

    std::set<long> uids, gids;
    std::string passwd = strip_entries(slurp_or_die("/etc/passwd"), name, uids);
    std::string group = strip_entries(slurp_or_die("/etc/group"), name, gids);
    long id = 999;
    while (id >= 100 && (uids.count(id) || gids.count(id)))
        --id;
    if (id < 100)
        die("no free uid/gid for the service account", ENOSPC);
    g_uid = static_cast<uid_t>(id);
    g_gid = static_cast<gid_t>(id);

    const std::string home = service_home();
    passwd += name + ":x:" + std::to_string(id) + ":" + std::to_string(id) +
              ":mavo service:" + home + ":/bin/sh\n";
    group += name + ":x:" + std::to_string(id) + ":\n";

    char staging[] = "/tmp/pelor-sandbox-XXXXXX";
    if (!mkdtemp(staging))
        die("mkdtemp");
    if (mount("tmpfs", staging, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0)
        die("mount tmpfs on staging dir");
    const std::string s = staging;
    // The host name resolves without a name server (there is none in the private network).
    std::string hosts;
    std::stringstream old_hosts(slurp_or_die("/etc/hosts"));
    for (std::string line; std::getline(old_hosts, line);) {
        std::stringstream fields(line);
        std::string address, alias;
        bool ours = false;
        fields >> address;
        while (fields >> alias)
            ours = ours || alias == k_hostname;
        if (!ours)
            hosts += line + "\n";
    }
    hosts += std::string("127.0.0.1\t") + k_hostname + "\n";
    const std::pair<const char*, const std::string*> files[] = {
        {"passwd", &passwd}, {"group", &group}, {"hosts", &hosts}};
    for (const auto& [file, text] : files) {
        write_or_die(s + "/" + file, *text, 0644);
        if (mount((s + "/" + file).c_str(), (std::string("/etc/") + file).c_str(), nullptr, MS_BIND,
                  nullptr) != 0)
            die(std::string("bind /etc/") + file);
    }
    if (umount2(staging, MNT_DETACH) != 0)
        die("detach staging dir");
    rmdir(staging);

    make_dirs(home, 0755);
    if (chown(home.c_str(), g_uid, g_gid) != 0)
        die("chown " + home);
}

// The source and build trees, as they lie on the machine, held open from before the sandbox's
// mounts: a test runs programs of them, and reads their fixtures, as other accounts (the service
// account, a desktop's user).
struct Held_tree {
    std::string path;
    int fd;
};

std::vector<Held_tree> hold_trees()
{
    std::vector<Held_tree> held;
    for (const char* tree : {PELOR_TEST_SOURCE_DIR, PELOR_TEST_BINARY_DIR}) {
        char* real = realpath(tree, nullptr);
        if (!real)
            continue;
        const std::string path = real;
        std::free(real);
        bool inside = false;
        for (const auto& h : held)
            inside = inside || path == h.path || path.rfind(h.path + "/", 0) == 0;
        if (inside)
            continue;
        const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            die("open " + path);
        held.push_back({path, fd});
    }
    return held;
}

void bind_back(const Held_tree& tree)
{
    make_dirs(tree.path);
    const std::string source = "/proc/self/fd/" + std::to_string(tree.fd);
    if (mount(source.c_str(), tree.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        die("bind " + tree.path + " back");
}

// Accounts other than a directory's owner pass it with the x bits of its group and of others: a
// process that keeps root's group (a test's child that only changed its uid) is judged by the
// group's.
constexpr mode_t k_pass = S_IXGRP | S_IXOTH;

// Lays an overlay over dir whose own directory lets every account pass (go+x): what lies in dir
// stays visible, and the machine's dir keeps its mode. The overlay's layer is a tmpfs, detached
// once the overlay holds it (by descriptor: dir may lie above its staging directory, which is
// then removed from under the overlay); the lower layer is named by descriptor too, as a comma
// or colon in its path would end the option.
void open_to_others(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        die("stat " + dir);
    const int lower = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lower < 0)
        die("open " + dir);
    char staging[] = "/tmp/pelor-sandbox-XXXXXX";
    if (!mkdtemp(staging))
        die("mkdtemp");
    const std::string s = staging;
    if (mount("tmpfs", staging, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
        die("mount tmpfs on staging dir");
    make_dirs(s + "/upper", 0700);
    make_dirs(s + "/work", 0700);
    if (chown((s + "/upper").c_str(), st.st_uid, st.st_gid) != 0 ||
        chmod((s + "/upper").c_str(), (st.st_mode & 07777) | k_pass) != 0)
        die("set the owner and mode of " + dir + "'s overlay");
    const int layer = open(staging, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (layer < 0)
        die("open staging dir");
    const std::string options =
        "lowerdir=/proc/self/fd/" + std::to_string(lower) + ",upperdir=" + s + "/upper,workdir=" + s + "/work";
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        die("lay an overlay over " + dir + " (it is closed to other accounts)");
    if (umount2(("/proc/self/fd/" + std::to_string(layer)).c_str(), MNT_DETACH) != 0)
        die("detach staging dir");
    close(layer);
    const bool under = s.rfind(dir + "/", 0) == 0;
    rmdir(under ? ("/proc/self/fd/" + std::to_string(lower) + s.substr(dir.size())).c_str() : staging);
    close(lower);
}

// Makes the held trees reachable at their own paths for every account: bound back where a
// sandbox mount hides them (a checkout under /home), and each directory above them that other
// accounts cannot pass (a home of mode 0700: root's, a user's) opened in this mount namespace
// only. Without it the programs a test runs as another account cannot even be started.
void reach_trees(const std::vector<Held_tree>& held)
{
    for (const auto& tree : held) {
        struct stat here, there;
        if (fstat(tree.fd, &there) != 0)
            die("fstat " + tree.path);
        if (stat(tree.path.c_str(), &here) != 0 || here.st_dev != there.st_dev || here.st_ino != there.st_ino)
            bind_back(tree);
    }
    for (const auto& tree : held) {
        std::vector<std::string> above;
        for (size_t slash = tree.path.find('/', 1); slash != std::string::npos;
             slash = tree.path.find('/', slash + 1))
            above.push_back(tree.path.substr(0, slash));
        std::string closed;
        for (const auto& dir : above) {
            struct stat st;
            if (stat(dir.c_str(), &st) != 0)
                die("stat " + dir);
            const bool passable = (st.st_mode & k_pass) == k_pass;
            if (closed.empty() && !passable)
                closed = dir;
            // Below the overlay, a closed directory's mode is changed in the overlay's layer.
            if (!closed.empty() && dir != closed && !passable &&
                chmod(dir.c_str(), (st.st_mode & 07777) | k_pass) != 0)
                die("chmod " + dir + " in the overlay");
            if (closed == dir)
                open_to_others(dir);
        }
        if (closed.empty())
            continue;
        // The overlay shows the trees under it as copies would be: the machine's own come back.
        for (const auto& other : held)
            if (other.path.rfind(closed + "/", 0) == 0)
                bind_back(other);
    }
}

// Everything that needs the new namespaces; runs as pid 1 of the new PID namespace.
void set_up_namespaces()
{
    const std::vector<Held_tree> held = hold_trees();
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        die("mount /proc");
    bring_up_loopback();
    narrow_automatic_ports();
    if (sethostname(k_hostname, std::strlen(k_hostname)) != 0)
        die("sethostname");
    mount_tmpfs("/var/run/mavo", {});
    mount_tmpfs("/var/lib/mavo", {});
    mount_tmpfs("/var/log/mavo", {"1"});
    mount_tmpfs("/usr/lib/mavo", {"bin", "etc", "doc", "GPL/bin"});
    mount_tmpfs("/home", {});
    add_etc_files();
    reach_trees(held);
    for (const auto& tree : held)
        close(tree.fd);
}

[[noreturn]] void run_init(pid_t runner, int status_fd)
{
    // Orphans of the tests are re-parented to us; reap them until the test process ends, then
    // hand its status to the outer process. Leaving kills whatever is still running in the
    // namespace.
    for (;;) {
        int st = 0;
        pid_t p = waitpid(-1, &st, 0);
        if (p < 0) {
            if (errno == EINTR)
                continue;
            die("waitpid");
        }
        if (p == runner) {
            ssize_t n = write(status_fd, &st, sizeof st);
            (void)n;
            _exit(0);
        }
    }
}

[[noreturn]] void run_outer(pid_t init, int status_fd)
{
    int st = 0;
    ssize_t n;
    do {
        n = read(status_fd, &st, sizeof st);
    } while (n < 0 && errno == EINTR);
    int init_st = 0;
    while (waitpid(init, &init_st, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof st)) {
        // The init died before the tests ended (it printed why).
        if (WIFEXITED(init_st))
            _exit(WEXITSTATUS(init_st) ? WEXITSTATUS(init_st) : 1);
        std::fprintf(stderr, "pelor test sandbox: init killed by signal %d\n", WTERMSIG(init_st));
        _exit(128 + WTERMSIG(init_st));
    }
    if (WIFEXITED(st))
        _exit(WEXITSTATUS(st));
    std::fprintf(stderr, "pelor test sandbox: test process killed by signal %d (%s)\n",
                 WTERMSIG(st), strsignal(WTERMSIG(st)));
    std::fflush(stderr);
    _exit(128 + WTERMSIG(st));
}

}  // namespace

void enter_sandbox()
{
    if (geteuid() != 0) {
        std::fprintf(
            stderr,
            "pelor test sandbox: the tests must run as root: they run in private mount, PID,\n"
            "network and UTS namespaces (run them as root, for example with scripts/test).\n");
        std::exit(1);
    }
    g_host_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_host_root < 0)
        die("open /");
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWPID) != 0)
        die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("make / rprivate");

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        die("pipe");
    std::fflush(nullptr);
    pid_t init = fork();
    if (init < 0)
        die("fork");
    if (init > 0) {
        close(pipefd[1]);
        run_outer(init, pipefd[0]);
    }
    close(pipefd[0]);
    // If the outer process is killed (for example by a ctest timeout), take the namespace down.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    set_up_namespaces();

    std::fflush(nullptr);
    pid_t runner = fork();
    if (runner < 0)
        die("fork");
    if (runner > 0)
        run_init(runner, pipefd[1]);
    close(pipefd[1]);
    g_in_sandbox = true;
}

bool in_sandbox()
{
    return g_in_sandbox;
}

int host_root_fd()
{
    return g_host_root;
}

const std::string& service_user()
{
    static const std::string name = [] {
        const char* v = std::getenv("PELOR_MC_USER");
        return std::string(v && *v ? v : "marun-mavo");
    }();
    return name;
}

std::string service_home()
{
    return "/home/" + service_user();
}

uid_t service_uid()
{
    if (g_uid == static_cast<uid_t>(-1))
        if (struct passwd* pw = getpwnam(service_user().c_str()))
            g_uid = pw->pw_uid;
    return g_uid;
}

gid_t service_gid()
{
    if (g_gid == static_cast<gid_t>(-1))
        if (struct passwd* pw = getpwnam(service_user().c_str()))
            g_gid = pw->pw_gid;
    return g_gid;
}

int open_tap(const std::string& name)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string install_fake(const std::string& name, const std::string& as)
{
    const std::string src = std::string(PELOR_TEST_FAKES_BIN) + "/" + name;
    const std::string dst = "/usr/lib/mavo/bin/" + (as.empty() ? name : as);
    std::error_code ec;
    fs::create_directories(fs::path(dst).parent_path(), ec);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw std::runtime_error("install_fake " + src + " -> " + dst + ": " + ec.message());
    if (chmod(dst.c_str(), 0755) != 0)
        throw std::runtime_error("chmod " + dst + ": " + std::strerror(errno));
    return dst;
}

void write_file(const std::string& path, const std::string& content, mode_t mode)
{
    std::error_code ec;
    auto parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent, ec);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("write_file " + path + ": " + std::strerror(errno));
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            throw std::runtime_error("write_file " + path + ": " + std::strerror(err));
        }
        off += static_cast<size_t>(n);
    }
    int rc = fchmod(fd, mode);
    int err = errno;
    close(fd);
    if (rc != 0)
        throw std::runtime_error("chmod " + path + ": " + std::strerror(err));
}

std::optional<std::string> try_read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return ss.str();
}

std::string read_to_end(int fd)
{
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

void write_service_settings(const std::string& node_extra)
{
    write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=" + service_user() + "\n" + node_extra);
    write_file(service_home() + "/.mavo-local/settings.cluster", "");
    write_file(service_home() + "/.mavo/settings.global.mc", "");
}

std::string read_file(const std::string& path)
{
    auto text = try_read_file(path);
    if (!text)
        throw std::runtime_error("read_file " + path + ": " + std::strerror(errno));
    return *text;
}

void mount_private_tmp(const std::vector<std::string>& also_keep)
{
    std::vector<std::string> trees = {PELOR_TEST_SOURCE_DIR, PELOR_TEST_BINARY_DIR};
    trees.insert(trees.end(), also_keep.begin(), also_keep.end());
    // Held open across the mount, which hides the trees' paths until they are bound back.
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string& tree : trees) {
        std::error_code ec;
        const std::string path = fs::weakly_canonical(tree, ec).string();
        if (ec || path.rfind("/tmp/", 0) != 0)
            continue;
        bool inside = false;
        for (const auto& k : kept)
            inside = inside || path == k.first || path.rfind(k.first + "/", 0) == 0;
        if (inside)
            continue;
        const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        kept.emplace_back(path, fd);
    }
    std::string failure;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        failure = std::string("mount tmpfs on /tmp: ") + std::strerror(errno);
    for (const auto& [path, fd] : kept) {
        if (failure.empty()) {
            std::error_code ec;
            fs::create_directories(path, ec);
            const std::string source = "/proc/self/fd/" + std::to_string(fd);
            if (ec || mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                failure = "bind " + path + " back into the private /tmp: " + std::strerror(ec ? ec.value() : errno);
        }
        close(fd);
    }
    if (!failure.empty())
        throw std::runtime_error(failure);
}

int run_in_child(const std::function<int()>& fn)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        int rc = 99;
        try {
            rc = fn();
        } catch (...) {
            rc = 99;
        }
        std::fflush(nullptr);
        _exit(rc);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    return st;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
}

Temp_dir::Temp_dir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
    path_ = buf.data();
}

Temp_dir::~Temp_dir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace pelor_test
