// mavompc-start: starts a user's desktop through the broker of its own node (a version 2 header
// asking for start only), reads the broker's completion records and prints what a display
// client needs. Installed set-uid root: file work runs as the service account, root is taken
// back only to read a storage attribute.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "broker.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/tcp.h"
#include "mavo/vuser.h"

extern char** environ;

static MAVO::Log_func flog("", "");

// The caller's standard error: the log takes over descriptor 2 once it goes to its file.
static FILE* g_user_err = stderr;

namespace {

const char* const usage_text =
    " Usage: mavompc-start [-w] -P <proto> -u <username> [-c <config>]\n"
    "  -w              wait for session to start\n"
    "  -P <proto>      use protocol number <proto>\n"
    "  -u <username>   connect as user <username>\n"
    "  -c <config>     connect to configuration <config>\n"
    "  -S\tStart a server\n"
    "  --op-id\ttask id\n"
    "  -g              this flag is for gateway\n"
    " Example:\n"
    "   start up a SPICE session with desktop win7 for user test1\n"
    "   mavompc-start -P 2 -u test1 -c win7\n";

// The text goes to standard output, with the message above it when there is one.
void usage(const std::string& message = "")
{
    if (!message.empty())
        printf("\n %s\n\n", message.c_str());
    fputs(usage_text, stdout);
    fflush(stdout);
}

// A set-uid process takes no settings from whoever started it.
void drop_environment_settings()
{
    // The names are collected first and removed afterwards, because unsetenv shifts the entries of
    // the very array this loop walks.
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        // An entry without "=" is taken whole as its name.
        std::string name = kv.substr(0, kv.find('='));
        if (name.rfind("PELOR_", 0) == 0 || name.rfind("MAVO_", 0) == 0)
            names.push_back(name);
    }
    for (auto& n : names)
        unsetenv(n.c_str());
}

// Root, the service account, members of the start group (MAVO_MPC_START_GROUP, default the
// service account's group) and the named user may start a desktop.
bool caller_may_start(const std::string& user)
{
    // The real uid is the person who started the tool; the effective one belongs to the set-uid
    // switch and says nothing about the caller.
    uid_t uid = getuid();
    if (uid == 0)
        return true;
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    if (uid == mc.uid())
        return true;
    passwd* pw = getpwuid(uid);
    if (!pw)
        return false;
    std::string name = pw->pw_name;
    // The account name also matches the part of the user name before "@" or "#": account test1 may
    // start desktops of test1@lab.
    if (name == user || name == user.substr(0, user.find_first_of("@#")))
        return true;
    std::string group_name = MAVO::env->get_str("MAVO_MPC_START_GROUP");
    gid_t want;
    if (group_name.empty()) {
        want = mc.gid();
    } else {
        group* g = getgrnam(group_name.c_str());
        // A configured group that does not exist refuses the caller; it does not fall back to the
        // service account's group.
        if (!g)
            return false;
        want = g->gr_gid;
    }
    // The two primary groups are compared first, which saves the full group lookup in the common
    // case.
    if (pw->pw_gid == want || getgid() == want)
        return true;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When the array is too small, getgrouplist fails and leaves the needed number in n. With 100
    // groups the first call sets n from 64 to 100, the array grows, and the second call fills it.
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    for (int i = 0; i < n; ++i)
        if (groups[size_t(i)] == want)
            return true;
    return false;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// How long the tool waits for the broker's completion record, in seconds: the broker waits
// for the guest to report its display protocol, which a guest that does not boot (a broken
// image, a disk it cannot read) never does.
int record_wait_seconds()
{
    int s = MAVO::env->get_int("MAVO_MPC_START_TIMEOUT", 600);
    // Zero and negative settings fall back to 600, so the wait cannot be configured to be empty.
    return s > 0 ? s : 600;
}

// One completion record: 0 and the record, or the broker's negative code, -80 (also when no
// record came within `seconds`) or -90.
int read_record(int sfd, mavompc_start_completion_t& rec, const std::string& what, int seconds)
{
    pollfd p{sfd, POLLIN, 0};
    int rc;
    // The end is fixed once, on a clock that ignores changes of the system time. A signal that
    // interrupts poll therefore shortens the next wait and does not start the full time again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 because poll takes a negative timeout as "wait without end"; past the
        // deadline it must look once and return.
        rc = poll(&p, 1, int(std::max<long long>(0, left.count())));
        if (rc >= 0 || errno != EINTR)
            break;
    }
    if (rc == 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "%s did not start within %d s: no completion from mavompcd",
                         MAVO::Log::printable(what).c_str(), seconds);
        fprintf(g_user_err, "%s did not start within %d s (its guest has not reported its display protocol)\n",
                what.c_str(), seconds);
        return -PELOR_ERR_WAIT;
    }
    if (rc < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "poll failed: %s", strerror(errno));
        return -PELOR_ERR_WAIT;
    }
    // Only a whole record counts. poll reports readable for a closed connection too, and that case
    // ends here as well, with no bytes to read.
    if (pelor_tcp_recv_nb(sfd, &rec, sizeof(rec), 3000) != ssize_t(sizeof(rec))) {
        flog.ss << "no/incomplete response from mavompcd";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_MPC_CONNECT;
    }
    // Only negative values are errors. The broker's code is returned as it is, and the main
    // function negates it for the exit status: -80 becomes 80.
    if (rec.err < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "got error from mavompcd: %s", pelor_err_to_str(rec.err));
        return rec.err;
    }
    return 0;
}

// `ok` is false for a file that cannot be opened and for an empty one, but true for a blank first
// line. A line longer than `max` is cut without an error.
std::string first_line(const std::string& path, size_t max, bool& ok)
{
    std::ifstream in(path);
    std::string line;
    ok = bool(in) && bool(std::getline(in, line));
    if (line.size() > max)
        line.resize(max);
    return line;
}

// The GlusterFS nodes that hold the desktop's image file, joined with ",".
std::string storage_nodes(MAVO::Session& desk)
{
    // Every miss on the way returns an empty string, and the caller then leaves the storage line
    // out of the header. Nothing in this function stops a start.
    std::string info_path = desk.dir() + "/.session-info";
    flog.ss << "path_session_info: " << info_path;
    flog.log(PELOR_LOG_DBG);
    MAVO::Env::File info(info_path);
    if (!info.exists())
        return "";
    std::string location = info["PELOR_STORAGE_LOCATION"];
    flog.ss << "storage location: " << location;
    flog.log(PELOR_LOG_DBG);
    if (location.empty())
        return "";
    // Trailing slashes go first, or the last component would be empty: "/vol/data/" gives "data".
    // Without a slash, rfind yields npos, and npos + 1 wraps to 0, so the whole text is the name.
    while (!location.empty() && location.back() == '/')
        location.pop_back();
    std::string name = location.substr(location.rfind('/') + 1);
    flog.ss << "storage name: " << name;
    flog.log(PELOR_LOG_DBG);
    // This one name is looked up in the table under a different one.
    if (name == "marun-mavo")
        name = "ZUzozozo";
    if (name.empty())
        return "";
    const std::string table = "/var/lib/mavo/storage_info";
    if (!MAVO::file_exists(table)) {
        flog.ss << table << " does not exist, pass";
        flog.log(PELOR_LOG_DBG);
        return "";
    }
    std::ifstream in(table);
    if (!in) {
        flog.ss << "failed to read storage info from file " << table;
        flog.log(PELOR_LOG_WARN);
        return "";
    }
    std::string line;
    std::vector<std::string> fields;
    bool found = false;
    while (!found && std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        MAVO::Util::split(fields, line, '|');
        // A row without exactly three fields ends the search at once, even if a later row would
        // match. Rows after the match are not read.
        if (fields.size() != 3) {
            flog.ss << "data " << line << " is exception";
            flog.log(PELOR_LOG_ERR);
            return "";
        }
        // The matching row stays in `fields` when the loop ends; its first field, the storage
        // type, is tested below.
        found = fields[2] == name;
    }
    if (!found)
        return "";
    if (fields[0] != "GlusterFS") {
        flog.ss << "storage type is " << fields[0] << ", not GlusterFS, pass";
        flog.log(PELOR_LOG_INFO);
        return "";
    }
    std::string si_text = info["PELOR_SI_TYPE"];
    char* end = nullptr;
    // Read as hexadecimal, with or without 0x: "1000" gives 0x1000. `end` shows where conversion
    // stopped, so trailing text is refused; empty text needs its own test because strtoul turns it
    // into 0 without complaint.
    unsigned long si = strtoul(si_text.c_str(), &end, 16);
    MAVO::log.printf(PELOR_LOG_DBG, "PELOR_SI_TYPE: %s, %lu", si_text.c_str(), si);
    if (si_text.empty() || (end && *end)) {
        MAVO::log.printf(PELOR_LOG_ERR, "Resovle PELOR_SI_TYPE from file: %s fail!", info_path.c_str());
        return "";
    }
    std::string file;
    // The order matters when several bits are set: 0x1400 takes USER.IMG although 0x400 alone
    // would take DELTA.IMG. Either bit of 0xc00 is enough for the second case, and a value such as
    // 0x200 has no file to ask about.
    if (si & 0x1000)
        file = desk.imgdir() + "/USER.IMG";
    else if (si & 0xc00)
        file = desk.imgdir() + "/DELTA.IMG";
    else
        return "";
    if (!MAVO::file_exists(file)) {
        MAVO::log.printf(PELOR_LOG_INFO, "File: %s not exists!", file.c_str());
        return "";
    }
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    // Linux shows attributes of the trusted namespace only to a privileged process, so root is
    // taken back for this one read. A process already running with effective root has nothing to
    // switch.
    bool switched = geteuid() != 0;
    if (switched) {
        // A failed switch is only logged; getxattr is still tried, and its own failure then ends
        // the function.
        int rc = mc.runas_root();
        if (rc != 0)
            MAVO::log.printf(PELOR_LOG_ERR,
                             "runas_root fail! ret: %d, need opt: 'chmod u+s /usr/lib/mavo/bin/mavompc-start'", rc);
    }
    char value[2048];
    const char* attr = "trusted.glusterfs.pathinfo";
    // A value that does not fit the buffer makes the call fail with ERANGE, not return a part. The
    // value has no terminating NUL, which is why the string below is built with its length.
    ssize_t n = getxattr(file.c_str(), attr, value, sizeof(value) - 1);
    // Saved at once, because switching the user back may overwrite errno before the message is
    // written.
    int err = errno;
    // Root is given back before any result is examined, so no early return below can keep it. It
    // is left alone when this function did not take it.
    if (switched && geteuid() == 0)
        mc.runas_temporarily();
    if (n < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "File: %s, attr: %s, getxattr fail! errno: %d, msg: %s", file.c_str(), attr,
                         err, strerror(err));
        return "";
    }
    if (n == 0) {
        flog.ss << "getxattr return zero! do noting!";
        flog.log(PELOR_LOG_ERR);
        return "";
    }
    std::string text(value, size_t(n));
    std::vector<std::string> pieces;
    // Cuts the text at each "POSIX", skipping its 5 letters: "aPOSIXbPOSIXc" gives "a", "b" and
    // "c". Text without the word gives a single piece.
    for (size_t pos = 0;;) {
        size_t at = text.find("POSIX", pos);
        pieces.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos)
            break;
        pos = at + 5;
    }
    MAVO::log.printf(PELOR_LOG_DBG, "split by 'POSIX', size: %d", int(pieces.size()));
    std::string nodes;
    // Starts at 1 because piece 0 is what stood before the first "POSIX" and describes no brick.
    for (size_t i = 1; i < pieces.size(); ++i) {
        MAVO::log.printf(PELOR_LOG_DBG, "list[%d]: %s", int(i), pieces[i].c_str());
        std::vector<std::string> parts;
        MAVO::Util::split(parts, pieces[i], ':');
        // A piece such as "(/brick):node1:/brick/file" splits into three, and the middle part is
        // the node. A piece of another shape is skipped while the others still count.
        if (parts.size() != 3) {
            MAVO::log.printf(PELOR_LOG_ERR, "Illegal items: %s", pieces[i].c_str());
            continue;
        }
        if (!nodes.empty())
            nodes += ",";
        nodes += parts[1];
    }
    MAVO::log.printf(PELOR_LOG_DBG, "Curr uid: %d, euid: %d, glusterfs_nodes: %s", int(getuid()), int(geteuid()),
                     nodes.c_str());
    return nodes;
}

// Works in two steps: the desktop's own file names a policy, and that policy's settings file in
// the service account's home holds the answer. Without a policy the answer is no.
bool direct_connection(MAVO::Session& desk)
{
    std::string policy_file = desk.dir() + "/settings.local.policy";
    MAVO::Env::File policy(policy_file);
    if (!policy.exists())
        return false;
    std::string name = policy["PELOR_POLICY"];
    // The name becomes part of a file name, so "gold" reads settings.gold; a slash would lead the
    // path into another directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    MAVO::Env::File settings(MAVO::Mc_user::get().home() + "/.mavo/settings." + name);
    return settings.get_yn("MAVO_CLIENT_DIRECT_CONNECTION", false);
}

}  // namespace

// The order of the steps carries the rules: the environment is cleaned before settings are read,
// root is laid aside before the options are parsed, and the caller's right is checked before the
// desktop is touched. Exit statuses are positive, so negative codes from the calls below are
// negated.
int mavompc_start_main(int argc, char** argv)
{
    bool setuid_run = getuid() != geteuid();
    if (setuid_run)
        drop_environment_settings();
    // Must come before the log starts, since the log takes over descriptor 2. If the copy cannot
    // be made, g_user_err stays the plain stderr.
    int caller_err = dup(2);
    if (caller_err >= 0) {
        // Keeps the copy from leaking into programs this process may execute.
        fcntl(caller_err, F_SETFD, FD_CLOEXEC);
        if (FILE* f = fdopen(caller_err, "w")) {
            // Unbuffered, so a message reaches the caller at once and needs no flush before the
            // returns below.
            setvbuf(f, nullptr, _IONBF, 0);
            g_user_err = f;
        }
    }
    MAVO::log.append_to_file("/var/log/mavo/1/mavompc-start.txt");
    MAVO::log.start("mavompc-start", "mavompc-start", PELOR_BUILD_STAMP, false);
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    // True for a set-uid run by an ordinary caller, not for root itself. The switch has to be
    // reversible, because storage_nodes needs root once more.
    if (geteuid() == 0 && getuid() != 0) {
        mc.runas_temporarily();
        MAVO::log.printf(PELOR_LOG_INFO, "uid: %d, euid: %d", int(getuid()), int(geteuid()));
    }
    {
        // Logged before parsing, so a command line that is refused leaves a trace too.
        std::string all;
        for (int i = 0; i < argc; ++i)
            all += (i ? " " : "") + std::string(argv[i]);
        flog.ss << "args: " << MAVO::Log::printable(all);
        flog.log(PELOR_LOG_INFO);
    }

    bool wait = false, server = false, gateway = false;
    std::string desktop, username, client_addr, op_id;
    bool have_op_id = false;
    int proto = MPC_PROTOCOL_LAST;
    static const char* const options[] = {"-w", "-S", "-s", "-X", "-c", "-u", "-P", "-i", "--op-id", "-g"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* opt = nullptr;
        // An argument matches when it is the beginning of an option, and the first match in the
        // table wins: "--op" means --op-id, and a lone "-" means -w. "-P2" begins no option and is
        // refused, so a value has to be a word of its own.
        for (const char* o : options)
            if (!a.empty() && std::string(o).compare(0, a.size(), a) == 0) {
                opt = o;
                break;
            }
        if (!opt) {
            printf("unrecognized argument '%s'\n", argv[i]);
            fprintf(g_user_err, "unrecognized argument %s\n", argv[i]);
            usage();
            return PELOR_ERR_USAGE;
        }
        std::string o = opt;
        bool takes_value = o == "-c" || o == "-u" || o == "-P" || o == "-i" || o == "--op-id";
        // This check lets the branches below step to argv[++i] without testing the range again.
        if (takes_value && i + 1 >= argc) {
            fprintf(g_user_err, "missing argument to %s%s\n", o.c_str(), argv[i]);
            usage("missing argument to " + o);
            return PELOR_ERR_USAGE;
        }
        // The word after an option that takes a value is consumed whatever it looks like: "-u -w"
        // sets the user name to "-w" and does not turn waiting on.
        if (o == "-w")
            wait = true;
        else if (o == "-S" || o == "-s")
            server = true;
        else if (o == "-X")
            MAVO::log.set_verbosity(true);
        else if (o == "-g")
            gateway = true;
        else if (o == "-c")
            desktop = argv[++i];
        else if (o == "-u")
            username = argv[++i];
        else if (o == "-P")
            proto = atoi(argv[++i]);
        else if (o == "-i")
            client_addr = argv[++i];
        else if (o == "--op-id") {
            op_id = argv[++i];
            have_op_id = true;
            flog.ss << "----------------op-id! << argv[i]" << MAVO::Log::printable(op_id) << " op_id "
                    << MAVO::Log::printable(op_id);
            flog.log(PELOR_LOG_INFO);
        }
    }
    // A missing desktop is no usage error, as the user's default is looked up further down.
    if (username.empty() || proto < 0 || proto > 14) {
        usage();
        return PELOR_ERR_USAGE;
    }
    // The values become lines of the broker header: a line break would add keys of its own.
    if (has_line_break(client_addr) || has_line_break(op_id) || has_line_break(desktop) ||
        has_line_break(username)) {
        fputs("line breaks are not allowed in option values\n", g_user_err);
        flog.ss << "refusing option values with line breaks";
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_USAGE;
    }
    // Stands ahead of set_ticket and the broker request, the steps with an effect on the desktop.
    // The real uid it relies on is still the caller's, as the switch above changed the effective
    // one.
    if (!caller_may_start(username)) {
        fprintf(g_user_err, "not allowed to start desktops of %s\n", username.c_str());
        flog.ss << "uid " << getuid() << " may not start desktops of " << MAVO::Log::printable(username);
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_REFUSED;
    }
    pelor_set_paths();
    // A broker that hangs up early then shows as a failed write, not as a silent death of the
    // tool.
    signal(SIGPIPE, SIG_IGN);
    // One start: its settings are looked up in one state of their files, each looked at once
    // (on the shared volume a look is a round trip per path component).
    const MAVO::Env::Lookup_batch lookups;

    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    if (!user || !user->is_valid()) {
        std::string m = "failed to find user info for " + username;
        fprintf(g_user_err, "%s\n", m.c_str());
        flog.ss << MAVO::Log::printable(m);
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_INVALID_USER;
    }
    if (desktop.empty()) {
        int rc = user->get_default_windows_desktop(desktop);
        // "Not found" is let through on purpose to the test for an empty name below, which tells
        // the caller what is missing; other errors end here.
        if (rc < 0 && rc != -PELOR_ERR_NOT_FOUND)
            return PELOR_ERR_SYSTEM;
        if (desktop.empty()) {
            std::string m = "user " + username + " has no windows desktop";
            fprintf(g_user_err, "%s\n", m.c_str());
            flog.ss << "In int main(int, char**): " << MAVO::Log::printable(m);
            flog.log(PELOR_LOG_ERR);
            MAVO::log.stack_trace();
            return PELOR_ERR_SYSTEM;
        }
    }
    MAVO::Session desk(*user, desktop, false, 0);
    if (!desk.exists()) {
        std::string m = "failed to load " + desktop;
        fprintf(g_user_err, "%s\n", m.c_str());
        flog.ss << "In int main(int, char**): " << MAVO::Log::printable(m);
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        return PELOR_ERR_SYSTEM;
    }
    std::string ticket;
    // Fills `ticket`, which goes into the broker header below, so it has to succeed before the
    // request is built.
    int rc = desk.set_ticket(ticket);
    if (rc < 0) {
        fprintf(g_user_err, "failed to set ticket for %s%s\n", username.c_str(), desktop.c_str());
        MAVO::log.printf(PELOR_LOG_ERR, "failed to set ticket for %s:%s", MAVO::Log::printable(username).c_str(),
                         MAVO::Log::printable(desktop).c_str());
        return -rc;
    }
    std::string nodes = storage_nodes(desk);
    // Root has no further use after the storage lookup. This catches the case where the effective
    // user is still root for an ordinary caller before the broker is contacted.
    if (geteuid() == 0 && getuid() != 0) {
        flog.ss << "Is root! Change!";
        flog.log(PELOR_LOG_INFO);
        mc.runas();
    }

    const char* proto_name = MAVO::Mpc::protocol_name(proto);
    MAVO::Mpc::Msg msg("127.0.0.1", MAVO::Mpc::broker_port);
    // Each value takes one line, which the line break check on the options makes possible.
    msg << "protocol: " << proto_name << "\n"
        << "username: " << username << "\n"
        << "desktop: " << desktop << "\n"
        << "ticket: " << ticket << "\n"
        << "start_only: true\n"
        << "launcher: <mavompc-start>\n"
        << "server_mode: " << (server ? "true" : "false") << "\n";
    // Tests the flag, not the text, so an id given as an empty string is still sent.
    if (have_op_id)
        msg << "op_id: " << op_id << "\n";
    // storage is left out when no node is known, while client_ip is sent even when empty.
    if (!nodes.empty())
        msg << "storage: " << nodes << "\n";
    msg << "client_ip: " << client_addr << "\n";
    int sfd = msg.connect();
    flog.ss << "--------op_id" << MAVO::Log::printable(op_id) << " client_ip " << MAVO::Log::printable(client_addr)
            << " protocol " << proto_name << " ticket ";
    flog.log(PELOR_LOG_INFO);
    if (sfd < 0) {
        flog.ss << "failed to connect to mavompc";
        flog.log(PELOR_LOG_ERR);
        fputs("failed to connect to mavompc \n", g_user_err);
        return PELOR_ERR_MPC_CONNECT;
    }

    const std::string what = username + ":" + desktop;
    const int wait_seconds = record_wait_seconds();
    bool direct = direct_connection(desk);
    bool scheduling = MAVO::env->get_yn("MAVO_CLIENT_CONNECTION_SCHEDULING", false);
    std::string referral_line;
    mavompc_start_completion_t rec{};
    // With scheduling on, the referral record comes ahead of the completion record on the same
    // connection, so it has to be taken off first. In server mode it is left for the loop further
    // down.
    if (scheduling && !server) {
        rc = read_record(sfd, rec, what, wait_seconds);
        if (rc < 0)
            return -rc;
        MAVO::log.printf(PELOR_LOG_INFO, "get referral packet: err=%d, flags=%d, data=%d", rec.err, rec.flags,
                         int(rec.data));
        // Bit 2 marks a referral whose data is an IPv4 address already in network order, so it
        // goes into in_addr unswapped. All zeros and all ones name no host and count as no
        // referral.
        if ((rec.flags & 2) && rec.data != 0 && rec.data != 0xffffffffU) {
            in_addr in{rec.data};
            referral_line = std::string("host=") + inet_ntoa(in) + ":48622";
        } else {
            // Turns off both later uses: the loop that passes over referral records and the
            // printed referral line.
            scheduling = false;
        }
    }
    std::string last_boot = desk.last_boot_path();
    // A pool desktop waits even without -w, because the number of the instance it was given
    // arrives in the completion record.
    if (desk.is_provisioned_pool_instance())
        wait = true;
    if (wait) {
        rc = read_record(sfd, rec, what, wait_seconds);
        if (rc < 0)
            return -rc;
        MAVO::log.printf(PELOR_LOG_INFO, "wait_flag: get referral packet: err=%d, flags=%d, data=%d", rec.err,
                         rec.flags, int(rec.data));
        // A record with bit 2 is a referral, not the completion, so reading goes on until one
        // without it arrives. Each read has the full wait time anew.
        while (scheduling && (rec.flags & 2)) {
            rc = read_record(sfd, rec, what, wait_seconds);
            if (rc < 0)
                return -rc;
        }
        flog.ss << "session start success!";
        flog.log(PELOR_LOG_INFO);
        // Bit 1 says that data holds the instance number.
        if (rec.flags & 1) {
            // The instance is the pool manager's desktop until the user's viewer reaches it.
            unsigned n = ntohl(rec.data);
            MAVO::Session inst(MAVO::Pool_mgr::get(), desktop, false, n);
            // A failed copy is logged and the start goes on.
            if (inst.copy_ticket(desk) < 0) {
                flog.ss << "failed to copy the ticket to " << inst.instance_dir();
                flog.log(PELOR_LOG_ERR);
            }
            // From here on the boot file looked for is the instance's, not the one of the user's
            // desktop.
            last_boot = inst.last_boot_path();
        }
    }
    // Done a second time because the wait above can last minutes. The ticket printed below is what
    // this call leaves in the string.
    rc = desk.set_ticket(ticket);
    if (rc < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to refresh ticket for %s:%s", MAVO::Log::printable(username).c_str(),
                         MAVO::Log::printable(desktop).c_str());
        fprintf(g_user_err, "failed to refresh ticket for %s%s\n", username.c_str(), desktop.c_str());
        return -rc;
    }
    sleep(1);
    std::ostringstream out;
    // The order of the output lines is fixed: properties, ticket, then whichever optional lines
    // apply. Without a direct connection the ticket and subject lines carry no key, so the reader
    // has to go by position.
    out << "is_rud=" << (desk.is_rud() ? "true" : "false") << ",is_gpu=" << (desk.is_gpu() ? "true" : "false")
        << ",first_startup=" << (desk.is_installation_in_progress() ? "true" : "false") << "\n";
    out << (direct ? "ticket=" : "") << ticket << "\n";
    fputs(out.str().c_str(), stdout);
    // Flushed here so that the caller has the ticket before the wait below, which can take 8
    // seconds.
    fflush(stdout);
    // Five looks with four pauses of 2 seconds, 8 seconds at most. A file that stays away is no
    // error; the subject line is then left out.
    for (int i = 0; i < 5; ++i) {
        if (MAVO::file_exists(last_boot))
            break;
        flog.ss << last_boot << " not found";
        flog.log(PELOR_LOG_WARN);
        if (i < 4)
            sleep(2);
    }
    if (MAVO::file_exists(last_boot)) {
        flog.ss << "checking if SPICE security is set in " << last_boot;
        flog.log(PELOR_LOG_INFO);
        MAVO::Env::File boot(last_boot);
        std::string subject = boot["spice_security"];
        if (!subject.empty()) {
            printf("%s%s\n", direct ? "subject=" : "", subject.c_str());
            flog.ss << "subject:" << subject;
            flog.log(PELOR_LOG_INFO);
        }
    }
    // The gateway flag and server mode both suppress the line, even when a referral was received.
    if (scheduling && !gateway && !server && !referral_line.empty()) {
        printf("%s\n", referral_line.c_str());
        flog.ss << "client connection schedule to " << referral_line;
        flog.log(PELOR_LOG_INFO);
    }
    if (proto == MPC_SPICE && direct) {
        std::string path = desk.spice_host_port_path();
        if (MAVO::file_exists(path)) {
            bool ok;
            std::string line = first_line(path, 1023, ok);
            if (!ok) {
                flog.ss << "failed to read from " << path;
                flog.log(PELOR_LOG_ERR);
            } else {
                size_t eq = line.find('=');
                // Accepts exactly one "=" after the expected key: "spice_host_port=host1:5900" is
                // printed, "spice_host_port=a=b" is dropped without a message.
                if (eq != std::string::npos && line.substr(0, eq) == "spice_host_port" &&
                    line.find('=', eq + 1) == std::string::npos) {
                    std::string value = line.substr(eq + 1);
                    printf("spice_host_port=%s\n", value.c_str());
                    flog.ss << "mpc start send spice host and port to client:" << value << " user:" << username
                            << ",desktop:" << desktop << ",protocol:" << proto_name;
                    flog.log(PELOR_LOG_NOTE);
                }
            }
        }
    }
    if (proto == MPC_RDP && direct) {
        std::string path = desk.get_guest_ip_path();
        bool ok = false;
        // Two tries, 2 seconds apart, since the guest's address may be written only after it is
        // up. If both fail no line is printed, and the exit status is still 0.
        for (int i = 0; i < 2 && !ok; ++i) {
            std::string line = first_line(path, 63, ok);
            if (ok) {
                printf("%s\n", line.c_str());
                flog.ss << "mpc start send guest ip to client, and content is: " << line;
                flog.log(PELOR_LOG_NOTE);
            } else if (i == 0) {
                flog.ss << "there is a problem with the file " << path << ", and sleep 2s";
                flog.log(PELOR_LOG_DBG);
                sleep(2);
            }
        }
        if (!ok) {
            flog.ss << "file " << path << " is not exist within 10 seconds";
            flog.log(PELOR_LOG_WARN);
        }
    }
    fflush(stdout);
    // The broker connection stays open until all output has been written, also when no completion
    // record was waited for.
    close(sfd);
    return 0;
}
