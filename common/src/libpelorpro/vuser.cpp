// Users and accounts: name parsing, homes and data homes, ownership handover and becoming a
// user.
#include "mavo/vuser.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/safe_dir.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

// Shared by the whole process and filled in on first use. get() runs initialize() before handing
// the object out, so it is the way to reach one whose fields are ready.
Mc_user mc_user;
Pool_mgr pool_mgr;

namespace {

// Scratch space for the passwd lookups. The strings of the entry found point into it, so it must
// live until they are copied; an entry that needs more room makes the lookup fail.
const size_t pw_buffer_size = 16384;
// Counts the terminating zero, so the longest settings name accepted is 255 characters.
const size_t settings_name_size = 256;

// Guards the lazy initialisation of the service-account objects (first use may come from any
// thread of a daemon).
std::recursive_mutex& init_mutex() {
    // Recursive because Pool_mgr::initialize() holds it while calling Mc_user::initialize(), which
    // locks it again; a plain mutex would deadlock there. Being local to the function, it is
    // constructed on the first call, whatever the order in which global objects are set up.
    static std::recursive_mutex m;
    return m;
}

// A part of a user name becomes a path component: it must be one, and a harmless one.
bool safe_path_part(const std::string& s) {
    if (s.empty() || s == "." || s == "..") {
        return false;
    }
    // Read as unsigned so that the bytes of UTF-8 names, 0x80 and above, pass. As signed char they
    // would be negative, count as less than 0x20 and be refused.
    for (unsigned char c : s) {
        if (c == '/' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Client devices name their staging areas "<device uuid>-<login uuid>" with words in them, so
// the name is any single path component of letters, digits, ".", "_" and "-".
bool is_staging_name(const std::string& s) {
    if (s.empty() || s == "." || s == "..") {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

// Takes on a user's group, its supplementary groups and its user id: the real and effective ids,
// or (effective_only) the effective ones alone. 0, or -1 (logged).
int take_ids(const std::string& name, uid_t uid, gid_t gid, bool effective_only) {
    // The order matters: once the user id is no longer root, the process may not change its
    // groups, so both group steps come first. As root, setuid() replaces the real, effective and
    // saved ids for good, while seteuid() leaves the other two alone, which is what lets
    // runas_root() come back.
    if ((effective_only ? setegid(gid) : setgid(gid)) != 0) {
        flog.ss << (effective_only ? "setegid " : "setgid ") << gid << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (initgroups(name.c_str(), gid) != 0) {
        flog.ss << "initgroups " << name << " " << gid << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if ((effective_only ? seteuid(uid) : setuid(uid)) != 0) {
        flog.ss << (effective_only ? "seteuid " : "setuid ") << uid << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

// BINPATH is null until the paths are set, and building a std::string from a null pointer is
// undefined, so this runs before the path is used.
void ensure_paths() {
    if (BINPATH == nullptr) {
        pelor_set_paths();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// User

User::~User() = default;

// Returns a new object that the caller must delete. Root and the service account are real system
// accounts and are looked up as such; any other name becomes a Composite_user, which exists only
// as directories under the service account's home. A bad name still gives an object, so check
// is_valid().
User* User::create(const std::string& username, bool is_tevo) {
    if (username == "root" || username == MAVO::Env::get_mc_user_name()) {
        return new Unix_user(username);
    }
    Composite_user* user = new Composite_user(username, is_tevo);
    // Root does not create the home here; a caller running as root has to ask for it through
    // ensure_home_exists().
    if (geteuid() != 0 && user->is_valid()) {
        user->ensure_home_exists();
    }
    return user;
}

// Splits a name of the form simple[@domain][#org] and rebuilds m_name in its shortest form. The
// fields are emptied first, so a refused name leaves nothing of the previous one. Failure clears
// m_valid, but success does not set it: that is left to the caller, once the homes are known.
int User::set_name(const std::string& name) {
    m_simple_name.clear();
    m_domain.clear();
    m_org.clear();
    m_name.clear();
    const std::string local = MAVO::Env::local_domain();
    std::string::size_type at = name.find('@');
    std::string::size_type hash = name.find('#');
    bool bad = false;
    if (at == std::string::npos && hash == std::string::npos) {
        m_simple_name = name;
        m_domain = local;
    } else if (hash == std::string::npos) {
        m_simple_name = name.substr(0, at);
        m_domain = name.substr(at + 1);
    } else if (at == std::string::npos) {
        m_simple_name = name.substr(0, hash);
        m_domain = local;
        m_org = name.substr(hash + 1);
    } else if (hash < at) {
        bad = true;  // "#" before "@"
    } else {
        // For "ann@corp#acme", at is 3 and hash is 8, so the domain is the 8 - 3 - 1 = 4
        // characters from position 4, "corp", and the organisation is "acme".
        m_simple_name = name.substr(0, at);
        m_domain = name.substr(at + 1, hash - at - 1);
        m_org = name.substr(hash + 1);
    }
    bool separation = MAVO::Env::multi_tenant_separation();
    // With separation on, a missing organisation becomes the default one, so m_org is not empty
    // when Composite_user::reset() builds a path from it.
    if (!bad && separation && m_org.empty()) {
        m_org = MAVO::Util::org0;
    }
    if (!bad) {
        // The parts become directory names under the service home.
        bad = !safe_path_part(m_simple_name) || !safe_path_part(m_domain) ||
              (!m_org.empty() && !safe_path_part(m_org)) || name.find('\0') != std::string::npos;
    }
    if (bad) {
        flog.ss << "In void MAVO::User::set_name(const std::string&): bad username " << MAVO::Log::printable(name);
        flog.log(PELOR_LOG_ERR);
        m_simple_name.clear();
        m_domain.clear();
        m_org.clear();
        m_valid = false;
        return -PELOR_ERR_INVALID_USER;
    }
    // Default parts are dropped, so that different spellings of one user give the same name. With
    // local domain "corp" and separation on, "ann@corp#acme" becomes "ann#acme", and "ann@corp"
    // becomes "ann".
    m_name = m_simple_name;
    if (m_domain != local) {
        m_name += "@" + m_domain;
    }
    if (separation && m_org != MAVO::Util::org0) {
        m_name += "#" + m_org;
    }
    return 0;
}

// A user of the local domain also answers to the bare simple name; one from another domain matches
// only by the full m_name.
bool User::operator==(const std::string& name) const {
    return name == m_name || (m_domain == MAVO::Env::local_domain() && name == m_simple_name);
}

// An empty result means the local domain, not an unknown one.
std::string User::domain() const {
    return m_domain == MAVO::Env::local_domain() ? std::string() : m_domain;
}

// Without a "#", find() gives npos and substr() returns the whole name. "ann@corp#acme" gives
// "ann@corp".
std::string User::orgless_name() const {
    return m_name.substr(0, m_name.find('#'));
}

// Adds to the groups already held; those from an earlier call stay.
int User::set_groups(std::vector<std::string> groups) {
    for (const std::string& g : groups) {
        m_groups[g] = 1;
    }
    return 0;
}

bool User::is_in_group(const std::string& group) const {
    // Uses find() because operator[] would insert the group being asked about, and is not
    // available on a const map.
    auto it = m_groups.find(group);
    return it != m_groups.end() && it->second == 1;
}

void User::show(const std::string& title) const {
    flog.ss << title << "User: " << m_name << " simple=" << m_simple_name << ", domain=" << m_domain
            << ", org=" << m_org << " Home=" << m_home << ", Groups: ";
    if (m_groups.empty()) {
        flog.ss << "<none>";
    }
    for (const auto& g : m_groups) {
        if (g.first.find(' ') != std::string::npos) {
            flog.ss << "'" << g.first << "' ";
        } else {
            flog.ss << g.first << " ";
        }
    }
    flog.log(PELOR_LOG_NOTE);
}

// The path-only fallback for the tree walk: it ignores the open handles and skips links. Unix_user
// and Composite_user have their own versions that work through the handles.
void User::will_own_at(int, const char*, int, const std::string& path, const struct stat& st) {
    if (!S_ISLNK(st.st_mode)) {
        will_own(path);
    }
}

// Hands over a whole tree, the top first and then what is below it. It returns 0 even when the top
// cannot be opened; a missing tree is silent and other reasons are logged.
int User::will_own_r(const std::string& path) {
    // The tree lies in directories the account can write: its top, or a directory above it,
    // swapped for a link would hand it whatever the link points at (/etc, say).
    int fd = MAVO::open_dir_no_follow(path);
    if (fd < 0) {
        if (errno != ENOENT) {
            flog.ss << "not handing " << path << " over: " << strerror(errno);
            flog.log(PELOR_LOG_WARN);
        }
        return 0;
    }
    will_own(path);
    will_own_r_at(fd, path);
    return 0;
}

// Takes over fd: closedir() closes it at the end, and it is closed here if fdopendir() fails. The
// caller must not use or close it afterwards.
void User::will_own_r_at(int fd, const std::string& path) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    int dfd = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        // Following ".." would climb out of the tree, and "." would recurse without end.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        std::string entry = path + "/" + e->d_name;
        struct stat st;
        // Looked up relative to the open directory, so renaming a parent meanwhile cannot lead the
        // walk elsewhere. A failure here costs only this entry.
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            flog.ss << "stat " << entry << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Opened without following: an entry swapped for a link since the lstat is skipped.
            int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                flog.ss << "open " << entry << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
                continue;
            }
            // The name may have changed hands between the first look and the open, so st is
            // refreshed from the descriptor. The owner and type passed on then belong to the
            // directory that is really open.
            if (fstat(sub, &st) != 0) {
                ::close(sub);
                continue;
            }
            // Must come before the recursive call, which closes sub. Each level of depth keeps one
            // directory open while its children are walked.
            will_own_at(dfd, e->d_name, sub, entry, st);
            will_own_r_at(sub, entry);
        } else {
            // The -1 says that no descriptor is open for this entry, so the handler has to go by
            // directory and name.
            will_own_at(dfd, e->d_name, -1, entry, st);
        }
    }
    closedir(dir);
}

// Finds or creates the user's shared folder and sets shares only on success. An existing folder
// keeps its mode unless is_rud is set, and a failure to widen the mode is logged without failing
// the call.
int User::get_shares_path(std::string& shares, bool is_legacy, bool is_rud) {
    if (!m_valid || m_home.empty()) {
        return -PELOR_ERR_INVALID_USER;
    }
    std::string docdir = m_home + (is_legacy ? "/Documents" : "/Shares");
    if (!is_directory(docdir)) {
        // The explicit chmod is needed because the umask cuts the mode given at creation: under
        // umask 077, 0755 would end up as 0700.
        if (MAVO::mkdir(docdir, 0755) != 0 || ::chmod(docdir.c_str(), 0755) != 0) {
            flog.ss << "Failed to create " << docdir;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    if (is_rud && ::chmod(docdir.c_str(), 0777) != 0) {
        flog.ss << "chmod " << docdir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
    }
    shares = docdir;
    return 0;
}

// Stores the choice as a one-line settings file in the home. An empty name removes the file, after
// which the getter's direct read reports "not found".
int User::set_default_windows_desktop(const std::string& dt) {
    if (!m_valid || m_home.empty()) {
        return -PELOR_ERR_INVALID_USER;
    }
    std::string path = default_windows_desktop_path();
    if (dt.empty()) {
        MAVO::unlink(path);
        if (MAVO::log.level_info()) {
            flog.ss << "no default windows desktop for " << m_name;
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    // The length 3 is given because a plain C string would stop at the zero and leave it out of
    // the search. The name must stay within its one line: a break inside it could start a second
    // setting.
    if (dt.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        flog.ss << "refusing default windows desktop for " << m_name << ": the name holds a line break";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_BAD_VALUE;
    }
    FILE* fp = ::fopen(path.c_str(), "w");
    if (fp == nullptr) {
        flog.ss << "Failed to write " << path;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_CREATE;
    }
    bool ok = fprintf(fp, "DEFAULT_WIN=\"%s\"\n", dt.c_str()) > 0;
    // fprintf() only fills a buffer, so a full disk may first show up in fclose(). Calling
    // fclose() on the left of && makes sure that it runs even when the write already failed.
    ok = fclose(fp) == 0 && ok;
    if (!ok) {
        flog.ss << "Failed to write " << path;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_CREATE;
    }
    if (will_own(path) < 0) {
        return -PELOR_ERR_SET_PERMS;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "default windows desktop for " << m_name << ": " << dt;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

// Writes dt only on success. There are two routes: reading the settings file directly, or letting
// a helper process print the value when the gateway is isolated.
int User::get_default_windows_desktop(std::string& dt) {
    if (!m_valid || m_home.empty()) {
        return -PELOR_ERR_INVALID_USER;
    }
    if (MAVO::env->get_yn("MAVO_ISOLATED_GATEWAY", false)) {
        // The home is not readable from here: ask the administration utility, as the user.
        FILE* tmp = tmpfile();
        if (tmp == nullptr) {
            flog.ss << "tmpfile failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        std::unique_ptr<FILE, int (*)(FILE*)> closer(tmp, ::fclose);
        ensure_paths();
        std::string runner = std::string(BINPATH) + "/mavo-mc-runas";
        const char* argv[] = {runner.c_str(), m_name.c_str(),  "mavo-util", "--default-windows-desktop",
                              "--username",   m_name.c_str(), nullptr};
        // The child's standard output goes to the temporary file, while input and error output
        // stay those of this process.
        int fds[3] = {0, fileno(tmp), 2};
        pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, runner.c_str(), const_cast<char* const*>(argv), fds, 3, "");
        int status = MAVO::Sys::waitpid(pid);
        if (status != 0) {
            flog.ss << "failed to start " << runner << ", exit code " << status;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        // The child wrote through a descriptor that shares its file position with this one, so the
        // position is now behind the output. The wait above has made sure that the output is
        // complete.
        rewind(tmp);
        char line[1024];
        // A helper that succeeds but prints nothing, or just an empty line, means that no default
        // is set.
        if (fgets(line, sizeof line, tmp) == nullptr) {
            return -PELOR_ERR_NOT_FOUND;
        }
        // Without a newline strcspn() returns the full length, and the write merely lands on the
        // existing terminator.
        line[strcspn(line, "\n")] = '\0';
        if (line[0] == '\0') {
            return -PELOR_ERR_NOT_FOUND;
        }
        dt = line;
        return 0;
    }
    std::string path = default_windows_desktop_path();
    if (!MAVO::file_exists(path)) {
        flog.ss << path << " does not exist";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_NOT_FOUND;
    }
    MAVO::Env::File file(path);
    const char* value = file.get_empty("DEFAULT_WIN");
    if (value == nullptr) {
        flog.ss << "DEFAULT_WIN not found in " << path;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_NOT_FOUND;
    }
    dt = value;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Unix_user

int Unix_user::init(const std::string& username) {
    init();
    m_groups.clear();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::unique_ptr<char[]> buf(new char[pw_buffer_size]);
    // An unknown user is not an error for getpwnam_r(): it returns 0 and leaves found null, so
    // both have to be checked.
    if (getpwnam_r(username.c_str(), &pw, buf.get(), pw_buffer_size, &found) != 0 || found == nullptr) {
        flog.ss << "Failed to initialize User for " << MAVO::Log::printable(username);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // Copies what it needs into the object while buf is still alive.
    set_from_pw(found, username);
    m_org = MAVO::Util::org0;
    m_data_home.clear();
    return 0;
}

// The name is stored as it was asked for. A null home directory becomes an empty string, which
// ensure_home_exists() and the desktop and shares functions refuse as an invalid user.
void Unix_user::set_from_pw(const struct passwd* pw, const std::string& username) {
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    m_simple_name = username;
    m_name = username;
    m_domain = MAVO::Env::local_domain();
    m_home = pw->pw_dir ? pw->pw_dir : "";
    m_valid = true;
}

// Places the data home beside the home: with home "/home/svc" and name "data" it is "/home/data".
// For a home directly under the root, such as "/svc", the part before the slash is empty and the
// result is "/data". A name that is null, empty or "noconfig" means there is none.
void Unix_user::init_data_home() {
    const char* name = MAVO::Env::get_data_home_name();
    if (name != nullptr && *name != '\0' && strcmp(name, "noconfig") != 0) {
        std::string::size_type slash = m_home.rfind('/');
        m_data_home = (slash == std::string::npos ? std::string() : m_home.substr(0, slash)) + "/" + name;
        if (MAVO::log.level_dbg()) {
            flog.ss << "data home is " << m_data_home;
            flog.log(PELOR_LOG_DBG);
        }
    } else {
        m_data_home.clear();
    }
}

namespace {

struct Fd_closer {
    int fd;
    // Negative values are left alone, which covers both a failed open and AT_FDCWD, a negative
    // constant that is not an open descriptor.
    ~Fd_closer() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

int Unix_user::will_own(const std::string& path) {
    // Root hands over files in directories the account itself can write: a link planted at
    // the name, or one swapped in for a directory above it, would give it the link's target
    // (any file of the system). The name is taken relative to its directory, walked to.
    std::string trimmed = path;
    // Otherwise the split would find no last component: "/a/b//" becomes "/a/b". A lone "/" is
    // kept.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto [dir, name] = MAVO::split_dir_name(trimmed);
    // With no last component to split off, the whole path is used relative to the working
    // directory instead.
    const int dfd = name.empty() ? AT_FDCWD : MAVO::open_dir_no_follow(dir);
    if (name.empty())
        name = trimmed;
    const Fd_closer closer{dfd};
    struct stat st;
    // Compared with -1 rather than tested for being negative, because AT_FDCWD is negative and
    // valid here.
    if (dfd == -1 || ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        flog.ss << "stat(" << path << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        flog.ss << "not handing " << path << " to uid " << m_uid << ": it is a symbolic link";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    // Only the owner is compared, so a path with the right owner but another group keeps that
    // group.
    if (st.st_uid == m_uid) {
        if (MAVO::log.level_info()) {
            flog.ss << path << " is already owned by uid " << m_uid;
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    // The name could have become a link after the check above; with AT_SYMLINK_NOFOLLOW the change
    // would then hit the link itself and not its target.
    if (::fchownat(dfd, name.c_str(), m_uid, m_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        flog.ss << "chown " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

// An open directory is changed through its descriptor, so the one examined is the one handed over.
// Other entries go by name without following, so a link in the tree changes owner while its target
// does not. Failures are only logged, and the walk goes on.
void Unix_user::will_own_at(int dirfd, const char* name, int fd, const std::string& path, const struct stat& st) {
    if (st.st_uid == m_uid) {
        if (MAVO::log.level_info()) {
            flog.ss << path << " is already owned by uid " << m_uid;
            flog.log(PELOR_LOG_INFO);
        }
        return;
    }
    int rc = fd >= 0 ? fchown(fd, m_uid, m_gid) : fchownat(dirfd, name, m_uid, m_gid, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
        flog.ss << "chown " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
}

// When started as root this is a one-way step, because the real and saved ids change too. Use
// runas_temporarily() on the service account if root is needed again.
int Unix_user::runas() {
    if (MAVO::log.level_dbg()) {
        flog.ss << "leaving running with euid " << geteuid() << " and ruid " << getuid();
        flog.log(PELOR_LOG_DBG);
    }
    if (take_ids(m_name, m_uid, m_gid, false) < 0) {
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "now running as " << m_name << " real uid is " << getuid();
        flog.log(PELOR_LOG_DBG);
    }
    return 0;
}

// Goes by the real uid, so the answer does not change while only the effective ids are switched.
bool Unix_user::is_current_user() {
    return m_uid == getuid();
}

// An existing home makes this a no-op. Otherwise a login shell is started for the user just to run
// "exit", and the call waits for it to end.
int Unix_user::ensure_home_exists() {
    if (!m_valid || m_home.empty()) {
        return -PELOR_ERR_INVALID_USER;
    }
    if (!is_directory(m_home)) {
        // The system's login set-up creates the home.
        pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/su", -1, -1, -1, "/bin/su", "-", m_name.c_str(), "-c",
                                     "exit", static_cast<const char*>(nullptr));
        MAVO::Sys::waitpid(pid);
    }
    return 0;
}

// Appends the suffix with the numeric uid first and the one with the name second, for instance
// "/settings.user.1000" and then "/settings.user.ann".
void Unix_user::personalized_settings_extensions(std::vector<std::string>& ext) {
    char buf[settings_name_size];
    snprintf(buf, sizeof buf, "/settings.user.%u", static_cast<unsigned>(m_uid));
    ext.push_back(buf);
    // A truncated name could name another user's file: such a name gets no personal file.
    std::string by_name = "/settings.user." + m_name;
    // The prefix takes 15 characters, so names of up to 240 still get their file.
    if (by_name.size() < settings_name_size) {
        ext.push_back(by_name);
    } else {
        flog.ss << "user name too long for a settings file name: " << MAVO::Log::printable(m_name);
        flog.log(PELOR_LOG_WARN);
    }
}

// ---------------------------------------------------------------------------------------------
// Current_user

Current_user::Current_user() {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::unique_ptr<char[]> buf(new char[pw_buffer_size]);
    // The real uid, not the effective one, decides who the current user is. If it has no passwd
    // entry, the constructor returns before init() and no account data is filled in.
    uid_t uid = getuid();
    if (getpwuid_r(uid, &pw, buf.get(), pw_buffer_size, &found) != 0 || found == nullptr) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to get user information for uid %u", static_cast<unsigned>(uid));
        return;
    }
    init(std::string(found->pw_name));
}

// ---------------------------------------------------------------------------------------------
// Mc_user

void Mc_user::initialize() {
    // The flag is tested under the lock, so threads arriving together wait for the first one to
    // finish and then find the work done.
    std::lock_guard<std::recursive_mutex> lock(init_mutex());
    if (m_init) {
        return;
    }
    const char* name = MAVO::Env::get_mc_user_name();
    if (name == nullptr || *name == '\0') {
        MAVO::log.fatal("virtual void MAVO::Mc_user::initialize()", "failed to initialize Mc_user");
    }
    Unix_user::init(std::string(name));
    // An existing "mavo-orgs" directory under the service home switches tenant separation on for
    // the whole process. User::set_name() reads that setting, so this has to happen before user
    // names are parsed.
    MAVO::Env::set_multi_tenant_separation(is_directory(m_home + "/mavo-orgs"));
    // Set last, with the lock still held, so that another thread sees it only after the account
    // and the separation mode are in place.
    m_init = true;
}

Mc_user& Mc_user::get() {
    mc_user.initialize();
    return mc_user;
}

// This and the overrides below call initialize() first, because the uid, gid and home they rely on
// are not known until then.
int Mc_user::will_own(const std::string& path) {
    initialize();
    return Unix_user::will_own(path);
}

bool Mc_user::is_current_user() {
    initialize();
    return Unix_user::is_current_user();
}

int Mc_user::ensure_home_exists() {
    initialize();
    return Unix_user::ensure_home_exists();
}

// Succeeds either by switching from root or by finding that the process already runs as the
// service account. Both cases go on to set the umask and HOME, so the environment afterwards is
// the same.
int Mc_user::runas() {
    initialize();
    if (geteuid() == 0) {
        if (Unix_user::runas() < 0) {
            return -PELOR_ERR_PRIVILAGES;
        }
    } else if (geteuid() != m_uid) {
        flog.ss << "must run as user " << m_name;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_INVALID_USER;
    }
    // Takes write permission from group and others on new files: a requested 0666 becomes 0644.
    umask(022);
    // The last argument makes it replace a HOME inherited from the account that started the
    // process.
    setenv("HOME", m_home.c_str(), 1);
    return 0;
}

// Changes only the effective user and group ids, so that runas_root() can undo them. Unlike
// runas() it does not call initialize(), so the object must already be set up, for example by
// get().
int Mc_user::runas_temporarily() {
    if (MAVO::log.level_info()) {
        flog.ss << "temporarily leaving euid " << geteuid() << " and ruid " << getuid();
        flog.log(PELOR_LOG_INFO);
    }
    if (take_ids(m_name, m_uid, m_gid, true) < 0) {
        return -1;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "now running as " << geteuid() << " real uid is " << getuid();
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

// The user id comes first here, the reverse of taking on an account: setting the group to 0 needs
// the root rights that seteuid(0) brings back. That works only while the real or saved uid is
// still 0, so not after runas() has dropped root.
int Mc_user::runas_root() {
    if (seteuid(0) != 0) {
        flog.ss << "seteuid 0 failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (setegid(0) != 0) {
        flog.ss << "setegid 0 failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

// With separation on, the organisation is split off u2 and ignored, since the service account's
// own name carries none.
bool Mc_user::is_same_as(const std::string& u2) {
    initialize();
    if (MAVO::Env::multi_tenant_separation()) {
        std::string user;
        std::string org;
        MAVO::Util::separate_org(u2, user, org);
        return user == m_name;
    }
    return u2 == m_name;
}

bool Mc_user::is_same_as(const User& u) {
    return is_same_as(u.name());
}

// ---------------------------------------------------------------------------------------------
// Pool_mgr

void Pool_mgr::initialize() {
    std::lock_guard<std::recursive_mutex> lock(init_mutex());
    if (m_init) {
        return;
    }
    // Fills this object with the service account's data and sets m_init, so the pool manager keeps
    // that account's uid and gid. Only the name and the homes are replaced below.
    Mc_user::initialize();
    // Kept because m_home is about to be overwritten. With a service home of "/srv/svc" the new
    // home is "/srv/svc/.mavo-pools", while the data home stays relative.
    std::string service_home = m_home;
    m_name = MAVO::Util::pool_mgr_name;
    m_home = service_home + "/.mavo-pools";
    m_data_home = ".mavo-pools";
    // The pool directory is expected to be there already and is not created here.
    if (!is_directory(m_home)) {
        MAVO::log.fatal("virtual void MAVO::Pool_mgr::initialize()", m_home + " does not exist");
    }
}

Pool_mgr& Pool_mgr::get() {
    pool_mgr.initialize();
    return pool_mgr;
}

// The caller owns the copy. Only the User part is assigned; fields added by the derived classes
// keep what the constructor gave them.
Pool_mgr* Pool_mgr::clone() {
    Pool_mgr* copy = new Pool_mgr();
    static_cast<User&>(*copy) = static_cast<const User&>(Pool_mgr::get());
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Branch_upload_user

Branch_upload_user::Branch_upload_user(const std::string& branch_uuid) : m_branch_uuid(branch_uuid) {
    m_is_branch_upload_user = true;
    // Everything is set here: the service account's lazy initialisation (which desktops ask
    // for) must not turn this user into the service account.
    m_init = true;
    // The uuid becomes a directory name, so it is checked before a path is built from it. A
    // refused one leaves name and homes unset and the user invalid.
    if (!is_staging_name(branch_uuid)) {
        flog.ss << "bad branch uuid " << MAVO::Log::printable(branch_uuid);
        flog.log(PELOR_LOG_ERR);
        m_valid = false;
        return;
    }
    m_name = "branch-" + branch_uuid;
    // A relative path, so both the check and the creation below depend on the working directory.
    // For the uuid "b1" the home is ".mavo-branches/b1" and the name "branch-b1".
    m_home = ".mavo-branches/" + branch_uuid;
    m_data_home = m_home;
    if (!is_directory(m_home)) {
        // Only the service account may create the staging area; under another real uid the new
        // directory would not belong to it.
        if (!MAVO::mc_user.is_current_user()) {
            MAVO::log.fatal("MAVO::Branch_upload_user::Branch_upload_user(const std::string&)",
                            "cannot create " + m_home + ", running as " + std::to_string(getuid()));
        }
        MAVO::mkdir_p(m_home, this);
    }
    m_valid = true;
}

// ---------------------------------------------------------------------------------------------
// Composite_user

int Composite_user::reset(const std::string& username, bool is_tevo) {
    // Cleared before anything can fail, so a refused name cannot leave the previous user's homes
    // in place.
    m_valid = false;
    m_home.clear();
    m_data_home.clear();
    // The service account's first initialisation decides the separation mode that the name is
    // parsed under.
    const std::string service_home = MAVO::mc_user.home();
    if (set_name(username) != 0) {
        return -PELOR_ERR_INVALID_USER;
    }
    if (is_tevo) {
        // The home lies directly under the service home and is named after the full m_name;
        // m_data_home stays empty.
        m_home = service_home + "/" + m_name;
    } else if (MAVO::Env::multi_tenant_separation()) {
        // For "ann" of domain "corp" in "acme" this gives "mavo-orgs/acme/users/corp/ann". The
        // domain is spelled out even when it is the local one, unlike in m_name.
        m_data_home = "mavo-orgs/" + m_org + "/users/" + m_domain + "/" + m_simple_name;
        m_home = service_home + "/" + m_data_home;
    } else {
        m_data_home = ".mavo-users/" + m_domain + "/" + m_simple_name;
        m_home = service_home + "/" + m_data_home;
    }
    m_valid = true;
    m_is_tevo = is_tevo;
    return 0;
}

// This user has no system account, so root hands the path to the service account instead. Without
// root nothing can change owner: the call then only puts a directory's mode right, and its
// problems are logged while it still returns 0. Only the root case can report -1.
int Composite_user::will_own(const std::string& path) {
    if (geteuid() == 0) {
        return MAVO::mc_user.will_own(path) < 0 ? -1 : 0;
    }
    if (!m_is_tevo && !MAVO::mc_user.is_current_user()) {
        flog.ss << "not mc user in will_own";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        flog.ss << "stat(" << path << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    // Only the owner or root may change a mode, so a path that belongs to someone else is reported
    // and left alone.
    if (st.st_uid != getuid()) {
        flog.ss << path << " is owned by uid " << st.st_uid;
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    if (S_ISDIR(st.st_mode) && ::chmod(path.c_str(), 0755) != 0) {
        flog.ss << "chmod " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
    }
    return 0;
}

void Composite_user::will_own_at(int dirfd, const char* name, int fd, const std::string& path, const struct stat& st) {
    if (geteuid() == 0) {
        // will_own_at() uses the uid and gid directly, so they have to be loaded before the call.
        MAVO::mc_user.initialize();
        MAVO::mc_user.will_own_at(dirfd, name, fd, path, st);
        return;
    }
    if (!m_is_tevo && !MAVO::mc_user.is_current_user()) {
        flog.ss << "not mc user in will_own";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    if (st.st_uid != getuid()) {
        flog.ss << path << " is owned by uid " << st.st_uid;
        flog.log(PELOR_LOG_WARN);
        return;
    }
    // Directories arrive with an open descriptor, and changing the mode through it avoids looking
    // the name up again. Other entries come with -1 and keep their mode.
    if (fd >= 0 && S_ISDIR(st.st_mode) && fchmod(fd, 0755) != 0) {
        flog.ss << "chmod " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
    }
}

// There is no uid of its own to switch to, so this fails every time; the service account is the
// one to run as.
int Composite_user::runas() {
    flog.ss << "Failing the attempt to runas " << m_name;
    flog.log(PELOR_LOG_ERR);
    return -1;
}

// Files of such users belong to the service account, so running as that account counts as being
// this user.
bool Composite_user::is_current_user() {
    return MAVO::mc_user.is_current_user();
}

int Composite_user::ensure_home_exists() {
    if (!m_valid || m_home.empty()) {
        return -PELOR_ERR_INVALID_USER;
    }
    if (is_directory(m_home)) {
        return 0;
    }
    // The home lies in the service account's: root makes it without following a link the
    // account planted on the way.
    if (geteuid() == 0) {
        if (MAVO::mkdir_p_no_follow(m_home, 0755) == 0)
            return 0;
        flog.ss << "mkdir(" << m_home << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // Without root the directories are made with the rights of the running account, and the user
    // is passed along to the helper.
    return MAVO::mkdir_p(m_home, this);
}

// Adds no suffix with a uid, unlike Unix_user: these users have none of their own, and the service
// account's would be the same for them all.
void Composite_user::personalized_settings_extensions(std::vector<std::string>& ext) {
    std::string by_name = "/settings.user." + m_name;
    if (by_name.size() < settings_name_size) {
        ext.push_back(by_name);
    } else {
        flog.ss << "user name too long for a settings file name: " << MAVO::Log::printable(m_name);
        flog.log(PELOR_LOG_WARN);
    }
}

// ---------------------------------------------------------------------------------------------

int mkdir_p(const std::string& path, User* user) {
    return MAVO::mkdir_p_helper(path, false, user);
}

int lstat(const std::string& path, struct stat* st) {
    // The leading "::" is essential: an unqualified call would find this function again, since a C
    // string converts to std::string, and recurse without end.
    return ::lstat(path.c_str(), st);
}

}  // namespace MAVO
