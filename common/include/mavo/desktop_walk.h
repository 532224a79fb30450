// Walks over directory trees in which a sub-directory holding ".session-info" is a desktop:
// the common walker of the desktop and gold lists, and the list of desktop directories that
// keep their layers on one storage location.
#pragma once

#include <string>
#include <vector>

namespace MAVO {

class Desktop_directory_iterator {
public:
    virtual ~Desktop_directory_iterator() = default;

    // One desktop found in `dir` under `name`, of organisation `org` (empty: none).
    virtual int handle_entry(const std::string& dir, const std::string& org, const std::string& name) = 0;

    // Calls handle_entry for every desktop directly in `dir`; with `orgs`, every other
    // directory is an organisation: its "gold" directory (unless that holds "mavo.pool") or
    // the directory itself is walked once more, without `orgs`. Entries whose names begin
    // with "," are never looked at. 0, -1, or the result of a failing organisation walk.
    int traverse(const std::string& dir, const std::string& org, bool orgs);

private:
    int walk(const std::string& dir, const std::string& org, bool orgs, bool inner);
};

// The desktop directories below the service account's "mavo-orgs" whose ".session-info"
// names `basedir` as their storage location, in walk order.
class Dir_baseon_storage_list : public std::vector<std::string> {
public:
    Dir_baseon_storage_list() = default;
    explicit Dir_baseon_storage_list(const std::string& location) : basedir(location) {}

    // Fatal without basedir; the walk's result.
    int enumerate();
    // The walk of one directory, to any depth (symbolic links followed, each directory
    // visited once). 0 or -1.
    int ergodic(const std::string& dir);

    std::string basedir;
};

}  // namespace MAVO
