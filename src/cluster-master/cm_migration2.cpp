// The second way of driving a live migration: the source desktop's runtime is asked first and
// has the destination prepared through the cluster master; the destination's readiness starts
// the move, and every progress report of the source is passed on to the destination. Whether a
// migration is under way is the node's word (the desktop's migrating flag); the cluster master
// keeps only the last task, progress and result, and the steps it ordered, so that only the
// nodes it named take the next one. Main thread only.
#include "cm.h"
#include "cmd_args.h"
#include "cmd_parse.h"
#include "filter.h"
#include "migration.h"

using namespace migration;

void Cm::do_migrate2(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "do_migrate2 <username> <dt> <dest migrate ip> <taskid> <dest storage>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const char* dest_word = argv[3];
    const std::string taskid = argv[4];
    const std::string storage = argc == 6 ? argv[5] : "";
    const Slot_t runner = get_node_by_user_dt(u.user, u.dt);
    const std::string key = u.key();
    if (runner < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "can not find  %s: session is not running", key.c_str());
        braces(out, {{"result", "failed"}, {"reason", "session_not_running"}});
        return;
    }
    const Slot_t dest = find_node(dest_word);
    if (dest < 0) {
        out << "migrate dest server " << dest_word << " not found\n";
        return;
    }
    Desktop* ordered = ordered_desktop(*this, key, runner, dest, dest_word, "key", out);
    if (!ordered)
        return;
    Node& src = *get_node(runner);
    Desktop& d = *ordered;
    if (d.is_doing_migrate()) {
        MAVO::log.printf(PELOR_LOG_WARN, "doing migrate now, key %s dest server: %s", key.c_str(), dest_word);
        braces(out, {{"result", "failed"}, {"reason", "session_doing_migrate"}});
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "send 1.do_migrate task:%s to src host %s slot %d key %s", taskid.c_str(),
                     *src, int(runner), key.c_str());
    Msg msg(*this);
    msg << "mavo_route: desktop\nmavo_cmd: do_migrate2\n";
    msg.kv("username", u.user).kv("desktop", u.dt.str()).line("taskid:", taskid).kv("migrate_dest_ip", dest_word);
    msg.line("migrate_source_ip:", src.management_address);
    if (!storage.empty())
        msg.line("migrate_dest_storage:", storage);
    msg.send(runner, 0);
    d.migrate_grant() =
        Desktop::Migrate_grant{Desktop::Migrate_grant::prepare2, get_node(dest)->management_address, time(nullptr)};
    braces(out, {{"result", "success"}});
}

void Cm::prepare_migrate2(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string& dest_ip = r["migrate_dest_ip"];
    const std::string key = key_of(r);
    const Slot_t dest = find_node(dest_ip);
    if (dest < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate dest server %s not found\n", dest_ip.c_str());
        return;
    }
    Node& dst = *get_node(dest);
    if (dst.desktops.count(key)) {
        MAVO::log.printf(PELOR_LOG_WARN, "prepare_migrate dest server %s does already contains desktop:%s\n",
                         dest_ip.c_str(), key.c_str());
        return;
    }
    // Only the runner, after this cluster master's do_migrate2 to that destination.
    auto at = req.node.desktops.find(key);
    const time_t now = time(nullptr);
    if (at == req.node.desktops.end() || find_node(r["migrate_source_ip"]) != req.slot ||
        !granted(at->second, Desktop::Migrate_grant::prepare2, dst.management_address, now)) {
        MAVO::log.printf(PELOR_LOG_WARN, "refusing prepare_migrate2 of %s from %s: not ordered", key.c_str(), *req.node);
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: prepare_migrate2\n";
    msg.kv("username", r["username"]).kv("desktop", r["desktop"]) << "server_mode: true\n";
    msg.kv("taskid", r["taskid"]).kv("migrate_dest_ip", dest_ip).kv("migrate_source_ip", r["migrate_source_ip"]);
    msg.send(dest, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "send 2.prepare_migrate task:%s to dst host %s key %s", r["taskid"].c_str(),
                     dest_ip.c_str(), key.c_str());
    at->second.migrate_grant() = Desktop::Migrate_grant{Desktop::Migrate_grant::start2, dst.management_address, now};
}

void Cm::start_migrate2(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string& source_ip = r["migrate_source_ip"];
    const std::string key = key_of(r);
    Slot_t source = -1;
    Desktop* found = source_desktop(*this, source_ip, key, nullptr, "STart_migrate", &source);
    if (!found)
        return;
    Node& src = *get_node(source);
    Desktop& d = *found;
    // Only the destination that was sent prepare_migrate2, naming itself, with a real port.
    if (!granted(d, Desktop::Migrate_grant::start2, req.node.management_address, time(nullptr)) ||
        find_node(r["migrate_dest_ip"]) != req.slot || !is_port(r["migrate_dest_port"])) {
        MAVO::log.printf(PELOR_LOG_WARN, "refusing start_migrate2 of %s from %s: dest %s port %s not ordered",
                         key.c_str(), *req.node, MAVO::Log::printable(r["migrate_dest_ip"]).c_str(),
                         MAVO::Log::printable(r["migrate_dest_port"]).c_str());
        return;
    }
    Msg msg(*this);
    msg << "mavo_route: desktop\nmavo_cmd: start_migrate2\n";
    msg.kv("username", r["username"]).kv("desktop", r["desktop"]).kv("migrate_dest_ip", r["migrate_dest_ip"]);
    msg.kv("migrate_dest_port", r["migrate_dest_port"]).kv("taskid", r["taskid"]);
    msg.line("migrate_source_ip:", src.management_address);
    msg.send(source, 0);
    MAVO::log.printf(PELOR_LOG_NOTE, "send 3.start_migrate task:%s to src host %s key %s", r["taskid"].c_str(), *src,
                     key.c_str());
    d.set_migrate_taskid(r["taskid"]);
    d.set_migrate_result("");
    d.set_migrate_progress(0);
}

void Cm::migrate_progress2(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const int progress = decimal(r["migrate_progress"]);
    const std::string& source_ip = r["migrate_source_ip"];
    const std::string& dest_ip = r["migrate_dest_ip"];
    const std::string& result = r["result"];
    const std::string key = key_of(r);
    MAVO::log.printf(PELOR_LOG_INFO, "receive migrate progress, src %s dest %s key %s result:%s progress:%d",
                     source_ip.c_str(), dest_ip.c_str(), key.c_str(), result.c_str(), progress);
    Desktop* found = source_desktop(*this, source_ip, key, &req.node, "migrate");
    if (!found)
        return;
    found->set_migrate_progress(progress);
    found->set_migrate_result(result);
    file_event(*this, event_text(r["taskid"], r["username"], r["desktop"], progress, result, source_ip, dest_ip),
               "migrate report progress to mc os:");
    const Slot_t dest = find_node(dest_ip);
    if (dest < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "[migrate] progress migrate dest server %s not found\n", dest_ip.c_str());
        return;
    }
    auto to_dest = [&](const char* cmd, bool with_progress) {
        Msg msg(*this);
        msg << std::string("mavo_route: desktop\nmavo_cmd: ") + cmd + "\n";
        msg.kv("username", r["username"]).kv("desktop", r["desktop"]).kv("migrate_dest_ip", dest_ip);
        msg.line("migrate_source_ip:", source_ip);
        if (with_progress)
            msg.line("migrate_progress:", std::to_string(progress));
        msg.line("taskid:", r["taskid"]).line("migrate_dest_storage:", r["migrate_dest_storage"]);
        msg.line("result:", result);
        msg.send(dest, 0);
    };
    to_dest("migrate_progress2", true);
    if (!is_final(result))
        return;
    to_dest("finish_migrate2", false);
    MAVO::log.printf(PELOR_LOG_NOTE, "send 4.finish_migrate task:%s to dst host %s key %s result %s",
                     r["taskid"].c_str(), dest_ip.c_str(), key.c_str(), result.c_str());
}

void Cm::get_migrate_server2(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "get_migrate_server2 <username> <dt> <source>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const Slot_t runner = migrate_listing_runner(u, argv[3], out);
    if (runner < 0)
        return;
    // The desktop's requirements are read where only this command waits; the nodes are
    // listed as the tables are once they are read.
    answer_migration_listing(conn, u, argv[3], true,
                             [this](Listing_look& look, const User_dt& u, Slot_t runner, bool verbose, std::ostream& out) {
                                 MAVO::map<int, Node> candidates;
                                 get_filter_nodes(look, u.dt.str(), candidates);
                                 for (const auto& [slot, n] : candidates)
                                     if (slot != runner)
                                         n.show(out, verbose, m_branches);
                             });
}

void Cm::filter_migrate_server(bool usage, int argc, char** argv, Command_messenger& conn, std::ostream& out)
{
    if (usage) {
        usage_text(out, "filter_migrate_server <username> <dt> <source>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const Slot_t runner = migrate_listing_runner(u, argv[3], out);
    if (runner < 0)
        return;
    answer_migration_listing(conn, u, argv[3], false,
                             [this](Listing_look& look, const User_dt& u, Slot_t runner, bool verbose, std::ostream& out) {
                                 MAVO::map<int, _FilterNode> verdicts;
                                 filter_all_nodes(look, u.dt.str(), verdicts);
                                 for (const auto& [slot, f] : verdicts)
                                     if (slot != runner)
                                         f.show(out, verbose);
                             });
}

void Cm::answer_migration_listing(Command_messenger& conn, User_dt u, const std::string& source, bool affinity,
                                  Listing_show show)
{
    auto look = std::make_shared<Listing_look>();
    answer_after_reads(conn,
                       [look, u, affinity, context = look_context()] {
                           *look = look_listing(u.user, u.dt.str(), context, affinity);
                           return 0;
                       },
                       [this, look, u, source, show = std::move(show), verbose = conn.is_verbose()](
                           int rc, std::ostream& out) mutable {
                           if (rc != 0) {
                               MAVO::log.printf(PELOR_LOG_WARN, "cannot list where %s may go: its files were not "
                                                                "read in time",
                                                u.key().c_str());
                               return;
                           }
                           const Slot_t runner = migrate_listing_runner(u, source.c_str(), out);
                           if (runner >= 0)
                               show(*look, u, runner, verbose, out);
                       });
}

void Cm::get_migrate_progress2(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "get_migrate_progress2 <username> <dt>");
        return;
    }
    log_cmdline(argc, argv);
    User_dt u(argv);
    const Slot_t runner = get_node_by_user_dt(u.user, u.dt);
    const std::string key = u.key();
    auto offline = [&] {
        braces(out, {{"username", u.user}, {"desktop", u.dt.str()}, {"result", "offline"}, {"progress", "0"}});
    };
    if (runner < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate can not find %s: session is not running", key.c_str());
        offline();
        return;
    }
    const Node& n = *get_node(runner);
    auto at = n.desktops.find(key);
    if (at == n.desktops.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "migrate can not find desktop:%s", key.c_str());
        offline();
        return;
    }
    const Desktop& d = at->second;
    if (d.is_doing_migrate()) {
        const std::string& result = d.get_migrate_result();
        braces(out, {{"host", n.management_address},
                     {"taskid", d.get_migrate_taskid()},
                     {"username", u.user},
                     {"desktop", u.dt.str()},
                     {"result", result.empty() ? "inprogress" : result},
                     {"progress", std::to_string(d.get_migrate_progress())}});
        return;
    }
    MAVO::log.printf(PELOR_LOG_WARN, "migrate not start:%s result:%s progress:%d", key.c_str(),
                     d.get_migrate_result().c_str(), d.get_migrate_progress());
    braces(out, {{"host", n.management_address},
                 {"username", u.user},
                 {"desktop", u.dt.str()},
                 {"result", "notstart"},
                 {"progress", "0"}});
}
