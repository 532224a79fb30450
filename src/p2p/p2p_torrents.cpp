// The torrent set: one torrent per gold image, keyed by its torrent file's path in the
// monitored directory.
#include <unistd.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/map.h"
#include "mavo/org.h"
#include "mavo/pubaddr.h"
#include "mavo/repeated_log.h"
#include "p2p.h"

// Shared by the session loop and the command socket's thread, so access takes g_map_mutex. A
// record can exist before its torrent does: handle is invalid until the add completes, and adding
// marks that time. Users of a handle must therefore test is_valid first.
std::map<std::string, goldimg_info_s> g_fullpath_to_info;
std::vector<std::string> g_gold_autoupdate;
// Also guards g_gold_autoupdate and the reads of g_all_handles and total_stats made here.
std::recursive_mutex g_map_mutex;


// Caps what decoding a resume file may cost; data beyond these limits is reported as an error,
// which add_torrent logs before it goes on.
static lt::load_torrent_limits resume_limits()
{
    lt::load_torrent_limits l;
    l.max_buffer_size = 10000000;
    l.max_pieces = 2097152;
    l.max_decode_depth = 100;
    l.max_decode_tokens = 3000000;
    return l;
}

// A failed unlink is logged and otherwise ignored, so callers go on to drop the record even when
// the file remains.
static void remove_file_logged(const std::string& path, const char* fail, const char* ok)
{
    if (::unlink(path.c_str()) < 0)
        MAVO::log.printf(PELOR_LOG_ERR, "%s%s", fail, path.c_str());
    else
        MAVO::log.printf(PELOR_LOG_INFO, "%s%s", ok, path.c_str());
}

// Takes the part before the first comma: /gold/img,42 gives /gold/img. Without a comma, find
// returns npos and the whole comment is the path.
std::string comment_save_path(const std::string& comment) { return comment.substr(0, comment.find(',')); }

bool path_is_under(const std::string& dir, const std::vector<std::string>& roots)
{
    std::error_code ec;
    // canonical resolves symbolic links and .. and fails for a path that does not exist, so a
    // missing directory is never under a root.
    std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (ec)
        return false;
    for (const auto& r : roots) {
        if (r.empty())
            continue;
        std::filesystem::path root = std::filesystem::canonical(r, ec);
        if (ec)
            continue;
        // Comparing whole components keeps /data/gold2 from counting as under /data/gold, as a
        // plain string prefix would allow. A directory equal to a root counts as under it.
        auto mis = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (mis.first == root.end())
            return true;
    }
    return false;
}

// Where the cluster master may serve an image from: the gold storage locations of the image
// table and the service home.
static std::vector<std::string> seed_roots()
{
    std::vector<std::string> roots;
    std::string dir;
    MAVO::Util::all_gold_storage_location(roots, dir);
    roots.push_back(MAVO::Env::service_home());
    return roots;
}

// Returns 0 once the add is handed to libtorrent, not when it has succeeded; -1 means the torrent
// file could not be loaded or, with is_cm set, that its data directory was refused. On -1 no
// record is made.
int add_torrent(lt::session& ses, const std::string& path, int storage_mode, const std::string& save_dir, int up,
                int down)
{
    static int counter = 0;
    MAVO::log.printf(PELOR_LOG_INFO, "add torrent:%d:%s", counter++, path.c_str());
    lt::error_code ec;
    auto ti = std::make_shared<lt::torrent_info>(path, ec);
    if (ec) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to load torrent %s:%s", path.c_str(), ec.message().c_str());
        return -1;
    }
    goldimg_info_s rec;
    get_hash_info(path.c_str(), rec.name, rec.hash, rec.comment);
    rec.added_time = time(nullptr);

    lt::add_torrent_params p;
    std::vector<char> resume;
    if (load_file(resume_file(save_dir, rec.hash), resume, kFileLimit)) {
        lt::error_code rec_ec;
        // This replaces p as a whole, so the limits, save path and flags have to be set after it.
        // A missing or bad resume file does not stop the add.
        p = lt::read_resume_data(resume, rec_ec, resume_limits());
        if (rec_ec)
            MAVO::log.printf(PELOR_LOG_ERR, "  failed to load resume data:%s", rec_ec.message().c_str());
    }
    p.max_uploads = -1;
    p.upload_limit = up;
    p.download_limit = down;
    p.ti = ti;
    if (is_cm) {
        p.save_path = comment_save_path(rec.comment);
        MAVO::log.printf(PELOR_LOG_INFO, "add_torrent:: save path: %s", p.save_path.c_str());
        if (!path_is_under(p.save_path, seed_roots())) {
            MAVO::log.printf(PELOR_LOG_ERR, "torrent %s: data directory %s is not under a gold storage location",
                             path.c_str(), MAVO::Log::printable(p.save_path).c_str());
            return -1;
        }
    } else {
        p.save_path = save_dir;
    }
    p.storage_mode = lt::storage_mode_t(storage_mode);
    // With this flag cleared, adding a torrent the session already has yields the existing handle
    // instead of an error.
    p.flags &= ~lt::torrent_flags::duplicate_is_error;
    // seed_mode takes the data as complete and checks pieces only as peers ask for them, sparing a
    // full hash check at the start.
    if (local_is_cm())
        p.flags |= lt::torrent_flags::seed_mode | lt::torrent_flags::share_mode;
    // libtorrent keeps only the pointer, so the path needs a heap copy that outlives this call.
    p.userdata = lt::client_data_t(strdup(path.c_str()));
    MAVO::log.printf(PELOR_LOG_INFO, "async_add_torrent:%s->%s", path.c_str(), rec.hash.c_str());
    ses.async_add_torrent(std::move(p));
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    // emplace leaves a record that is already there as it is, so in that case only adding changes.
    g_fullpath_to_info.emplace(path, rec).first->second.adding = true;
    return 0;
}

// Brings the set in line with the directory: new files are added, known ones checked for change.
// valid gathers the paths that clear_dir_torrent must spare, so the scan has to run before it with
// the same set.
void scan_dir(const std::string& dir, lt::session& ses, int storage_mode, const std::string& save_dir, int up, int down,
              std::set<std::string>& valid)
{
    MAVO::log.printf(PELOR_LOG_DBG, "sizeof valid: %zu", valid.size());
    // The session loop scans every second: while the storage is away (a cut of this node) the
    // failure is logged once and then counted, as list_dir's own line is.
    static MAVO::Repeated_log failures;
    std::error_code ec;
    std::vector<std::string> names = list_dir(dir, filter_fun, ec);
    if (ec) {
        char text[256];
        snprintf(text, sizeof(text), "failed to list directory:%s value:%d string:%s", ec.category().name(),
                 ec.value(), ec.message().c_str());
        failures.failed(dir, PELOR_LOG_ERR, text);
        // Only a directory that is gone empties the set; any other failure keeps it for this pass.
        if (ec.value() != ENOENT && ec.value() != ENOTDIR) {
            std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
            // Marking every known path valid means a clear with this set removes nothing.
            for (const auto& [key, rec] : g_fullpath_to_info)
                valid.insert(key);
        }
        return;
    }
    failures.cleared(dir);
    for (const auto& name : names) {
        std::string path = path_append(dir, name);
        bool known;
        {
            std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
            known = g_fullpath_to_info.count(path) != 0;
        }
        if (known) {
            valid.insert(path);
            MAVO::log.printf(PELOR_LOG_VERBOSE, "scan find torrent:%s", path.c_str());
            // If the file's hash has changed, the record is dropped but the file kept, and the
            // next scan then adds it as new.
            check_local_update(dir, ses, path);
        } else if (add_torrent(ses, path, storage_mode, save_dir, up, down) == 0) {
            valid.insert(path);
            MAVO::log.printf(PELOR_LOG_INFO, "valid insert path %s", path.c_str());
        } else {
            MAVO::log.printf(PELOR_LOG_INFO, "torrent file %sis corrupt, request it from mc again", path.c_str());
            // The image name is the part before the first dot, so win10.torrent asks for win10.
            // The path counts as valid only if the request was made.
            if (mc_request_torrent(dir, name.substr(0, name.find('.')), "") == 0)
                valid.insert(path);
        }
    }
}

// Removes each torrent whose path the scan did not mark valid. An empty valid set therefore clears
// all records but one with an empty key.
void clear_dir_torrent(lt::session& ses, const std::string& save_dir, const std::set<std::string>& valid)
{
    MAVO::log.printf(PELOR_LOG_DBG, "clear_dir_torrent: sizeof valid: %zu", valid.size());
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    for (auto it = g_fullpath_to_info.begin(); it != g_fullpath_to_info.end();) {
        if (it->first.empty() || valid.count(it->first)) {
            ++it;
            continue;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "valid can not find the name: %s", it->first.c_str());
        if (it->second.handle.is_valid()) {
            it->second.handle.pause();
            remove_file_logged(resume_file(save_dir, it->second.hash), "failed to delete .resume file:",
                               "delete .resume file ");
            MAVO::log.printf(PELOR_LOG_INFO, "local torrent file deleted:%s", it->first.c_str());
            // delete_partfile removes just libtorrent's part file; the image data stays on disk.
            ses.remove_torrent(it->second.handle, lt::session::delete_partfile);
        }
        it = g_fullpath_to_info.erase(it);
    }
}

// Drops torrents that nobody has fetched from for an hour, with their resume and torrent files.
// The torrent file must go too, or the next scan would add it again.
void clear_inactive_torrent(lt::session& ses, const std::string& save_dir)
{
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    MAVO::log.printf(PELOR_LOG_INFO, "clear_inactive_torrent");
    for (auto it = g_fullpath_to_info.begin(); it != g_fullpath_to_info.end();) {
        goldimg_info_s& rec = it->second;
        if (it->first.empty()) {
            ++it;
            continue;
        }
        // A torrent still being added has no handle yet; dropping its record would lose its
        // hash and age, and the record the add alert then makes would look an hour old.
        if (!rec.handle.is_valid()) {
            if (rec.adding)
                ++it;
            else
                it = g_fullpath_to_info.erase(it);
            continue;
        }
        lt::torrent_status st = rec.handle.status(lt::status_flags_t::all());
        int64_t now = time(nullptr);
        // Seconds since the last upload, -1 when the torrent never uploaded.
        int since = -1;
        if (st.last_upload.time_since_epoch().count() != 0)
            since = int(lt::total_seconds(lt::clock_type::now() - st.last_upload));
        MAVO::log.printf(PELOR_LOG_INFO, "name: %s, time_since_upload: %d, added_time: %lld, now: %lld",
                         it->first.c_str(), since, static_cast<long long>(rec.added_time),
                         static_cast<long long>(now));
        // Age is tested first, so a torrent added 3600 seconds ago stays, whatever its uploads. At
        // 7200 seconds, one with no upload goes in any state; one that last uploaded 4000 seconds
        // ago goes if it is seeding but stays while it still downloads.
        bool old = now - rec.added_time >= 3601;
        bool inactive = old && (since == -1 || (st.state == lt::torrent_status::seeding && since > 3600));
        if (!inactive) {
            ++it;
            continue;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "Torrent has not uploaded: %d seconds, consider removing", since);
        ses.remove_torrent(rec.handle);
        remove_file_logged(resume_file(save_dir, rec.hash), "failed to delete .resume file: ", "delete .resume file ");
        remove_file_logged(it->first, "failed to delete torrent: ", "delete torrent");
        it = g_fullpath_to_info.erase(it);
    }
}

// True only when a live torrent was taken out of the session; a record without a valid handle is
// dropped but gives false. With delete_file false the torrent file stays, and a scan of dir will
// add it afresh.
bool delete_torrent(const std::string& dir, lt::session& ses, const std::string& name, bool delete_file)
{
    std::string path = path_append(dir, name + ".torrent");
    bool removed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        auto it = g_fullpath_to_info.find(path);
        if (it != g_fullpath_to_info.end()) {
            remove_file_logged(resume_file(dir, it->second.hash), "failed to delete .resume file:",
                               "delete .resume file ");
            if (it->second.handle.is_valid()) {
                ses.remove_torrent(it->second.handle, lt::session::delete_partfile);
                removed = true;
            }
            g_fullpath_to_info.erase(it);
            MAVO::log.printf(PELOR_LOG_INFO, "delete_torrent:%s", path.c_str());
        }
    }
    if (delete_file) {
        if (::unlink(path.c_str()) < 0)
            MAVO::log.printf(PELOR_LOG_ERR, "failed to delete .torrent file");
        else
            MAVO::log.printf(PELOR_LOG_INFO, "delete .torrent file %s", path.c_str());
    }
    return removed;
}

void check_local_update(const std::string& dir, lt::session& ses, const std::string& path)
{
    std::string name, hash, comment;
    get_hash_info(path.c_str(), name, hash, comment);
    std::string old;
    {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        auto it = g_fullpath_to_info.find(path);
        if (it != g_fullpath_to_info.end())
            old = it->second.hash;
    }
    // An empty hash means the file could not be read or decoded, and the running torrent is then
    // kept.
    if (hash.empty() || hash == old)
        return;
    delete_torrent(dir, ses, name, false);
    MAVO::log.printf(PELOR_LOG_INFO, "local torrent file update:%s|%s old:%s", name.c_str(), hash.c_str(), old.c_str());
}

// The return value runs against the usual sense: true is failure, false success. On failure the
// three outputs are left as they came in, which is why check_local_update can test for an empty
// hash.
bool get_hash_info(const char* path, std::string& name, std::string& hash, std::string& comment)
{
    std::vector<char> buf;
    if (!load_file(path, buf, kFileLimit)) {
        fprintf(stderr, "file (%s) too big, aborting\n", path);
        return true;
    }
    lt::error_code ec;
    int pos = 0;
    lt::bdecode_node node = lt::bdecode(buf, ec, &pos, 1000, 1000000);
    if (ec) {
        fprintf(stderr, "failed to decode: '%s' at character: %d\n", ec.message().c_str(), pos);
        return true;
    }
    lt::torrent_info ti(node, ec);
    if (ec) {
        fprintf(stderr, "%s\n", ec.message().c_str());
        return true;
    }
    hash = to_hex(ti.info_hashes().v1);
    name = ti.name();
    comment = ti.comment();
    MAVO::log.printf(PELOR_LOG_VERBOSE, "torrent:%s:%s|%s", path, name.c_str(), hash.c_str());
    return false;
}

lt::torrent_handle get_torrent_handle(const std::string& dir, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    auto it = g_fullpath_to_info.find(path_append(dir, name + ".torrent"));
    // An unknown image gives a default handle, for which is_valid is false.
    return it == g_fullpath_to_info.end() ? lt::torrent_handle() : it->second.handle;
}

bool is_gold_downloding(const char* name)
{
    if (!name)
        return false;
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    auto it = g_fullpath_to_info.find(path_append(g_monitor_dir, std::string(name) + ".torrent"));
    if (it == g_fullpath_to_info.end() || !it->second.handle.is_valid())
        return false;
    // A valid handle that is not in g_all_handles has no status to judge by, and counts as not
    // downloading.
    for (const auto& [h, s] : g_all_handles)
        if (h.is_valid() && h == it->second.handle)
            return torrent_state(s).find("downloading") != std::string::npos;
    return false;
}

bool torrent_is_change(const std::string& name, const std::string& server_hash)
{
    std::string local;
    {
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        auto it = g_fullpath_to_info.find(path_append(g_monitor_dir, name + ".torrent"));
        if (it != g_fullpath_to_info.end())
            local = it->second.hash;
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "name:%s local:%s server:%s", name.c_str(), local.c_str(), server_hash.c_str());
    // An image with no local record is not a change, so the caller gets false for it.
    return !local.empty() && local != server_hash;
}

bool is_gold_autoupdate(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    for (const auto& g : g_gold_autoupdate)
        if (g == name) {
            MAVO::log.printf(PELOR_LOG_INFO, "gold:%sis auto update", name.c_str());
            return true;
        }
    return false;
}

void set_gold_list(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    g_gold_autoupdate.clear();
    MAVO::Util::split(g_gold_autoupdate, text, '|');
}

std::string& get_total_speed(std::string& out)
{
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    char buf[256];
    snprintf(buf, sizeof(buf), "%s|%s|%s|%s\n", add_suffix(float(total_stats.download_rate), "/s").c_str(),
             add_suffix(float(total_stats.total_recv)).c_str(), add_suffix(float(total_stats.upload_rate), "/s").c_str(),
             add_suffix(float(total_stats.total_sent)).c_str());
    out = std::string("result:success\n") + buf;
    return out;
}

// A negative value leaves that limit as it is, so one direction can be changed alone;
// torrent_speed_setting follows the same rule. For the session, 0 means unlimited to libtorrent.
void session_speed_setting(lt::session& ses, int down, int up)
{
    lt::settings_pack s = ses.get_settings();
    if (down >= 0)
        s.set_int(lt::settings_pack::download_rate_limit, down);
    if (up >= 0)
        s.set_int(lt::settings_pack::upload_rate_limit, up);
    ses.apply_settings(s);
}

void torrent_speed_setting(lt::torrent_handle& h, int down, int up)
{
    MAVO::log.printf(PELOR_LOG_INFO, "current down limit:%d up limit:%d", h.download_limit(), h.upload_limit());
    if (up >= 0)
        h.set_upload_limit(up);
    if (down >= 0)
        h.set_download_limit(down);
}

// Deletes only files that filter_fun accepts and touches neither the session nor the map; the
// torrents themselves go when scan_dir and clear_dir_torrent next run.
void clear_all_torrent(const std::string& dir)
{
    MAVO::log.printf(PELOR_LOG_INFO, "clear_all_torrent");
    std::error_code ec;
    std::vector<std::string> names = list_dir(dir, filter_fun, ec);
    if (ec) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to list directory:%s value:%d string:%s", ec.category().name(),
                         ec.value(), ec.message().c_str());
        return;
    }
    for (const auto& n : names)
        remove_file_logged(path_append(dir, n), "failed to delete torrent:", "delete torrent");
}

// ---- what the session loop needs of the console link ----

bool local_is_cm()
{
    // Once the socket has been seen the answer stays true, even if the socket goes away. Until
    // then each call looks again.
    static bool seen = false;
    if (!seen)
        seen = MAVO::file_exists(MAVO::get_mavocmd_socket(0));
    return seen;
}

