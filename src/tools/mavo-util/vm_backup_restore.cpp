// Deletion of virtual-server backups (the chain of online backups stays usable and every
// remaining backup keeps its own point in time) and the restore of a desktop from a backup,
// with the desktop's current files set aside until the restore has succeeded.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "util_options.h"
#include "vm_backup.h"

static MAVO::Log_func flog("", "");

using namespace Vm_backup;

namespace {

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
    const std::string scratch = next + "/.fold-" + std::to_string(getpid());
    MAVO::Sys::rmdir(scratch, false);
    if (MAVO::mkdir_p(scratch, nullptr) != 0)
        return false;
    std::vector<std::pair<std::string, std::string>> done;  // scratch result -> successor layer
    bool ok = true;
    for_each_file(backup, [&](const std::string& name) {
        if (!contains(name, ".IMG") || !contains(name, "-"))
            return true;
        const std::string key = element1(name);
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
        if (!copy_one(succ, top) || !qemu_img({"rebase", "-u", "-F", "qcow2", "-b", mid, top}) ||
            !qemu_img({"rebase", "-F", "qcow2", "-b", base, top})) {
            ok = false;
            return false;
        }
        done.push_back({top, succ});
        return true;
    });
    if (ok)
        for (auto& [from, to] : done)
            if (rename(from.c_str(), to.c_str()) != 0) {
                ok = false;
                break;
            }
    MAVO::Sys::rmdir(scratch, false);
    return ok;
}

}  // namespace

int Util_options::commit_img_all(const std::string& base, const std::string& top, std::vector<std::string>& bases,
                                 std::vector<std::string>& tops, const std::string& prefix)
{
    if (!MAVO::dir_exists(base)) {
        flog.ss << "commit_img_all basedir is not exist";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    if (!MAVO::dir_exists(top)) {
        flog.ss << "commit_img_all topdir is not exist";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    int r = for_each_file(top, [&](const std::string& name) {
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
    });
    if (r < 0) {
        flog.ss << "failed to open topdir dir";
        flog.log(PELOR_LOG_WARN);
    }
    return r == 0 ? 0 : -1;
}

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
    MAVO::Sys::rmdir(dir, false);
    return true;
}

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
            write_keys(last_file, {{"TYPE", key_of(pre, "TYPE")},
                                   {"ISINC", key_of(pre, "ISINC")},
                                   {"TASKID", key_of(pre, "TASKID")},
                                   {"BACKUPTIME", key_of(pre, "BACKUPTIME")},
                                   {"INDEX", key_of(pre, "INDEX")},
                                   {"FULLBACK", key_of(pre, "FULLBACK")},
                                   {"BACKPATH", preback}});
        put_task_status("success", success, 0);
        return 0;
    }
    if (type == "ONLINE") {
        const std::string next_info = nextback + "/backup.info";
        Key_file next = read_keys(next_info, chain_keys);
        if (key_of(next, "TYPE") == "ONLINE" && key_of(next, "ISINC") == "1") {
            std::vector<std::string> bases, tops;
            if (commit_img_all(destpath, nextback, bases, tops, "0") != 0) {
                put_task_status("failed", "commit_img_all failed", 0);
                return -1;
            }
            for (const auto& b : bases)
                if (MAVO::Sys::copy_file(b, nextback + "/" + b.substr(b.rfind('/') + 1), nullptr) != 0) {
                    put_task_status("failed", "copy full img to inc dir failed", 0);
                    return -1;
                }
            write_keys(next_info, {{"TYPE", "ONLINE"},
                                   {"TASKID", key_of(next, "TASKID")},
                                   {"BACKUPTIME", key_of(next, "BACKUPTIME")},
                                   {"ISINC", "0"},
                                   {"PREBACK", ""},
                                   {"FULLBACK", nextback},
                                   {"INDEX", "0"},
                                   {"NEXTBACK", key_of(next, "NEXTBACK")}});
            std::vector<std::string> later;
            collect_next_backups(key_of(next, "NEXTBACK"), later);
            for (const auto& dir : later) {
                Key_file keys = read_keys(dir + "/backup.info", chain_keys);
                set_key(keys, "FULLBACK", nextback);
                write_keys(dir + "/backup.info", keys);
            }
            if (!later.empty() && later.back() == last && MAVO::file_exists(last_file)) {
                Key_file keys = read_keys(later.back() + "/backup.info", chain_keys);
                write_keys(last_file, {{"TYPE", key_of(keys, "TYPE")},
                                       {"ISINC", key_of(keys, "ISINC")},
                                       {"TASKID", key_of(keys, "TASKID")},
                                       {"BACKUPTIME", key_of(keys, "BACKUPTIME")},
                                       {"INDEX", key_of(keys, "INDEX")},
                                       {"FULLBACK", nextback},
                                       {"BACKPATH", last}});
            }
            if (later.empty() && last == nextback && MAVO::file_exists(last_file))
                write_keys(last_file, {{"TYPE", "ONLINE"},
                                       {"ISINC", "0"},
                                       {"TASKID", key_of(next, "TASKID")},
                                       {"BACKUPTIME", key_of(next, "BACKUPTIME")},
                                       {"INDEX", "0"},
                                       {"FULLBACK", nextback},
                                       {"BACKPATH", last}});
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
