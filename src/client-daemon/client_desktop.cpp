// The client device's desktop record.
#include "client_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "mavo/aes.h"
#include "mavo/app_layer.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/host.h"
#include "mavo/map.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/tevo.h"
#include "mavo/vuser.h"

namespace {

// The worker thread changes records too: one printf per line keeps the lines whole.
void line(pelor_log_level_t level, const std::ostringstream& text)
{
    // The text goes in as an argument, not as the format, so a percent sign in a desktop name or
    // path is printed as it is.
    MAVO::log.printf(level, "%s", text.str().c_str());
}

// st is filled only when this returns true; callers must not read it otherwise.
bool examine(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

const char* yes_no(bool b) { return b ? "yes\n" : "no\n"; }

}  // namespace

const char* to_str(Desktop_state_t state)
{
    switch (state) {
    case NOT_RUNNING: return "NOT_RUNNING";
    case RUNNING: return "RUNNING";
    case DELETED: return "DELETED";
    }
    return "unknown";
}

// Without a default case the compiler can warn about a state added to the enum but not here; the
// final return covers values outside it.
const char* to_str(Update_state_t state, bool user_view)
{
    switch (state) {
    case UNKNOWN: return "UNKNOWN";
    case CURRENT: return "CURRENT";
    case SYNC_NEEDED: return "SYNC_NEEDED";
    case SETTINGS_SYNC_NEEDED: return user_view ? "CURRENT" : "SETTINGS_SYNC_NEEDED";
    case APP_LAYER_SYNC_NEEDED: return user_view ? "CURRENT" : "APP_LAYER_SYNC_NEEDED";
    case UNDEPLOYED: return "UNDEPLOYED";
    }
    return "unknown";
}

// ---- Property

Property::Property(const std::string& dir, const char* file_name, const char* key)
    : m_key(key), m_path(dir + "/" + file_name)
{
    // A missing file is a normal case and leaves the property unset without a log line; only a
    // file that lacks the key is reported.
    m_set = MAVO::file_exists(m_path);
    if (!m_set)
        return;
    MAVO::Env::File file(m_path);
    const char* value = file.get(key);
    if (value) {
        m_value = value;
        return;
    }
    // The file is the desktop's MAC record as well: a missing key must not take the others.
    std::ostringstream s;
    s << m_key << " not found in " << m_path;
    line(PELOR_LOG_ERR, s);
    m_set = false;
}

// value must not be null, since it is assigned to a string. The new value is held in memory before
// the write, but m_set turns true only once the write has succeeded.
int Property::store(const char* value)
{
    m_value = value;
    int rc;
    // An existing file is edited in place of the one key, because macaddr and seqnum share a file
    // and writing it afresh would drop the other one.
    if (MAVO::file_exists(m_path)) {
        rc = MAVO::Env::replace_in_file(m_path, m_key, m_value);
    } else {
        // In the desktop's directory, which the service account can write while the daemon
        // runs as root: made afresh, never through a link planted at the name.
        rc = MAVO::replace_file_no_follow(m_path, m_key + "=\"" + m_value + "\"\n", 0644) == 0 ? 0 : -1;
    }
    if (rc < 0) {
        std::ostringstream s;
        s << "Failed to write " << m_path;
        line(PELOR_LOG_ERR, s);
        return -1;
    }
    m_set = true;
    return 0;
}

// m_set decides what is printed, so a key that is present with an empty value still shows as set.
std::ostream& Property::show(std::ostream& out) const
{
    out << "   DBG: property:                   " << m_key;
    if (m_set)
        out << " = " << m_value << "\n";
    else
        out << " - not set\n";
    return out;
}

// ---- Desktop

void Desktop::init(const std::string& name, const std::string& base_dir)
{
    m_name = name;
    m_ostype = 0;
    m_dir = base_dir + "/" + name;
    m_gold_dir = MAVO::Mc_user::get().home() + "/mavo-orgs/org-0/gold/" + name;
    m_state = NOT_RUNNING;
    m_update_state = UNKNOWN;
    m_last_update = 0;
    // 30 days of 86400 seconds, the same default that set_from_local asks for in days.
    m_disconnected_use_limit = 2592000;
    m_guest_image_size = 0;
    m_user_image_size = 0;
    // In both countdowns -1 means that none is running.
    m_shutdown_seconds = -1;
    m_abort_countdown = -1;
    m_flag = false;
    m_user_requested_download = false;
    m_user_requested_p2p_download = false;
    m_user_requested_p2p_update = false;
    m_user_requested_upload = false;
    m_display_connected = false;
    m_display_ready = false;
    m_is_static = false;
    m_bootstrap_only = false;
    m_app_layers_needed = false;
    m_local_config = false;
    m_dl_round = 0;
    m_provisioned_version = 0;
    m_auto_download = false;
    m_auto_update = false;
    m_delete_sysimg = false;
    m_properties.clear();
    // Property reads its file in the constructor, so m_dir must be set by now. Both keys live in
    // the file macaddr.
    m_properties.emplace("macaddr", Property(m_dir, "macaddr", "macaddr"));
    m_properties.emplace("seqnum", Property(m_dir, "macaddr", "seqnum"));
}

// Needs init first for m_dir, and m_local_img already filled in, because update_image_info reads
// the layer list from it. It copies the session's state at this moment; nothing here follows later
// changes of the session.
int Desktop::set_from_local(MAVO::Session& session)
{
    m_settings_path = m_dir + "/settings.local";
    set_settings_hash(m_settings_path);
    m_screenshot = m_dir + "/screenshot.jpg";
    m_is_static = session.is_provisioned_static();
    // Provisioned for neither client-device mode (the library's predicate of that name tests
    // the opposite: either mode).
    m_bootstrap_only = !(session.flags() & PELOR_SFLG_PROVISIONED_FOR_TEVO);
    update_image_info(false);
    MAVO::Env::Desktop& env = session.get_env();
    m_userimg_set_size = env.get_int("PELOR_USERIMG_MAXSIZE", 10240);
    m_userimg_nopersist = env.get_yn("PELOR_USERDISK_NONPERSIST", false);
    // A session that is downloading smartly keeps the limit the record already had.
    if (!session.is_smart_downloading())
        m_disconnected_use_limit =
            MAVO::Tevo::disconnected_use_limit_to_seconds(env.get_int("PELOR_DISCONNECTED_USE_LIMIT", 30));
    if (session.is_running()) {
        // set_state refuses this for a DELETED record, yet the return value still reports the
        // session as running.
        set_state(RUNNING);
        m_shutdown_seconds = session.tevo_deferred_shutdown_time_remaining();
        m_display_connected = session.state().display_connected() || MAVO::Tevo::is_kvmgt();
        m_display_ready = session.state().spice_is_ready();
        return 1;
    }
    set_state(NOT_RUNNING);
    // Clears what an earlier call may have stored while the desktop was running.
    m_shutdown_seconds = -1;
    m_display_connected = false;
    m_display_ready = false;
    return 0;
}

// Without the file the previous digest stays. compute_update_state compares this digest with the
// server's.
void Desktop::set_settings_hash(const std::string& path)
{
    if (MAVO::file_exists(path))
        MAVO::Util::file_sha(path, m_settings_hash);
}

// The details text holds one number per layer, joined by dashes: "100-20-5" gives {100, 20, 5}, so
// top_layer returns 3. A piece that does not start with a number counts as 0 but still takes up an
// entry.
void Desktop::parse_sizes(const std::string& details, std::vector<unsigned long>& sizes)
{
    sizes.clear();
    std::vector<std::string> pieces;
    MAVO::Util::split(pieces, details, '-');
    for (const std::string& p : pieces)
        sizes.push_back(strtoul(p.c_str(), nullptr, 10));
}

size_t Desktop::top_layer() const
{
    std::vector<unsigned long> sizes;
    parse_sizes(m_local_img.details(), sizes);
    return sizes.size();
}

// Adds up the layer files of the guest image. With three layers, layer 3 comes from the local
// image's directory and layers 2 and 1 from the gold directory. The user image is measured
// separately, and a missing USER.IMG leaves its last known size.
void Desktop::update_image_info(bool user_image)
{
    struct stat st;
    if (user_image) {
        if (examine(m_dir + "/USER.IMG", st))
            m_user_image_size = st.st_size;
        return;
    }
    size_t n = top_layer();
    if (n == 0) {
        // No layers: no image, whatever an earlier look found.
        m_guest_image_size = 0;
        return;
    }
    // If the top layer cannot be examined, the earlier size and update time both stay as they
    // were.
    if (!examine(m_local_img.dir() + "/" + MAVO::Disk_image::layer_name((int)n), st))
        return;
    m_guest_image_size = st.st_size;
    // k is unsigned, so the loop must end at 1, and n = 0 must have returned above or n - 1 would
    // wrap to a huge number. A single layer skips the loop. The first missing gold layer ends the
    // sum, which then covers only the layers above it.
    for (size_t k = n - 1; k >= 1; --k) {
        if (!examine(m_gold_dir + "/" + MAVO::Disk_image::layer_name((int)k), st))
            break;
        m_guest_image_size += st.st_size;
    }
    // The time shown as "last update" is the modification time of mavo.gold; without that file the
    // earlier time stays.
    if (examine(m_gold_dir + "/mavo.gold", st))
        m_last_update = st.st_mtime;
}

// Looks for the same files as update_image_info, but here one missing layer fails the whole image.
// Only their presence is tested, not their size or content. show uses it before it prints the
// local details.
bool Desktop::check_images_valid()
{
    size_t n = top_layer();
    if (n == 0)
        return false;
    struct stat st;
    if (!examine(m_local_img.dir() + "/" + MAVO::Disk_image::layer_name((int)n), st))
        return false;
    // As in update_image_info, n is at least 1 here, which keeps n - 1 from wrapping.
    for (size_t k = n - 1; k >= 1; --k)
        if (!MAVO::file_exists(m_gold_dir + "/" + MAVO::Disk_image::layer_name((int)k)))
            return false;
    return true;
}

// Returns nothing: it refreshes the cached m_local_config, which compute_update_state and show
// read. Call it before them when the file may have come or gone.
void Desktop::has_local_config() { m_local_config = MAVO::file_exists(m_dir + "/settings.local"); }

void Desktop::delete_local_config()
{
    std::string path = m_dir + "/settings.local";
    if (MAVO::file_exists(path)) {
        ::unlink(path.c_str());
        // With the flag down, the next compute_update_state of a connected desktop that has an
        // image asks for the settings again, unless an earlier case applies.
        m_local_config = false;
    }
}

// Asks for the provisioned version in particular, not for just any local image.
bool Desktop::has_local_image() { return m_local_img.version_exists(m_provisioned_version); }
bool Desktop::has_delta_image() { return MAVO::file_exists(m_dir + "/DELTA.IMG"); }
bool Desktop::has_user_image() { return MAVO::file_exists(m_dir + "/USER.IMG"); }

// An undeployed desktop is kept as long as its provisioned version is still on the device; a
// DELETED one qualifies at once.
bool Desktop::should_delete()
{
    return m_state == DELETED || (m_update_state == UNDEPLOYED && !has_local_image());
}

// The first case that applies wins, so the order is the rule: connection, deployment, bootstrap,
// missing image, missing settings, and only then the comparison of local and remote image. The
// cached fields it reads, such as m_local_config, m_settings_hash and m_app_layers_needed, must be
// refreshed beforehand.
void Desktop::compute_update_state(bool connected, const std::string& settings_hash)
{
    auto why = [this](const char* reason) {
        if (!MAVO::log.level_verbose())
            return;
        std::ostringstream s;
        s << "[DOWNLOAD] " << m_name << reason;
        line(PELOR_LOG_VERBOSE, s);
    };
    if (!connected) {
        why(" set_update_state since not connected. ");
        // UNKNOWN also keeps should_download from returning true while there is no connection.
        set_update_state(UNKNOWN);
    } else if (m_flag) {
        why(" set_update_state since m_flag is true.");
        set_update_state(UNDEPLOYED);
    } else if (m_bootstrap_only) {
        why(" set_update_state since is bootstrap only.");
        set_update_state(SYNC_NEEDED);
    } else if (!m_local_img.exists()) {
        why(" set_update_state since local_img not exists.");
        set_update_state(SYNC_NEEDED);
    } else if (!m_local_config) {
        why("  set_update_state since not config_file.");
        set_update_state(SETTINGS_SYNC_NEEDED);
    } else if (m_local_img == m_remote_img) {
        if (!settings_hash.empty() && settings_hash != m_settings_hash) {
            // Tested before logging, so a difference that lasts over many calls is reported once.
            if (m_update_state != SETTINGS_SYNC_NEEDED) {
                std::ostringstream s;
                s << m_name << ": settings hash changing from " << m_settings_hash << " to " << settings_hash;
                line(PELOR_LOG_NOTE, s);
                set_update_state(SETTINGS_SYNC_NEEDED);
            }
        } else if (m_app_layers_needed) {
            // Settings come before app layers: this is reached only when the digests agree or the
            // server's is empty.
            set_update_state(APP_LAYER_SYNC_NEEDED);
        } else if (m_update_state != SETTINGS_SYNC_NEEDED) {
            // Matching digests alone do not lift SETTINGS_SYNC_NEEDED here. It ends when a caller
            // sets another state, or when an earlier case such as a lost connection replaces it
            // and a later call finds everything equal.
            set_update_state(CURRENT);
        }
    } else if (m_provisioned_version > 0 && m_local_img.version_exists(m_provisioned_version)) {
        // The provisioned version is here: the newer one on the server is not wanted yet.
    } else if (!m_is_static || !has_delta_image()) {
        why(m_is_static ? " set_update_state since m_is_static 1 or not delta_image"
                        : " set_update_state since m_is_static 0 or not delta_image");
        // Reached when the images differ. A static desktop that has a DELTA.IMG does not get here
        // and keeps its present state.
        set_update_state(SYNC_NEEDED);
    }
}

// Setting the present state again does nothing, so the log lines and the side effect below belong
// to real changes only.
void Desktop::set_update_state(Update_state_t s)
{
    if (s == m_update_state)
        return;
    std::ostringstream msg;
    msg << "Desktop " << m_name << " changing state from " << to_str(m_update_state, false) << " to "
        << to_str(s, false);
    line(PELOR_LOG_INFO, msg);
    m_update_state = s;
    // Once the desktop is current the bootstrap mark must go, or the next compute_update_state
    // would send it back to SYNC_NEEDED.
    if (s == CURRENT)
        m_bootstrap_only = false;
    if (s == SYNC_NEEDED) {
        std::ostringstream d;
        // The remote image's type is asked for only when the image is valid; otherwise an empty
        // text is logged in its place.
        d << m_name << " " << (m_remote_img.valid() ? m_remote_img.type() : std::string()) << " REMOTE: "
          << m_remote_img.details() << " LOCAL: " << m_local_img.details();
        line(PELOR_LOG_INFO, d);
    }
}

void Desktop::set_state(Desktop_state_t s)
{
    if (s == m_state)
        return;
    std::ostringstream msg;
    // DELETED is final: no later call revives the record. Only init, which writes the field
    // directly, starts it over. Setting DELETED twice returns above without the error.
    if (m_state == DELETED) {
        msg << "Refusing to change state of deleted dt " << m_name;
        line(PELOR_LOG_ERR, msg);
        return;
    }
    msg << "Desktop " << m_name << " changing state from " << to_str(m_state) << " to " << to_str(s);
    line(PELOR_LOG_INFO, msg);
    m_state = s;
}

// True needs three things: a state that calls for a sync, a round other than the one stored in the
// record, and a request by the user. The auto-download and auto-update marks are not looked at
// here.
bool Desktop::should_download(int round)
{
    if (MAVO::log.level_dbg()) {
        std::ostringstream s;
        s << "desktop:" << m_name << " m_update_state:" << to_str(m_update_state, true) << " m_dl_round:" << m_dl_round
          << " dl_round:" << round << " m_user_requested_download:" << (int)m_user_requested_download
          << " m_user_requested_p2p_download:" << (int)m_user_requested_p2p_download
          << " m_user_requested_p2p_update:" << (int)m_user_requested_p2p_update;
        line(PELOR_LOG_DBG, s);
    }
    switch (m_update_state) {
    case SYNC_NEEDED:
    case SETTINGS_SYNC_NEEDED:
    case APP_LAYER_SYNC_NEEDED:
        // With m_dl_round at 3, round 3 is refused even if the user asked, and round 4 is allowed.
        // This holds a desktop back for the rest of a round once set_dl_round has recorded it.
        if (round == m_dl_round) {
            std::ostringstream s;
            s << "desktop " << m_name << "  not should_download, m_dl_round =" << m_dl_round;
            line(PELOR_LOG_DBG, s);
            return false;
        }
        return m_user_requested_download || m_user_requested_p2p_download || m_user_requested_p2p_update;
    default: {
        std::ostringstream s;
        s << "[DOWNLOAD] " << m_name << " not should_download, m_update_state:" << to_str(m_update_state, true);
        line(PELOR_LOG_VERBOSE, s);
        return false;
    }
    }
}

// The offline limit binds only a desktop that is neither running nor connected. A remaining time
// of exactly 0 already refuses the launch.
bool Desktop::launch_permitted(bool connected, long last_connection, int& remaining)
{
    if (m_state == RUNNING || connected)
        return true;
    remaining = MAVO::Tevo::launch_time_remaining(last_connection, m_disconnected_use_limit);
    return remaining > 0;
}

// Each call takes one off the countdown, so it must be called once a second for the count to mean
// seconds. Started at 40, the first call leaves 39 and reports pending; the 40th reaches 0 and
// reports that the shutdown was refused.
void Desktop::check_shutdown_status(bool& refused, bool& pending)
{
    if (m_abort_countdown == -1)
        return;
    // The desktop has stopped by itself, so the countdown is dropped and neither flag is set.
    if (m_state != RUNNING) {
        m_abort_countdown = -1;
        return;
    }
    --m_abort_countdown;
    MAVO::log.printf(PELOR_LOG_VERBOSE, "Seconds left until we abort this desktop: %d", m_abort_countdown);
    if (m_abort_countdown <= 0)
        refused = true;
    else
        pending = true;
}

// Only stores the text. check_needed_app_layers has to run afterwards to work out what it means
// for this desktop.
void Desktop::set_app_layers(const std::string& spec)
{
    if (spec.empty()) {
        m_app_layer_spec.clear();
        return;
    }
    std::ostringstream s;
    s << "Set app layer spec to " << spec;
    line(PELOR_LOG_INFO, s);
    m_app_layer_spec = spec;
}

// Either marks layers as needed, which compute_update_state turns into APP_LAYER_SYNC_NEEDED, or
// deploys at once. The early return keeps a desktop from being deployed while layers are still to
// be fetched.
void Desktop::check_needed_app_layers(MAVO::User& user)
{
    if (!m_app_layer_spec.empty()) {
        MAVO::map<std::string, AppLayer> needed;
        if (AppLayer::build_needed_apps_list(m_app_layer_spec, user.home(), needed) == 0 && !needed.empty()) {
            m_app_layers_needed = true;
            return;
        }
    }
    // Reached with an empty spec, with a list that could not be built, or with nothing left to
    // fetch.
    m_app_layers_needed = false;
    // A desktop without a local directory has no place to deploy into yet.
    if (MAVO::file_exists(m_dir))
        deploy_app_layers(user);
}

void Desktop::deploy_app_layers(MAVO::User& user)
{
    std::ostringstream s;
    s << "Deploying app layers in " << m_dir;
    line(PELOR_LOG_INFO, s);
    AppLayer::deploy(m_app_layer_spec, user.home() + "/.mavo-apps", m_dir, user);
}

void Desktop::store_property(const char* key, const char* value)
{
    // Only the keys that init registered, macaddr and seqnum, are accepted. find is used because
    // operator[] would add an entry without a key or path.
    auto it = m_properties.find(key);
    if (it == m_properties.end()) {
        std::ostringstream s;
        s << "cannot store property " << key;
        line(PELOR_LOG_ERR, s);
        return;
    }
    it->second.store(value);
}

// Not a pure printer: it measures the user image again before printing. The guest image size is
// the one from the last update_image_info(false).
void Desktop::show(std::ostream& out, bool connected, long last_connection, bool p2p_requested,
                   const std::string& p2p_info)
{
    if (should_delete()) {
        std::ostringstream s;
        s << "Skipping deletion candidate " << m_name;
        line(PELOR_LOG_INFO, s);
        return;
    }
    update_image_info(true);
    // Must start at 0, because launch_permitted leaves it alone when the limit does not apply.
    int remaining = 0;
    bool permitted = launch_permitted(connected, last_connection, remaining);
    // A connected display outranks one that is merely ready.
    const char* display = m_display_connected ? "CONNECTED" : m_display_ready ? "READY" : "DISCONNECTED";
    std::string local_info = "No info";
    // Local details are shown only for an image that could be started from here: valid, with a
    // version, its settings present and all its layer files in place. Otherwise the text stays "No
    // info".
    if (m_local_img.valid() && m_local_img.version() != 0 && m_local_config && check_images_valid())
        local_info = m_local_img.details();
    out << "Config:                             " << m_name << "\n"
        << "   title:                           " << m_title
        << "\n   ostype:                          " << m_ostype
        << "\n   state:                           " << to_str(m_state)
        << "\n   display:                         " << display
        << "\n   update state:                    " << to_str(m_update_state, true)
        << "\n   last update:                     " << m_last_update << "\n"
        << "   guest image size:                " << m_guest_image_size << "\n"
        << "   user image size:                 " << m_user_image_size << "\n"
        << "   remote info:                     " << m_remote_img.details() << "\n"
        << "   local info:                      " << local_info << "\n"
        << "   user info:                      " << yes_no(has_user_image()) << "\n"
        << "   delete sysimg:                      " << yes_no(m_delete_sysimg) << "\n"
        << "   user requested p2p download:     " << (p2p_requested ? 1 : 0) << "\n"
        << p2p_info
        << "   user requested download:         " << (m_user_requested_download ? "true" : "false") << "\n"
        << m_dl_monitor
        << "   user requested upload:           " << (m_user_requested_upload ? "true" : "false") << "\n"
        << m_dl_monitor
        << "   seconds until shutdown:          " << m_shutdown_seconds << "\n"
        << "   seconds until abort:             " << m_abort_countdown << "\n"
        << "   launch permitted:                " << yes_no(permitted)
        << "   revertible:                      " << yes_no(has_delta_image())
        << "   DBG: max disconnected use:       " << m_disconnected_use_limit << " sec, i.e. "
        << m_disconnected_use_limit / 86400 << " days\n"
        << "   DBG: app layers needed:          " << yes_no(m_app_layers_needed)
        << "   DBG: download round:             " << m_dl_round << "\n"
        << "   DBG: settings hash:              " << m_settings_hash << "\n"
        << "   DBG: provisioned version:        " << m_provisioned_version << "\n";
    // A desktop that is running while offline prints 0 as its remaining time although its launch
    // is permitted, since no limit was computed for it.
    if (!connected) {
        out << "   DBG: connection lost at:         " << MAVO::Sys::time_to_str_full(last_connection) << "\n"
            << "   DBG: launch time remaining:      " << remaining << " i.e. until "
            << MAVO::Sys::time_to_str_full(time(nullptr) + remaining) << "\n";
    }
    for (const auto& [key, property] : m_properties)
        property.show(out);
}
