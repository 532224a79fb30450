// The private RabbitMQ broker of a test program.
#include "rabbitmq_fixture.h"

#include "loopback_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelor_test {

namespace {

const char server_program[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char ctl_program[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";
// A cold Erlang VM on a busy CI machine can take well over a minute to boot the broker.
constexpr int start_timeout_s = 240;
constexpr int stop_timeout_s = 60;

// status is the exit code, 128 + the signal number for a killed command, or -1 when no pipes could
// be made.
struct Child_result {
    int status = -1;
    std::string out;
    std::string err;
};

// The result points into the strings of v, so v must outlive it and stay unchanged; the closing
// null pointer is what execve() needs to find the end.
std::vector<char*> c_vector(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const auto& s : v)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Returns the child's pid, or -1 when fork() failed. A program that cannot be executed shows up
// only later, as exit status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            int err_fd, bool own_group) {
    // Built before the fork: other threads may be running, and a child forked from such a process
    // should not allocate memory.
    auto args = c_vector(argv);
    auto envp = c_vector(env);
    pid_t pid = fork();
    if (pid == 0) {
        // With its own group, whose id is the child's pid, the command and the processes it starts
        // can be killed together through kill(-pid).
        if (own_group)
            setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(args[0], args.data(), envp.data());
        // _exit() rather than exit(), so that the child does not run the test program's exit
        // handlers or flush its copied buffers.
        _exit(127);
    }
    return pid;
}

// Runs a command to its end with a deadline; both outputs captured.
Child_result run_captured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_s) {
    Child_result r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    pid_t pid = spawn(argv, env, out[1], err[1], true);
    // The parent's copies of the write ends must go, or the reads below would never see the end of
    // the output.
    close(out[1]);
    close(err[1]);
    std::string err_text;
    // Both pipes are drained at the same time: a command that fills one while we read only the
    // other would block, and neither side would go on.
    std::thread err_reader([&] { err_text = read_to_end(err[0]); });
    std::thread killer;
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
    // The deadline works by killing the whole group, which closes the write ends and so lets the
    // blocked reads end. The command's status is then 128 + 9 = 137.
    killer = std::thread([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(timeout_s), [&] { return done; }))
            kill(-pid, SIGKILL);
    });
    r.out = read_to_end(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    {
        // Set under the mutex, so that the killer cannot miss the change between testing done and
        // going to sleep.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    killer.join();
    // err_text belongs to the reader thread until this join.
    err_reader.join();
    close(out[0]);
    close(err[0]);
    r.err = err_text;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

void write_text(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
    // Closed before the test, since buffered text may fail to be written only at this point.
    f.close();
    if (!f || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

std::string random_token(std::size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device rd;
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += alphabet[rd() % 26];
    return s;
}

}  // namespace

int free_tcp_port() {
    // Of the picked band: no connection of the sandbox takes it as its source port meanwhile.
    const int port = unused_port();
    if (port < 0)
        throw std::runtime_error("cannot find a free port");
    return port;
}

// An exception leaving a constructor means that the destructor does not run, so each failed
// attempt calls stop() itself. The time is measured after that stop(), so a slow shutdown counts
// towards the 60 s too. When both attempts fail, the exception carries both messages.
Rabbitmq_broker::Rabbitmq_broker(const Rabbitmq_options& options) : m_options(options) {
    // A start that failed quickly (a crash, a port taken meanwhile) is tried once more; one that
    // used up its deadline is not, so the test stays within its own time limit.
    const auto began = std::chrono::steady_clock::now();
    try {
        start_once();
        return;
    } catch (const std::exception& e) {
        stop();
        if (std::chrono::steady_clock::now() - began > std::chrono::seconds(60))
            throw;
        try {
            start_once();
        } catch (const std::exception& again) {
            stop();
            throw std::runtime_error(std::string(e.what()) + "\nretry: " + again.what());
        }
    }
}

Rabbitmq_broker::~Rabbitmq_broker() { stop(); }

// The caller's environment without its RabbitMQ, Erlang, home and locale settings, then our own
// values. The server and rabbitmqctl both get this, so they agree on the cookie under HOME and on
// the files in the temporary directory.
std::vector<std::string> Rabbitmq_broker::environment() const {
    const std::string d = m_dir->path();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("RABBITMQ_", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("ERL_", 0) == 0 ||
            v.rfind("LC_ALL=", 0) == 0 || v.rfind("LANG=", 0) == 0)
            continue;
        env.push_back(v);
    }
    const std::vector<std::string> own = {
        "HOME=" + d + "/home",
        "LANG=C.UTF-8",
        "LC_ALL=C.UTF-8",
        "RABBITMQ_NODENAME=" + m_node,
        "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
        "RABBITMQ_NODE_PORT=" + std::to_string(m_port),
        "RABBITMQ_DIST_PORT=" + std::to_string(m_dist_port),
        "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
        "RABBITMQ_LOG_BASE=" + d + "/log",
        "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
        "RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
        "RABBITMQ_PID_FILE=" + d + "/rabbit.pid",
    };
    env.insert(env.end(), own.begin(), own.end());
    return env;
}

// Needs a stopped broker: replacing m_dir deletes the directory of the attempt before. Each
// attempt picks a new directory, node name and ports (except a port fixed by the options), and
// throws on failure, leaving the clean-up to the constructor.
void Rabbitmq_broker::start_once() {
    m_dir = std::make_unique<Temp_dir>("pelor-rabbitmq");
    const std::string d = m_dir->path();
    // Test programs in separate PID namespaces can have equal pids, so random letters follow: pid
    // 2 may give "mavotest2QXBA@localhost".
    m_node = "mavotest" + std::to_string(getpid()) + random_token(4) + "@localhost";
    m_port = m_options.port > 0 ? m_options.port : free_tcp_port();
    // A port fixed by the options did not come from free_tcp_port(), so the picked one could equal
    // it.
    do
        m_dist_port = free_tcp_port();
    while (m_dist_port == m_port);
    if (m_options.tls) {
        do
            m_tls_port = free_tcp_port();
        while (m_tls_port == m_port || m_tls_port == m_dist_port);
    }

    for (const char* sub : {"/home", "/mnesia", "/log"})
        if (mkdir((d + sub).c_str(), 0700) != 0)
            throw std::runtime_error("mkdir " + d + sub + " failed");
    // The server and the command-line tool must share one cookie; made here so neither of them
    // creates its own while the other starts.
    write_text(d + "/home/.erlang.cookie", random_token(20), 0400);
    write_text(d + "/rabbitmq-env.conf", "", 0644);
    // An empty Erlang list: no plugins are enabled.
    write_text(d + "/enabled_plugins", "[].\n", 0644);
    write_text(d + "/advanced.config", "[].\n", 0644);
    std::string conf = "listeners.tcp.default = 127.0.0.1:" + std::to_string(m_port) + "\n" +
                       "loopback_users = none\n"
                       "log.file.level = info\n";
    if (m_options.tls) {
        const std::string t = m_options.tls_dir;
        // Every address of the test's own network namespace, so that a test can reach the
        // broker under a name its certificate does not carry (127.0.0.2).
        conf += "listeners.ssl.default = " + std::to_string(m_tls_port) + "\n" +
                "ssl_options.cacertfile = " + t + "/ca.pem\n" +
                "ssl_options.certfile = " + t + "/server.pem\n" +
                "ssl_options.keyfile = " + t + "/server.key\n" +
                "ssl_options.verify = verify_none\n"
                "ssl_options.fail_if_no_peer_cert = false\n";
    }
    write_text(d + "/rabbitmq.conf", conf, 0644);

    const auto env = environment();
    int out = open((d + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        throw std::runtime_error("cannot create the broker's output file");
    m_pid = spawn({server_program}, env, out, out, true);
    // The child holds its own duplicates as standard output and error.
    close(out);
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + std::string(server_program));

    // Waits on the file named by RABBITMQ_PID_FILE, so both paths must match. Our deadline is 240
    // + 30 = 270 s, which leaves rabbitmqctl time to report its own timeout before it would be
    // killed.
    Child_result w = run_captured({ctl_program, "-n", m_node, "wait", "--timeout",
                                   std::to_string(start_timeout_s), d + "/rabbit.pid"},
                                  env, start_timeout_s + 30);
    if (w.status != 0)
        throw std::runtime_error("broker did not start (" + std::to_string(w.status) +
                                 "): " + w.out + w.err + "\n" + output_tail());

    // The virtual host and the user do not depend on each other: make them side by side.
    Child_result vhost_result, user_result;
    std::thread vhost_maker([&] { vhost_result = run_captured({ctl_program, "-n", m_node, "add_vhost", vhost}, env, 120); });
    user_result = run_captured({ctl_program, "-n", m_node, "add_user", m_user, m_password}, env, 120);
    // Joined before the results are read, and before the permissions, which need both the virtual
    // host and the user to exist. The three patterns grant configure, write and read on every
    // name.
    vhost_maker.join();
    if (vhost_result.status != 0 || user_result.status != 0)
        throw std::runtime_error("broker set-up failed: " + vhost_result.err + user_result.err);
    Child_result perms = run_captured(
        {ctl_program, "-n", m_node, "set_permissions", "-p", vhost, m_user, ".*", ".*", ".*"}, env,
        120);
    if (perms.status != 0)
        throw std::runtime_error("broker set-up failed: " + perms.err);
}

// At most the last 4000 bytes of what the server printed, for the message of a failed start.
std::string Rabbitmq_broker::output_tail() const {
    if (!m_dir)
        return "";
    std::ifstream f(m_dir->path() + "/server.out");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

// Gives up after 120 s; a command killed then returns 137.
std::pair<int, std::string> Rabbitmq_broker::ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ctl_program, "-n", m_node};
    argv.insert(argv.end(), args.begin(), args.end());
    Child_result r = run_captured(argv, environment(), 120);
    return {r.status, r.status == 0 ? r.out : r.out + r.err};
}

// Does nothing when no broker was started or it is already stopped, so calling it before the
// destructor does is fine.
void Rabbitmq_broker::stop() {
    if (m_pid <= 0)
        return;
    // The start script turns SIGTERM into an orderly stop of the node.
    kill(m_pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // Polls every 100 ms, 60 * 10 = 600 times at most, so about 60 s; done stays 0 if the broker
    // is still running after that.
    for (int i = 0; i < stop_timeout_s * 10 && done == 0; ++i) {
        done = waitpid(m_pid, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Whatever is left of the broker's process group goes now.
    kill(-m_pid, SIGKILL);
    // Still unreaped, but just killed, so this wait collects it and leaves no zombie.
    if (done == 0)
        waitpid(m_pid, &status, 0);
    m_pid = -1;
}

}  // namespace pelor_test
