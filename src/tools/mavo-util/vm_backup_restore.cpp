// Deletion of virtual-server backups (the chain of online backups stays usable and every
// remaining backup keeps its own point in time) and the restore of a desktop from a backup,
// with the desktop's current files set aside until the restore has succeeded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_dir.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "util_options.h"
#include "vm_backup.h"

// Deletes a backup from a chain of online backups, or puts a desktop back to the state of one. The
// chain is followed through "backup.info": PREBACK leads towards the full backup, NEXTBACK towards
// the newest. Deletion first moves the data a neighbour needs, then rewrites the neighbours' keys,
// then removes the directory. Restore sets the desktop's files aside under ".tmpbak", copies or
// merges the backup in, and ends by deleting the set-aside files or renaming them back. Layers
// carry their INDEX in front, as in "2-GUEST.IMG", and element1 gives the image name that joins
// them.
static MAVO::Log_func flog("", "");

using namespace Vm_backup;

namespace {

// The image a layer belongs to: "2-GUEST.IMG" gives "GUEST.IMG", while a name without "-" is that
// of a full image and comes back unchanged. A second "-" ends the part, so "2-A-B" gives "A".
std::string element1(const std::string& name)
{
    size_t a = name.find('-');
    if (a == std::string::npos)
        return name;
    size_t b = name.find('-', a + 1);
    return name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

Key_file read_keys(const std::string& path, const std::vector<const char*>& keys)
{
    Key_file out;
    for (const char* k : keys)
        out.push_back({k, read_key(path, k)});
    return out;
}

void set_key(Key_file& keys, const std::string& key, const std::string& value)
{
    for (auto& kv : keys)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    keys.push_back({key, value});
}

// The keys that a rewritten "backup.info" keeps. write_keys replaces the file whole, so a key
// absent from this list is lost when a file is read with it and written back.
const std::vector<const char*> chain_keys = {"TYPE", "TASKID", "BACKUPTIME", "ISINC", "PREBACK", "FULLBACK", "INDEX", "NEXTBACK"};

bool qemu_img(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {MAVO::Disk_image::get_qemu_img_file()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Vm_backup::run(argv) == 0;
}

// Folds the layers of a deleted middle backup into its successor's layers: each successor
// layer becomes the whole change over the predecessor's image, so neither the predecessor nor
// any backup before it changes. Work is done on scratch copies, renamed over the successor's
// layers only when every image was folded.
bool fold_into_successor(const std::string& backup, const std::string& pre, const std::string& pre_index,
                         const std::string& next, const std::string& next_index)
{
    // Made, renamed from and removed without following a link: the store may be one another
    // account can write.
    const std::string scratch = next + "/.fold-" + std::to_string(getpid());
    MAVO::Sys::rmdir_no_follow(scratch);
    if (MAVO::mkdir_p_no_follow(scratch, 0755) != 0)
        return false;
    std::vector<std::pair<std::string, std::string>> done;  // scratch result -> successor layer
    bool ok = true;
    for_each_file(backup, [&](const std::string& name) {
        if (!contains(name, ".IMG") || !contains(name, "-"))
            return true;
        const std::string key = element1(name);
        // INDEX 0 is the full backup, whose images have no prefix. Folding "2-GUEST.IMG" between
        // INDEX 1 and INDEX 3 gives base "1-GUEST.IMG", mid "2-GUEST.IMG", and "3-GUEST.IMG" for
        // both succ and top; with pre_index 0, base is "GUEST.IMG".
        const std::string base = pre + "/" + (pre_index == "0" ? key : pre_index + "-" + key);
        const std::string succ = next + "/" + next_index + "-" + key;
        const std::string mid = scratch + "/" + name;
        const std::string top = scratch + "/" + next_index + "-" + key;
        if (!copy_one(backup + "/" + name, mid) || !qemu_img({"rebase", "-u", "-F", "qcow2", "-b", base, mid})) {
            ok = false;
            return false;
        }
        if (!MAVO::file_exists(succ)) {
            // The successor did not change this image: the deleted layer is its change.
            done.push_back({mid, succ});
            return true;
        }
        // The first rebase of top just states that it lies over mid. The second, without "-u",
        // compares mid with base and writes the differences into top, after which top reads the
        // same over base alone. It needs the reference set by the first to know what has to be
        // kept.
        if (!copy_one(succ, top) || !qemu_img({"rebase", "-u", "-F", "qcow2", "-b", mid, top}) ||
            !qemu_img({"rebase", "-F", "qcow2", "-b", base, top})) {
            ok = false;
            return false;
        }
        done.push_back({top, succ});
        return true;
    });
    // scratch lies inside next, so a rename stays within one file system and swaps a layer in one
    // step. A layer renamed before a failure is already complete over base.
    if (ok)
        for (auto& [from, to] : done)
            if (MAVO::rename_no_follow(from, to) != 0) {
                ok = false;
                break;
            }
    MAVO::Sys::rmdir_no_follow(scratch);
    return ok;
}

}  // namespace

// Merges the layers in top down into the images in base: with prefix 0, "1-GUEST.IMG" is committed
// into base's "GUEST.IMG". bases and tops get the two paths of a merged layer at the same
// position, also for those done before a failure, which gives -1.
int Util_options::commit_img_all(const std::string& base, const std::string& top, std::vector<std::string>& bases,
                                 std::vector<std::string>& tops, const std::string& prefix)
{
    if (!dir_or_log(base, "commit_img_all basedir is not exist", PELOR_LOG_WARN) ||
        !dir_or_log(top, "commit_img_all topdir is not exist", PELOR_LOG_WARN))
        return -1;
    const bool walked = walk_or_log(top, [&](const std::string& name) {
        const size_t dot = name.find('.');
        if (dot == std::string::npos || name.substr(dot) != ".IMG" || !contains(name, "-"))
            return true;
        const std::string element = element1(name);
        const std::string base_path = base + "/" + (prefix == "0" ? element : prefix + "-" + element);
        const std::string top_path = top + "/" + name;
        // The installed qemu-img refuses to change a backing reference without its format;
        // every layer of a backup is qcow2.
        if (!qemu_img({"rebase", "-u", "-F", "qcow2", "-b", base_path, top_path}) || !qemu_img({"commit", top_path}))
            return false;
        bases.push_back(base_path);
        tops.push_back(top_path);
        return true;
    }, "failed to open topdir dir");
    return walked ? 0 : -1;
}

// Follows NEXTBACK beginning with dir itself, so the caller passes the first backup it wants
// listed. The list runs from older to newer and holds incremental ONLINE backups; the walk ends at
// a missing "backup.info", an empty TYPE or a full backup.
void Util_options::collect_next_backups(std::string dir, std::vector<std::string>& list)
{
    while (!dir.empty() && MAVO::file_exists(dir + "/backup.info")) {
        const std::string info = dir + "/backup.info";
        const std::string type = read_key(info, "TYPE");
        if (type.empty() || read_key(info, "ISINC") == "0")
            return;
        if (type == "ONLINE")
            list.push_back(dir);
        dir = read_key(info, "NEXTBACK");
    }
}

bool Util_options::remove_backup_dir(const std::string& dir)
{
    if (!clean_virtualserver_backup_dir(dir))
        return false;
    MAVO::Sys::rmdir_no_follow(dir);
    return true;
}

// What happens depends on who still builds on the backup: with the desktop gone the directory is
// just removed, an incremental backup is folded into its successor, and a full one hands its
// images on. destpath is removed after that, because it is the source of the data, and the keys
// read from it are kept in variables.
int Util_options::virtualserver_delete_vmbackup()
{
    std::unique_ptr<MAVO::User> user;
    std::unique_ptr<MAVO::Session> session;
    int r = vm_backup_start(user, session);
    if (r <= 0)
        return r;
    if (vm_backup_destpath_refused())
        return -1;
    if (!session->exists()) {
        remove_backup_dir(destpath);
        put_task_status("success", "desktop " + user->name() + ":" + desktop + " does not exist", 0);
        return 0;
    }
    const std::string last_file = session->dir() + "/lastbackup.info";
    const std::string last = read_key(last_file, "BACKPATH");
    if (!MAVO::dir_exists(destpath)) {
        put_task_status("failed", "backup dir destpath is not exists", 1302);
        return 0;
    }
    const std::string info = destpath + "/backup.info";
    if (!MAVO::file_exists(info)) {
        remove_backup_dir(destpath);
        put_task_status("failed", "backup info backup.info is not exists", 1208);
        return 0;
    }
    const std::string type = read_key(info, "TYPE"), isinc = read_key(info, "ISINC");
    const std::string preback = read_key(info, "PREBACK"), nextback = read_key(info, "NEXTBACK");
    auto remove = [&]() {
        if (!remove_backup_dir(destpath)) {
            put_task_status("failed", "delete backup file failed", 1210);
            return false;
        }
        return true;
    };
    const std::string success = "virtualserver_delete_vmbackup success";
    // Removed without merging: an OFFLINE backup is a full copy, and a full online one without
    // NEXTBACK has no successor. "lastbackup.info" goes too if it named this one, or it would keep
    // pointing at a removed directory.
    if (type == "OFFLINE" || (type == "ONLINE" && isinc == "0" && nextback.empty())) {
        if (!remove())
            return -1;
        put_task_status("success", success, 0);
        if (!last.empty() && last == destpath && MAVO::file_exists(last_file))
            MAVO::unlink(last_file);
        return 0;
    }
    if (type == "ONLINE" && isinc != "0") {
        const std::string pre_info = preback + "/backup.info";
        if (preback.empty() || !MAVO::file_exists(pre_info)) {
            put_task_status("failed", "preback backup.info not found", 1208);
            return -1;
        }
        Key_file pre = read_keys(pre_info, chain_keys);
        const std::string next_info = nextback + "/backup.info";
        const bool has_next = !nextback.empty() && MAVO::file_exists(next_info);
        if (has_next && !fold_into_successor(destpath, preback, key_of(pre, "INDEX"), nextback,
                                             read_key(next_info, "INDEX"))) {
            put_task_status("failed", "commit_img_all failed", 0);
            return -1;
        }
        // In the chain A, B, C, deleting B sets NEXTBACK of A to C and PREBACK of C to A. C keeps
        // its INDEX, because its layer files carry that number in their names.
        set_key(pre, "NEXTBACK", nextback);
        write_keys(pre_info, pre);
        if (has_next) {
            Key_file next = read_keys(next_info, chain_keys);
            set_key(next, "PREBACK", preback);
            write_keys(next_info, next);
        }
        if (!remove())
            return -1;
        if (last == destpath)
            write_keys(last_file, last_backup_keys(pre, preback));
        put_task_status("success", success, 0);
        return 0;
    }
    if (type == "ONLINE") {
        const std::string next_info = nextback + "/backup.info";
        Key_file next = read_keys(next_info, chain_keys);
        if (key_of(next, "TYPE") == "ONLINE" && key_of(next, "ISINC") == "1") {
            std::vector<std::string> bases, tops;
            // The full images lie in the directory being deleted. The successor's layers are
            // committed into them there, "1-GUEST.IMG" into "GUEST.IMG", and the merged images are
            // then copied to nextback under the names without a prefix.
            if (commit_img_all(destpath, nextback, bases, tops, "0") != 0) {
                put_task_status("failed", "commit_img_all failed", 0);
                return -1;
            }
            for (const auto& b : bases)
                if (MAVO::Sys::copy_file_no_follow(b, nextback + "/" + b.substr(b.rfind('/') + 1)) != 0) {
                    put_task_status("failed", "copy full img to inc dir failed", 0);
                    return -1;
                }
            // The successor becomes the full backup of the rest of the chain.
            const Key_file full = {{"TYPE", "ONLINE"},
                                   {"TASKID", key_of(next, "TASKID")},
                                   {"BACKUPTIME", key_of(next, "BACKUPTIME")},
                                   {"ISINC", "0"},
                                   {"PREBACK", ""},
                                   {"FULLBACK", nextback},
                                   {"INDEX", "0"},
                                   {"NEXTBACK", key_of(next, "NEXTBACK")}};
            // ISINC 0 makes a backward walk from later backups end here, and INDEX 0 makes
            // fold_into_successor look for this backup's images without a prefix, as they are now
            // named.
            write_keys(next_info, full);
            std::vector<std::string> later;
            collect_next_backups(key_of(next, "NEXTBACK"), later);
            for (const auto& dir : later) {
                Key_file keys = read_keys(dir + "/backup.info", chain_keys);
                set_key(keys, "FULLBACK", nextback);
                write_keys(dir + "/backup.info", keys);
            }
            // "lastbackup.info" repeats FULLBACK, so it has to follow. When the latest backup is
            // the end of the later ones, it is rebuilt from that one's keys; when there are no
            // later ones, from those of the new full backup.
            if (!later.empty() && later.back() == last && MAVO::file_exists(last_file)) {
                Key_file keys = read_keys(later.back() + "/backup.info", chain_keys);
                set_key(keys, "FULLBACK", nextback);
                write_keys(last_file, last_backup_keys(keys, last));
            }
            if (later.empty() && last == nextback && MAVO::file_exists(last_file))
                write_keys(last_file, last_backup_keys(full, last));
            // The merged layers must go: collect_backup_images would otherwise list "1-GUEST.IMG"
            // beside "GUEST.IMG" for the same image and take both into a merge. They are unlinked
            // after the full images and the keys are in place.
            for (const auto& t : tops)
                MAVO::unlink(t);
        }
        if (!remove())
            return -1;
        put_task_status("success", success, 0);
        return 0;
    }
    return 0;
}

// ---- restore

namespace {

bool is_dir_checked(const std::string& dir, const char* missing, const char* not_dir)
{
    if (!dir_or_log(dir, missing, PELOR_LOG_ERR))
        return false;
    if (!MAVO::is_directory(dir)) {
        flog.ss << not_dir;
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    return true;
}

// The walks of the restore name the directory they could not open alike.
bool walk_vmdir(const std::string& dir, const std::function<bool(const std::string&)>& visit)
{
    return walk_or_log(dir, visit, "failed to open vmdir dir：" + dir);
}

}  // namespace

// Renames instead of copying, so it needs no space for a second copy and can be taken back. With
// images false it takes the service settings and the files without ".IMG", with images true the
// ".IMG" files; the restore makes one call of each kind.
bool Util_options::temp_backup_vmdir(const std::string& dir, const std::string& uuid, bool images)
{
    if (!is_dir_checked(dir, "temp_backup_vmdir vmdir is not exists", "this vmdir is not dir"))
        return false;
    // What was set aside so far is given back when a later step fails, so a failed set-aside
    // leaves the desktop as it was.
    std::vector<std::pair<std::string, std::string>> done;
    auto undo = [&]() {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            MAVO::rename_no_follow(it->second, it->first);
    };
    if (!images) {
        const std::string live = MAVO::mc_user.home() + "/.mavo/settings." + uuid;
        if (!MAVO::file_exists(live)) {
            flog.ss << "temp_backup_vmdir settings.uuid is not exists";
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        if (MAVO::rename_no_follow(live, live + ".tmpbak") != 0) {
            flog.ss << "temp_backup_vmdir rename settings.uuid failed";
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        done.push_back({live, live + ".tmpbak"});
    }
    bool ok = walk_vmdir(dir, [&](const std::string& name) {
        // A name that holds ".tmpbak" must be passed over: the walk renames entries in the
        // directory it is reading, and readdir may hand out the new name, which would then get the
        // suffix twice. "lastbackup.info" stays because of the "backup" test; the restore removes
        // it separately once it has succeeded.
        if (begins(name, "pelor.txt") || contains(name, "backup") || contains(name, "installpelor") ||
            contains(name, "session-info") || contains(name, ".tmpbak"))
            return true;
        if (contains(name, ".IMG") != images)
            return true;
        // The desktop's directories are the service account's: renamed in the directory walked
        // to, so that one swapped for a link sets nothing aside elsewhere.
        const std::string from = dir + "/" + name, to = from + ".tmpbak";
        if (MAVO::rename_no_follow(from, to) != 0) {
            flog.ss << "rename " << from << "to " << to << " failed";
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        done.push_back({from, to});
        return true;
    });
    if (!ok)
        undo();
    return ok;
}

// Ends what temp_backup_vmdir began, with the same dir, uuid and images. discard true deletes the
// set-aside files after a successful restore; false renames them back, over whatever the failed
// restore has put under the old names.
bool Util_options::delete_backup_vmdir(const std::string& dir, const std::string& uuid, bool discard, bool images)
{
    if (!is_dir_checked(dir, "delete_backup_vmdir vmdir is not exists", "this vmdir is not dir"))
        return false;
    if (!images) {
        const std::string live = MAVO::mc_user.home() + "/.mavo/settings." + uuid;
        const std::string aside = live + ".tmpbak";
        if (!MAVO::file_exists(aside)) {
            flog.ss << "delete_backup_vmdir temp settings.uuid is not exists";
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        if (!discard && MAVO::rename_no_follow(aside, live) != 0) {
            flog.ss << "delete_backup_vmdir rename temp settings.uuid failed";
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        if (discard)
            MAVO::unlink(aside);
    }
    return walk_vmdir(dir, [&](const std::string& name) {
        if (!contains(name, ".tmpbak") || contains(name, ".IMG") != images)
            return true;
        const std::string path = dir + "/" + name;
        const std::string former = dir + "/" + name.substr(0, name.rfind(".tmpbak"));
        if (discard) {
            MAVO::unlink(path);
            return true;
        }
        if (MAVO::rename_no_follow(path, former) != 0) {
            flog.ss << "rename " << path << "to " << former << " failed";
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        return true;
    });
}

// For a backup that is complete in itself. Its files lie together in one directory, so two calls
// sort them out: those without ".IMG" go to the desktop's directory, the images to the image
// directory.
bool Util_options::revert_virtualserver_vmdir(const std::string& backup, const std::string& dest, bool images)
{
    if (!dir_or_log(backup, "revert_virtualserver_vmdir srcdir is not exists", PELOR_LOG_ERR) ||
        !dir_or_log(dest, "revert_virtualserver_vmdir destdir is not exists", PELOR_LOG_ERR))
        return false;
    const std::string uuid = read_key(backup + "/settings.local", "MAVO_SESSION_UUID");
    return walk_vmdir(backup, [&](const std::string& name) {
        // A name holding the uuid is that of the service settings file, which belongs in the
        // service account's home and is copied there by virtualserver_revert_vmbackup.
        if ((!uuid.empty() && contains(name, uuid.c_str())) || contains(name, "SNAP") || begins(name, "pelor.txt") ||
            contains(name, "backup") || contains(name, "installpelor") || contains(name, "session-info"))
            return true;
        if (contains(name, ".IMG") != images)
            return true;
        return copy_one(backup + "/" + name, dest + "/" + name);
    });
}

// Walks from dir back to the full backup, so the list of an image runs from newest to oldest:
// restoring INDEX 2 can give "GUEST.IMG" the list 2-GUEST.IMG, 1-GUEST.IMG, GUEST.IMG.
// copy_commit_revert relies on this order. A backup without a layer for an image adds nothing to
// its list.
void Util_options::collect_backup_images(std::string dir, Layer_map& map)
{
    while (!dir.empty() && MAVO::file_exists(dir + "/backup.info")) {
        const std::string info = dir + "/backup.info";
        const std::string type = read_key(info, "TYPE");
        if (type.empty())
            return;
        if (type == "ONLINE") {
            if (!walk_vmdir(dir, [&](const std::string& name) {
                    if (contains(name, ".IMG"))
                        map[element1(name)].push_back(dir + "/" + name);
                    return true;
                }))
                return;
        }
        if (type == "OFFLINE" || read_key(info, "ISINC") == "0")
            return;
        dir = read_key(info, "PREBACK");
    }
}

// Works on copies in "tmpimg", so that the files of the backups stay unchanged. After a failure
// the area and what has been copied so far remain; the caller puts the old files back and removes
// the area.
bool Util_options::copy_commit_revert(const std::string& backup, const std::string& imgdir, const std::string& dtdir,
                                      const Layer_map& map)
{
    // The image directory is the service account's: the area is made afresh, so that a link
    // planted at its name never takes root's copies and removals elsewhere, and it is
    // made relative to the image directory, walked to without a link above it.
    const std::string area = imgdir + "/tmpimg";
    MAVO::Sys::rmdir_no_follow(area);
    const int img_fd = MAVO::open_dir_no_follow(imgdir);
    // mkdirat fails if the name exists, even as a link, so success means a new directory, and mode
    // 0700 opens it to its owner alone.
    const int made = img_fd < 0 ? -1 : ::mkdirat(img_fd, "tmpimg", 0700);
    if (img_fd >= 0) {
        const int err = errno;
        ::close(img_fd);
        errno = err;
    }
    if (made != 0) {
        flog.ss << "mkdir " << area << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    for (const auto& [key, paths] : map) {
        auto in_area = [&](const std::string& p) { return area + "/" + p.substr(p.rfind('/') + 1); };
        if (paths.size() == 1) {
            // One file along the chain: it is the whole image already.
            if (!copy_one(paths[0], imgdir + "/" + key))
                return false;
            continue;
        }
        // Merges downwards pair by pair. With 2-GUEST.IMG, 1-GUEST.IMG and GUEST.IMG, turn 0
        // commits the first into the second, and turn 1 commits that result into the third. Every
        // turn brings in the next older file; the newest is copied on turn 0 alone, since later
        // turns find their upper file already merged in the area.
        for (size_t i = 0; i + 1 < paths.size(); ++i) {
            if (i == 0 && !copy_one(paths[0], in_area(paths[0])))
                return false;
            // The reference is set to the copy in the area first; otherwise commit would write
            // into whatever file the layer named before. "-d" skips emptying the upper file, which
            // is not needed again.
            if (!copy_one(paths[i + 1], in_area(paths[i + 1])) ||
                !qemu_img({"rebase", "-u", "-F", "qcow2", "-b", in_area(paths[i + 1]), in_area(paths[i])}) ||
                !qemu_img({"commit", "-d", in_area(paths[i])}))
                return false;
        }
        // After the last turn the file named key holds the whole image: the oldest entry of the
        // list is the full backup's, whose name has no prefix.
        if (!copy_one(area + "/" + key, imgdir + "/" + key))
            return false;
    }
    if (!dir_or_log(backup, "copy_commit_revert backupdir is not exists", PELOR_LOG_ERR) ||
        !dir_or_log(dtdir, "copy_commit_revert cnfdir is not exists", PELOR_LOG_ERR))
        return false;
    const std::string uuid = read_key(backup + "/settings.local", "MAVO_SESSION_UUID");
    return walk_or_log(backup, [&](const std::string& name) {
        if ((!uuid.empty() && contains(name, uuid.c_str())) || contains(name, "backup") || contains(name, ".IMG"))
            return true;
        return copy_one(backup + "/" + name, dtdir + "/" + name);
    }, "failed to open backupdir dir：" + backup);
}

// Both set-asides must succeed before anything is copied; from then on a failure goes through
// fail, which renames the old files back and then sends the event. "lastbackup.info" is removed on
// success, so the next full backup starts without a predecessor.
int Util_options::virtualserver_revert_vmbackup()
{
    std::unique_ptr<MAVO::User> user;
    std::unique_ptr<MAVO::Session> session;
    int r = vm_backup_start(user, session);
    if (r <= 0)
        return r;
    if (vm_backup_desktop_missing(*user, *session))
        return -PELOR_ERR_SESS_READ;
    if (!MAVO::dir_exists(destpath)) {
        put_task_status("failed", "backup dir destpath is not exists", 1302);
        return -1;
    }
    const std::string dtdir = session->dir(), imgdir = session->imgdir();
    const std::string uuid = read_key(destpath + "/settings.local", "MAVO_SESSION_UUID");
    const std::string saved = destpath + "/settings." + uuid;
    const std::string live = MAVO::mc_user.home() + "/.mavo/settings." + uuid;
    auto end_aside = [&](bool discard) {
        delete_backup_vmdir(dtdir, uuid, discard, false);
        delete_backup_vmdir(imgdir, uuid, discard, true);
    };
    // Nothing is copied over files that could not be set aside: a failed set-aside is undone
    // and the restore stops.
    if (!temp_backup_vmdir(dtdir, uuid, false)) {
        put_task_status("failed", "temp backup vmdir failed", 1209);
        return -1;
    }
    if (!temp_backup_vmdir(imgdir, uuid, true)) {
        // temp_backup_vmdir has undone its own renames of the images, but the data files and
        // settings from the call before are still set aside.
        delete_backup_vmdir(dtdir, uuid, false, false);
        put_task_status("failed", "temp backup vmdir failed", 1209);
        return -1;
    }
    auto fail = [&](const std::string& detail, int code) {
        end_aside(false);
        put_task_status("failed", detail, code);
        return -1;
    };
    if (!MAVO::file_exists(saved))
        return fail("settings.uuid file is not exists", 1208);
    if (!copy_one(saved, live))
        return fail("revert settings.uuid file is failed", 1209);
    const std::string info = destpath + "/backup.info";
    if (!MAVO::file_exists(info))
        return fail("backup info backup.info is not exists", 1208);
    const std::string type = read_key(info, "TYPE"), isinc = read_key(info, "ISINC");
    const std::string last = dtdir + "/lastbackup.info";
    if (type == "OFFLINE" || isinc == "0") {
        if (!revert_virtualserver_vmdir(destpath, dtdir, false) || !revert_virtualserver_vmdir(destpath, imgdir, true))
            return fail("revert backup file to vmdir failed", 1209);
        if (MAVO::file_exists(last))
            MAVO::unlink(last);
        put_task_status("success", "virtualserver_revert_vmbackup success", 0);
        end_aside(true);
        return 0;
    }
    if (read_key(info, "FULLBACK").empty())
        return fail("full backup dir is empty", 0);
    Layer_map map;
    collect_backup_images(destpath, map);
    const std::string area = imgdir + "/tmpimg";
    auto drop_area = [&]() { MAVO::Sys::rmdir_no_follow(area); };
    if (!copy_commit_revert(destpath, imgdir, dtdir, map)) {
        fail("copy_commit_revert failed", 1209);
        drop_area();
        return -1;
    }
    if (MAVO::file_exists(last))
        MAVO::unlink(last);
    put_task_status("success", "virtualserver_revert_vmbackup success", 0);
    end_aside(true);
    drop_area();
    return 0;
}
