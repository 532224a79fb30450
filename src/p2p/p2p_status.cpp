// Status reports: the per-torrent status table, the session's traffic from two statistics
// samples, and the text renderings of both.
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "mavo/debug.h"
#include "p2p.h"

total_stats_s total_stats;
std::unordered_map<lt::torrent_handle, lt::torrent_status> g_all_handles;

std::string add_suffix(float value, const char* suffix)
{
    if (value < 0.001f)
        return std::string(6 + (suffix ? strlen(suffix) : 0), ' ');
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB"};
    int i = 0;
    do {
        value /= 1000.f;
        ++i;
    } while (std::fabs(value) >= 1000.f && i < 5);
    char buf[64];
    snprintf(buf, sizeof(buf), "%4.*f%s%s", value < 99 ? 1 : 0, double(value), units[i - 1], suffix ? suffix : "");
    return buf;
}

std::string torrent_state(const lt::torrent_status& s)
{
    if (s.errc)
        return s.errc.message();
    static const char* const names[] = {"checking (q)", "checking", "dl metadata", "downloading",
                                        "finished",     "seeding",  "allocating",  "checking (r)"};
    std::string out;
    bool paused = bool(s.flags & lt::torrent_flags::paused);
    bool managed = bool(s.flags & lt::torrent_flags::auto_managed);
    if (paused && managed)
        out += "queued ";
    if (s.flags & lt::torrent_flags::upload_mode)
        out += "upload mode";
    else if (unsigned(s.state) < 8)
        out += names[unsigned(s.state)];
    if (!managed) {
        if (paused)
            out = "paused";
        else
            out += " [F]";
    }
    char buf[10];
    snprintf(buf, sizeof(buf), " (%.1f%%)", s.progress_ppm / 10000.0);
    return out + buf;
}

// The counters of the detailed dump, by section.
static const std::vector<std::pair<const char*, std::vector<const char*>>>& detail_counters()
{
    static const std::vector<std::pair<const char*, std::vector<const char*>>> sections = {
        {"---------------session-----------------------",
         {"ses.num_unchoke_slots", "ses.num_incoming_choke", "ses.num_incoming_unchoke", "ses.num_incoming_interested",
          "ses.num_incoming_not_interested", "ses.num_incoming_reject", "ses.num_outgoing_choke",
          "ses.num_outgoing_unchoke", "ses.num_outgoing_interested", "ses.num_outgoing_not_interested",
          "ses.num_outgoing_reject"}},
        {"---------------dht-----------------------",
         {"dht.dht_nodes",           "dht.dht_node_cache",        "dht.dht_torrents",
          "dht.dht_peers",           "dht.dht_immutable_data",    "dht.dht_mutable_data",
          "dht.dht_allocated_observers", "dht.dht_messages_in",   "dht.dht_messages_out",
          "dht.dht_messages_out_dropped", "dht.dht_bytes_in",     "dht.dht_bytes_out",
          "dht.dht_ping_in",         "dht.dht_ping_out",          "dht.dht_find_node_in",
          "dht.dht_find_node_out",   "dht.dht_get_peers_in",      "dht.dht_get_peers_out",
          "dht.dht_announce_peer_in", "dht.dht_announce_peer_out", "dht.dht_get_in",
          "dht.dht_get_out",         "dht.dht_put_in",            "dht.dht_put_out",
          "dht.dht_invalid_announce", "dht.dht_invalid_get_peers", "dht.dht_invalid_put",
          "dht.dht_invalid_get"}},
        {"---------------peer-----------------------",
         {"peer.num_peers_connected", "peer.num_peers_up_unchoked", "peer.error_peers", "peer.disconnected_peers",
          "peer.eof_peers", "peer.connreset_peers", "peer.connrefused_peers", "peer.connaborted_peers",
          "peer.notconnected_peers", "peer.perm_peers", "peer.buffer_peers", "peer.unreachable_peers",
          "peer.broken_pipe_peers", "peer.addrinuse_peers", "peer.no_access_peers", "peer.invalid_arg_peers",
          "peer.aborted_peers", "peer.error_incoming_peers", "peer.error_outgoing_peers", "peer.error_tcp_peers",
          "peer.error_utp_peers", "peer.connect_timeouts", "peer.uninteresting_peers", "peer.timeout_peers",
          "peer.no_memory_peers", "peer.too_many_peers", "peer.transport_timeout_peers", "peer.num_banned_peers",
          "peer.banned_for_hash_failure", "peer.connection_attempts", "peer.connection_attempt_loops",
          "peer.incoming_connections"}},
        {"---------------disk-----------------------",
         {"disk.queued_write_bytes", "disk.num_write_jobs", "disk.num_read_jobs", "disk.write_cache_blocks",
          "disk.read_cache_blocks", "disk.pinned_blocks", "disk.num_blocks_read", "disk.num_blocks_cache_hits",
          "disk.disk_blocks_in_use", "disk.num_blocks_written", "disk.num_write_ops", "disk.arc_mfu_size",
          "disk.arc_mfu_ghost_size", "disk.arc_mru_size", "disk.arc_mru_ghost_size"}},
        {"---------------net-----------------------",
         {"net.recv_redundant_bytes", "net.recv_failed_bytes", "net.limiter_up_queue", "net.limiter_down_queue"}},
        {"---------------utp-----------------------",
         {"utp.num_utp_idle", "utp.num_utp_syn_sent", "utp.num_utp_connected", "utp.num_utp_fin_sent",
          "utp.num_utp_close_wait"}},
    };
    return sections;
}

SessionStatus::SessionStatus()
{
    size_t n = lt::session_stats_metrics().size();
    m_cnt[0].assign(n, 0);
    m_cnt[1].assign(n, 0);
    m_recv_idx = lt::find_metric_idx("net.recv_bytes");
    m_sent_idx = lt::find_metric_idx("net.sent_bytes");
}

SessionStatus::~SessionStatus()
{
    m_cnt[0].clear();
    m_cnt[1].clear();
}

uint64_t SessionStatus::counter(int slot, int idx) const
{
    return idx >= 0 && size_t(idx) < m_cnt[slot].size() ? m_cnt[slot][size_t(idx)] : 0;
}

void SessionStatus::update_counters(std::span<const int64_t> counters, uint64_t time_us)
{
    if (m_timestamp[1] == 0)
        m_timestamp[0] = m_timestamp[1] = time_us;
    if (time_us > m_timestamp[1]) {
        std::string line;
        session_stat_show(line);
        // Until the session has moved a byte every figure of the line is blank: five such lines
        // a second would fill the log with nothing.
        const bool moved = counter(0, m_recv_idx) != 0 || counter(0, m_sent_idx) != 0;
        m_cnt[0].swap(m_cnt[1]);
        m_timestamp[1] = m_timestamp[0];
        if (moved)
            MAVO::log.printf(PELOR_LOG_INFO, "[Speed]: %s", line.c_str());
        session_stat_detail();
        print_torrent_detail();
        show_dht_state();
    }
    size_t n = std::min(counters.size(), m_cnt[0].size());
    for (size_t i = 0; i < n; ++i)
        m_cnt[0][i] = uint64_t(counters[i]);
    m_timestamp[0] = time_us;
}

void SessionStatus::session_stat_show(std::string& out)
{
    float seconds = float(m_timestamp[0] - m_timestamp[1]) / 1000000.f;
    auto at = [&](int slot, int idx) { return counter(slot, idx); };
    int32_t down = 0, up = 0;
    if (seconds != 0) {
        down = int32_t(float(at(0, m_recv_idx) - at(1, m_recv_idx)) / seconds);
        up = int32_t(float(at(0, m_sent_idx) - at(1, m_sent_idx)) / seconds);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        total_stats.download_rate = down;
        total_stats.upload_rate = up;
        total_stats.total_recv = int64_t(at(0, m_recv_idx));
        total_stats.total_sent = int64_t(at(0, m_sent_idx));
    }
    char buf[1024];
    snprintf(buf, sizeof(buf), "down: %s (%s) up: %s (%s)", add_suffix(float(down), "/s").c_str(),
             add_suffix(float(at(0, m_recv_idx))).c_str(), add_suffix(float(up), "/s").c_str(),
             add_suffix(float(at(0, m_sent_idx))).c_str());
    out += buf;
}

void SessionStatus::session_stat_detail()
{
    if (!MAVO::log.level_verbose())
        return;
    for (const auto& [header, names] : detail_counters()) {
        MAVO::log.printf(PELOR_LOG_VERBOSE, "%s", header);
        for (const char* name : names) {
            int idx = lt::find_metric_idx(name);
            if (idx < 0 || size_t(idx) >= m_cnt[0].size())
                MAVO::log.printf(PELOR_LOG_VERBOSE, "%-36s: n/a", name);
            else
                MAVO::log.printf(PELOR_LOG_VERBOSE, "%-36s: %llu", name,
                                 static_cast<unsigned long long>(m_cnt[0][size_t(idx)]));
        }
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "---------------end-----------------------");
}

TorrentStatus::TorrentStatus()
{
    time_t now = time(nullptr);
    m_next_print = now - 5;
    m_last_update = now;
}

void TorrentStatus::update_torrents(const std::vector<lt::torrent_status>& statuses)
{
    time_t now = time(nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        for (const auto& s : statuses)
            g_all_handles[s.handle] = s;
    }
    if (now < m_last_update)
        m_next_print = now;
    m_last_update = now;
    if (now <= m_next_print + 9)
        return;
    m_next_print = now + 10;
    std::string rule(116, '-');
    MAVO::log.printf(PELOR_LOG_INFO, "%s", rule.c_str());
    print_all_torrents();
    MAVO::log.printf(PELOR_LOG_INFO, "%s", rule.c_str());
}

void TorrentStatus::print_all_torrents()
{
    for (const auto& [h, s] : g_all_handles)
        if (h.is_valid())
            print_torrent(s);
}

void TorrentStatus::print_torrent(const lt::torrent_status& s)
{
    char queue[16];
    if (int(s.queue_position) == -1)
        snprintf(queue, sizeof(queue), "-");
    else
        snprintf(queue, sizeof(queue), "%d", int(static_cast<int>(s.queue_position)));
    char buf[512];
    snprintf(buf, sizeof(buf), "%-3s %-50s %s %s (%s) %s (%s) %5d:%-5d %s %s %c\x1b[K", queue,
             s.name.substr(0, 50).c_str(), torrent_state(s).c_str(), add_suffix(float(s.download_rate), "/s").c_str(),
             add_suffix(float(s.total_download)).c_str(), add_suffix(float(s.upload_rate), "/s").c_str(),
             add_suffix(float(s.total_upload)).c_str(), s.num_peers - s.num_seeds, s.num_seeds,
             add_suffix(float(s.all_time_download)).c_str(), add_suffix(float(s.all_time_upload)).c_str(),
             s.need_save_resume ? 'S' : ' ');
    MAVO::log.printf(PELOR_LOG_INFO, "torrent print:%s", buf);
}

void TorrentStatus::delete_torrents(const lt::torrent_handle& h)
{
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    auto it = g_all_handles.find(h);
    if (it == g_all_handles.end())
        return;
    g_all_handles.erase(it);
    torrentisdelete = true;
    MAVO::log.printf(PELOR_LOG_INFO, "torrents is deleted");
}

std::string file_progress_text(const lt::torrent_handle& h)
{
    std::string text;
    auto ti = h.torrent_file();
    if (!ti)
        return text;
    std::vector<int64_t> progress = h.file_progress();
    const lt::file_storage& fs = ti->files();
    for (lt::file_index_t i : fs.file_range()) {
        if (fs.pad_file_at(i) || size_t(static_cast<int>(i)) >= progress.size())
            continue;
        int idx = static_cast<int>(i);
        int64_t got = progress[size_t(idx)], size = fs.file_size(i);
        if (got > size)
            MAVO::log.printf(PELOR_LOG_WARN,
                             "Wrong progress size ?? file_progress[%d]:%lld, ti->files().file_size(%d):%lld", idx,
                             (long long)got, idx, (long long)size);
        if (got >= size) {
            text += fs.file_name(i).to_string() + "|100\n";
        } else {
            char row[256];
            int64_t per_mille = size == 0 ? 1000 : got * 1000 / size;
            snprintf(row, sizeof(row), "%s|%.1f%%\n", fs.file_name(i).to_string().c_str(), double(per_mille) / 10.0);
            text += row;
        }
    }
    return text;
}

void print_torrent_detail()
{
    if (!MAVO::log.level_verbose())
        return;
    for (const auto& [h, s] : g_all_handles) {
        if (!h.is_valid())
            continue;
        std::string text;
        char buf[512];
        snprintf(buf, sizeof(buf), "detail:%s|%s|%s|%s|%s|%s\n", s.name.c_str(), torrent_state(s).c_str(),
                 add_suffix(float(s.download_rate), "/s").c_str(), add_suffix(float(s.total_download)).c_str(),
                 add_suffix(float(s.upload_rate), "/s").c_str(), add_suffix(float(s.total_upload)).c_str());
        text += buf;
        text += "fileprogress:\n";
        text += file_progress_text(h);
        text += "peers:\n";
        if (s.state != lt::torrent_status::seeding) {
            std::vector<lt::peer_info> peers;
            h.get_peer_info(peers);
            for (const auto& p : peers) {
                if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake))
                    continue;
                if (p.read_state & lt::peer_info::bw_idle)
                    text += "bw_idle|";
                if (p.read_state & lt::peer_info::bw_limit)
                    text += "bw_limit|";
                if (p.read_state & lt::peer_info::bw_network)
                    text += "bw_network|";
                if (p.read_state & lt::peer_info::bw_disk)
                    text += "bw_disk|";
                char ep[128];
                snprintf(buf, sizeof(buf), "%s|%s|%s|down_queue:%d|   |%s|%s|%s|%s|%s|\n",
                         (p.flags & lt::peer_info::choked) ? "choked" : "unchoked",
                         (p.flags & lt::peer_info::remote_choked) ? "remote_choked" : "remote_unchoked",
                         (p.flags & lt::peer_info::interesting) ? "interesting" : "no interesting",
                         p.download_queue_length, print_endpoint(p.ip, ep, sizeof(ep)),
                         add_suffix(float(p.down_speed), "/s").c_str(), add_suffix(float(p.total_download)).c_str(),
                         add_suffix(float(p.up_speed), "/s").c_str(), add_suffix(float(p.total_upload)).c_str());
                text += buf;
            }
        }
        text += "----------------------------------------\n";
        MAVO::log.printf(PELOR_LOG_VERBOSE, "torrent:%s", text.c_str());
    }
}
