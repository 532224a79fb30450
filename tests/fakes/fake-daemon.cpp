// Stand-in for the daemons the node service starts (mavocmd, mavompcd, mavosmartd,
// mavobranchd, pelor-p2pclient, dhcpd) and for a desktop runtime (pelor-runtime). Installed
// under each of those names; what it does depends on the name it was started as.
//
// Every start appends to /var/log/mavo/fake/<name>.log:
//   start pid=<pid> args=<arguments after the program>
//   registered rc=<result of the real client's connect>
//   SIGUSR1 | SIGTERM | service gone | exit <status>
// The k-th start (counted by the "start" lines already in the log) takes the k-th word of
// /var/lib/mavo/fake/<name>.exit: a number makes it exit with that status right after it
// registered, "kill" makes it die by SIGKILL, "stay" (or no word) keeps it running until the
// service's process disappears or SIGTERM arrives.
//
// The product daemons register through MAVO::Svc::client (instance from "-test N" or the
// variable PELOR_FAKE_INSTANCE); dhcpd and pelor-runtime do not register and run until their
// parent goes away (dhcpd) or SIGTERM (both).
//
// Started as pelor-runtime with the runtime's options (-N user -C desktop [-T n] [-I n:m] ...,
// as the launcher stand-in passes them), it plays a desktop runtime. Its report is the record
// file /var/lib/mavo/fake/runtime-<user>-<desktop>.report (or pelor-runtime.report); without
// one it never registers and waits for SIGTERM. With one it:
//   - forks a child that plays QEMU (its lines in the log begin "qemu <pid>");
//   - connects as pelor-runtime and sends "register_new_session" with the report's lines plus
//     r_pid (its own pid) and v_pid (the QEMU child), unless the report gives them;
//   - on SIGUSR1 pulls "get_message" until -7 and logs each message; a message with a svc_id
//     is answered with its own lines, "mavo_response: true" and "answer: fake";
//   - on SIGUSR2 reads the report again and sends it as "update_session";
//   - ends on SIGTERM, or when the service closes its connection or goes away.
// Keys "fake.*" of the report steer it and are not sent: "fake.qemu: ignore-term" makes the
// QEMU child ignore SIGTERM (it logs each), "fake.qemu: none" starts none; "fake.r_pid" and
// "fake.v_pid" replace the reported pids ("parent": this process's parent, "self": its own
// pid, or a number); "fake.on_term: notices" makes it send a notice routed to the cluster
// master ("fake_last_words") and its orderly disconnect right before it ends on SIGTERM. Every
// line it logs begins with its pid.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"

namespace {

volatile sig_atomic_t g_usr1 = 0;
volatile sig_atomic_t g_term = 0;

void on_usr1(int) { g_usr1 = 1; }
void on_term(int) { g_term = 1; }

std::string g_log;

void note(const std::string& line)
{
    int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0)
        return;
    // Runtimes run as the service account, the daemons as root: all write the same logs.
    fchmod(fd, 0666);
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

int count_starts()
{
    std::ifstream in(g_log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.compare(0, 6, "start ") == 0)
            ++n;
    return n;
}

std::string plan_word(const std::string& name, int index)
{
    std::ifstream in("/var/lib/mavo/fake/" + name + ".exit");
    std::string word;
    for (int i = 0; in >> word; ++i)
        if (i == index)
            return word;
    return "stay";
}

volatile sig_atomic_t g_usr2 = 0;
void on_usr2(int) { g_usr2 = 1; }

std::string flat(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (char& c : text)
        if (c == '\n')
            c = ';';
    return text;
}

struct Runtime_args {
    std::string user, desktop, pool_instance;
    int instance = 0;
};

std::string report_text(const Runtime_args& a)
{
    for (std::string path : {"/var/lib/mavo/fake/runtime-" + a.user + "-" + a.desktop + ".report",
                             std::string("/var/lib/mavo/fake/pelor-runtime.report")}) {
        std::ifstream in(path);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }
    }
    return "";
}

long pid_setting(const std::string& value, long fallback)
{
    if (value.empty())
        return fallback;
    if (value == "parent")
        return getppid();
    if (value == "self")
        return getpid();
    return atol(value.c_str());
}

[[noreturn]] void play_qemu(bool ignore_term)
{
    std::string me = "qemu " + std::to_string(getpid());
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGTERM, on_term);
    note(me + " start");
    // A safety net: a QEMU left behind by a failed test ends by itself.
    for (int i = 0; i < 20 * 300; ++i) {
        usleep(50 * 1000);
        if (g_term) {
            g_term = 0;
            if (!ignore_term) {
                note(me + " SIGTERM, exiting");
                _exit(0);
            }
            note(me + " SIGTERM ignored");
        }
    }
    _exit(0);
}

// The lines sent for a report: the record without the fake.* keys, then the pids.
std::string report_lines(const std::string& text, long r_pid, long v_pid)
{
    MAVO::Util::Map m;
    m.parse(text);
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 5, "fake.") != 0 && !line.empty())
            out += line + "\n";
    out += "r_pid: " + std::to_string(pid_setting(m["fake.r_pid"], r_pid)) + "\n";
    out += "v_pid: " + std::to_string(pid_setting(m["fake.v_pid"], v_pid)) + "\n";
    return out;
}

[[noreturn]] void run_desktop_runtime(const Runtime_args& a)
{
    std::string me = std::to_string(getpid());
    signal(SIGUSR2, on_usr2);
    std::string text = report_text(a);
    if (text.empty()) {
        note(me + " no report, not registering");
        for (;;) {
            usleep(50 * 1000);
            if (g_term) {
                note(me + " SIGTERM");
                _exit(0);
            }
        }
    }
    MAVO::Util::Map conf;
    conf.parse(text);
    pid_t qemu = 0;
    if (conf["fake.qemu"] != "none") {
        qemu = fork();
        if (qemu == 0)
            play_qemu(conf["fake.qemu"] == "ignore-term");
    }
    MAVO::Svc::client.handles_service_disconnects();
    int rc = MAVO::Svc::client.connect("pelor-runtime", a.instance);
    if (rc < 0) {
        note(me + " connect rc=" + std::to_string(rc));
        _exit(107);
    }
    {
        MAVO::Svc::Request reg;
        reg << "mavo_cmd: register_new_session\n" << report_lines(text, getpid(), qemu);
        rc = reg.send_recv();
        note(me + " registered rc=" + std::to_string(rc) + " reply=" + flat(reg.str()));
    }
    for (;;) {
        if (MAVO::Svc::client.msleep(50) < 0) {
            note(me + " connection closed");
            _exit(0);
        }
        if (g_term) {
            note(me + " SIGTERM");
            if (conf["fake.on_term"] == "notices") {
                // A runtime's last words, sent right before it ends: a notice for the cluster
                // master and the orderly disconnect.
                MAVO::Svc::Request last;
                last << "mavo_route: cm\nmavo_cmd: fake_last_words\nusername:" << a.user << "\n";
                last.send();
                MAVO::Svc::client.disconnect(true);
            }
            _exit(0);
        }
        if (MAVO::Svc::client.health_check() < 0) {
            note(me + " service gone");
            _exit(0);
        }
        if (g_usr2) {
            g_usr2 = 0;
            MAVO::Svc::Request up;
            up << "mavo_cmd: update_session\n" << report_lines(report_text(a), getpid(), qemu);
            note(me + " update rc=" + std::to_string(up.send()));
        }
        if (g_usr1) {
            g_usr1 = 0;
            note(me + " SIGUSR1");
            for (;;) {
                MAVO::Svc::Request get;
                get << "mavo_cmd: get_message\n";
                int got = get.send_recv();
                if (got < 0) {
                    note(me + " get_message rc=" + std::to_string(got));
                    break;
                }
                note(me + " message " + flat(get.str()));
                if (!get["svc_id"].empty()) {
                    MAVO::Svc::Request answer;
                    answer << get.str() << "mavo_response: true\nanswer: fake\n";
                    answer.send();
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string name = argv[0];
    if (auto slash = name.rfind('/'); slash != std::string::npos)
        name = name.substr(slash + 1);
    mkdir("/var/log/mavo/fake", 0755);
    g_log = "/var/log/mavo/fake/" + name + ".log";

    int instance = getenv("PELOR_FAKE_INSTANCE") ? atoi(getenv("PELOR_FAKE_INSTANCE")) : 0;
    std::string args;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            args += " ";
        args += argv[i];
        if (strcmp(argv[i], "-test") == 0 && i + 1 < argc)
            instance = atoi(argv[i + 1]);
    }
    int index = count_starts();
    note("start pid=" + std::to_string(getpid()) + " args=" + args);

    if (name == "pelor-runtime") {
        Runtime_args a;
        for (int i = 1; i + 1 < argc; ++i) {
            std::string opt = argv[i];
            if (opt == "-N")
                a.user = argv[++i];
            else if (opt == "-C")
                a.desktop = argv[++i];
            else if (opt == "-T")
                a.instance = atoi(argv[++i]);
            else if (opt == "-I")
                a.pool_instance = argv[++i];
        }
        if (!a.user.empty() && !a.desktop.empty()) {
            signal(SIGUSR1, on_usr1);
            signal(SIGTERM, on_term);
            run_desktop_runtime(a);
        }
    }

    signal(SIGUSR1, on_usr1);
    signal(SIGTERM, on_term);

    bool registers = name != "dhcpd" && name != "pelor-runtime";
    if (registers) {
        MAVO::Svc::client.handles_service_disconnects();
        int rc = MAVO::Svc::client.connect(name, instance);
        note("registered rc=" + std::to_string(rc));
    }
    std::string word = plan_word(name, index);
    if (word == "kill") {
        note("exit SIGKILL");
        kill(getpid(), SIGKILL);
    }
    if (word != "stay") {
        int status = atoi(word.c_str());
        note("exit " + std::to_string(status));
        if (registers)
            MAVO::Svc::client.disconnect(true);
        _exit(status);
    }
    pid_t parent = getppid();
    for (;;) {
        usleep(50 * 1000);
        if (g_usr1) {
            g_usr1 = 0;
            note("SIGUSR1");
        }
        if (g_term) {
            note("SIGTERM");
            _exit(0);
        }
        if (registers) {
            if (MAVO::Svc::client.health_check() < 0) {
                note("service gone");
                _exit(0);
            }
        } else if (name == "dhcpd" && getppid() != parent) {
            note("service gone");
            _exit(0);
        }
    }
}
