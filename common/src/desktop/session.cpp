// A desktop and its directory: construction, directory rules and loading of the static
// description from the files in the desktop's directory.
#include "mavo/session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/org.h"
#include "mavo/pubaddr.h"
#include "mavo/vuser.h"

// Turns a user and a desktop name into directories and, on demand, into the desktop's settings.
// The constructor checks the name, splits off an instance number and lets set_basedir() derive
// m_dir and m_imgdir from the separation mode, the owner and the storage location; a refused name
// gets no paths. exists() and reload() run load_static(), which reads .session-info in m_dir,
// follows it to the gold or the pool and fills in the remaining paths and settings. update_org()
// can change the name and directories in the middle of a load, so what is built from m_dir has to
// be set after it.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

// A part becomes one component of a path, so an empty one, "." and "..", which would lead to
// another directory, are refused along with '/' and control characters.
bool bad_part(const std::string& part) {
    if (part.empty() || part == "." || part == "..")
        return true;
    // The unsigned type matters: with a signed char the bytes of non-ASCII names would be negative
    // and fail the test for control characters.
    for (unsigned char c : part)
        if (c < 0x20 || c == 0x7f || c == '/')
            return true;
    return false;
}

// The width is a minimum: 0x7000 with width 5 gives "07000", while a longer value is printed in
// full.
std::string hex_flags(unsigned flags, int width) {
    std::ostringstream ss;
    ss << std::hex << std::setw(width) << std::setfill('0') << flags;
    return ss.str();
}

const char* flag_text(unsigned bit) {
    switch (bit) {
    case PELOR_SFLG_GOLD: return "gold image";
    case PELOR_SFLG_PUBLISHED: return "published";
    case PELOR_SFLG_SERVER: return "server image";
    case PELOR_SFLG_POOLED_GOLD: return "pooled gold";
    case PELOR_SFLG_VIRTUAL_APP: return "virtual application";
    case PELOR_SFLG_SMART: return "SMART desktop downloading";
    case PELOR_SFLG_INSTALLATION_IN_PROGRESS: return "gold install not complete yet";
    case PELOR_SFLG_PROVISIONED_LONG_VDI: return "provisioned long life on vdi";
    case PELOR_SFLG_UNUSED_4: return "UNUSED";
    case PELOR_SFLG_VDAGENT: return "guest has SPICE vdagent";
    case PELOR_SFLG_PROVISIONED_STATIC: return "provisioned static";
    case PELOR_SFLG_PROVISIONED_LONG_TEVO: return "provisioned long life on tevo";
    case PELOR_SFLG_PROVISIONED_FOR_VDI: return "provisioned for vdi";
    case PELOR_SFLG_PROVISIONED_FOR_TEVO_WS: return "provisioned for tevo ws";
    case PELOR_SFLG_PROVISIONED_FOR_TEVO_DRIVE: return "provisioned for tevo drv";
    case PELOR_SFLG_PROVISIONED_POOL: return "provisioned pooled desktop";
    case PELOR_SFLG_PROVISIONED_VOI: return "provisioned for voi";
    case PELOR_SFLG_PROVISIONED_LONG_VOI: return "provisioned long life voi";
    default: return "";
    }
}

// The default replaces a missing key only; a key with an empty value gives an empty string.
std::string get_or(Env::File& file, const char* key, const std::string& def) {
    const char* v = file.get(key);
    return v ? std::string(v) : def;
}

}  // namespace

// ---- names

int Session::check_name(const std::string& name, const char* what) {
    // Accepts base, base#org and either of them followed by /digits. "win10#org1/3" is cut at the
    // slash into "win10#org1" and "3", then at the hash into "win10" and "org1", and passes.
    // "a/1/2" fails because "1/2" is not all digits, and "a#b#c" because the organisation would
    // contain another '#'.
    std::string base = name;
    std::string org;
    bool bad = false;
    const size_t slash = base.find('/');
    if (slash != std::string::npos) {
        const std::string inst = base.substr(slash + 1);
        base.erase(slash);
        bad = inst.empty() || inst.find_first_not_of("0123456789") != std::string::npos;
    }
    const size_t hash = base.find('#');
    if (hash != std::string::npos) {
        org = base.substr(hash + 1);
        base.erase(hash);
        bad = bad || bad_part(org) || org.find('#') != std::string::npos;
    }
    // The zero byte is looked for in the whole name, since a path handed to the system would end
    // there. A leading ',' is refused here and again when loading.
    bad = bad || name.find('\0') != std::string::npos || bad_part(base) || base[0] == ',';
    if (!bad)
        return 0;
    flog.ss << "refusing " << what << " name \"" << MAVO::Log::printable(name) << "\"";
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_USAGE;
}

// Looks for the characters that keep a special meaning between double quotes in a shell, and for
// line ends and the zero byte. Spaces, ';' and single quotes pass, so a true result is of use only
// for a value that is put between double quotes. The explicit length 7 is needed to include the
// trailing zero byte in the set.
bool Session::shell_safe(const std::string& value) {
    return value.find_first_of(std::string("\"$`\\\r\n\0", 7)) == std::string::npos;
}

// ---- construction

Session::Session(User& user, const std::string& name, bool is_tevo, unsigned instance)
    : m_user(user), m_is_tevo(is_tevo), m_env(*this, is_tevo) {
    // Names that differ just by carrying org0 or no organisation become the same name here, so
    // later comparisons need not treat them apart.
    m_basename = Util::trimmed_org0(name);
    m_dt = mavo_dt_t(m_basename);
    m_user_desktop = user.name() + ":" + m_basename;
    // The service account settles the separation mode; a service-account object handed in
    // uninitialised becomes valid here.
    Mc_user::get();
    if (auto* mc = dynamic_cast<Mc_user*>(&user))
        mc->get_this();
    m_name_ok = check_name(m_basename) == 0;
    // An invalid user is handled like a refused name: m_name_ok turns false, no directory is
    // derived and load_static() fails.
    if (m_name_ok && !user.is_valid()) {
        flog.ss << "refusing desktop " << MAVO::Log::printable(m_basename) << " of an invalid user";
        flog.log(PELOR_LOG_ERR);
        m_name_ok = false;
    }
    if (!m_name_ok)
        return;  // no path is ever derived from a refused name
    // A pool instance may be named "pool/3": the instance is the number, the base the name.
    if (m_dt.get_n() != 0 && instance == 0) {
        // An instance given as an argument takes precedence over the one in the name. Either way
        // the number leaves m_basename, from which set_basedir() builds the directory.
        instance = m_dt.get_n();
        m_basename = m_dt.base();
    }
    // The number is taken out of m_dt for now; set_instance() below puts it back together with the
    // paths that depend on it.
    m_dt.assign(m_dt.base(), 0);
    set_basedir();
    // Without an instance the per-instance files lie in the desktop's own directory, so m_dir has
    // to be known first.
    m_instance_dir = m_dir;
    rebuild_instance_paths();
    if (instance != 0)
        set_instance(instance);
}

Session::~Session() = default;

// Has to run again after a change of m_instance_dir, as these paths are stored and not derived on
// use.
void Session::rebuild_instance_paths() {
    m_ticket_path = m_instance_dir + "/.ticket";
    m_macaddr_path = m_instance_dir + "/macaddr";
    m_last_boot_path = m_instance_dir + "/mavo.last_boot";
    m_vncport_path = m_instance_dir + "/.vncport";
    m_spice_host_port_path = m_instance_dir + "/.spice_host_port";
    m_guest_ip_path = m_instance_dir + "/.guest_ip";
}

// The number can be set once: from 0 to n is allowed, the same n again does nothing, and another
// change is fatal. With m_dir "/home/u/win10" and n = 3 the ticket moves to
// "/home/u/win10/3/.ticket". Returns the number held before the call.
unsigned Session::set_instance(unsigned n) {
    const unsigned previous = m_instance;
    if (n == m_instance)
        return previous;
    if (m_instance != 0)
        MAVO::log.fatal("void MAVO::Session::set_instance(uint32_t)", "trying to change the instance number");
    m_instance = n;
    m_dt.assign(m_dt.base(), n);
    m_instance_dir = m_dir + "/" + std::to_string(n);
    rebuild_instance_paths();
    return previous;
}

// Reuses the last reading until the path or the file has changed. A caller that still holds an
// older reading keeps it alive through its shared pointer.
std::shared_ptr<Env::File> Session::session_info() {
    const std::string path = m_dir + "/.session-info";
    if (!m_info_reading || m_info_reading->path() != path || !m_info_reading->unchanged())
        m_info_reading = std::make_shared<Env::File>(path);
    return m_info_reading;
}

// ---- directory rules

void Session::storage_lookup(const std::string& rel) {
    // When the file or its storage location is missing, m_imgdir and m_storlocprefix stay as they
    // are. Callers therefore set m_imgdir to m_dir first, which makes the desktop's own directory
    // the fallback for its images.
    const std::string info = m_dir + "/.session-info";
    Env::File file(info);
    if (!file.exists()) {
        flog.ss << "File " << info
                << " is not exist, normal when operation is checkout or vm first provision or pool provision or "
                   "recycle bin";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    const char* loc = file.get("PELOR_STORAGE_LOCATION");
    if (!loc || !*loc) {
        flog.ss << "Storage location is not set in file " << info;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    m_storlocprefix = loc;
    const std::string path = m_storlocprefix + "/" + rel;
    if (path != m_imgdir && MAVO::log.level_dbg()) {
        flog.ss << "Storage location full path is " << path;
        flog.log(PELOR_LOG_DBG);
    }
    m_imgdir = path;
}

void Session::gold_lookup(const std::string& rel) {
    std::string table_dir;
    // Golds are found through a table and not through their own .session-info, because their
    // directory is itself below the storage location: it has to be known before the file can be
    // read.
    m_storlocprefix = Util::gold_storage_location(m_basename, table_dir);
    if (m_storlocprefix.empty())
        return;
    const std::string path = m_storlocprefix + "/" + rel;
    if (path != m_imgdir && MAVO::log.level_dbg()) {
        flog.ss << "Storage location full path is " << path;
        flog.log(PELOR_LOG_DBG);
    }
    m_imgdir = path;
}

// m_dir is where the description lies and m_imgdir where the images lie; they differ once a
// separate storage location is found. The order of the cases counts, since the first that fits
// decides. Without separation the name is used as it stands below the user's home.
void Session::set_basedir() {
    Mc_user& mc = Mc_user::get();  // settles the organisation-separation mode
    const std::string& home = m_user.home();
    const std::string& data_home = m_user.data_home();
    if (!Env::multi_tenant_separation()) {
        m_dir = home + "/" + m_basename;
        m_imgdir = m_dir;
        if (!m_is_tevo)
            storage_lookup(data_home + "/" + m_basename);
        return;
    }
    std::string name, org;
    Util::separate_org(m_basename, name, org);
    m_org = org.empty() ? Util::org0 : org;
    // Tested first, because such a desktop belongs to an ordinary user while its files are the
    // pool's. The flag comes from .session-info, so this case serves the call that update_org()
    // makes during a load.
    if (m_flags & PELOR_SFLG_PROVISIONED_POOL) {
        Pool_mgr& pm = Pool_mgr::get();
        m_dir = pm.home() + "/" + m_org + "/" + name;
        m_imgdir = m_dir;
        storage_lookup(pm.data_home() + "/" + m_org + "/" + name);
    } else if (!m_is_tevo && mc.is_same_as(m_user)) {
        gold_lookup("mavo-orgs/" + m_org + "/gold/" + name);
        // A gold has a single directory: description and images lie together in the storage
        // location.
        m_dir = m_imgdir;
    } else if (!m_is_tevo && dynamic_cast<Pool_mgr*>(&m_user) != nullptr) {
        m_dir = home + "/" + m_org + "/" + name;
        m_imgdir = m_dir;
        storage_lookup(data_home + "/" + m_org + "/" + name);
    } else if (m_user.is_branch_upload_user()) {
        gold_lookup(home + "/" + m_basename);
        m_dir = m_imgdir;
    } else if (m_is_tevo) {
        // No storage lookup on this side: images stay in the desktop's directory.
        m_dir = home + "/" + m_basename;
        m_imgdir = m_dir;
    } else {
        m_dir = home + "/" + m_basename;
        m_imgdir = m_dir;
        storage_lookup(data_home + "/" + m_basename);
    }
}

// Takes the location from the caller instead of looking it up, for a desktop whose .session-info
// may not exist yet. The path follows the kind of owner as in set_basedir(). With loc "/vol1",
// organisation "org1" and name "win10" a gold gets "/vol1/mavo-orgs/org1/gold/win10".
void Session::update_storage_location(const std::string& loc) {
    m_storlocprefix = loc;
    std::string name, org;
    Util::separate_org(m_basename, name, org);
    if (org.empty())
        org = Util::org0;
    std::string path;
    if (m_flags & PELOR_SFLG_PROVISIONED_POOL) {
        path = loc + "/" + Pool_mgr::get().data_home() + "/" + org + "/" + name;
    } else if (!m_is_tevo && Mc_user::get().is_same_as(m_user)) {
        path = loc + "/mavo-orgs/" + org + "/gold/" + name;
        // Golds move as a whole; in the other cases m_dir stays and just the images go to the new
        // location.
        m_dir = path;
    } else if (!m_is_tevo && dynamic_cast<Pool_mgr*>(&m_user) != nullptr) {
        path = loc + "/" + m_user.data_home() + "/" + org + "/" + name;
    } else if (m_user.is_branch_upload_user()) {
        path = loc + "/" + m_user.home() + "/" + m_basename;
    } else {
        path = loc + "/" + m_user.data_home() + "/" + m_basename;
    }
    if (path != m_imgdir) {
        if (MAVO::log.level_dbg()) {
            flog.ss << "Storage location full path is " << path;
            flog.log(PELOR_LOG_DBG);
        }
        m_imgdir = path;
    }
}

// Changes the organisation in the names and then derives everything that contains them.
// set_basedir() comes last, as it takes the organisation from m_basename again.
void Session::update_org(const std::string& org) {
    m_org = org;
    Util::replace_org(m_basename, org);
    if (!m_goldname.empty())
        Util::replace_org(m_goldname, org);
    m_user_desktop = m_user.name() + ":" + m_basename;
    if (m_instance != 0)
        m_dt.assign(m_basename, m_instance);
    else
        m_dt = mavo_dt_t(m_basename);
    set_basedir();
}

// ---- loading

int Session::load() {
    // Loading as root is a programming error and ends in fatal(), not in a return value.
    if (m_user.is_root())
        MAVO::log.fatal("virtual int MAVO::Session::load()", "user must not be root");
    return load_static();
}

// Loads on the first call and repeats that answer afterwards, even if the files have changed
// since; reload() asks the disk again. The mark is set before load(), so a call made during the
// load does not start another.
bool Session::exists() {
    if (!m_exists_checked) {
        m_exists_checked = true;
        m_is_valid = load() == 0;
    }
    return m_is_valid;
}

// Loads even if exists() has already answered, and replaces the remembered answer. Needed after a
// deployment has created or changed the directory.
int Session::reload() {
    m_exists_checked = true;
    m_is_valid = load() == 0;
    return m_is_valid ? 0 : -1;
}

// Owner and desktop string decide; directories, flags and loaded state play no part.
bool Session::operator==(const Session& other) const {
    return m_user == other.m_user && m_dt.str() == other.m_dt.str();
}

// Makes sure a load has been tried first. Its result is not passed on, so a caller that needs an
// existing desktop asks exists() itself.
Env::Desktop& Session::get_env() {
    exists();
    return m_env;
}

void Session::load_data_of_recycle_bin() {
    const std::string table = Mc_user::get().home() + "/.mavo/recycletab";
    if (!file_exists(table)) {
        m_recycle_bin = 0;
        if (!Env::is_tevo() && MAVO::log.level_info()) {
            flog.ss << "File " << table << " is not exist";
            flog.log(PELOR_LOG_INFO);
        }
        return;
    }
    Env::File file(table);
    // The key is user, desktop and storage location, such as "u1:win10:/vol1". The same desktop at
    // another location is thus a different entry, and m_storlocprefix must be settled before this
    // call. No entry gives 0.
    const std::string key = m_user.orgless_name() + ":" + m_dt.str() + ":" + m_storlocprefix;
    const char* v = file.get(key.c_str());
    m_recycle_bin = static_cast<uint16_t>(v ? atoi(v) : 0);
    if (MAVO::log.level_dbg()) {
        flog.ss << "Recycle flag of " << key << " is " << m_recycle_bin;
        flog.log(PELOR_LOG_DBG);
    }
}

// Goes from the desktop's own .session-info to its gold and then to the settings. Any -1 leaves
// the members set so far as they are; whether they may be relied on is what exists() and reload()
// report.
int Session::load_static() {
    m_is_loaded = true;
    if (!m_name_ok || !m_user.is_valid()) {
        flog.ss << "refusing to load " << MAVO::Log::printable(m_user_desktop) << ": bad name";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!m_dt.str().empty() && m_dt.str()[0] == ',') {
        flog.ss << m_dt.str() << " not as expected";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    // An empty home would put the desktop's directory directly below the root of the file system.
    if (m_user.home().empty())
        MAVO::log.fatal("int MAVO::Session::load_static()", "null home dir");
    if (!dir_exists(m_dir))
        return -1;
    load_data_of_recycle_bin();

    const std::string info_path = m_dir + "/.session-info";
    // A reading tells whether its file is there: no look before it (each look at a path on
    // the volume costs a round trip per component).
    auto reading = std::make_shared<Env::File>(info_path);
    if (!reading->exists())
        return -1;
    // Kept for session_info(), so that later questions about an unchanged file need no second
    // reading. The local pointer keeps `info` valid for the rest of this function.
    m_info_reading = reading;
    Env::File& info = *reading;
    // The value is read as hexadecimal, with or without "0x": "7000" is 0x7000. A missing key or
    // text that is no number gives 0, which means no flags.
    const unsigned type = static_cast<unsigned>(strtoul(get_or(info, "PELOR_SI_TYPE", "0").c_str(), nullptr, 16));
    if (type == 0) {
        // A tevo desktop without flags gets its description written here, and the load ends with
        // the result of that write.
        if (m_is_tevo)
            return create_session_info(info_path, 0x7000, m_storlocprefix, 0, m_dir, "", "", "-", "0", "0") == 0 ? 0
                                                                                                                : -1;
        flog.ss << "No session flags are set";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_flags = type;
    m_client_address_filter = get_or(info, "ADDR_FILTER", "");
    m_client_date_filter = get_or(info, "DATE_FILTER", "");
    m_allow_num = get_or(info, "ALLOW_NUM", "0");
    m_allow_apply = get_or(info, "ALLOW_APPLY", "0");

    // A pool instance has no gold of its own to follow; its settings come from the pool.
    if (m_flags & PELOR_SFLG_PROVISIONED_POOL)
        return load_pool_instance(info_path, info);

    std::string master;
    if (is_provisioned())
        master = get_or(info, "PELOR_SI_MASTER", "");
    // A provisioned desktop has to name its gold, except for SMART ones and users who may own
    // desktops without a master.
    if (is_provisioned() && master.empty() && !(type & PELOR_SFLG_SMART) && !m_user.owns_masterless_desktops()) {
        flog.ss << "Master path not set in " << info_path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!master.empty()) {
        // The gold's name is the last component of the master path: "/home/m/win10" gives "win10".
        // It is checked like any other name, because it becomes part of new paths.
        const size_t slash = master.rfind('/');
        if (slash == std::string::npos) {
            flog.ss << "failed to look up gold base in " << master;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        m_goldname = master.substr(slash + 1);
        if (check_name(m_goldname, "gold") != 0)
            return -1;
        // Golds live below their storage location only where organisations are kept apart;
        // without separation the recorded master is the gold's own directory.
        if (!Env::is_tevo() && Env::multi_tenant_separation()) {
            // The recorded directory is replaced by one built from the gold table, so a gold that
            // has moved to another storage location is still found.
            std::string table_dir;
            master = Util::gold_storage_location(m_goldname, table_dir) + "/mavo-orgs/" + m_org + "/gold/" +
                     m_goldname;
        }
        m_master_dir = master;
        m_settings_local = m_master_dir + "/settings.local";
        if (Env::multi_tenant_separation()) {
            // The organisation recorded in the file replaces the one derived from the name. As
            // update_org() may move m_dir, the paths built from m_dir come after this point.
            const std::string org = get_or(info, "ORG", Util::org0);
            if (check_name(org, "organisation") != 0)
                return -1;
            update_org(org);
        }
    } else {
        // A desktop without a master is its own gold, and its settings lie in its own directory.
        m_goldname = m_basename;
        m_settings_local = m_dir + "/settings.local";
    }
    if (m_is_tevo)
        m_settings_local = m_instance_dir + "/settings.local";

    const std::string& base = m_master_dir.empty() ? m_dir : m_master_dir;
    const std::string meta = base + "/mavo.gold";
    // The image name used when there is no mavo.gold to give a version.
    std::string layer = "GUEST.IMG";
    Env::File gold(meta);
    const bool have_meta = gold.exists();
    if (have_meta) {
        int version = atoi(get_or(gold, "version", "1").c_str());
        m_distro = get_or(gold, "distro", "unknown");
        if (is_provisioned()) {
            // With the gold at version 5, a recorded VERSION of 3 selects layer 3, while 7 or 0
            // stays with 5. m_provisioned_version is set in the first case only, so it tells a
            // pinned desktop from one that follows the gold.
            const int v = atoi(get_or(info, "VERSION", "0").c_str());
            if (v > 0) {
                if (v <= version) {
                    version = v;
                    m_provisioned_version = v;
                } else if (MAVO::log.level_dbg()) {
                    flog.ss << "provisioned version " << v << " does not exist, will use head";
                    flog.log(PELOR_LOG_DBG);
                }
            }
        }
        // Layers start at 1, so a lower version has no image file.
        if (version < 1) {
            flog.ss << "bad version " << version << " in " << meta;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        layer = Disk_image::layer_name(version);
    }
    m_guest_img = (m_master_dir.empty() ? m_imgdir : m_master_dir) + "/" + layer;
    if (MAVO::env->get_yn("MAVO_CACHEIO_ENABLE", false)) {
        std::string gname, gorg;
        Util::separate_org(m_goldname, gname, gorg);
        m_cache_dir = Util::cacheio_dir(0) + "/" + m_org + "/gold/" + gname;
        m_guest_img_cached = m_cache_dir + "/" + layer;
    } else {
        // Cleared so that a reload after the cache was switched off does not keep the old paths.
        m_cache_dir.clear();
        m_guest_img_cached.clear();
    }
    // mavo.gold is the file to track where it exists; otherwise it is the image, in its cached
    // copy if there is a cache.
    if (have_meta)
        m_tracked_path = meta;
    else
        m_tracked_path = m_cache_dir.empty() ? m_guest_img : m_guest_img_cached;
    m_policy_path = m_dir + "/settings.local.policy";

    // The settings.local that tells whether this is a session is the one read below.
    std::optional<Env::File> local;
    if (!(type & PELOR_SFLG_SMART))
        local.emplace(m_settings_local);
    if (!(type & PELOR_SFLG_SMART) && !is_pooled_gold()) {
        // Both files must be there for an ordinary desktop. A pooled gold is excused and may reach
        // the code below without settings.local.
        for (const std::string* p : {&m_settings_local, &m_guest_img}) {
            if (!(p == &m_settings_local ? local->exists() : file_exists(*p))) {
                if (MAVO::log.level_info()) {
                    flog.ss << "Missing " << *p << ", is this a session?";
                    flog.log(PELOR_LOG_INFO);
                }
                return -1;
            }
        }
    }
    if (is_gold() && !is_pooled_gold()) {
        m_install_params.inst_cdrom = get_or(info, "PELOR_INST_CDROM", "");
        m_install_params.upgrade_cdrom = get_or(info, "PELOR_UPGRADE_CDROM", "");
        m_install_params.inst_flop = get_or(info, "PELOR_INST_FLOP", "");
        m_install_params.userimg_src = get_or(info, "PELOR_USERIMG_SRC", "");
        m_install_params.policy = get_or(info, "PELOR_POLICY", "");
        // The numeric parameters are assigned only if the key is present, so a missing key keeps
        // the member's current value instead of turning it into 0.
        if (const char* v = info.get("PELOR_GUEST_CPU_BITS"))
            m_install_params.cpu_bits = atoi(v);
        if (const char* v = info.get("PELOR_GUEST_CPU_CORES"))
            m_install_params.cpu_cores = atoi(v);
        if (const char* v = info.get("PELOR_MAX_GUEST_CPU_CORES"))
            m_install_params.max_cpu_cores = atoi(v);
        if (const char* v = info.get("PELOR_USERDISK_MODE"))
            m_install_params.userdisk_mode = atoi(v);
    }
    if (!(type & PELOR_SFLG_SMART)) {
        if (local->exists()) {
            m_title = get_or(*local, "PELOR_TITLE", m_dt.str());
            m_limit_time = atoi(get_or(*local, "PELOR_LIMIT_TIME", "0").c_str());
            // A missing machine type counts as -1 and gives ostype 0, which also stands for
            // unknown when there is no settings.local.
            const int m = atoi(get_or(*local, "PELOR_MACH_TYPE", "-1").c_str());
            m_ostype = m < 0 ? 0 : static_cast<uint32_t>(pelor_get_machtype_os(m));
        } else {
            m_title = m_dt.str();
            m_limit_time = 0;
            m_ostype = 0;
        }
        // Comes after the general settings, because a pool's own title has to replace the one
        // taken from them.
        const std::string pool_file = m_dir + "/mavo.pool";
        if (is_pooled_gold() && file_exists(pool_file)) {
            Env::File pool(pool_file);
            m_title = get_or(pool, "TITLE", m_goldname);
            m_slots = atoi(get_or(pool, "SLOTS", "0").c_str());
        }
        m_gpu_path = base + "/mavo.gold.gpu";
        // The file is optional: without it the GPU members keep the values they had.
        if (Env::File gpu(m_gpu_path); gpu.exists()) {
            m_is_gpu = get_or(gpu, "is_gpu", "no");
            m_is_rud = get_or(gpu, "is_rud", "no");
            m_is_uefi = get_or(gpu, "is_uefi", "no");
            m_is_voi = get_or(gpu, "is_voi", "no");
            m_gpu_model = get_or(gpu, "gpu_model", "");
        }
    }
    return 0;
}

// Loads the pool as a session of its own and takes over its paths and settings, so that the
// instance runs on the pool's images while the user's directory is kept in m_instance_path. Fails
// if the pool cannot be loaded.
int Session::load_pool_instance(const std::string& info_path, Env::File& info) {
    const std::string pool_name = get_or(info, "PELOR_SI_POOL", "");
    if (pool_name.empty()) {
        flog.ss << "Missing pool name in " << info_path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (check_name(pool_name, "pool") != 0)
        return -1;
    Session pool(Pool_mgr::get(), pool_name, false, 0);
    if (!pool.exists()) {
        // The directory holds the user's disk: removing it is the pool clean-up's decision.
        flog.ss << "pool " << *pool << " not found, keeping " << m_dir << " for the pool clean-up";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    // With deref off the instance is valid as it stands and keeps its own paths; provisioning
    // relies on this while it deploys to the user's directory.
    if (!m_is_deref)
        return 0;
    // The user's own directory has to be saved before the next line overwrites m_dir.
    m_instance_path = m_dir;
    m_dir = pool.m_dir;
    m_cache_dir = pool.m_cache_dir;
    m_guest_img = pool.m_guest_img;
    m_guest_img_cached = pool.m_guest_img_cached;
    m_tracked_path = pool.m_tracked_path;
    m_gpu_path = pool.m_gpu_path;
    m_master_dir = pool.m_master_dir;
    m_settings_local = pool.m_settings_local;
    m_goldname = pool.m_goldname;
    m_ostype = pool.m_ostype;
    m_title = pool.m_title;
    m_slots = pool.m_slots;
    // The flags become the pool's, but the result is marked as an instance of a pool and not as
    // the pool's gold.
    m_flags = (pool.m_flags & ~(PELOR_SFLG_POOLED_GOLD | PELOR_SFLG_PROVISIONED_POOL)) | PELOR_SFLG_PROVISIONED_POOL;
    if (Env::multi_tenant_separation()) {
        const std::string org = get_or(info, "ORG", Util::org0);
        if (check_name(org, "organisation") != 0)
            return -1;
        update_org(org);
    }
    // Set last, because update_org() may have derived m_dir anew.
    m_policy_path = m_dir + "/settings.local.policy";
    return 0;
}

// ---- small members

bool Session::tevo_debugging_enabled() {
    const std::string path = m_dir + "/settings.local";
    if (!file_exists(path))
        return false;
    // The presence of the key is what counts; its value is not looked at.
    Env::File file(path);
    return file.get("PELOR_DBG_TEVO_UNLOCK") != nullptr;
}

// m_flags is changed first because the whole word, and not just the new bits, is handed on to be
// stored.
int Session::gold_flags_on(unsigned bits) {
    m_flags |= bits;
    return update_gold_flags(static_cast<int>(m_flags), m_storlocprefix);
}

// Clears the given bits and leaves the others: 0x7000 without 0x1000 stores 0x6000.
int Session::gold_flags_off(unsigned bits) {
    m_flags &= ~bits;
    return update_gold_flags(static_cast<int>(m_flags), m_storlocprefix);
}

// An empty policy passes unchecked and is handed on as it is; any other has to be a valid name
// first.
int Session::assign_policy(const std::string& policy) {
    if (!policy.empty() && check_name(policy, "policy") != 0)
        return -PELOR_ERR_USAGE;
    return pelor_assign_policy(m_dir, policy);
}

// ---- dumps

void Session::show_flags(std::ostream& out, unsigned flags, bool as_comment) {
    const char* p = as_comment ? "#" : "";
    out << p << "  Desktop flags:                    0x" << hex_flags(flags, 4) << "\n";
    // Stops after the highest bit that is set: flags of 6 visit 1, 2 and 4 and print the last two.
    // The test for 0 ends the loop when the top bit is set and the shift runs out of the word;
    // without it, 0 <= flags would hold for ever.
    for (unsigned bit = 1; bit != 0 && bit <= flags; bit <<= 1) {
        if (!(flags & bit))
            continue;
        out << p << "      " << std::left << std::setw(30) << flag_text(bit) << std::right << "0x"
            << hex_flags(bit, 5) << "\n";
    }
}

void Session::show() { show(std::cerr); }

// Prints the members as they are without loading, so before exists() or reload() most of them show
// their initial values.
void Session::show(std::ostream& out) {
    auto line = [&out](const char* label, const auto& value) {
        out << "   " << std::left << std::setw(29) << label << std::right << value << "\n";
    };
    // Indexed by a bool, which converts to 0 or 1.
    const char* tfs[] = {"false", "true"};
    out << "  Session " << m_user_desktop << ":\n";
    line("title", m_title);
    line("basename", m_basename);
    line("basedir", m_dir);
    line("master path", m_master_dir);
    line("settings path", m_settings_local);
    line("guest image path", m_guest_img);
    line("guest image path, cached", m_guest_img_cached);
    line("tracked path", m_tracked_path);
    line("gold", m_goldname);
    line("flags", "0x" + hex_flags(m_flags, 1));
    line("ostype", m_ostype);
    line("user", m_user.name());
    line("desktop", m_dt.str());
    line("is tevo", tfs[m_is_tevo]);
    line("is loaded", tfs[m_is_loaded]);
    line("is deref", tfs[m_is_deref]);
    line("is valid", tfs[m_is_valid]);
    line("ticket path", m_ticket_path);
    line("spice host port path", m_spice_host_port_path);
    out << "   " << std::left << std::setw(22) << "guest ip path" << std::right << m_guest_ip_path << "\n";
    line("macaddr path", m_macaddr_path);
    line("vncport path", m_vncport_path);
    line("last boot path", m_last_boot_path);
    line("seqnum", m_seqnum);
    line("policy path", m_policy_path);
    line("instance number", m_instance);
    line("provisioned version", m_provisioned_version);
    if (m_slots != 0)
        line("RDS slots", m_slots);
    if (is_provisioned_pool_instance())
        line("instance path", m_instance_path);
    // The installation parameters are shown as a block, and only if an installation CD is set.
    if (!m_install_params.inst_cdrom.empty()) {
        line("inst cdrom", m_install_params.inst_cdrom);
        line("upgrade cdrom", m_install_params.upgrade_cdrom);
        line("inst flop", m_install_params.inst_flop);
        line("user img src", m_install_params.userimg_src);
        line("cpu bits", m_install_params.cpu_bits);
        line("cpu cores", m_install_params.cpu_cores);
        line("max cpu cores", m_install_params.max_cpu_cores);
        line("user disk mode", m_install_params.userdisk_mode);
    }
}

// Writes the event as fields separated by '|'. The desktop is loaded before the first output, so
// when it does not exist the stream stays untouched and the result is -1.
int Session::construct_error_event(const std::string& user, const std::string& gold, bool is_pool,
                                   std::ostream& out) {
    std::string uuid;
    if (user == Util::pool_mgr_name) {
        Session s(Pool_mgr::get(), gold, false, 0);
        if (!s.exists())
            return -1;
        // Copied out here, as the session ends with this block.
        uuid = s.get_env().get_str("MAVO_SESSION_UUID");
    } else {
        Composite_user owner(user, false);
        Session s(owner, gold, false, 0);
        if (!s.exists()) {
            flog.ss << "cannot construct error event for non-existing " << MAVO::Log::printable(user) << ":" << MAVO::Log::printable(gold);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        uuid = s.get_env().get_str("MAVO_SESSION_UUID");
    }
    std::string name, org;
    Util::separate_org(user, name, org);
    out << "user=" << name << "|user_org=" << org << "|dbg.gold=" << gold;
    if (is_pool)
        out << "|pool=" << gold;
    out << "|gold_uuid=" << uuid << "|host_uuid=" << host_uuid(0);
    return 0;
}

// ---- pools

Pooled_session::Pooled_session(const std::string& name, unsigned instance)
    : Session(Pool_mgr::get(), name, false, instance) {}

}  // namespace MAVO
