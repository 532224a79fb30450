// Virtual-server backups at file level: a full offline backup of a desktop's files and images
// into a backup store, and the import of an online backup left in the desktop's pending
// directory, linked into the desktop's chain of backups. Every outcome is told to the console
// as a "Task Status" event of the task named by --op-id.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/safe_dir.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "util_options.h"
#include "vm_backup.h"

// Copies a desktop into a backup directory and records the result in key files, either from the
// desktop's own directories or from the pending directory an online backup left. Both commands
// begin alike: vm_backup_start checks the options and builds user and session, then the desktop,
// the destination and its free space are tested, and then files are copied through walk_or_log and
// copy_one. The "backup.info" of a backup links it to its neighbours through PREBACK and NEXTBACK,
// while "lastbackup.info" in the desktop's directory names the latest one. Records are written
// after the files they describe.
static MAVO::Log_func flog("", "");

namespace Vm_backup {

bool contains(const std::string& name, const char* text) { return name.find(text) != std::string::npos; }
bool begins(const std::string& name, const char* text) { return name.compare(0, strlen(text), text) == 0; }

// The first pair with a matching key wins. An absent key and a key with an empty value both give
// "", so callers test for empty where they mean "not recorded".
std::string key_of(const Key_file& keys, const std::string& key)
{
    for (auto& [k, v] : keys)
        if (k == key)
            return v;
    return "";
}

std::string read_key(const std::string& path, const char* key)
{
    MAVO::Env::File file(path);
    return file.get_def(key, "");
}

namespace {

// Root writes into the desktop's directories, which the service account owns and can write,
// and into the backup stores. What it writes belongs to the directory's owner, as the files
// beside it do; (uid_t)-1 when nothing is to change.
void owner_for(const std::string& path, uid_t& uid, gid_t& gid)
{
    // chown reads an id of -1 as "leave as it is", so that is what stands unless an owner is found
    // below.
    uid = uid_t(-1);
    gid = gid_t(-1);
    const size_t slash = path.rfind('/');
    struct stat st;
    // The owner is taken from the directory holding path: for "/a/b/c" that is "/a/b", and for
    // "/c" it is "/", since substr would give an empty name there. In a directory of root's the
    // new file stays root's.
    if (geteuid() == 0 && slash != std::string::npos &&
        ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &st) == 0 && st.st_uid != 0) {
        uid = st.st_uid;
        gid = st.st_gid;
    }
}

}  // namespace

bool write_keys(const std::string& path, const Key_file& keys)
{
    std::string text;
    for (auto& [k, v] : keys)
        text += k + "=\"" + v + "\"\n";
    // Made afresh beside the file and renamed over it: a link (or a hard link to a file of
    // root's) planted at the name is replaced, never written through.
    uid_t uid;
    gid_t gid;
    owner_for(path, uid, gid);
    return MAVO::replace_file_no_follow(path, text, 0644, uid, gid) == 0;
}

// Entries are tested with lstat, so a symbolic link counts as a plain entry even when it points to
// a directory. An entry that cannot be examined does not spoil the result: the walk can still
// return 0.
int for_each_file(const std::string& dir, const std::function<bool(const std::string& name)>& visit)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            flog.ss << "lstat " << path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        if (!visit(name)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok ? 0 : 1;
}

bool walk_or_log(const std::string& dir, const std::function<bool(const std::string& name)>& visit,
                 const std::string& failure)
{
    const int r = for_each_file(dir, visit);
    if (r < 0) {
        flog.ss << failure;
        flog.log(PELOR_LOG_WARN);
    }
    return r == 0;
}

bool dir_or_log(const std::string& dir, const std::string& missing, pelor_log_level_t level)
{
    if (MAVO::dir_exists(dir))
        return true;
    flog.ss << missing;
    flog.log(level);
    return false;
}

// Six keys are taken over, in this order, and one missing from backup is written with an empty
// value. PREBACK and NEXTBACK are left behind: those links stay in the backup's own "backup.info".
Key_file last_backup_keys(const Key_file& backup, const std::string& backpath)
{
    Key_file keys;
    for (const char* k : {"TYPE", "ISINC", "TASKID", "BACKUPTIME", "INDEX", "FULLBACK"})
        keys.push_back({k, key_of(backup, k)});
    keys.push_back({"BACKPATH", backpath});
    return keys;
}

bool copy_one(const std::string& src, const std::string& dst)
{
    // Restores copy into the desktop's directories: whatever stands at the name is replaced by
    // a file made afresh, never written through.
    if (MAVO::Sys::copy_file_no_follow(src, dst) == 0) {
        uid_t uid;
        gid_t gid;
        owner_for(dst, uid, gid);
        if (uid != uid_t(-1) && ::lchown(dst.c_str(), uid, gid) != 0) {
            flog.ss << "chown " << dst << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_WARN);
        }
        return true;
    }
    flog.ss << "copy " << src << "to " << dst << " failed";
    flog.log(PELOR_LOG_ERR);
    return false;
}

std::string local_time_text()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return buf;
}

// Turns the comma-separated elements into names: "0,1,3" gives GUEST.IMG, DISK1.IMG and DISK3.IMG.
// The first element stands for GUEST.IMG whatever its value is.
std::vector<std::string> image_set(const std::string& settings_file)
{
    std::vector<std::string> set;
    const std::string index = read_key(settings_file, "DISK_INDEX");
    if (index.empty())
        return set;
    size_t pos = 0;
    for (int i = 0;; ++i) {
        size_t comma = index.find(',', pos);
        const std::string e = index.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        set.push_back(i == 0 ? "GUEST.IMG" : "DISK" + e + ".IMG");
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return set;
}

// Two tests in turn: the text must hold no ".." component, then the place it leads to is worked
// out. The first is needed because the part that does not exist yet is appended unresolved, so
// realpath would not have accounted for a ".." in it.
bool safe_destpath(const std::string& destpath)
{
    size_t pos = 0;
    while (pos <= destpath.size()) {
        size_t slash = destpath.find('/', pos);
        if (destpath.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos) == "..")
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    // The deepest part that exists is resolved (links included); the rest is appended as given.
    std::string head = destpath, tail;
    char resolved[PATH_MAX];
    // For "/s/server_vm_backups/u1/b2" with b2 not there yet, one turn moves "/b2" to tail, and
    // "/s/server_vm_backups/u1" resolves. A relative name of which no part resolves runs out of
    // slashes and is refused.
    while (!head.empty() && realpath(head.c_str(), resolved) == nullptr) {
        size_t slash = head.rfind('/');
        if (slash == std::string::npos)
            return false;
        tail = head.substr(slash) + tail;
        head.erase(slash);
    }
    // head is empty when nothing below "/" resolves, as with "/nosuch/server_vm_backups/b1";
    // resolved then holds no usable path, so this test must come before it is read.
    if (head.empty())
        return false;
    // The added "/" lets a path match whose last component is server_vm_backups, and the slash in
    // front keeps a directory such as "my_server_vm_backups" from matching.
    return (std::string(resolved) + tail + "/").find("/server_vm_backups/") != std::string::npos;
}

}  // namespace Vm_backup

using namespace Vm_backup;

// The event goes out even when the user or the desktop cannot be found; domain_uuid is then empty.
// task_result carries the outcome, since callers pass code 0 for success and for several failures
// alike.
void Util_options::put_task_status(const std::string& task_result, const std::string& detail, int code)
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    std::string uuid;
    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    if (!user || !user->is_valid()) {
        flog.ss << "invalid username " << username;
        flog.log(PELOR_LOG_ERR);
    } else {
        MAVO::Session session(*user, desktop, false, 0);
        if (session.exists())
            uuid = read_key(session.settings_local(), "MAVO_SESSION_UUID");
    }
    const std::string text = "task_id=" + op_id + "|domain_uuid=" + uuid + "|task_result=" + task_result +
                             "|dbg.from=mavo-util|task_detail=" + detail;
    MAVO::Events::Reporter sink;
    sink.put("Task Status", "info", MAVO::Events::with_error_code(text, code));
}

// True means that dir was opened and its entries walked through. Subdirectories are left in place
// and so is dir itself: a caller that wants it gone follows with rmdir_no_follow.
bool Util_options::clean_virtualserver_backup_dir(const std::string& dir)
{
    if (dir.empty()) {
        flog.ss << "this dir is empty";
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    // A backup in a store, or the pending one in the desktop's directory, another account may
    // write: the files are removed from the directory walked to, never from where a link at its
    // name (or above it) points.
    const int fd = MAVO::open_dir_no_follow(dir);
    if (fd < 0) {
        flog.ss << "this dir is not dir";
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    // From here d owns fd: closedir closes both, so fd is closed by hand only on the path where
    // fdopendir failed.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        flog.ss << "failed to open backup dir";
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            flog.ss << "lstat " << dir << "/" << name << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            ::unlinkat(fd, name.c_str(), 0);
    }
    closedir(d);
    return true;
}

// Runs once per kind of file: with images false it copies what has no ".IMG" in its name, with
// images true the ".IMG" files named in set. Both passes may aim at the same dst, as the full
// backup does, because names are kept and the two kinds cannot coincide. The first failed copy
// ends the walk and gives false.
bool Util_options::backup_virtualserver_vmdir(const std::string& src, const std::string& dst, bool images,
                                              const std::vector<std::string>& set)
{
    if (!dir_or_log(src, "backup_virtualserver_vmdir srcdir is not exists", PELOR_LOG_ERR) ||
        !dir_or_log(dst, "backup_virtualserver_vmdir destdir is not exists", PELOR_LOG_ERR))
        return false;
    return walk_or_log(src, [&](const std::string& name) {
        if (contains(name, "SNAP") || begins(name, "pelor.txt") || contains(name, "backup") ||
            contains(name, "installpelor"))
            return true;
        const bool image = contains(name, ".IMG");
        if (image != images)
            return true;
        if (images && std::find(set.begin(), set.end(), name) == set.end()) {
            flog.ss << "imgFile:" << name << " not need handle";
            flog.log(PELOR_LOG_WARN);
            return true;
        }
        return copy_one(src + "/" + name, dst + "/" + name);
    }, "failed to open vmdir dir：" + src);
}

bool Util_options::virtualserver_copy_allfile(const std::string& src, const std::string& dst)
{
    if (!dir_or_log(src, "virtualserver_copy_allfile srcdir is not exists", PELOR_LOG_ERR) ||
        !dir_or_log(dst, "virtualserver_copy_allfile destdir is not exists", PELOR_LOG_ERR))
        return false;
    return walk_or_log(src, [&](const std::string& name) { return copy_one(src + "/" + name, dst + "/" + name); },
                       "failed to open src dir：" + src);
}

// dir itself need not exist yet, so the file system is measured at the part before
// "/server_vm_backups/": "/s" for "/s/server_vm_backups/u1/b2". Without that text in dir the
// result is false and both sizes stay untouched.
bool Util_options::get_storage_size(const std::string& dir, long& free_kib, long& used_kib)
{
    const size_t at = dir.find("/server_vm_backups/");
    if (at == std::string::npos)
        return false;
    struct statfs st;
    if (!MAVO::Sys::statfs_dir(dir.substr(0, at), st))
        return false;
    // Widened to 64 bits before multiplying, because the byte count soon passes 32 bits: 2097152
    // free blocks of 4096 bytes are 8589934592 bytes, or 8388608 KiB. f_bfree counts the blocks
    // reserved for root too.
    free_kib = static_cast<long>(static_cast<int64_t>(st.f_bfree) * static_cast<int64_t>(st.f_bsize) / 1024);
    used_kib = static_cast<long>(static_cast<int64_t>(st.f_blocks - st.f_bfree) * static_cast<int64_t>(st.f_bsize) / 1024);
    return true;
}

// Adds up st_size in bytes, so a sparse image counts with its full length, not with the blocks it
// occupies. Names with "SNAP" are counted, though backup_virtualserver_vmdir skips them. When dir
// cannot be opened, size keeps the caller's value.
bool Util_options::get_vmdir_size(const std::string& dir, long& size)
{
    long long sum = 0;
    const bool walked = walk_or_log(dir, [&](const std::string& name) {
        if (begins(name, "pelor.txt") || contains(name, "backup") || contains(name, "installpelor"))
            return true;
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) == 0)
            sum += st.st_size;
        return true;
    }, "failed to open dir：" + dir);
    if (!walked)
        return false;
    size = static_cast<long>(sum);
    printf("vmdir size:%lld", sum);
    fflush(stdout);
    return true;
}

// The first failing start check's result, or 1 when all passed (`session` then names the
// desktop, which may not exist).
int Util_options::vm_backup_start(std::unique_ptr<MAVO::User>& user, std::unique_ptr<MAVO::Session>& session)
{
    // session is set only when the result is 1, so callers return at once on 0 or less, before
    // using it.
    if (destpath.empty())
        return print_error("operation requires --destpath");
    if (username.empty())
        return print_error("operation requires --username");
    if (desktop.empty())
        return print_error("operation requires --desktop");
    if (op_id.empty())
        return print_error("operation requires --op-id");
    user.reset(MAVO::User::create(username, false));
    if (!user || !user->is_valid()) {
        flog.ss << "invalid username " << username;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_INVALID_USER;
    }
    session = std::make_unique<MAVO::Session>(*user, desktop, false, 0);
    return 1;
}

bool Util_options::vm_backup_destpath_refused()
{
    if (safe_destpath(destpath))
        return false;
    flog.ss << "destpath " << destpath << " refused: it must lie below a server_vm_backups directory without \"..\"";
    flog.log(PELOR_LOG_ERR);
    put_task_status("failed", "destpath is refused", 0);
    return true;
}

bool Util_options::vm_backup_desktop_missing(MAVO::User& user, MAVO::Session& session)
{
    if (session.exists())
        return false;
    const std::string detail = "desktop " + user.name() + ":" + desktop + " does not exist";
    flog.ss << detail;
    flog.log(PELOR_LOG_ERR);
    put_task_status("failed", detail, 1204);
    return true;
}

int Util_options::virtualserver_backup_vm()
{
    std::unique_ptr<MAVO::User> user;
    std::unique_ptr<MAVO::Session> session;
    int r = vm_backup_start(user, session);
    if (r <= 0)
        return r;
    if (vm_backup_desktop_missing(*user, *session))
        return -PELOR_ERR_SESS_READ;
    long free_kib = 0, used_kib = 0;
    if (!get_storage_size(destpath, free_kib, used_kib)) {
        flog.ss << "get_storage_size failed";
        flog.log(PELOR_LOG_ERR);
        put_task_status("failed", "get_storage_size failed", 0);
        return -1;
    }
    if (vm_backup_destpath_refused())
        return -1;
    long size = 0;
    get_vmdir_size(session->imgdir(), size);
    // free_kib times 1000 is taken as bytes, a little under the true count at 1024 per KiB, and
    // 10485760 bytes (10 MiB) must remain after the copy. For a size of 2000000000 that asks for
    // at least 2010486 KiB free.
    if (static_cast<int64_t>(free_kib) * 1000 - size < 10485760) {
        flog.ss << "storage space is lack";
        flog.log(PELOR_LOG_ERR);
        put_task_status("failed", "storage space is lack", 1301);
        return -1;
    }
    // An existing backup is replaced only once the new one is complete: the copy goes into a
    // scratch sibling in the same store, which is renamed into place after its "backup.info".
    const bool replace = MAVO::dir_exists(destpath);
    const std::string target = replace ? destpath + ".new-" + std::to_string(getpid()) : destpath;
    // The store may be one another account can write: the scratch is made, and removed, without
    // following a link planted at its name or above it.
    if (replace)
        MAVO::Sys::rmdir_no_follow(target);
    if (MAVO::mkdir_p_no_follow(target, 0755) != 0) {
        flog.ss << "mkdir " << target << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    // Gives back -1 so that a step can end with "return fail(...)". With replace set, the scratch
    // is dropped before the event goes out.
    auto fail = [&](const std::string& detail, int code) {
        if (replace)
            MAVO::Sys::rmdir_no_follow(target);
        put_task_status("failed", detail, code);
        return -1;
    };
    const std::string uuid = read_key(session->settings_local(), "MAVO_SESSION_UUID");
    const std::string service_settings = MAVO::mc_user.home() + "/.mavo/settings." + uuid;
    if (!MAVO::file_exists(service_settings)) {
        const std::string detail = "desktop " + user->name() + ":" + desktop + " file settings.{uuid} not exist";
        flog.ss << detail;
        flog.log(PELOR_LOG_ERR);
        return fail(detail, 1208);
    }
    // The service account's home: its settings are read without following a link there (a root
    // copy of whatever it pointed at would land in the backup), and made afresh in the store.
    const int settings_fd = MAVO::open_no_follow(service_settings, O_RDONLY, 0);
    const std::string settings_copy = target + "/settings." + uuid;
    const int copied =
        settings_fd < 0 ? -1 : MAVO::Sys::copy_fd_no_follow(settings_fd, service_settings, settings_copy);
    if (settings_fd >= 0)
        ::close(settings_fd);
    if (copied != 0) {
        const std::string detail = "copy settings file: " + service_settings + " failed";
        flog.ss << detail;
        flog.log(PELOR_LOG_ERR);
        return fail(detail, 1209);
    }
    const std::vector<std::string> set = image_set(service_settings);
    if (!backup_virtualserver_vmdir(session->dir(), target, false, set))
        return fail("backup_virtualserver_vmdir dtdir failed", 1209);
    if (!backup_virtualserver_vmdir(session->imgdir(), target, true, set))
        return fail("backup_virtualserver_vmdir imgdir failed", 1209);
    const std::string last = session->dir() + "/lastbackup.info";
    const std::string backpath = read_key(last, "BACKPATH");
    // Overwriting the latest backup starts a new history: it has no predecessor any more.
    std::string preback = backpath;
    // In a replacement the old backup still stands here with its "backup.info", so the file test
    // alone would let the new one name itself as PREBACK; the comparison prevents that. A last
    // backup whose "backup.info" is gone cannot be a predecessor either.
    if (!backpath.empty() && (backpath == destpath || !MAVO::file_exists(backpath + "/backup.info")))
        preback.clear();
    const std::string when = local_time_text();
    // Written after the copies: other commands take a directory without "backup.info" for no
    // usable backup, so its presence has to mean that the files are there.
    if (!write_keys(target + "/backup.info", {{"TYPE", "OFFLINE"},
                                              {"TASKID", op_id},
                                              {"BACKUPTIME", when},
                                              {"ISINC", "0"},
                                              {"PREBACK", preback}})) {
        if (!replace)
            clean_virtualserver_backup_dir(target);
        return fail("write backup.info failed", 0);
    }
    if (replace) {
        const std::string old = destpath + ".old-" + std::to_string(getpid());
        // Two renames, since a directory that holds files cannot be renamed over. If the first
        // fails, destpath is still there; if the second fails, it is missing, and the old
        // directory is moved back under its name.
        if (MAVO::rename_no_follow(destpath, old) != 0 || MAVO::rename_no_follow(target, destpath) != 0) {
            flog.ss << "rename " << target << " to " << destpath << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            if (!MAVO::dir_exists(destpath))
                MAVO::rename_no_follow(old, destpath);
            return fail("write backup.info failed", 0);
        }
        MAVO::Sys::rmdir_no_follow(old);
    }
    // Recorded after the renames, so BACKPATH names a finished backup at its final place and not
    // the scratch. An offline backup is its own full backup: FULLBACK is destpath and INDEX is 0.
    write_keys(last, last_backup_keys({{"TYPE", "OFFLINE"},
                                       {"ISINC", "0"},
                                       {"TASKID", op_id},
                                       {"BACKUPTIME", when},
                                       {"INDEX", "0"},
                                       {"FULLBACK", destpath}},
                                      destpath));
    put_task_status("success", "virtualserver-backup-vm finish success", 0);
    return 0;
}

// Takes the pending directory over in this order: check it, empty destpath, adjust the backing
// reference, copy, link to the predecessor, remove the pending files. The outcome is in the task
// event: several failures, a missing desktop among them, return 0.
int Util_options::virtualserver_copy_vmbackup()
{
    std::unique_ptr<MAVO::User> user;
    std::unique_ptr<MAVO::Session> session;
    int r = vm_backup_start(user, session);
    if (r <= 0)
        return r;
    if (vm_backup_desktop_missing(*user, *session))
        return 0;
    const std::string pending = session->imgdir() + "/temp_backup";
    const std::string last = session->dir() + "/lastbackup.info";
    // The image directory is the service account's: a link planted there is no pending backup
    // (root would copy from, clean and remove wherever it points).
    struct stat pending_st;
    if (::lstat(pending.c_str(), &pending_st) != 0 || !S_ISDIR(pending_st.st_mode) ||
        !MAVO::file_exists(pending + "/backup.info")) {
        put_task_status("failed", "temp backup is not exist", 0);
        return 0;
    }
    // both is false while destpath holds nothing of this import yet, and true once copying into it
    // has begun. Removing "lastbackup.info" ends the history kept there: virtualserver_backup_vm
    // then finds no BACKPATH and records no PREBACK.
    auto clean_up = [&](bool both) {
        if (MAVO::file_exists(last))
            MAVO::unlink(last);
        if (clean_virtualserver_backup_dir(pending))
            MAVO::Sys::rmdir_no_follow(pending);
        if (both && clean_virtualserver_backup_dir(destpath))
            MAVO::Sys::rmdir_no_follow(destpath);
    };
    long free_kib = 0, used_kib = 0;
    if (!get_storage_size(destpath, free_kib, used_kib)) {
        flog.ss << "get_storage_size failed";
        flog.log(PELOR_LOG_ERR);
        put_task_status("failed", "get_storage_size failed", 0);
        clean_up(false);
        return -1;
    }
    if (vm_backup_destpath_refused())
        return -1;
    long size = 0;
    get_vmdir_size(pending, size);
    if (static_cast<int64_t>(free_kib) * 1000 - size < 10485760) {
        flog.ss << "storage space is lack";
        flog.log(PELOR_LOG_ERR);
        put_task_status("failed", "storage space is lack", 1301);
        clean_up(false);
        return -1;
    }
    // Files of an earlier backup at destpath would otherwise mix with the new layers, whose names
    // may differ by their index, and a later restore would pick them up as well.
    if (MAVO::dir_exists(destpath)) {
        if (!clean_virtualserver_backup_dir(destpath)) {
            flog.ss << "clean_virtualserver_backup_dir failed,backup_dir: " << destpath;
            flog.log(PELOR_LOG_ERR);
        }
    } else {
        MAVO::mkdir_p_no_follow(destpath, 0755);
    }
    const std::string isinc = read_key(pending + "/backup.info", "ISINC");
    const std::string preback = read_key(pending + "/backup.info", "PREBACK");
    // In a full backup of a linked clone, GUEST.IMG still builds on a backing file. The live image
    // tells which one, and the pending copy is pointed at the same file before it goes to the
    // store. "-u" rewrites the reference without touching data, so it is right only where the
    // contents already fit.
    if (isinc == "0" && read_key(session->dir() + "/.cloneinfo", "CLONE_TYPE") == "1") {
        std::string backing;
        if (MAVO::Disk_image::query_backing_file(session->imgdir() + "/GUEST.IMG", backing) != 0 || backing.empty()) {
            put_task_status("failed", "query link clone server vm backing file failed", 0);
            clean_up(false);
            return 0;
        }
        // The installed qemu-img refuses to change a backing reference without its format.
        std::string format;
        if (MAVO::Disk_image::query(backing, "format", format) != 0 || format.empty())
            format = "qcow2";
        std::vector<std::string> argv = {MAVO::Disk_image::get_qemu_img_file(), "rebase", "-u", "-F", format, "-b",
                                         backing, pending + "/GUEST.IMG"};
        if (run_qemu_img(argv) != 0) {
            put_task_status("failed", "rebase backing_file guest_img failed", 0);
            clean_up(false);
            return 0;
        }
    }
    if (!virtualserver_copy_allfile(pending, destpath)) {
        put_task_status("failed", "virtualserver copy allfile failed", 0);
        clean_up(true);
        return 0;
    }
    // An incremental backup needs its predecessor, so the link is made in both directions: with A
    // before this backup B, B already has PREBACK=A, and A now gets NEXTBACK=B. Without it,
    // deleting A would find no successor to merge into.
    if (isinc == "1") {
        const std::string info = preback + "/backup.info";
        if (preback.empty() || !MAVO::file_exists(info)) {
            put_task_status("failed", "preback backup.info is not exist", 0);
            clean_up(true);
            return 0;
        }
        // write_keys replaces the file whole, so the other keys are read first and written back;
        // an old NEXTBACK is not in the list and gives way to destpath.
        Key_file keys;
        for (const char* k : {"TYPE", "TASKID", "BACKUPTIME", "ISINC", "PREBACK", "FULLBACK", "INDEX"})
            keys.push_back({k, read_key(info, k)});
        keys.push_back({"NEXTBACK", destpath});
        if (!write_keys(info, keys)) {
            const std::string detail = "open preback backup.info failed,can not write NEXTBACK";
            flog.ss << detail;
            flog.log(PELOR_LOG_ERR);
            put_task_status("failed", detail, 0);
            clean_up(true);
            return 0;
        }
    }
    put_task_status("success", "virtualserver_copy_vmbackup success", 0);
    if (clean_virtualserver_backup_dir(pending))
        MAVO::Sys::rmdir_no_follow(pending);
    return 0;
}

int Util_options::run_qemu_img(const std::vector<std::string>& argv)
{
    return Vm_backup::run(argv);
}

// Starts the program and blocks until it ends; -1 when it could not be started. Callers take 0 as
// success and anything else as failure.
int Vm_backup::run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int fds[3] = {-1, 1, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, args[0], args.data(), fds, 3, "");
    if (pid < 0)
        return -1;
    return MAVO::Sys::waitpid(pid);
}
