// Helpers of the virtual-server backup commands, shared by the backup, import, deletion and
// restore of backups.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"

namespace Vm_backup {

// Keys in the order they are written ("backup.info", "lastbackup.info").
typedef std::vector<std::pair<std::string, std::string>> Key_file;

// The value of `key` in keys (empty when absent).
std::string key_of(const Key_file& keys, const std::string& key);
bool contains(const std::string& name, const char* text);
bool begins(const std::string& name, const char* text);
std::string read_key(const std::string& path, const char* key);
// Writes every key as key="value", replacing the file whole (never through a link at its
// name); false when the file cannot be written.
bool write_keys(const std::string& path, const Key_file& keys);
// Calls visit for every plain (non-directory) entry of dir in directory order, lstat failures
// logged and skipped; visit returning false ends the walk. 0, 1 (ended by visit) or -1 (dir
// cannot be opened).
int for_each_file(const std::string& dir, const std::function<bool(const std::string& name)>& visit);
// for_each_file with its failure to open dir logged (at WARN) as `failure`; true when every
// entry was visited.
bool walk_or_log(const std::string& dir, const std::function<bool(const std::string& name)>& visit,
                 const std::string& failure);
// True when dir exists; otherwise logs `missing` at `level`.
bool dir_or_log(const std::string& dir, const std::string& missing, pelor_log_level_t level);
// The keys of "lastbackup.info" naming the backup at backpath, from that backup's own keys.
Key_file last_backup_keys(const Key_file& backup, const std::string& backpath);
// copy_file_no_follow with the failure line of the backup walks; as root, the copy is handed to
// the owner of the directory it lands in.
bool copy_one(const std::string& src, const std::string& dst);
// "2024-3-7 9:5:0"
std::string local_time_text();
// The image file names of DISK_INDEX in a service settings file.
std::vector<std::string> image_set(const std::string& settings_file);
// No ".." component, and the canonical path (links of its existing part resolved) lies below
// a "server_vm_backups" directory.
bool safe_destpath(const std::string& destpath);
// Runs argv[0] with argv (standard input /dev/null, output and error inherited) and waits;
// its exit status.
int run(const std::vector<std::string>& argv);

}  // namespace Vm_backup
