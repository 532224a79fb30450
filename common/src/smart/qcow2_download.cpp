/*
 * Fetches a desktop's qcow2 layers and metadata over a socket into a local directory, with run()
 * driving the sequence. Setup, loading the local image and opening the desktop come first, because
 * planning compares the local and remote descriptions they leave in members. pre_download_images
 * turns these into a per-layer plan: the bytes already held, and whether a replacement is staged
 * beside the layer in service. download_images and download_layer carry the plan out in rising
 * layer order, gathering bytes in ".dl" files. In the gold layout commit() then renames staged
 * layers first and metadata last. The ".dl" files an interrupted run leaves behind let a later one
 * continue.
 */
#include "mavo/qcow2_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <memory>

#include "mavo/debug.h"
#include "mavo/image_transfer.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/smart_file_record.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace {

// Any stat failure reads as absent, not just a missing file, and a directory counts as existing.
bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Deleter for the unique_ptr in download_layer. unique_ptr does not call it for a null pointer, so
// a failed fdopen never reaches fclose.
struct File_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// Seconds that run() sleeps after setup; zero or a negative value turns the wait off. It is
// static, so a change applies to all instances.
int Qcow2_download::start_delay = 3;

Qcow2_download::Qcow2_download(Socket& socket, const std::string& desktop, Client& client,
                               Download_observer& observer, bool gold_layout, int provisioned_version,
                               bool fetch_layers, std::string tevo_uuid)
    : m_desktop(desktop),
      m_socket(socket),
      m_client(client),
      m_observer(observer),
      m_tevo_uuid(std::move(tevo_uuid)),
      m_gold_layout(gold_layout),
      m_provisioned_version(provisioned_version),
      m_fetch_layers(fetch_layers)
{
}

// The finished event is posted on destruction whatever run() returned, so an observer cannot take
// it as a sign of success.
Qcow2_download::~Qcow2_download()
{
    m_observer.post_download_progress(DL_FINISHED, 0);
}

// Splits numbers joined by dashes, lowest layer first: "100-250" gives {100, 250}, so layer n is
// at index n - 1. Empty text gives {0}, not an empty list, which is why callers test for an empty
// string before they trust the count. A piece that is no number becomes 0.
std::vector<uint64_t> Qcow2_download::parse_list(const std::string& text)
{
    std::vector<uint64_t> out;
    size_t start = 0;
    for (;;) {
        size_t dash = text.find('-', start);
        std::string piece = text.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        out.push_back(std::strtoull(piece.c_str(), nullptr, 10));
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    return out;
}

// Returns 0 or a negative value. Without m_fetch_layers it transfers only the metadata and the
// plan, yet pre_download_images still deletes outdated layers and checks the free space.
int Qcow2_download::run(const std::string& base, int session_flags)
{
    int rv = setup(base);
    if (start_delay > 0)
        ::sleep(static_cast<unsigned>(start_delay));
    if (rv < 0)
        return rv;
    // Must be stored before the planning step, which reads the workstation flag from it.
    m_session_flags = static_cast<uint32_t>(session_flags);
    if (session_flags != 0 && (rv = prepare_session_files(session_flags)) < 0)
        return rv;
    if ((rv = open_existing()) < 0)
        return rv;
    if (open_desktop() < 0)
        return -1;
    if (m_fetch_layers) {
        if (report_img_state(0) < 0)
            return -1;
        if ((rv = download_images()) < 0)
            return rv;
        if (report_img_state(1) < 0)
            return -1;
    } else {
        if ((rv = pre_download_images()) < 0) {
            flog.ss << "Qcow2_download pre_download_images fail:" << rv;
            flog.log(PELOR_LOG_NOTE);
            return rv;
        }
        // The planning step has already posted this event with the byte total; here it is posted
        // again with 0, as no layer follows in this mode.
        m_observer.post_download_progress(DL_DOWNLOAD_STARTED, 0);
    }
    Msg close;
    close << "mavo_cmd: close_desktop\ndesktop: " << m_desktop << "\n";
    close.send_recv(m_socket);
    // Outside the gold layout the metadata stays under its ".dl" names until commit() is called
    // separately.
    return m_gold_layout ? commit() : 0;
}

// Puts staged layers and metadata in place by rename. A failed rename returns -1 at once, leaving
// the renames done before it in effect and the metadata that follows untouched.
int Qcow2_download::commit()
{
    // With neither flag set, open_desktop has kept no gold metadata, so there is nothing to put in
    // place.
    if (!m_fetch_layers && !m_gold_layout)
        return 0;
    // A mirror whose metadata named a layer it lacks would serve a version it cannot open: the
    // one in service stays, and the next update fetches again.
    if (m_gold_layout && m_fetch_layers) {
        const std::string missing = missing_named_layer();
        if (!missing.empty()) {
            flog.ss << "the data centre's " << m_desktop << " names " << missing
                    << ", which it did not send; keeping the version in service";
            flog.log(PELOR_LOG_ERR);
            // The refused replacements are deleted too, so that a later run cannot continue from
            // them.
            for (const std::string& name : m_swaps)
                unlink_logged(m_directory + "/" + name + ".dl", name + ".dl");
            m_swaps.clear();
            return -PELOR_ERR_SYSTEM;
        }
    }
    // The replaced layers go in just before the metadata that names them: each rename swaps a
    // whole layer for a whole layer, so the mirror in service never lacks one (desktops that
    // have the old one open keep reading it).
    for (const std::string& name : m_swaps) {
        std::string to = m_directory + "/" + name;
        std::string from = to + ".dl";
        if (::rename(from.c_str(), to.c_str()) != 0) {
            flog.ss << "failed to rename " << from << " to " << to << ": " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        flog.ss << "swapped in " << to;
        flog.log(PELOR_LOG_NOTE);
    }
    // Emptied so that a second commit() does not try to rename ".dl" files that are gone.
    m_swaps.clear();
    for (const char* name : {"mavo.gold", "mavo.gold.gpu"}) {
        std::string to = m_directory + "/" + name;
        std::string from = to + ".dl";
        // A desktop need not have both files; one that did not arrive in this run leaves the copy
        // in service as it is.
        if (!file_exists(from))
            continue;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            flog.ss << "failed to rename " << from << " to " << to << ": " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        flog.ss << "committed " << to;
        flog.log(PELOR_LOG_NOTE);
    }
    return 0;
}

// Returns why the file at path cannot serve as layer n, or an empty string when it can. It checks
// the format, then the backing file, then the virtual size, and stops at the first fault. Layer n
// - 1 must already be in place or listed in m_swaps, which holds because download_images works
// upwards from layer 1.
std::string Qcow2_download::layer_fault(int n, const std::string& path) const
{
    std::string format;
    int r = MAVO::Disk_image::query(path, "format", format);
    if (r != 0)
        return r == -PELOR_ERR_EXEC ? "qemu-img cannot be run to open it" : "qemu-img cannot open it";
    if (format != "qcow2")
        return "it is " + MAVO::Log::printable(format) + ", not qcow2";
    std::string backing;
    r = MAVO::Disk_image::query_backing_file(path, backing);
    // The lowest layer must stand alone, so here a failed backing file query is the good result.
    if (n == 1)
        return r == 0 ? "the first layer has a backing file (" + MAVO::Log::printable(backing) + ")" : "";
    const std::string below_name = MAVO::Disk_image::layer_name(n - 1);
    const std::string below = m_directory + "/" + below_name;
    if (r != 0)
        return "it has no backing file where the gold names " + below_name;
    // Compared as text with the full path in m_directory, so another spelling of the same path is
    // refused. The name expected is the final one, without ".dl", even when the layer below is
    // still staged.
    if (backing != below)
        return "its backing file is " + MAVO::Log::printable(backing) + ", not " + below;
    // The layer below as it will be in service: its replacement when one came with this run.
    const bool replaced = std::find(m_swaps.begin(), m_swaps.end(), below_name) != m_swaps.end();
    int64_t size = 0, below_size = 0;
    if (MAVO::Disk_image::query_size_bytes(path, size) != 0)
        return "qemu-img gives no virtual size of it";
    if (MAVO::Disk_image::query_size_bytes(replaced ? below + ".dl" : below, below_size) != 0)
        return "qemu-img gives no virtual size of " + below_name;
    // An equal or larger size passes, so a disk may grow from layer to layer: 20 GiB over 10 GiB
    // is accepted, 10 GiB over 20 GiB is refused.
    if (size < below_size)
        return "its virtual size of " + std::to_string(size) + " bytes is below the " + std::to_string(below_size) +
               " of " + below_name;
    return "";
}

// Names the first layer that the new metadata needs but that is neither in place nor staged by
// this run, or returns an empty string. With version 3 and only layers 1 and 2 present, the answer
// names layer 3. Without new metadata, or without a version in it, there is nothing to check.
std::string Qcow2_download::missing_named_layer() const
{
    MAVO::Env::File meta(m_directory + "/mavo.gold.dl");
    if (!meta.exists())
        return "";
    const int version = meta.get_int("version", 0);
    for (int n = 1; n <= version; ++n) {
        const std::string name = MAVO::Disk_image::layer_name(n);
        // A ".dl" file alone does not count: it may be a partial one, so the layer must also be in
        // m_swaps, where download_layer puts it only when complete.
        const bool came = std::find(m_swaps.begin(), m_swaps.end(), name) != m_swaps.end();
        if (!file_exists(m_directory + "/" + name) && !(came && file_exists(m_directory + "/" + name + ".dl")))
            return "version " + std::to_string(version) + " and so " + name;
    }
    return "";
}

// Fixes the paths that the other steps build on, so it has to run first.
int Qcow2_download::setup(const std::string& base)
{
    std::string name = m_desktop;
    // In the gold layout the directory is named without the organisation part of the desktop's
    // name; m_gold_dir below still uses the full name.
    if (m_gold_layout) {
        std::string org;
        MAVO::Util::separate_org(m_desktop, name, org);
    }
    m_directory = base + "/" + name;
    int rv = MAVO::mkdir_p(m_directory, m_gold_layout ? &MAVO::mc_user : nullptr);
    if (rv < 0) {
        flog.ss << "mkdir " << m_directory << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    m_session_info = m_directory + "/.session-info";
    m_gold_dir = MAVO::mc_user.home() + "/mavo-orgs/org-0/gold/" + m_desktop;
    flog.ss << "Qcow2 download setup:";
    flog.log(PELOR_LOG_INFO);
    flog.ss << " directory:          " << m_directory;
    flog.log(PELOR_LOG_INFO);
    flog.ss << " session_info:       " << m_session_info;
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Qcow2_download::prepare_session_files(int flags)
{
    // An existing session file is kept as it is, even if the flags of this run differ.
    if (file_exists(m_session_info))
        return 0;
    return MAVO::Session::create_session_info(m_session_info, static_cast<unsigned>(flags), "", 0, "", "", "-", "-",
                                              "0", "0");
}

// Having no usable image is not an error: it leaves m_has_image false and the download counts as
// new, so this returns 0 either way.
int Qcow2_download::open_existing()
{
    m_has_image = m_local.from_disk(m_directory, m_directory) == 0 && m_local.valid();
    std::string mode = m_has_image ? "update existing " + m_local.details() : "new";
    flog.ss << "Download qcow2 " << m_desktop << " mode: " << mode;
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

// Opens the desktop at the data centre, keeps its layer sizes and times in m_remote, and writes
// the metadata files it sends under ".dl" names, so the files in service stay unchanged until a
// commit.
int Qcow2_download::open_desktop()
{
    // The metadata of a run that did not reach its commit tells which layers it completed; it
    // is read before this run's open replaces it.
    std::string pending_mtime;
    {
        MAVO::Env::File pending(m_directory + "/mavo.gold.dl");
        m_pending = pending.exists();
        if (m_pending) {
            m_pending_details_all = pending.get_str("details");
            m_pending_mtime_all = pending.get_str("mtime");
            // The times of the unfinished run stand in for local ones only when there is no valid
            // local image; otherwise the image's own times decide.
            if (!m_has_image)
                pending_mtime = m_pending_mtime_all;
        }
    }
    Msg m;
    m << "mavo_cmd: open_desktop_for_read\n"
      << "desktop: " << m_desktop << "\n"
      << "type: qcow2\n";
    if (m_has_image)
        m_local.serialize(m);
    if (m.send_recv(m_socket) < 0) {
        if (!m["response_str"].empty()) {
            flog.ss << "opening " << m_desktop << " failed, the data centre says: " << MAVO::Log::printable(m["response_str"]);
            flog.log(PELOR_LOG_ERR);
        }
        return -1;
    }
    if (m_remote.deserialize(m) < 0)
        return -1;
    m_pending_mtime = pending_mtime;
    for (const MAVO::Util::Map& record : m.inner()) {
        const std::string& path = record["path"];
        // A file this run does not take must not stay behind as an earlier, interrupted run's
        // ".dl": whoever commits the desktop's files would put that old copy in place.
        if ((!m_fetch_layers && !m_gold_layout && (path == "mavo.gold" || path == "mavo.gold.gpu")) ||
            (m_gold_layout && path == "settings.local.policy")) {
            if (unlink_logged(m_directory + "/" + path + ".dl", path + ".dl") < 0)
                return -1;
            continue;
        }
        // This overwrites the "mavo.gold.dl" read above, so the earlier run's values survive only
        // in the m_pending members.
        if (write_file_record(m_directory, record, ".dl") < 0)
            return -1;
        // The line is appended to each metadata file written here, and has to follow
        // write_file_record, which creates the file.
        if (m_provisioned_version > 0) {
            std::string file = m_directory + "/" + path + ".dl";
            std::ofstream out(file, std::ios::app);
            out << "provisioned_version=" << m_provisioned_version << "\n";
            if (!out) {
                flog.ss << "ofstream " << file << " failed";
                flog.log(PELOR_LOG_ERR);
                return -1;
            }
        }
    }
    return 0;
}

int Qcow2_download::report_img_state(int status)
{
    return Smart::report_img_state(m_socket, m_desktop, m_tevo_uuid, status);
}

// On a workstation only the top layer lives in m_directory and those below it in the gold
// directory: with three server layers, 1 and 2 are looked up in m_gold_dir and 3 in m_directory.
// The answer depends on m_server_sizes, which must be filled, and cut to the provisioned version,
// before the first call.
std::string Qcow2_download::layer_dir(int n) const
{
    int top = static_cast<int>(m_server_sizes.size());
    return m_workstation && n < top ? m_gold_dir : m_directory;
}

// A file that is already gone counts as success, so callers can use this without checking first.
// The shown text is for the log only.
int Qcow2_download::unlink_logged(const std::string& path, const std::string& shown)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        flog.ss << "unlink " << shown << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

// Tells whether the ".dl" of layer i (counted from 1) was begun for the layer the server offers
// now. Size and time in the earlier run's metadata must both match: with old sizes "100-200" and
// new ones "100-300", layer 1 may continue and layer 2 may not. Appending to a partial file of
// another version would mix the bytes of two images.
bool Qcow2_download::partial_is_current(size_t i) const
{
    if (!m_pending || m_pending_details_all.empty() || i > m_server_sizes.size())
        return false;
    std::vector<uint64_t> sizes = parse_list(m_pending_details_all);
    if (i > sizes.size() || sizes[i - 1] != m_server_sizes[i - 1])
        return false;
    std::vector<uint64_t> times =
        m_pending_mtime_all.empty() ? std::vector<uint64_t>() : parse_list(m_pending_mtime_all);
    // The string is tested as well as the count, since parse_list turns an empty one into a single
    // 0.
    bool server_timed = !m_remote.mtime().empty() && i <= m_server_mtimes.size();
    bool pending_timed = i <= times.size();
    // If neither side has a time for the layer, the size alone decides; if just one has, the
    // partial is not used.
    return server_timed == pending_timed && (!server_timed || times[i - 1] == m_server_mtimes[i - 1]);
}

// Compares each server layer with the local one, deletes what is outdated, and leaves the plan in
// m_have and m_staged, both indexed by layer minus 1. Each m_have entry ends up no larger than the
// server's size. Returns a negative value on a failed delete, a cancel by the observer or too
// little disk space.
int Qcow2_download::pre_download_images()
{
    m_workstation = (m_session_flags & workstation_flag) != 0;
    std::string local_mtime = m_local.mtime();
    // Sources for the local times, in order: the image itself, the unfinished run's metadata, then
    // on a workstation the time looked up by desktop name.
    if (local_mtime == "No info" && !m_pending_mtime.empty())
        local_mtime = m_pending_mtime;
    if (local_mtime == "No info" && m_workstation)
        local_mtime = MAVO::Disk_image::mtime_of_rud(m_desktop);
    flog.ss << "server has(details): " << m_remote.details();
    flog.log(PELOR_LOG_DBG);
    flog.ss << "server has(mtime): " << m_remote.mtime();
    flog.log(PELOR_LOG_DBG);
    flog.ss << (m_gold_layout ? "branch has(mtime): " : "RUD has(mtime): ") << local_mtime;
    flog.log(PELOR_LOG_DBG);
    m_server_sizes = parse_list(m_remote.details());
    m_server_mtimes = parse_list(m_remote.mtime());
    // A local image without metadata has no times at all.
    m_local_mtimes = local_mtime == "No info" || local_mtime.empty() ? std::vector<uint64_t>() : parse_list(local_mtime);
    // With version 2 provisioned and four server layers, layers 3 and 4 are dropped from the plan
    // here, and the loop below then deletes local copies of them that have a time.
    if (m_provisioned_version > 0 && static_cast<size_t>(m_provisioned_version) < m_server_sizes.size()) {
        flog.ss << "ignoring unprovisioned layers above " << m_provisioned_version;
        flog.log(PELOR_LOG_NOTE);
        m_server_sizes.resize(static_cast<size_t>(m_provisioned_version));
    }
    // More local times than server layers means the server went back to an earlier version: with 4
    // times and 3 layers, layer 4 is deleted. Going from the top down means no remaining layer
    // loses the one it is built on.
    for (size_t n = m_local_mtimes.size(); n > m_server_sizes.size(); --n) {
        std::string name = MAVO::Disk_image::layer_name(static_cast<int>(n));
        flog.ss << name << ": need to rollback, deleting ours";
        flog.log(PELOR_LOG_INFO);
        std::string path = m_directory + "/" + name;
        if (unlink_logged(path, path) < 0)
            return -1;
    }
    uint64_t total = 0;
    m_have.clear();
    m_staged.clear();
    m_swaps.clear();
    for (size_t i = 1; i <= m_server_sizes.size(); ++i) {
        int n = static_cast<int>(i);
        std::string name = MAVO::Disk_image::layer_name(n);
        std::string path = m_directory + "/" + name;
        uint64_t size = m_server_sizes[i - 1];
        uint64_t have = static_cast<uint64_t>(m_workstation ? m_local.layer_size_rud(layer_dir(n), n)
                                                            : m_local.layer_size(n, m_directory));
        // A time missing from either short list counts as matching: the lists of earlier
        // check-ins lack the times of their lowest layers, whose files did not change.
        bool local_timed = i <= m_local_mtimes.size();
        uint64_t local_time = have != 0 && local_timed ? m_local_mtimes[i - 1] : 0;
        // A missing server time takes the local value, so the comparison below comes out equal.
        uint64_t server_time = i <= m_server_mtimes.size() ? m_server_mtimes[i - 1] : local_time;
        bool times_match = !local_timed || local_time == server_time;
        bool complete = file_exists(layer_dir(n) + "/" + name);
        // The ".dl" of an interrupted run continues where it stopped, when it was begun for this
        // very layer; a workstation always fetches from the start.
        uint64_t resumable = 0;
        if (!m_workstation && partial_is_current(i)) {
            struct stat st;
            // A partial longer than the layer is not usable. This bound also keeps the unsigned
            // size - have below from wrapping round.
            if (::stat((path + ".dl").c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) <= size)
                resumable = static_cast<uint64_t>(st.st_size);
        }
        // No finished file, and the bytes held are exactly the usable partial: have stays as it
        // is, and the download goes on from there. If it equals size, all bytes are present and
        // only the check and rename in download_layer remain.
        if (!complete && resumable != 0 && resumable == have) {
            if (have < size) {
                flog.ss << name << ": continuing the partial download at byte " << have;
                flog.log(PELOR_LOG_INFO);
            }
        } else if (have != 0 && (size != have || !times_match)) {
            // Only a finished layer of the gold layout is worth keeping while its replacement
            // arrives. For example, with size 100 on both sides but time 5 here and 7 at the
            // server, a gold layer is staged, while elsewhere both the layer and its ".dl" are
            // deleted.
            bool staged = m_gold_layout && complete;
            flog.ss << name << ": server has (details)" << size << " and (mtime)" << server_time
                    << ", we have (details)" << have << " and (mtime)" << local_time
                    << (staged ? ", fetching its replacement beside ours" : ", deleting ours");
            flog.log(PELOR_LOG_INFO);
            // Grows the list just far enough for this entry; the resize after the loop fills in
            // the layers above.
            m_staged.resize(i, false);
            m_staged[i - 1] = staged;
            have = 0;
            if (staged) {
                // The mirror's layer stays in service until the whole replacement is there.
                if (resumable != 0) {
                    flog.ss << name << ": continuing its replacement at byte " << resumable;
                    flog.log(PELOR_LOG_INFO);
                    // From here on have counts bytes of the ".dl" replacement, not of the layer in
                    // service.
                    have = resumable;
                } else if (file_exists(path + ".dl")) {
                    flog.ss << "unlink file " << path << ".dl";
                    flog.log(PELOR_LOG_INFO);
                    if (unlink_logged(path + ".dl", path + ".dl") < 0)
                        return -1;
                }
                total += size - have;
                m_have.push_back(have);
                continue;
            }
            if (file_exists(path)) {
                flog.ss << "unlink file " << path;
                flog.log(PELOR_LOG_INFO);
                if (unlink_logged(path, path) < 0)
                    return -1;
            }
            if (file_exists(path + ".dl")) {
                flog.ss << "unlink file " << path << ".dl";
                flog.log(PELOR_LOG_INFO);
                if (unlink_logged(path + ".dl", path + ".dl") < 0)
                    return -1;
            }
        }
        if (have < size) {
            // The partial has to go along with setting have to 0: download_layer appends, and
            // requires the file's length to equal its start offset.
            if (m_workstation) {
                std::string partial = m_directory + "/" + name + ".dl";
                if (unlink_logged(partial, partial) < 0)
                    return -1;
                have = 0;
            }
            flog.ss << name << ": server has " << size << " bytes, we have " << have;
            flog.log(PELOR_LOG_INFO);
            total += size - have;
        }
        m_have.push_back(have);
    }
    m_staged.resize(m_server_sizes.size(), false);
    // The observer sees the number of bytes still to fetch, without those already held, and can
    // cancel by returning false.
    if (!m_observer.post_download_progress(DL_DOWNLOAD_STARTED, total)) {
        flog.ss << "download canceled";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    flog.ss << "will download a total of " << total << " bytes";
    flog.log(PELOR_LOG_INFO);
    // In KiB: the bytes to fetch plus a reserve of 512 MiB. For 1 GiB that is 1048576 + 524288 =
    // 1572864.
    const int64_t need = static_cast<int64_t>(total / 1024 + 524288);
    const int64_t free_kb = MAVO::Sys::free_space_kb(MAVO::mc_user.home());
    if (free_kb < need) {
        flog.ss << "free space " << free_kb << "is small than need " << need;
        flog.log(PELOR_LOG_WARN);
        return -PELOR_ERR_OUT_OF_SPACE;
    }
    return 0;
}

// Carries out the plan in rising layer order, which the check of each received layer against the
// one below relies on.
int Qcow2_download::download_images()
{
    int rv = pre_download_images();
    if (rv < 0)
        return rv;
    for (size_t i = 1; i <= m_server_sizes.size(); ++i) {
        int n = static_cast<int>(i);
        std::string name = MAVO::Disk_image::layer_name(n);
        uint64_t size = m_server_sizes[i - 1];
        uint64_t have = i <= m_have.size() ? m_have[i - 1] : 0;
        // A staged layer is never skipped, even with all its bytes present, because download_layer
        // must still check it and add it to m_swaps. The same call finishes a complete ".dl" that
        // was not yet renamed.
        if (!m_staged[i - 1] && have == size && file_exists(layer_dir(n) + "/" + name)) {
            flog.ss << name << ": no update needed";
            flog.log(PELOR_LOG_INFO);
            continue;
        }
        if ((rv = download_layer(name, n, size, have)) < 0)
            return rv;
    }
    size_t layers = m_server_sizes.size();
    // On a workstation the layers under the top one are in the gold directory, so the top layer's
    // backing file must point there: with three layers, layer 3 must name layer 2 in m_gold_dir.
    // It is rewritten only when it differs.
    if (m_workstation && layers > 1) {
        std::string top = m_directory + "/" + MAVO::Disk_image::layer_name(static_cast<int>(layers));
        std::string wanted = m_gold_dir + "/" + MAVO::Disk_image::layer_name(static_cast<int>(layers) - 1);
        std::string backing;
        if ((rv = MAVO::Disk_image::query_backing_file(top, backing)) != 0) {
            flog.ss << "backing file query failed for " << top;
            flog.log(PELOR_LOG_ERR);
            return rv < 0 ? rv : -1;
        }
        if (backing != wanted) {
            if ((rv = MAVO::Disk_image::change_backing_store(top, wanted)) != 0) {
                flog.ss << "change backing file failed for " << top;
                flog.log(PELOR_LOG_ERR);
                return rv < 0 ? rv : -1;
            }
            flog.ss << top << " previous backing file is " << backing;
            flog.log(PELOR_LOG_DBG);
            flog.ss << top << " current backing file is " << wanted;
            flog.log(PELOR_LOG_DBG);
        }
    }
    return 0;
}

// Appends the bytes from have up to size to the layer's ".dl", then checks it and either renames
// or stages it. The ".dl" must hold exactly have bytes on entry. When have equals size the loop
// does not run and only the finishing steps are left.
int Qcow2_download::download_layer(const std::string& name, int n, uint64_t size, uint64_t have)
{
    std::string path = m_directory + "/" + name;
    std::string partial = path + ".dl";
    // An image holds a user's or a gold's disk: the account's alone, a partial layer found
    // wider (a download begun before) tightened.
    const int fd = MAVO::open_no_follow(partial, O_WRONLY | O_CREAT | O_APPEND, 0600);
    // At its end, where a continued download goes on (as fopen's "a" leaves it).
    std::unique_ptr<FILE, File_closer> file(fd < 0 || ::lseek(fd, 0, SEEK_END) < 0 ? nullptr : ::fdopen(fd, "a"));
    // After a successful fdopen the FILE owns the descriptor; if it failed, nothing else would
    // close it.
    if (fd >= 0 && !file)
        ::close(fd);
    if (!file) {
        flog.ss << "fopen a " << partial << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    int rv = 0;
    for (uint64_t begin = have; begin < size && rv == 0;) {
        // One request covers at most max_range bytes, and the last one just the rest: a layer of
        // two and a half ranges takes three requests.
        uint64_t end = begin + std::min<uint64_t>(size - begin, max_range);
        flog.ss << "will download " << path << " range " << begin << ":" << end;
        flog.log(PELOR_LOG_INFO);
        Msg m;
        m << "mavo_cmd: download_layer\n"
          << "layer: " << n << "\n"
          << "begin: " << begin << "\n"
          << "end: " << end << "\n"
          << "is_rud:" << (m_workstation ? "true" : "false") << "\n"
          << "desktop:" << m_desktop << "\n";
        off_t pos = ::ftello(file.get());
        // In append mode the bytes land at the end of the file whatever range was asked for, so a
        // wrong position would corrupt the layer unnoticed.
        if (pos < 0 || static_cast<uint64_t>(pos) != begin) {
            MAVO::log.fatal(__PRETTY_FUNCTION__,
                            "current pos is " + std::to_string(pos) + ", not " + std::to_string(begin));
        }
        Payload_in_file in(file.get(), &m_observer);
        rv = m.send_recv(m_socket, nullptr, &in);
        m_failure_reason = rv < 0 ? m["response_str"] : "";
        // A reply that carries fewer bytes than the range must not pass for it.
        if (rv == 0 && std::fflush(file.get()) == 0) {
            off_t now = ::ftello(file.get());
            if (now < 0 || static_cast<uint64_t>(now) != end) {
                flog.ss << "range " << begin << ":" << end << " of " << path << " arrived with "
                        << static_cast<long long>(now) - static_cast<long long>(begin) << " bytes";
                flog.log(PELOR_LOG_ERR);
                rv = -1;
            }
        } else if (rv == 0) {
            rv = -1;
        }
        // Sent after each range, failed ones included; the result is ignored, so a lost report
        // does not stop the download.
        report_img_state(2);
        begin = end;
    }
    // Closed before the file is opened by qemu-img or renamed.
    file.reset();
    // The ".dl" is left in place, so that a later run can continue it if partial_is_current still
    // accepts it.
    if (rv != 0) {
        flog.ss << "failed receiving " << path << " range " << have << ":" << size;
        if (!m_failure_reason.empty())
            flog.ss << ", the data centre says: " << MAVO::Log::printable(m_failure_reason);
        flog.log(PELOR_LOG_ERR);
        return rv < 0 ? rv : -1;
    }
    // A mirror takes a layer only when it opens as the layer its gold names: bytes changed
    // under the data centre's layer (its size and time kept) would otherwise go into service
    // and have the next version built on them.
    if (m_gold_layout) {
        const std::string fault = layer_fault(n, partial);
        if (!fault.empty()) {
            flog.ss << "refusing the received " << path << ": " << fault
                    << "; the branch keeps what it has and fetches it again at its next update";
            flog.log(PELOR_LOG_ERR);
            // Removed because its size and time match the metadata: left here, it would pass as a
            // complete partial and be refused again without being fetched.
            unlink_logged(partial, partial);
            return -PELOR_ERR_SYSTEM;
        }
    }
    // The name is recorded only now, after all bytes and the check, so m_swaps lists nothing but
    // complete layers; commit() does the rename.
    if (m_staged.size() >= static_cast<size_t>(n) && m_staged[static_cast<size_t>(n) - 1]) {
        flog.ss << "Received " << path << " range " << have << ":" << size << " beside the one in service";
        flog.log(PELOR_LOG_NOTE);
        m_swaps.push_back(name);
        return 0;
    }
    flog.ss << "will rename " << partial << " " << path;
    flog.log(PELOR_LOG_INFO);
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        flog.ss << "rename " << partial << " " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    flog.ss << "Received " << path << " range " << have << ":" << size;
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

}  // namespace Smart
}  // namespace MAVO
