// Live migration as the management console drives it: the destination node prepares an
// incoming copy, the source desktop's runtime moves the memory, and the cluster master only
// relays between the two, keeps the state in the source's desktop record and tells the console
// through "session migrate" events. Its own order ("do_migrate") is noted on the record, so a
// node it did not name cannot make a desktop stream its memory to a host of its choice.
// Main thread only.
#include "migration.h"

#include <charconv>
#include <cstring>

#include "cm.h"
#include "cmd_args.h"
#include "cmd_parse.h"

namespace migration {

// Writes one brace-enclosed object with the members in the order given, separated by a space:
// {"result":"failed" "reason":"session_not_exists"}. An empty list gives {}.
void braces(std::ostream& out, std::initializer_list<std::pair<const char*, std::string>> members)
{
    out << "{";
    // Empty for the first member only, so no separator precedes it.
    const char* sep = "";
    for (const auto& [name, value] : members) {
        out << sep << '"' << name << "\":\"" << value << '"';
        sep = " ";
    }
    out << "}";
}

// Reads leading decimal digits and never fails: "42" and "42abc" give 42, "-5" gives -5, while
// empty text, text that does not start with a number and a value too big for int all leave the
// initial 0.
int decimal(const std::string& text)
{
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Builds the one event layout that both migrate_progress and send_migrate_msg_to_mc file, so a
// progress report and a failure notice have the same fields in the same order.
std::string event_text(const std::string& taskid, const std::string& user, const std::string& desktop, int progress,
                       const std::string& result, const std::string& source_ip, const std::string& dest_ip)
{
    return "taskid=" + taskid + "|username=" + user + "|desktop=" + desktop + "|progress=" + std::to_string(progress) +
           "|result=" + result + "|migrate_source_ip=" + source_ip + "|migrate_dest_ip=" + dest_ip;
}

// These two results end a migration. Any other text, the empty one included, counts as still under
// way.
bool is_final(const std::string& result) { return result == "completed" || result == "failed"; }

bool is_port(const std::string& text)
{
    // The length test comes first, so "000080" is refused although its value is in range. "70000"
    // has five digits and is refused by the upper bound, "0" by the lower one.
    unsigned port = 0;
    return text.size() <= 5 && read_decimal(text.c_str(), port) && port >= 1 && port <= 65535;
}

// Tells whether the record holds an order for this step and this destination that is still fresh.
// do_migrate writes the order and start_migrate checks it here.
bool granted(Desktop& desktop, Desktop::Migrate_grant::Step step, const std::string& dest, time_t now)
{
    // The empty test keeps a request without an address from matching a grant whose destination is
    // empty too. An age of exactly stale_seconds is already too old, and a grant dated after now,
    // as when the clock was set back, does not count.
    const Desktop::Migrate_grant& g = desktop.migrate_grant();
    return g.step == step && !dest.empty() && g.dest == dest && now - g.at < stale_seconds && g.at <= now;
}

// The note goes only into the log line; the event carries the bare text.
void file_event(Cm& cm, const std::string& text, const char* note)
{
    cm.events().put("session migrate", "info", text);
    MAVO::log.printf(PELOR_LOG_INFO, "%s%s", note, text.c_str());
}

// Forms "user:desktop", the key under which a node's desktops map is searched. It has to agree
// with what User_dt::key() yields, since the console commands search the same map with that.
std::string key_of(const MAVO::Util::Map& r) { return r["username"] + ":" + r["desktop"]; }

// Finds the desktop record for a node's request, or logs and returns null. The source address must
// name a known node in every case, but with a holder given the record is looked up in the holder's
// desktops instead of the source's. The pointer leads into the node's map, so it holds only while
// that entry stays there.
Desktop* source_desktop(Cm& cm, const std::string& source_ip, const std::string& key, Node* holder, const char* step,
                        Slot_t* slot)
{
    const Slot_t source = cm.find_node(source_ip);
    if (source < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate source server %s not found\n", source_ip.c_str());
        return nullptr;
    }
    // Filled in as soon as the node is known, so the caller may find it set even when the desktop
    // is then missing and null comes back.
    if (slot)
        *slot = source;
    Node& node = holder ? *holder : *cm.get_node(source);
    auto at = node.desktops.find(key);
    if (at == node.desktops.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s source server %s does not contains desktop:%s\n", step, source_ip.c_str(),
                         key.c_str());
        return nullptr;
    }
    return &at->second;
}

// Gives the record do_migrate may work on. On null the refusal has already been written to out, so
// the caller must return without answering again. The runner must be a valid slot, because its
// node is dereferenced unchecked.
Desktop* ordered_desktop(Cm& cm, const std::string& key, Slot_t runner, Slot_t dest, const char* dest_word,
                         const char* noun, std::ostream& out)
{
    const char* refusal = nullptr;
    Desktop* d = nullptr;
    // A desktop that already runs on the chosen destination has nowhere to move, so this is
    // settled before its record is looked up.
    if (runner == dest) {
        refusal = "session_running_on_dest";
    } else {
        Node& src = *cm.get_node(runner);
        auto at = src.desktops.find(key);
        if (at == src.desktops.end())
            refusal = "session_not_exists";
        else
            d = &at->second;
    }
    if (refusal) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate dest server error, %s %s runing on %s now", noun, key.c_str(), dest_word);
        braces(out, {{"result", "failed"}, {"reason", refusal}});
    }
    return d;
}

}  // namespace migration

using namespace migration;

namespace {

// finish_migrate and migrate_status carry the request's names, addresses and task.
void to_destination(Cm& cm, Slot_t slot, const MAVO::Util::Map& r, const char* cmd, const std::string* progress,
                    const std::string& result)
{
    // The command line has to come first, then the fields copied from the request, so the receiver
    // can match the answer to its own task.
    Cm::Msg msg(cm);
    msg << std::string("mavo_cmd: ") + cmd + "\n";
    msg.kv("username", r["username"]).kv("desktop", r["desktop"]).kv("migrate_dest_ip", r["migrate_dest_ip"]);
    msg.line("migrate_source_ip:", r["migrate_source_ip"]).line("taskid:", r["taskid"]);
    // finish_migrate passes null and has no progress line; only migrate_status reports a figure.
    if (progress)
        msg.line("progress:", *progress);
    msg.line("result:", result);
    msg.send(slot, 0);
}

}  // namespace

// The checks the candidate listings share; the runner's slot, or -1 when they ended the command.
Slot_t Cm::migrate_listing_runner(User_dt& u, const char* source_word, std::ostream& out)
{
    // The source may be unknown and give a negative slot. That needs no check of its own: the
    // runner is known to be non-negative by the time the two are compared, so an unknown source
    // ends as "running on another host".
    const Slot_t source = find_node(source_word);
    const Slot_t runner = get_node_by_user_dt(u.user, u.dt);
    const std::string key = u.key();
    if (runner < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "can not find  %s: session is not running", key.c_str());
        out << "no such desktop " << key << " are running, cannot migrate\n";
        return -1;
    }
    if (runner != source) {
        MAVO::log.printf(PELOR_LOG_WARN, "this desktop %s cannot migrate: is running on another host", key.c_str());
        out << "this desktop " << key << " is running on another host, cannot migrate\n";
        return -1;
    }
    const Node& n = *get_node(runner);
    // This refusal goes to the log alone; nothing is written to out.
    if (!n.ready || n.terminating) {
        MAVO::log.printf(PELOR_LOG_WARN, "can find  %s,but the server status error,is_ready:%d,is_terminating:%d",
                         key.c_str(), n.ready ? 1 : 0, n.terminating ? 1 : 0);
        return -1;
    }
    return runner;
}

void Cm::get_migrate_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "get_migrate_server <username> <dt> <source>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const Slot_t runner = migrate_listing_runner(u, argv[3], out);
    if (runner < 0)
        return;
    const Node& r = *get_node(runner);
    const std::string key = u.key();
    // Remembers whether any node passed the filter, since an empty listing is reported only in the
    // log.
    bool any = false;
    for (const auto& [slot, n] : m_nodes) {
        // A candidate must be another node that is online, ready, not terminating and not taken
        // offline by the administrator, and it must have a uuid. The role is matched as a
        // substring, so "vdi" may be one part of a longer role. A node that already has a record
        // under this key is skipped, and the architecture must equal the runner's because a
        // running guest cannot continue on a different one.
        if (slot == runner || !n.online || !n.ready || n.terminating || n.offline_by_admin || n.uuid.empty() ||
            n.role.find("vdi") == std::string::npos || n.desktops.count(key) || n.architecture != r.architecture)
            continue;
        n.show(out, conn.is_verbose(), m_branches);
        any = true;
    }
    if (!any)
        MAVO::log.printf(PELOR_LOG_WARN, "can not find migrate server for desktop:%s", key.c_str());
}

// Starts a migration by asking the destination to prepare. The source hears nothing yet: it is
// told in start_migrate, once the destination has come back with its port.
void Cm::do_migrate(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "do_migrate <username> <dt> <dest migrate ip> <taskid>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const char* dest_word = argv[3];
    const std::string taskid = argv[4];
    const Slot_t dest = find_node(dest_word);
    if (dest < 0) {
        out << "migrate dest server " << dest_word << " not found\n";
        return;
    }
    const Slot_t runner = get_node_by_user_dt(u.user, u.dt);
    const std::string key = u.key();
    if (runner < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "can not find  %s: session is not running", key.c_str());
        braces(out, {{"result", "failed"}, {"reason", "session_not_running"}});
        return;
    }
    Desktop* ordered = ordered_desktop(*this, key, runner, dest, dest_word, "desktop", out);
    if (!ordered)
        return;
    Node& src = *get_node(runner);
    Desktop& d = *ordered;
    const time_t now = time(nullptr);
    // A migration with no report for longer than stale_seconds is taken as abandoned; otherwise a
    // source that went silent would block the desktop for good. Each migrate_progress renews the
    // timestamp, so a long migration that keeps reporting is not cut off.
    if (d.get_migrate_status() == 1 && now - d.get_migrate_ts() > stale_seconds)
        d.set_migrate_status(0);
    // The status becomes 1 in start_migrate, not here. A second order given before that point is
    // therefore accepted, and its grant replaces the first.
    if (d.get_migrate_status() == 1) {
        MAVO::log.printf(PELOR_LOG_WARN, "doing migrate now, desktop %s dest server: %s", key.c_str(), dest_word);
        braces(out, {{"result", "failed"}, {"reason", "session_doing_migrate"}});
        return;
    }
    const Node& dst = *get_node(dest);
    MAVO::log.printf(PELOR_LOG_NOTE, "send start_migrate_prepare to %s find slot:%d user:%s#%s", dest_word, int(dest),
                     u.user.c_str(), u.dt.str().c_str());
    Msg msg(*this);
    msg << "mavo_cmd: start_migrate_prepare\n";
    msg.kv("username", u.user).kv("desktop", u.dt.str()).line("taskid:", taskid);
    msg.kv("migrate_dest_ip", dst.management_address).line("migrate_source_ip:", src.management_address);
    msg.send(dest, 0);
    // The grant holds the node's management address and not the word the console typed, because
    // start_migrate compares it with the management address of the node that asks.
    d.migrate_grant() = Desktop::Migrate_grant{Desktop::Migrate_grant::prepare, dst.management_address, now};
    // Success means that the prepare order was sent, not that the desktop has moved. The outcome
    // comes later through events and get_migrate_progress.
    braces(out, {{"result", "success"}});
}

// Handles the destination's message that it is ready to receive, and passes its address and port
// on to the source. Nothing is sent or recorded unless the grant check passes.
void Cm::start_migrate(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string& source_ip = r["migrate_source_ip"];
    const std::string key = key_of(r);
    Slot_t source = -1;
    // No holder is given, since the request comes from the destination while the record lies with
    // the source node. The slot is kept for sending to that source.
    Desktop* found = source_desktop(*this, source_ip, key, nullptr, "start_migrate", &source);
    if (!found)
        return;
    Desktop& d = *found;
    const std::string& dest_ip = r["migrate_dest_ip"];
    const time_t now = time(nullptr);
    // Only the destination this cluster master ordered, lately, and with a port it can mean.
    if (req.node.management_address != dest_ip || !granted(d, Desktop::Migrate_grant::prepare, dest_ip, now) ||
        !is_port(r["migrate_dest_port"])) {
        // The address and port come straight from the request, so they go through printable before
        // they reach the log.
        MAVO::log.printf(PELOR_LOG_WARN, "refusing start_migrate of %s from %s: dest %s port %s not ordered",
                         key.c_str(), *req.node, MAVO::Log::printable(dest_ip).c_str(),
                         MAVO::Log::printable(r["migrate_dest_port"]).c_str());
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: start_migrate\n";
    msg.kv("username", r["username"]).kv("desktop", r["desktop"]).kv("migrate_dest_ip", dest_ip);
    msg.kv("migrate_dest_port", r["migrate_dest_port"]).kv("taskid", r["taskid"]).line("migrate_source_ip:", source_ip);
    msg.send(source, 0);
    MAVO::log.printf(PELOR_LOG_INFO, "mavocmd notify server:%s do migrate %s to %s", source_ip.c_str(), key.c_str(),
                     dest_ip.c_str());
    // From here the migration counts as running: do_migrate refuses another one until a final
    // result arrives or the timestamp goes stale.
    d.set_migrate_status(1);
    d.set_migrate_ts(now);
    d.set_migrate_taskid(r["taskid"]);
    // The previous run's result must go. A leftover "completed" would make dst_migrate_progress
    // tell the new destination that its task is already finished.
    d.set_migrate_result("");
    d.set_migrate_progress(0);
    d.set_migrate_source_ip(source_ip);
    d.set_migrate_dest_ip(dest_ip);
}

// Takes the source's report, stores it, files it as an event and, once the result is final, has
// the destination finish as well.
void Cm::migrate_progress(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const int progress = decimal(r["migrate_progress"]);
    const std::string& source_ip = r["migrate_source_ip"];
    const std::string& dest_ip = r["migrate_dest_ip"];
    const std::string& result = r["result"];
    const std::string key = key_of(r);
    MAVO::log.printf(PELOR_LOG_INFO,
                     "receive migrate progress request from pelor-runtime, migrate souce:%s dest:%s desktop:%s "
                     "result:%s progress:%d",
                     source_ip.c_str(), dest_ip.c_str(), key.c_str(), result.c_str(), progress);
    // The reporting node is passed as holder, so a node can change only the record of a desktop it
    // holds itself, whatever source address it names.
    Desktop* found = source_desktop(*this, source_ip, key, &req.node, "migrate");
    if (!found)
        return;
    Desktop& d = *found;
    d.set_migrate_ts(time(nullptr));
    d.set_migrate_progress(progress);
    d.set_migrate_result(result);
    file_event(*this, event_text(r["taskid"], r["username"], r["desktop"], progress, result, source_ip, dest_ip),
               "migrate report progress to mc os:");
    // An interim report ends here; the destination learns of it when it asks through
    // dst_migrate_progress.
    if (!is_final(result))
        return;
    const Slot_t dest = find_node(dest_ip);
    if (dest < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate dest server %s not found\n", dest_ip.c_str());
        return;
    }
    to_destination(*this, dest, r, "finish_migrate", nullptr, result);
    // Only the status is reset. Result and progress stay on the record, so get_migrate_progress
    // can still give the outcome.
    d.set_migrate_status(0);
    MAVO::log.printf(PELOR_LOG_INFO, "mavocmd notify migrate dest server:%s desktop:%s migrate finish result:%s taskid:%s",
                     dest_ip.c_str(), key.c_str(), result.c_str(), r["taskid"].c_str());
}

// Answers a destination asking how its incoming copy stands: finish_migrate when the matter is
// over, migrate_status with the progress while it is under way.
void Cm::dst_migrate_progress(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string& source_ip = r["migrate_source_ip"];
    const std::string key = key_of(r);
    // Failure is the default, so a destination whose source, desktop or task is no longer known is
    // told to finish rather than left waiting.
    std::string result = "failed";
    const Desktop* found = source_desktop(*this, source_ip, key, nullptr, "migrate");
    if (!found) {
        to_destination(*this, req.slot, r, "finish_migrate", nullptr, result);
        return;
    }
    const Desktop& d = *found;
    // The state of a migration is told only to the node it migrates to.
    if (req.node.management_address != d.get_migrate_dest_ip()) {
        MAVO::log.printf(PELOR_LOG_WARN, "refusing dst_migrate_progress of %s from %s: the destination is %s",
                         key.c_str(), *req.node, d.get_migrate_dest_ip().c_str());
        return;
    }
    // The recorded result applies only to the task it was recorded for. If the record holds task 8
    // with an empty result, a request for task 8 gets migrate_status, while one for task 7 keeps
    // "failed" and gets finish_migrate.
    if (d.get_migrate_taskid() == r["taskid"])
        result = d.get_migrate_result();
    if (is_final(result)) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate taskid %s, dt taskid %s already finish %s\n",
                         d.get_migrate_taskid().c_str(), r["taskid"].c_str(), result.c_str());
        to_destination(*this, req.slot, r, "finish_migrate", nullptr, result);
        return;
    }
    const std::string progress = std::to_string(d.get_migrate_progress());
    to_destination(*this, req.slot, r, "migrate_status", &progress, result);
}

void Cm::get_migrate_progress(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "get_migrate_progress <username> <dt>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const Slot_t runner = get_node_by_user_dt(u.user, u.dt);
    const std::string key = u.key();
    // Every answer past the usage text goes through here, so the console gets the same four
    // members whether or not the desktop was found.
    auto answer = [&](const std::string& result, int progress) {
        braces(out, {{"username", u.user}, {"desktop", u.dt.str()}, {"result", result},
                     {"progress", std::to_string(progress)}});
    };
    if (runner < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate can not find  %s: session is not running", key.c_str());
        answer("failed", 0);
        return;
    }
    const Node& n = *get_node(runner);
    auto at = n.desktops.find(key);
    if (at == n.desktops.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate can not find desktop:%s", key.c_str());
        answer("failed", 0);
        return;
    }
    const Desktop& d = at->second;
    // An empty result means no migration has begun, or start_migrate has just cleared it and the
    // first report is still to come. Both are answered as "notstart".
    if (d.get_migrate_result().empty()) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate not start:%s result:%s progress:%d", key.c_str(),
                         d.get_migrate_result().c_str(), d.get_migrate_progress());
        answer("notstart", 0);
        return;
    }
    answer(d.get_migrate_result(), d.get_migrate_progress());
}

// Files a "failed" event for a desktop whose migration is still marked as running, and returns 0;
// with no migration running it files nothing and returns 1. All the fields come from the record,
// as there is no request to take them from, and the progress is the last one reported. The record
// itself is left unchanged.
int Cm::send_migrate_msg_to_mc(Node&, Desktop& d)
{
    if (d.get_migrate_status() != 1)
        return 1;
    file_event(*this,
               event_text(d.get_migrate_taskid(), d.user(), d.name(), d.get_migrate_progress(), "failed",
                          d.get_migrate_source_ip(), d.get_migrate_dest_ip()),
               "migrate failed and report progress to mc os:");
    return 0;
}
