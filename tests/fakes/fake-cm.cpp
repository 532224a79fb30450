// Stand-in cluster master for tests: listens on the cluster-master port, speaks the link's frame
// (MAVO::Cm::Msg), records every frame, answers the requests that nodes forward to it and sends
// the operations that a test drops into a directory. Any number of nodes may connect.
//
//   fake-cm [-test N | -port N] [options]
//     -test N              listen on instance N's cluster-master port (MAVO::get_mavocmd_port)
//     -port N              listen on port N (0: the system picks one, see -portfile)
//     -addr ADDR           listen on that IPv4 address only (default: every address)
//     -log FILE            log file (default: standard error)
//     -level NAME          log level (default INFO)
//     -record DIR          every frame is written to DIR/NNNNNN-<from>-<mavo_cmd>.txt exactly as it
//                          went (as fake-pelorprod -record does); <from> is "node" for a frame a node
//                          sent and "cm" for one the stand-in sent. A frame the cluster master's
//                          reader discards (empty, or over 204800 bytes) is recorded as
//                          NNNNNN-node-discarded.txt holding "len: N"
//     -cm-fixture DIR      answers to forwarded requests (those carrying svc_id) from DIR, the layout
//                          of fake-pelorprod -cm-fixture (cm_fixture.h); without it, and for a request
//                          without fixture, the answer is the request's own lines + mavo_response
//     -mc                  "mc_request" is answered by calling the console (fake-mc), as
//                          fake-pelorprod -cm-mc does
//     -hold CMD            forwarded requests CMD are recorded and never answered (repeatable)
//     -ask-desktop-status  after each "new_server", send "send_desktop_status" to that node
//     -ops DIR             every file put into DIR (a name not starting with "."; write it under a
//                          dot name and rename it) is sent as one frame to every connected node, in
//                          name order, then removed; files wait while no node has sent "new_server".
//                          A file whose name ends in ".drop" closes every link instead (and is removed)
//     -portfile FILE       the port, written once listening
//     -pidfile FILE        the pid, written once listening
//
// "get_cm_nodes_ads" is answered with an operation of that name whose cm_ads lists the pubaddr of
// every connected node whose "new_server" role contains "cm", each followed by "|" (error -7 and
// no cm_ads when none).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/tcp.h"

#include "cm_fixture.h"

static MAVO::Log_func flog("", "");

namespace {

struct Node {
    std::string ipaddr;  // peer address of the connection
    std::string role, pubaddr;
    bool registered = false;  // sent "new_server"
};

class Fake_cm {
public:
    int run(int argc, char** argv);

private:
    int parse_args(int argc, char** argv);
    void accept_node();
    void drop(int fd, const char* why);
    void proc_node(int fd);
    void handle(int fd, const std::string& text);
    int send(int fd, const std::string& text);
    void send_ops();

    std::string m_addr, m_record_dir, m_fixture_dir, m_ops_dir, m_portfile, m_pidfile;
    int m_port = -1;
    bool m_mc = false, m_ask_status = false;
    std::set<std::string> m_hold;

    int m_lfd = -1;
    std::map<int, Node> m_nodes;
    int m_record_seq = 0;
};

int Fake_cm::parse_args(int argc, char** argv)
{
    std::string log_file, level = "INFO";
    int instance = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "fake-cm: %s needs a value\n", a.c_str());
                exit(PELOR_ERR_USAGE);
            }
            return argv[++i];
        };
        if (a == "-test")
            instance = atoi(next().c_str());
        else if (a == "-port")
            m_port = atoi(next().c_str());
        else if (a == "-addr")
            m_addr = next();
        else if (a == "-log")
            log_file = next();
        else if (a == "-level")
            level = next();
        else if (a == "-record")
            m_record_dir = next();
        else if (a == "-cm-fixture")
            m_fixture_dir = next();
        else if (a == "-mc")
            m_mc = true;
        else if (a == "-hold")
            m_hold.insert(next());
        else if (a == "-ask-desktop-status")
            m_ask_status = true;
        else if (a == "-ops")
            m_ops_dir = next();
        else if (a == "-portfile")
            m_portfile = next();
        else if (a == "-pidfile")
            m_pidfile = next();
        else {
            fprintf(stderr, "fake-cm: unknown option %s\n", a.c_str());
            return PELOR_ERR_USAGE;
        }
    }
    if (m_port < 0)
        m_port = MAVO::get_mavocmd_port(instance);
    if (!log_file.empty())
        MAVO::log.to_file(log_file.c_str(), true);
    MAVO::log.set_level(level.c_str());
    MAVO::log.set_prefix("fake-cm: ");
    return 0;
}

int Fake_cm::send(int fd, const std::string& text)
{
    MAVO::Util::Map map;
    map.parse(text, '0');
    pelor_fake::record_message(m_record_dir, m_record_seq, "cm", text, map);
    MAVO::Cm::Msg msg;
    msg << text;
    if (msg.send(fd) < 0) {
        drop(fd, "send failed");
        return -1;
    }
    return 0;
}

void Fake_cm::accept_node()
{
    char* ip = nullptr;
    int fd = pelor_tcp_accept(m_lfd, &ip);
    if (fd < 0)
        return;
    pelor_tcp_setnb(fd, 1);
    Node& n = m_nodes[fd];
    if (ip) {
        n.ipaddr = ip;
        free(ip);
    }
    flog.ss << "node " << n.ipaddr << " connected, fd = " << fd;
    flog.log(PELOR_LOG_NOTE);
}

void Fake_cm::drop(int fd, const char* why)
{
    auto it = m_nodes.find(fd);
    if (it == m_nodes.end())
        return;
    flog.ss << "node " << it->second.ipaddr << " fd = " << fd << " disconnected (" << why << ")";
    flog.log(PELOR_LOG_NOTE);
    close(fd);
    m_nodes.erase(it);
}

void Fake_cm::proc_node(int fd)
{
    // The cluster master's own reader: it takes any length the frame announces, and discards an
    // empty frame or one over its limit after reading it.
    MAVO::Cm::Msg msg;
    std::vector<char> buf;
    int rc = msg.recv(fd, buf);
    if (rc < 0) {
        drop(fd, rc == -2 ? "bad frame tag" : "read failed");
        return;
    }
    if (buf.empty() || buf.size() > MAVO::Cm::cm_reader_max_body) {
        flog.ss << "discarding a frame of " << buf.size() << " bytes from fd = " << fd;
        flog.log(PELOR_LOG_ERR);
        MAVO::Util::Map map;
        map.parse(std::string("mavo_cmd: discarded\n"));
        pelor_fake::record_message(m_record_dir, m_record_seq, "node",
                                   "len: " + std::to_string(buf.size()) + "\n", map);
        return;
    }
    handle(fd, std::string(buf.begin(), buf.end()));
}

void Fake_cm::handle(int fd, const std::string& text)
{
    MAVO::log.dump_multi_line("From node", text, 0, PELOR_LOG_IO);
    MAVO::Util::Map req;
    req.parse(text, '0');
    pelor_fake::record_message(m_record_dir, m_record_seq, "node", text, req);
    const std::string& cmd = req["mavo_cmd"];
    Node& node = m_nodes[fd];

    if (cmd == "new_server") {
        node.role = req["role"];
        node.pubaddr = req["pubaddr"];
        node.registered = true;
        flog.ss << "new_server from " << node.pubaddr << " role " << node.role;
        flog.log(PELOR_LOG_NOTE);
        if (m_ask_status)
            send(fd, "mavo_cmd: send_desktop_status\n");
        return;
    }
    if (cmd == "get_cm_nodes_ads") {
        std::string ads;
        for (auto& n : m_nodes)
            if (n.second.role.find("cm") != std::string::npos)
                ads += n.second.pubaddr + "|";
        if (ads.empty())
            send(fd, "mavo_cmd: get_cm_nodes_ads\nmavo_error: " + std::to_string(-PELOR_ERR_NOT_FOUND) + "\n");
        else
            send(fd, "mavo_cmd: get_cm_nodes_ads\ncm_ads: " + ads + "\n");
        return;
    }
    if (req["svc_id"].empty() || req.as_bool("mavo_response"))
        return;  // a report or an answer: recorded only
    if (m_hold.count(cmd)) {
        flog.ss << "holding " << cmd << " svc_id " << req["svc_id"];
        flog.log(PELOR_LOG_INFO);
        return;
    }
    std::string answer;
    if (m_mc && cmd == "mc_request")
        answer = pelor_fake::mc_answer(req, flog);
    else if (!m_fixture_dir.empty())
        answer = pelor_fake::fixture_answer(m_fixture_dir, req);
    if (answer.empty() && cmd == "can_merge")
        answer = req.properties() + "mavo_response: true\ncan_merge:true\n";
    else if (answer.empty())
        answer = req.properties() + "mavo_response: true\n";
    send(fd, answer);
}

void Fake_cm::send_ops()
{
    std::vector<std::string> names;
    if (DIR* d = opendir(m_ops_dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    bool registered = std::any_of(m_nodes.begin(), m_nodes.end(), [](auto& n) { return n.second.registered; });
    for (auto& name : names) {
        std::string path = m_ops_dir + "/" + name, text;
        bool drop_all = name.size() > 5 && name.compare(name.size() - 5, 5, ".drop") == 0;
        if (!drop_all && !registered)
            return;  // kept until a node is there to take it
        if (!drop_all && !pelor_fake::read_text(path, text))
            continue;
        if (drop_all) {
            std::vector<int> fds;
            for (auto& n : m_nodes)
                fds.push_back(n.first);
            for (int fd : fds)
                drop(fd, name.c_str());
        } else {
            std::vector<int> fds;
            for (auto& n : m_nodes)
                fds.push_back(n.first);
            for (int fd : fds)
                send(fd, text);
            flog.ss << "sent " << name << " to " << fds.size() << " node/s";
            flog.log(PELOR_LOG_INFO);
        }
        unlink(path.c_str());
    }
}

int Fake_cm::run(int argc, char** argv)
{
    pelor_set_paths();
    if (int rc = parse_args(argc, argv))
        return rc;
    signal(SIGPIPE, SIG_IGN);
    m_lfd = pelor_tcp_create(m_port, false, m_addr.empty() ? nullptr : m_addr.c_str());
    if (m_lfd < 0) {
        flog.ss << "cannot listen on " << (m_addr.empty() ? "*" : m_addr) << ":" << m_port;
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_SYSTEM;
    }
    if (!m_portfile.empty()) {
        std::string tmp = m_portfile + ".tmp";
        std::ofstream(tmp) << m_port << "\n";
        rename(tmp.c_str(), m_portfile.c_str());
    }
    if (!m_pidfile.empty()) {
        std::string tmp = m_pidfile + ".tmp";
        std::ofstream(tmp) << getpid() << "\n";
        rename(tmp.c_str(), m_pidfile.c_str());
    }
    flog.ss << "listening on " << (m_addr.empty() ? "*" : m_addr) << ":" << m_port;
    flog.log(PELOR_LOG_NOTE);

    for (;;) {
        if (!m_ops_dir.empty())
            send_ops();
        std::vector<pollfd> fds;
        fds.push_back({m_lfd, POLLIN, 0});
        for (auto& n : m_nodes)
            fds.push_back({n.first, POLLIN, 0});
        // The operations directory is looked at between waits; a short wait keeps a dropped
        // file's delivery prompt without a watch on the directory.
        int rc = poll(fds.data(), fds.size(), m_ops_dir.empty() ? 1000 : 50);
        if (rc < 0 && errno != EINTR)
            return PELOR_ERR_SYSTEM;
        for (const pollfd& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == m_lfd)
                accept_node();
            else if (m_nodes.count(p.fd))
                proc_node(p.fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Fake_cm cm;
    return cm.run(argc, argv);
}
