// Stand-in for the desktop's QEMU: speaks the human monitor on its standard input and output,
// serves the display listener it inherits as descriptor 8 and reports display and reset events
// as single bytes on descriptor 10, as the product's QEMU build does.
//
//   FAKE_QEMU_DIR=DIR fake-qemu [QEMU arguments...]   (DIR defaults to /var/lib/mavo/fake/qemu,
//                                                     for runs in a cleaned environment)
//     DIR/argv-N.txt     the arguments of run N (1, 2, ...), one a line
//     DIR/fds-N.txt      each descriptor run N inherited, one a line, taken before the
//                        stand-in opens anything: "FD KIND DEV:INO" (KIND chr, sock, fifo,
//                        reg, dir or other), so a test can tell which object each one is
//     DIR/fd-links-N.txt its descriptors from 3 up, "N <link target>" a line
//     DIR/hmp.txt        every monitor line received, one a line, as it arrived
//     DIR/reply.WORD     printed after a monitor command whose first word is WORD
//     DIR/reply.WORD.N   printed in its place after the Nth such command (N from 1), so a
//                        test can script a sequence ("info migrate" during a migration)
//     DIR/plan           line N is what run N does once its greeting is out:
//                        "stay" (default), "exit CODE", "signal SIG"
//   Every monitor line is echoed as QEMU 7.2's line editor does (see qemu_echo.h) before
//   its reply and the next prompt.
//   The plan "close" closes the monitor (descriptors 0 and 1) and lives on until killed.
//   Monitor commands: "slirp_add_exec 0 \":PATH\" A P" connects to the unix socket PATH as a
//   guest connection to service address A, port P would arrive (kept open until exit;
//   DIR/slirp.txt gets "A P connected" or "A P failed"); "system_reset" sends event byte 3;
//   "quit" exits 0; "fake_exit CODE" exits with CODE; "fake_signal SIG" raises SIG.
//   Each connection accepted on descriptor 8 gets the banner "PELOR-FAKE-DISPLAY <run>\n" and
//   event byte 1; its end of file gives event byte 2.
//     DIR/guest-script   played as the guest-service agent on descriptor 6 by a child that
//                        lives as long as this process (tests/fakes/guest_script.h); its
//                        answers go to DIR/guest-answers.txt. A run with "-incoming" holds
//                        a migrated guest: its agent waits for the monitor's "cont" (which
//                        writes DIR/cont-N) and then plays from the script's polling loop
//   "-qmp unix:PATH,server,nowait" makes it serve QMP on PATH, one client at a time: the
//   greeting, "qmp_capabilities" answered at once (it comes without a line end), and every
//   other command line recorded in DIR/qmp.txt and answered from DIR/qmp.EXECUTE.N (the Nth
//   command of that name) or else DIR/qmp.EXECUTE. An answer file's lines are written each
//   with CR LF, except that "@raw TEXT" writes TEXT alone (so one event can be split over two
//   writes), "@pause MS" waits before the next write and "@close" ends the connection (and adds "@close" to qmp.txt). The
//   targets of a "drive-backup" or a transaction's actions are written as QEMU writes a
//   backup: "FAKE-BACKUP NAME\n".
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qemu_echo.h"
#include "guest_script.h"

namespace {

std::string dir;
int run = 1;

void append(const std::string& name, const std::string& text)
{
    std::ofstream out(dir + "/" + name, std::ios::app);
    out << text;
}

void event(unsigned char byte)
{
    (void)!write(10, &byte, 1);
}

void say(const std::string& text)
{
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(1, text.data() + at, text.size() - at);
        if (n <= 0)
            exit(1);
        at += n;
    }
}

void act(const std::string& plan)
{
    std::istringstream in(plan);
    std::string what;
    int value = 0;
    in >> what >> value;
    if (what == "exit")
        exit(value);
    if (what == "close") {
        close(0);
        close(1);
        for (;;)
            pause();
    }
    if (what == "signal") {
        signal(value, SIG_DFL);
        raise(value);
    }
}

std::vector<int> guest_connections;

void slirp_connect(const std::string& line)
{
    const size_t start = line.find("\":"), end = line.find('"', start + 2);
    if (start == std::string::npos || end == std::string::npos)
        return;
    const std::string path = line.substr(start + 2, end - start - 2);
    std::istringstream rest(line.substr(end + 1));
    std::string address, port;
    rest >> address >> port;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool fits = path.size() < sizeof addr.sun_path;
    if (fits)
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = fd >= 0 && fits && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok)
        guest_connections.push_back(fd);
    else if (fd >= 0)
        close(fd);
    append("slirp.txt", address + " " + port + (ok ? " connected\n" : " failed\n"));
}

// Before anything is opened here, so every open descriptor is an inherited one.
std::string inherited_descriptors()
{
    std::ostringstream out;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            continue;
        const char* kind = S_ISCHR(st.st_mode)    ? "chr"
                           : S_ISSOCK(st.st_mode) ? "sock"
                           : S_ISFIFO(st.st_mode) ? "fifo"
                           : S_ISREG(st.st_mode)  ? "reg"
                           : S_ISDIR(st.st_mode)  ? "dir"
                                                  : "other";
        out << fd << " " << kind << " " << st.st_dev << ":" << st.st_ino << "\n";
    }
    return out.str();
}

std::string cont_file() { return dir + "/cont-" + std::to_string(run); }

void play_guest_script(bool incoming)
{
    FILE* script = fopen((dir + "/guest-script").c_str(), "r");
    if (!script)
        return;
    const pid_t parent = getpid();
    if (fork() != 0) {
        fclose(script);
        return;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    // A migrated guest's agent runs again only once the guest does.
    while (incoming && access(cont_file().c_str(), F_OK) != 0)
        usleep(20000);
    FILE* log = fopen((dir + "/guest-answers.txt").c_str(), "a");
    guest_script::play(6, script, log, incoming);
    // Keep the channel open, as an agent that has nothing more to say.
    for (;;)
        pause();
}

void command(const std::string& line)
{
    say(fake_qemu::line_editor_echo(line));
    append("hmp.txt", line + "\n");
    std::istringstream in(line);
    std::string word;
    in >> word;
    static std::map<std::string, int> seen;
    std::ifstream reply(dir + "/reply." + word + "." + std::to_string(++seen[word]));
    if (!reply)
        reply.open(dir + "/reply." + word);
    if (reply) {
        std::stringstream text;
        text << reply.rdbuf();
        say(text.str());
    }
    if (word == "slirp_add_exec")
        slirp_connect(line);
    else if (word == "system_reset")
        event(3);
    else if (word == "quit")
        exit(0);
    else if (word == "cont")
        std::ofstream(cont_file()) << "cont\n";
    else if (word == "fake_exit" || word == "fake_signal")
        act((word == "fake_exit" ? "exit " : "signal ") + line.substr(word.size()));
    say("(qemu) ");
}

// --- QMP ---

int qmp_listener = -1;
int qmp_client = -1;
std::string qmp_pending;
std::map<std::string, int> qmp_counts;

void qmp_listen(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string value = argv[i + 1];
        if (std::string(argv[i]) != "-qmp" || value.compare(0, 5, "unix:") != 0)
            continue;
        const std::string path = value.substr(5, value.find(',') - 5);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        qmp_listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(qmp_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(qmp_listener, 1) < 0) {
            close(qmp_listener);
            qmp_listener = -1;
        }
    }
}

void qmp_say(const std::string& text) { (void)!write(qmp_client, text.data(), text.size()); }

// The value of every "target":"..." of a compact JSON command.
std::vector<std::string> qmp_targets(const std::string& line)
{
    std::vector<std::string> out;
    const std::string key = "\"target\":\"";
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        const size_t from = at + key.size(), to = line.find('"', from);
        if (to != std::string::npos)
            out.push_back(line.substr(from, to - from));
    }
    return out;
}

void qmp_command(const std::string& line)
{
    append("qmp.txt", line + "\n");
    const std::string key = "\"execute\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return;
    const size_t from = at + key.size();
    const std::string name = line.substr(from, line.find('"', from) - from);
    if (name == "drive-backup" || name == "transaction")
        for (const std::string& target : qmp_targets(line)) {
            std::ofstream out(target);
            out << "FAKE-BACKUP " << target.substr(target.rfind('/') + 1) << "\n";
        }
    const int n = ++qmp_counts[name];
    std::ifstream script(dir + "/qmp." + name + "." + std::to_string(n));
    if (!script)
        script.open(dir + "/qmp." + name);
    std::string text;
    while (std::getline(script, text)) {
        if (text.compare(0, 7, "@pause ") == 0)
            usleep(1000 * atoi(text.c_str() + 7));
        else if (text.compare(0, 5, "@raw ") == 0)
            qmp_say(text.substr(5));
        else if (text == "@close") {
            append("qmp.txt", "@close\n");
            close(qmp_client);
            qmp_client = -1;
            return;
        }
        else
            qmp_say(text + "\r\n");
    }
}

void qmp_accept()
{
    const int c = accept(qmp_listener, nullptr, nullptr);
    if (c < 0)
        return;
    if (qmp_client >= 0)
        close(qmp_client);
    qmp_client = c;
    qmp_pending.clear();
    qmp_say("{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}, "
            "\"package\": \"fake\"}, \"capabilities\": [\"oob\"]}}\r\n");
}

void qmp_read()
{
    char buf[4096];
    const ssize_t n = read(qmp_client, buf, sizeof buf);
    if (n <= 0) {
        close(qmp_client);
        qmp_client = -1;
        return;
    }
    qmp_pending.append(buf, n);
    const size_t caps = qmp_pending.find("qmp_capabilities");
    if (caps != std::string::npos && qmp_pending.find('\n') == std::string::npos) {
        qmp_pending.clear();
        qmp_say("{\"return\": {}}\r\n");
        return;
    }
    size_t nl;
    while ((nl = qmp_pending.find('\n')) != std::string::npos) {
        const std::string line = qmp_pending.substr(0, nl);
        qmp_pending.erase(0, nl + 1);
        if (!line.empty())
            qmp_command(line);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string fds = inherited_descriptors();
    const char* d = getenv("FAKE_QEMU_DIR");
    dir = d ? d : "/var/lib/mavo/fake/qemu";
    while (std::ifstream(dir + "/argv-" + std::to_string(run) + ".txt"))
        ++run;
    std::string args;
    for (int i = 0; i < argc; ++i)
        args += std::string(argv[i]) + "\n";
    append("argv-" + std::to_string(run) + ".txt", args);
    append("fds-" + std::to_string(run) + ".txt", fds);
    // Which descriptors above 2 this run inherited, and what each is.
    std::string links;
    for (int fd = 3; fd < 64; ++fd) {
        char target[512];
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0)
            links += std::to_string(fd) + " " + std::string(target, n) + "\n";
    }
    append("fd-links-" + std::to_string(run) + ".txt", links);
    signal(SIGPIPE, SIG_IGN);

    say("QEMU 7.2.22 monitor - type 'help' for more information\r\n(qemu) ");

    std::string plan, line;
    std::ifstream plans(dir + "/plan");
    for (int i = 0; i < run && std::getline(plans, line); ++i)
        plan = i + 1 == run ? line : "";
    act(plan);
    bool incoming = false;
    for (int i = 1; i < argc; ++i)
        incoming = incoming || std::string(argv[i]) == "-incoming";
    play_guest_script(incoming);
    qmp_listen(argc, argv);

    std::vector<int> clients;
    std::string pending;
    int display = 8;  // a listener not opened arrives as /dev/null
    for (;;) {
        std::vector<pollfd> fds = {{0, POLLIN, 0}, {display, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        pollfd qmp[2] = {{qmp_listener, POLLIN, 0}, {qmp_client, POLLIN, 0}};
        fds.insert(fds.end(), qmp, qmp + 2);
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        const pollfd qmp_listen_ready = fds[fds.size() - 2], qmp_client_ready = fds[fds.size() - 1];
        fds.resize(fds.size() - 2);
        if (qmp_client_ready.fd >= 0 && qmp_client_ready.revents)
            qmp_read();
        if (qmp_listen_ready.fd >= 0 && qmp_listen_ready.revents)
            qmp_accept();
        if (fds[0].revents) {
            char buf[4096];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                return 0;  // the monitor went away: the supervisor is gone
            pending.append(buf, n);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                command(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        if (fds[1].revents & POLLIN) {
            const int c = accept(8, nullptr, nullptr);
            if (c < 0 && errno == ENOTSOCK)
                display = -1;
            if (c >= 0) {
                const std::string banner = "PELOR-FAKE-DISPLAY " + std::to_string(run) + "\n";
                (void)!write(c, banner.data(), banner.size());
                clients.push_back(c);
                event(1);
            }
        } else if (fds[1].revents) {
            display = -1;
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            char buf[512];
            if (read(fds[i].fd, buf, sizeof buf) <= 0) {
                close(fds[i].fd);
                clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                event(2);
            }
        }
    }
}
