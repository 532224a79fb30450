// The BitTorrent session and the distributor's main loop: set-up, the 200 ms passes, alert
// handling, and the shutdown that saves resume data and the DHT state.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/vuser.h"
#include "p2p.h"
#include "p2p_svc.h"

std::string g_monitor_dir;
std::string peer;
int num_outstanding_resume_data = 0;
bool torrentisdelete = true;

static std::string g_save_dir = ".";
static const char* const kTrackerPidFile = "/var/run/mavo/opentracker.pid";
static const char* const kTrackerLog = "/var/log/mavo/1/tracker.log";
static const char* const kCmTorrentDir = "/home/marun-mavo/torrent/";
static const char* const kNodeGoldDir = "/home/marun-mavo/mavo-orgs/org-0/gold/";

lt::settings_pack p2p_settings(const P2PCommon& conf, bool cm, int global_up, int global_down)
{
    lt::settings_pack s = lt::default_settings();
    s.set_int(lt::settings_pack::upload_rate_limit, global_up);
    s.set_int(lt::settings_pack::download_rate_limit, global_down);
    if (cm) {
        // active_loaded_limit is gone from the library: torrents are no longer unloaded.
        s.set_int(lt::settings_pack::active_downloads, 32);
        s.set_int(lt::settings_pack::active_limit, 64);
        s.set_int(lt::settings_pack::active_seeds, 64);
    }
    s.set_int(lt::settings_pack::choking_algorithm, lt::settings_pack::rate_based_choker);
    s.set_bool(lt::settings_pack::enable_dht, true);
    s.set_bool(lt::settings_pack::enable_lsd, true);
    s.set_bool(lt::settings_pack::enable_upnp, true);
    s.set_bool(lt::settings_pack::enable_natpmp, true);
    const std::string& tp = conf.get_transport_protocol();
    if (tp == "tcp" || tp == "utp") {
        bool tcp = tp == "tcp";
        s.set_bool(lt::settings_pack::enable_outgoing_utp, !tcp);
        s.set_bool(lt::settings_pack::enable_incoming_utp, !tcp);
        s.set_bool(lt::settings_pack::enable_outgoing_tcp, tcp);
        s.set_bool(lt::settings_pack::enable_incoming_tcp, tcp);
    }
    if (!conf.get_outgoing_iface().empty())
        s.set_str(lt::settings_pack::outgoing_interfaces, conf.get_outgoing_iface());
    char listen[128];
    snprintf(listen, sizeof(listen), "%s:%d",
             conf.get_bind_address().empty() ? "0.0.0.0" : conf.get_bind_address().c_str(), conf.get_listen_port());
    s.set_str(lt::settings_pack::listen_interfaces, listen);
    s.set_str(lt::settings_pack::user_agent, "marun/idv-download");
    s.set_int(lt::settings_pack::alert_mask, 2951039);
    s.set_bool(lt::settings_pack::dht_privacy_lookups, true);
    return s;
}

// Ends the tracker an earlier run left behind: only the recorded pid, and only while it still
// is a tracker.
static void end_recorded_tracker()
{
    std::ifstream in(kTrackerPidFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 1)
        return;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "opentracker")
        kill(pid_t(pid), SIGTERM);
}

static void start_tracker()
{
    end_recorded_tracker();
    bool redirect = MAVO::log.level_dbg();
    // Logged before the fork: the child of this threaded process may not take the log's lock
    // (another thread may hold it at the fork) between fork and exec.
    if (redirect)
        MAVO::log.printf(PELOR_LOG_NOTE, "Redirect stdout to %s", kTrackerLog);
    MAVO::log.printf(PELOR_LOG_INFO, "child process: opentracker");
    const char* argv[] = {"opentracker", "-p", "6969", "-P", "6969", nullptr};
    const char* envp[] = {nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "fork of the tracker failed: %s", strerror(errno));
        return;
    }
    if (pid == 0) {
        if (redirect) {
            int fd = open(kTrackerLog, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0700);
            if (fd >= 0)
                dup2(fd, 1);
        }
        execve("/usr/bin/opentracker", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(PELOR_ERR_EXEC);
    }
    std::string text = std::to_string(pid) + "\n";
    if (save_file(kTrackerPidFile, std::vector<char>(text.begin(), text.end())) != 0)
        MAVO::log.printf(PELOR_LOG_ERR, "cannot record the tracker's pid in %s", kTrackerPidFile);
}

static void request_resume(const lt::torrent_handle& h, lt::resume_data_flags_t flags = lt::torrent_handle::save_info_dict)
{
    h.save_resume_data(flags);
    ++num_outstanding_resume_data;
}

static void on_add_torrent(const lt::add_torrent_alert* a)
{
    char* raw = a->params.userdata.get<char>();
    std::string path = raw ? raw : "";
    free(raw);
    if (!path.empty()) {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        if (auto it = g_fullpath_to_info.find(path); it != g_fullpath_to_info.end())
            it->second.adding = false;
    }
    if (a->error) {
        fprintf(stderr, "failed to add torrent: %s %s\n", a->params.ti ? a->params.ti->name().c_str() : a->params.name.c_str(),
                a->error.message().c_str());
        return;
    }
    a->handle.save_resume_data(lt::torrent_handle::save_info_dict | lt::torrent_handle::only_if_modified);
    if (path.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "add new torrent,but file is empty");
    } else {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        goldimg_info_s& rec = g_fullpath_to_info[path];
        rec.handle = a->handle;
        MAVO::log.printf(PELOR_LOG_INFO, "add alert new torrent:%s hash:%s", path.c_str(), rec.hash.c_str());
    }
    ++num_outstanding_resume_data;
    std::string copy = peer;
    auto colon = copy.rfind(':');
    if (copy.empty() || colon == std::string::npos)
        return;
    std::string addr = copy.substr(0, colon);
    int port = atoi(copy.c_str() + colon + 1);
    if (port <= 0)
        return;
    lt::error_code ec;
    auto ip = boost::asio::ip::make_address(addr, ec);
    if (ec) {
        MAVO::log.printf(PELOR_LOG_WARN, "connect peer:%s:%d %s", addr.c_str(), port, ec.message().c_str());
        return;
    }
    a->handle.connect_peer(lt::tcp::endpoint(ip, uint16_t(port)));
    MAVO::log.printf(PELOR_LOG_INFO, "connect peer:%s:%d %s", addr.c_str(), port, path.c_str());
}

bool handle_alert(SessionStatus& ss, TorrentStatus& ts, lt::session&, lt::alert* a)
{
    using namespace std::chrono;
    if (auto* s = lt::alert_cast<lt::session_stats_alert>(a)) {
        auto c = s->counters();
        ss.update_counters(std::span<const int64_t>(c.data(), size_t(c.size())),
                           uint64_t(duration_cast<microseconds>(s->timestamp().time_since_epoch()).count()));
        return true;
    }
    if (auto* d = lt::alert_cast<lt::dht_stats_alert>(a)) {
        dht_active_requests = d->active_requests;
        dht_routing_table = d->routing_table;
        return true;
    }
    if (lt::alert_cast<lt::peer_connect_alert>(a))
        return true;
    if (auto* p = lt::alert_cast<lt::peer_disconnected_alert>(a))
        return p->op == lt::operation_t::connect || p->error == lt::errors::timed_out_no_handshake;
    if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
        request_resume(m->handle);
        return false;
    }
    if (auto* add = lt::alert_cast<lt::add_torrent_alert>(a)) {
        on_add_torrent(add);
        return false;
    }
    if (auto* f = lt::alert_cast<lt::torrent_finished_alert>(a)) {
        f->handle.set_max_connections(16);
        request_resume(f->handle);
        MAVO::log.printf(PELOR_LOG_INFO, "download finished");
        return false;
    }
    if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        --num_outstanding_resume_data;
        std::vector<char> buf = lt::write_resume_data_buf(r->params);
        lt::sha1_hash v1 = r->params.info_hashes.v1;
        if (v1.is_all_zeros())
            v1 = r->handle.info_hashes().v1;
        std::string file = resume_file(g_monitor_dir, to_hex(v1));
        if (save_file(file, buf) != 0)
            MAVO::log.printf(PELOR_LOG_ERR, "failed to write resume file %s", file.c_str());
        return false;
    }
    if (auto* rf = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        --num_outstanding_resume_data;
        return rf->error == lt::errors::resume_data_not_modified;
    }
    if (auto* p = lt::alert_cast<lt::torrent_paused_alert>(a)) {
        request_resume(p->handle);
        return false;
    }
    if (auto* st = lt::alert_cast<lt::state_update_alert>(a)) {
        ts.update_torrents(st->status);
        return true;
    }
    if (auto* rm = lt::alert_cast<lt::torrent_removed_alert>(a)) {
        ts.delete_torrents(rm->handle);
        return false;
    }
    return false;
}

void pop_alerts(SessionStatus& ss, TorrentStatus& ts, lt::session& ses, std::deque<std::string>&)
{
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
        try {
            if (!handle_alert(ss, ts, ses, a))
                print_alert(a);
        } catch (const std::exception&) {
        }
    }
}

static void resume_pass(lt::session& ses, const std::string& save_dir)
{
    std::string dir = file_save_path(save_dir);
    std::error_code ec;
    std::vector<std::string> names = list_dir(dir, filter_fun_resume, ec);
    if (ec) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to list resume directory:%s %s %d %s", dir.c_str(), ec.category().name(),
                         ec.value(), ec.message().c_str());
        return;
    }
    for (const auto& name : names) {
        if (!is_resume_file(name))
            continue;
        std::string path = path_append(dir, name);
        std::vector<char> buf;
        if (!load_file(path, buf, kFileLimit)) {
            MAVO::log.printf(PELOR_LOG_ERR, "  failed to load resume file %s : %s", path.c_str(), ec.message().c_str());
            continue;
        }
        lt::error_code rec;
        lt::load_torrent_limits lim;
        lim.max_buffer_size = 10000000;
        lim.max_pieces = 2097152;
        lim.max_decode_depth = 100;
        lim.max_decode_tokens = 3000000;
        lt::add_torrent_params p = lt::read_resume_data(buf, rec, lim);
        if (rec) {
            MAVO::log.printf(PELOR_LOG_ERR, "  failed to parse resume data %s : %s", path.c_str(), rec.message().c_str());
            continue;
        }
        if (p.ti) {
            goldimg_info_s info;
            info.hash = to_hex(p.ti->info_hashes().v1);
            info.name = p.ti->name();
            info.added_time = time(nullptr);
            std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
            g_fullpath_to_info[path_append(g_monitor_dir, info.name + ".torrent")] = info;
            MAVO::log.printf(PELOR_LOG_INFO, "load from .resume file:%s hash:%s", info.name.c_str(), info.hash.c_str());
        }
        ses.async_add_torrent(std::move(p));
    }
}

static void shutdown_session(SessionStatus& ss, TorrentStatus& ts, lt::session& ses, const std::string& save_dir)
{
    std::deque<std::string> events;
    ses.pause();
    MAVO::log.printf(PELOR_LOG_INFO, "saving resume data\n");
    std::vector<lt::torrent_status> need = ses.get_torrent_status(
        [](const lt::torrent_status& st) { return st.handle.is_valid() && st.has_metadata && st.need_save_resume; },
        {});
    int n = 0;
    for (const auto& st : need) {
        request_resume(st.handle);
        if (++n % 32 == 0) {
            MAVO::log.printf(PELOR_LOG_INFO, " num_outstanding_resume_data  %d", num_outstanding_resume_data);
            pop_alerts(ss, ts, ses, events);
        }
    }
    MAVO::log.printf(PELOR_LOG_INFO, "waiting for resume data:%d", num_outstanding_resume_data);
    while (num_outstanding_resume_data > 0) {
        if (ses.wait_for_alert(lt::seconds(10)))
            pop_alerts(ss, ts, ses, events);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "saving session state");
    lt::entry state = lt::write_session_params(ses.session_state(lt::session_handle::save_dht_state),
                                               lt::session_handle::save_dht_state);
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), state);
    if (save_file(session_state_file(save_dir), out) != 0)
        MAVO::log.printf(PELOR_LOG_ERR, "failed to write %s", session_state_file(save_dir).c_str());
    MAVO::log.printf(PELOR_LOG_INFO, "Exit the p2p client");
}

// Carries out one task of the command socket on the session's thread.
void run_task(lt::session& ses, const p2p_task_s& t, int storage_mode, const std::string& save_dir, int single_up,
              int single_down)
{
    std::string image(t.imgname), user(t.username);
    switch (t.kind) {
    case P2P_QUERY_DOWNLOAD_IMG:
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_QUERY_DOWNLOAD_IMG -> %s", image.c_str());
        mc_request_torrent(g_monitor_dir, image, user);
        break;
    case P2P_QUERY_DELETE_IMG:
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_QUERY_DELETE_IMG -> %s", image.c_str());
        delete_torrent(g_monitor_dir, ses, image, true);
        break;
    case P2P_QUERY_UPDATE_IMG:
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_QUERY_UPDATE_IMG -> %s", image.c_str());
        if (delete_torrent(g_monitor_dir, ses, image, true))
            torrentisdelete = false;
        mc_request_torrent(g_monitor_dir, image, user);
        if (torrentisdelete) {
            MAVO::log.printf(PELOR_LOG_INFO, "add in command");
            add_torrent(ses, path_append(g_monitor_dir, image + ".torrent"), storage_mode, save_dir, single_up,
                        single_down);
        }
        break;
    case P2P_SET_GLOBAL_LIMIT:
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_SET_GLOBAL_LIMIT -> %d : %d", t.up_limit, t.down_limit);
        {
            lt::settings_pack pack;
            if (t.up_limit)
                pack.set_int(lt::settings_pack::upload_rate_limit, t.up_limit);
            if (t.down_limit)
                pack.set_int(lt::settings_pack::download_rate_limit, t.down_limit);
            ses.apply_settings(pack);
        }
        break;
    case P2P_SET_SINGLE_LIMIT: {
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_SET_SINGLE_LIMIT %s->%d : %d", image.c_str(), t.up_limit,
                         t.down_limit);
        lt::torrent_handle h = get_torrent_handle(g_monitor_dir, image);
        if (h.is_valid()) {
            if (t.up_limit)
                h.set_upload_limit(t.up_limit);
            if (t.down_limit)
                h.set_download_limit(t.down_limit);
        }
        break;
    }
    case P2P_FORCE_UPDATE: {
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_FORCE_UPDATE %s", image.c_str());
        lt::torrent_handle h = get_torrent_handle(g_monitor_dir, image);
        if (h.is_valid())
            h.force_reannounce(0, -1, {});
        break;
    }
    case P2P_PAUSE_TORRENT: {
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_PAUSE_TORRENT %s", image.c_str());
        lt::torrent_handle h = get_torrent_handle(g_monitor_dir, image);
        if (h.is_valid()) {
            MAVO::log.printf(PELOR_LOG_INFO, "pause torrent");
            h.pause();
            h.unset_flags(lt::torrent_flags::auto_managed);
        }
        break;
    }
    case P2P_RESUME_TORRENT: {
        MAVO::log.printf(PELOR_LOG_INFO, "recv cmd:P2P_RESUME_TORRENT %s", image.c_str());
        lt::torrent_handle h = get_torrent_handle(g_monitor_dir, image);
        if (h.is_valid()) {
            MAVO::log.printf(PELOR_LOG_INFO, "resume torrent");
            h.resume();
            h.set_flags(lt::torrent_flags::auto_managed);
        }
        break;
    }
    default:
        break;
    }
}

int p2p_run(bool cm)
{
    time_t now = time(nullptr);
    time_t next_scan = now, next_poll = now, last_clock = now, last_cleanup = now;
    SessionStatus ss;
    TorrentStatus ts;
    lt::session_params params;
    P2PCommon conf(cm);
    int global_up = kDefaultRateLimit, global_down = kDefaultRateLimit;
    int single_up = kDefaultRateLimit, single_down = kDefaultRateLimit;
    const int storage_mode = lt::storage_mode_sparse;
    int auto_state = 0;
    MAVO::log.printf(PELOR_LOG_INFO, "start p2p client");
    conf.load_config_from_file();
    if (conf.get_global_up_limit())
        global_up = conf.get_global_up_limit();
    if (conf.get_global_down_limit())
        global_down = conf.get_global_down_limit();
    if (conf.get_single_up_limit())
        single_up = conf.get_single_up_limit();
    if (conf.get_single_down_limit())
        single_down = conf.get_single_down_limit();

    if (cm) {
        MAVO::log.printf(PELOR_LOG_INFO, "this node is cm");
        start_tracker();
        conf.set_monitor_dir(kCmTorrentDir);
        MAVO::mkdir_p(kCmTorrentDir, nullptr);
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "this node is idv");
        auto_state = conf.get_auto_state();
        if (conf.get_rud_monitor_dir().empty())
            conf.set_rud_monitor_dir(kNodeGoldDir);
        int r = MAVO::mkdir_p(conf.get_rud_monitor_dir(), nullptr);
        if (r < 0)
            return r;
        refresh_peer_info(peer);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "transport protocol:%s", conf.get_transport_protocol().c_str());
    g_monitor_dir = cm ? conf.get_monitor_dir() : conf.get_rud_monitor_dir();
    g_save_dir = g_monitor_dir;
    MAVO::log.printf(PELOR_LOG_INFO, "out interface:%s", conf.get_outgoing_iface().c_str());
    MAVO::log.printf(PELOR_LOG_INFO, "monitor dir  :%s", g_monitor_dir.c_str());
    MAVO::log.printf(PELOR_LOG_INFO, "save dir     :%s", g_save_dir.c_str());
    mkdir_state_save(g_save_dir);

    std::vector<char> state;
    if (load_file(session_state_file(g_save_dir), state, kFileLimit)) {
        lt::error_code ec;
        lt::bdecode_node node = lt::bdecode(state, ec, nullptr, 100, 2000000);
        if (!ec) {
            try {
                lt::session_params saved = lt::read_session_params(node, lt::session_handle::save_dht_state);
                params.dht_state = std::move(saved.dht_state);
            } catch (const std::exception&) {
            }
        }
    }
    params.settings = p2p_settings(conf, cm, global_up, global_down);
    lt::session ses(std::move(params));
    resume_pass(ses, g_save_dir);

    MAVO::log.printf(PELOR_LOG_INFO, "create unix server thread");
    Ring_Queue tasks(kTaskQueueSlots, int(sizeof(p2p_task_s)));
    pthread_t server;
    if (pthread_create(&server, nullptr, unix_server_thread, &tasks) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "create thread failed\n");
        exit(1);
    }

    std::deque<std::string> events;
    while (!g_sigusr2_received.load()) {
        if (MAVO::Svc::client.health_check() < 0)
            exit(0);
        ses.post_torrent_updates(lt::status_flags_t::all());
        ses.post_session_stats();
        ses.post_dht_stats();
        if (p2p_task_s* t = pop_task(tasks)) {
            run_task(ses, *t, storage_mode, g_save_dir, single_up, single_down);
            delete t;
        }
        pop_alerts(ss, ts, ses, events);
        now = time(nullptr);
        if (now < last_clock) {
            MAVO::log.printf(PELOR_LOG_INFO, "system time maybe adjust");
            next_scan = next_poll = now;
        }
        last_clock = now;
        if (!g_monitor_dir.empty() && now >= next_scan) {
            MAVO::log.printf(PELOR_LOG_VERBOSE, "scan dir:%s", g_monitor_dir.c_str());
            if (torrentisdelete) {
                std::set<std::string> valid;
                scan_dir(g_monitor_dir, ses, storage_mode, g_save_dir, single_up, single_down, valid);
                clear_dir_torrent(ses, g_save_dir, valid);
            } else {
                MAVO::log.printf(PELOR_LOG_INFO, "wait the process end");
            }
            next_scan = now + 1;
        }
        if (cm && next_scan % 30 == 0 && next_scan != last_cleanup) {
            clear_inactive_torrent(ses, g_save_dir);
            last_cleanup = next_scan;
        }
        if (now >= next_poll) {
            MAVO::log.printf(PELOR_LOG_VERBOSE, "dht running status:%s", ses.is_dht_running() ? "true" : "false");
            refresh_peer_info(peer);
            mc_request_update(g_monitor_dir, ses, auto_state);
            next_poll = now + 15;
        }
        usleep(200000);
    }
    shutdown_session(ss, ts, ses, g_save_dir);
    pthread_join(server, nullptr);
    return 0;
}
