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

#include "mavo/pelorprod.h"

namespace {

volatile sig_atomic_t g_usr1 = 0;
volatile sig_atomic_t g_term = 0;

void on_usr1(int) { g_usr1 = 1; }
void on_term(int) { g_term = 1; }

std::string g_log;

void note(const std::string& line)
{
    int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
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
