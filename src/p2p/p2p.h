// pelor-p2pclient: spreads gold images between the hosts of a cluster over BitTorrent. On the
// cluster master it runs the tracker and seeds the torrent files of the service user's torrent
// directory; on a node it fetches the images into the gold directory.
#pragma once

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace lt = libtorrent;

// ---- process and configuration ----

extern bool is_cm;
extern std::atomic<bool> g_sigusr2_received;

class P2PCommon {
public:
    explicit P2PCommon(const bool& is_cm);
    // 0 when the configuration file was read, -1 when it is missing (defaults kept).
    int load_config_from_file();

    const std::string& get_monitor_dir() const { return monitor_dir; }
    const std::string& get_rud_monitor_dir() const { return rud_monitor_dir; }
    const std::string& get_bind_address() const { return bind_address; }
    const std::string& get_outgoing_iface() const { return outgoing_iface; }
    const std::string& get_transport_protocol() const { return transport_protocol; }
    int get_listen_port() const { return listen_port; }
    int get_auto_state() const { return auto_state; }
    int get_global_up_limit() const { return global_up_limit; }
    int get_global_down_limit() const { return global_down_limit; }
    int get_single_up_limit() const { return single_up_limit; }
    int get_single_down_limit() const { return single_down_limit; }
    void set_monitor_dir(const std::string& d) { monitor_dir = d; }
    void set_rud_monitor_dir(const std::string& d) { rud_monitor_dir = d; }

private:
    std::string monitor_dir;
    std::string rud_monitor_dir;
    std::string bind_address;
    std::string outgoing_iface;
    std::string transport_protocol;
    int32_t listen_port = 6881;
    int32_t auto_state = 0;
    int32_t global_up_limit = 0;
    int32_t global_down_limit = 0;
    int32_t single_up_limit = 0;
    int32_t single_down_limit = 0;
    bool is_cm;
};

extern const char* const kP2PConfigFile;
constexpr int kDefaultRateLimit = 104857600;
// The largest torrent, resume or session-state file read or fetched.
constexpr int kFileLimit = 8000000;

// The program: main's whole work, so the tests can run it in a child.
int p2pclient_main(int argc, char** argv);

// ---- paths, files and text helpers ----

std::string path_append(const std::string& l, const std::string& r);
bool is_absolute_path(const std::string& path);
std::string file_save_path(const std::string& dir);
std::string resume_file(const std::string& dir, const std::string& hex);
std::string session_state_file(const std::string& dir);
void mkdir_state_save(const std::string& dir);
std::vector<std::string> list_dir(std::string path, const std::function<bool(const std::string&)>& filter,
                                  std::error_code& ec);
bool filter_fun(const std::string& name);
bool filter_fun_resume(const std::string& name);
bool load_file(const std::string& path, std::vector<char>& out, int limit);
// 0, -1 (cannot create or write), -3 (short write). The old file stays until the new one is
// complete: the bytes go to a scratch file that is renamed over it.
int save_file(const std::string& path, const std::vector<char>& bytes);
std::string to_hex(const lt::sha1_hash& digest);
void print_alert(const lt::alert* a);
char* print_endpoint(const lt::tcp::endpoint& ep, char* buf, size_t size);
void show_dht_state();
bool is_resume_file(const std::string& name);

// ---- the torrent set ----

struct goldimg_info_s {
    lt::torrent_handle handle;
    std::string hash;
    std::string name;
    std::string comment;
    int64_t added_time = 0;
    // Handed to the session, whose add alert (with the handle) has not come yet.
    bool adding = false;
};

extern std::map<std::string, goldimg_info_s> g_fullpath_to_info;
extern std::vector<std::string> g_gold_autoupdate;
extern std::recursive_mutex g_map_mutex;
extern std::string g_monitor_dir;
extern std::string peer;
extern int num_outstanding_resume_data;
extern bool torrentisdelete;
extern std::vector<lt::dht_lookup> dht_active_requests;
extern std::vector<lt::dht_routing_bucket> dht_routing_table;

int add_torrent(lt::session& ses, const std::string& path, int storage_mode, const std::string& save_dir, int up,
                int down);
void scan_dir(const std::string& dir, lt::session& ses, int storage_mode, const std::string& save_dir, int up, int down,
              std::set<std::string>& valid);
void clear_dir_torrent(lt::session& ses, const std::string& save_dir, const std::set<std::string>& valid);
void clear_inactive_torrent(lt::session& ses, const std::string& save_dir);
bool delete_torrent(const std::string& dir, lt::session& ses, const std::string& name, bool delete_file);
void check_local_update(const std::string& dir, lt::session& ses, const std::string& path);
// false on success, true on failure (name, hash and comment then stay as they were).
bool get_hash_info(const char* path, std::string& name, std::string& hash, std::string& comment);
lt::torrent_handle get_torrent_handle(const std::string& dir, const std::string& name);
bool is_gold_downloding(const char* name);
bool torrent_is_change(const std::string& name, const std::string& server_hash);
bool is_gold_autoupdate(const std::string& name);
void set_gold_list(const std::string& text);
std::string& get_total_speed(std::string& out);
void session_speed_setting(lt::session& ses, int down, int up);
void torrent_speed_setting(lt::torrent_handle& h, int down, int up);
void clear_all_torrent(const std::string& dir);

// The seed directory of a torrent on the cluster master: the comment up to its first ','.
std::string comment_save_path(const std::string& comment);
// True when the canonical form of dir lies under one of the roots (each canonical too).
bool path_is_under(const std::string& dir, const std::vector<std::string>& roots);

// ---- console link (what the session loop needs of it) ----

bool local_is_cm();
// dir ends with '/'; an empty user is none.
int mc_request_torrent(const std::string& dir, const std::string& image, const std::string& user);
void mc_request_update(const std::string& dir, lt::session& ses, int force);
void refresh_peer_info(std::string& out);

// ---- status reports ----

std::string add_suffix(float value, const char* suffix = nullptr);
std::string torrent_state(const lt::torrent_status& s);

struct total_stats_s {
    int64_t download_rate = 0;
    int64_t upload_rate = 0;
    int64_t total_recv = 0;
    int64_t total_sent = 0;
};
extern total_stats_s total_stats;
extern std::unordered_map<lt::torrent_handle, lt::torrent_status> g_all_handles;

class SessionStatus {
public:
    SessionStatus();
    ~SessionStatus();
    void update_counters(std::span<const int64_t> counters, uint64_t time_us);
    void session_stat_show(std::string& out);
    void session_stat_detail();

private:
    // Counter idx of sample slot (0 the newer), 0 for a metric the library lacks.
    uint64_t counter(int slot, int idx) const;

    std::vector<uint64_t> m_cnt[2];
    uint64_t m_timestamp[2] = {0, 0};
    int m_recv_idx;
    int m_sent_idx;
};

class TorrentStatus {
public:
    TorrentStatus();
    void update_torrents(const std::vector<lt::torrent_status>& statuses);
    void delete_torrents(const lt::torrent_handle& h);
    void print_all_torrents();
    void print_torrent(const lt::torrent_status& s);

private:
    time_t m_next_print;
    time_t m_last_update;
};

void print_torrent_detail();
// One line per file of the torrent (pad files left out): name "|100", or name "|" and the
// progress in per cent with one decimal.
std::string file_progress_text(const lt::torrent_handle& h);

// ---- the session loop ----

int p2p_run(bool is_cm);
bool handle_alert(SessionStatus& ss, TorrentStatus& ts, lt::session& ses, lt::alert* a);
void pop_alerts(SessionStatus& ss, TorrentStatus& ts, lt::session& ses, std::deque<std::string>& events);
// Fills the settings pack of the session from the configuration, as p2p_run does.
lt::settings_pack p2p_settings(const P2PCommon& conf, bool cm, int global_up, int global_down);
