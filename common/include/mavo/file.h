// File and directory helpers, pid files, the legacy-document marker and the splice-based
// file copy. Failures are logged and reported through the results; nothing throws.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace MAVO {

class User;

int mkdir(const std::string& path, mode_t mode);  // an existing directory counts as success
bool dir_exists(const std::string& path);         // readable and searchable
bool is_directory(const std::string& path);       // a directory (a link is followed)
int chdir(const std::string& path);
int chmod(const std::string& path, mode_t mode);
int stat(const std::string& path, struct stat* st);
int rename(const std::string& from, const std::string& to);
int unlink(const std::string& path);  // a missing file counts as success; failure -1
int mk_basedir_p(const std::string& path);
// Creates `path` (or, with path_is_a_file, only the directories above it) with mode 0755.
int mkdir_p_helper(const std::string& path, bool path_is_a_file, User* user);

bool contains(const std::string& text, const std::string& part);
bool contains(const std::string& text, char c);

int store_pid(const std::string& name, int instance, bool exit_if_running);
int delete_pid(const std::string& name, int instance);
std::string pid_file_path(const std::string& name, int instance);

bool is_an_upgrade_to_mavo_550();
bool is_an_upgrade_to_mavo_670();
void create_legacy_document_location_indicator(const std::string& base);
bool use_legacy_document_location(const std::string& base, bool check_local_setting, bool create);

namespace Sys {

class Copy_observer_interface {
public:
    virtual ~Copy_observer_interface() = default;
    // true to go on, false to abort the copy
    virtual bool progress(uint64_t bytes_copied) = 0;
};

class Save_current_directory {
public:
    Save_current_directory();
    ~Save_current_directory();
    Save_current_directory(const Save_current_directory&) = delete;
    Save_current_directory& operator=(const Save_current_directory&) = delete;

private:
    std::string m_dir;
};

bool statfs_dir(const std::string& path, struct statfs& st);
// Space an unprivileged writer may still use on the file system holding `path`, in KiB; -1
// (logged) when it cannot be determined.
int64_t free_space_kb(const std::string& path);
int get_file_mtime(const std::string& path, time_t& mtime);
int touch(const std::string& path);
// Unique file from a template ending in "XXXXXX"; mode 0644; *fp opened for writing when fp
// is given. 0 or -85.
int mkstemp(const std::string& templ, std::string& name, FILE** fp);
// The same, handing over the open descriptor (read-write) for a caller that writes the whole
// file at once and needs no stream. 0 or -85; fd is -1 on failure.
int mkstemp_fd(const std::string& templ, std::string& name, int& fd);
// All `len` bytes to `fd`, going on after interruptions and partial writes; false with errno
// set otherwise (ENOSPC when the file took nothing more).
bool write_all(int fd, const void* data, size_t len);
// The whole file open as `fd`, read from its start whatever its offset; false with errno set.
bool read_all(int fd, std::string& out);
// Removes a tree or a file without following symbolic links below it (a link at `path`
// itself is followed: its target's content goes); refuses the root in any spelling.
void rmdir(const std::string& path, bool dry_run = false);
// rmdir for a path in a directory another account can write: a link at `path` is removed
// itself, never followed.
void rmdir_no_follow(const std::string& path);
void vague_unlink_by_vec(const std::string& directory, const std::vector<std::string>& prefixes);
void vague_unlink_by_str(const std::string& directory, const std::string& prefix);

// Copies in the kernel: file to file where it can, else through a pipe with splice. The
// destination gets the source's permission bits and is removed on any failure. `limit` is in
// KiB per second (0: unlimited). 0 or -1.
int copy_file(const std::string& from, const std::string& to, Copy_observer_interface* observer);
int copy_file_limit(const std::string& from, const std::string& to, int limit,
                    Copy_observer_interface* observer);
int copy_file_2(const std::string& from, const std::string& to);
// copy_file for a destination in a directory another account can write: whatever stands at
// its name (a link planted there, say) is removed first and the file is made afresh, never
// through a link.
int copy_file_no_follow(const std::string& from, const std::string& to);
// copy_file_no_follow from a source the caller opened (without following a link, say) and
// checked on its descriptor, so that the file copied is the one checked; `from` names it in
// messages. The copy reads from the file's start; the descriptor stays the caller's.
int copy_fd_no_follow(int from_fd, const std::string& from, const std::string& to);

}  // namespace Sys
}  // namespace MAVO
