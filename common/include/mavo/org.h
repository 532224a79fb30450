// Organisations (tenants), storage locations and shared paths.
//
// A user or gold-image name carries its organisation after a "#": name "#" org, optionally
// followed by "/" and more text (a desktop name, for example). "org-0" is the global
// organisation; names in it are normally written without the suffix. A name without "#"
// belongs to "org-0" while organisation separation is on, to the empty organisation otherwise.
//
// The image table ("imagetab" in a settings directory, by default the service home + "/.mavo")
// maps each gold image's name (with "#" + org unless org-0) to the storage location holding its
// images, in the settings-file grammar.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace MAVO {

namespace Util {

extern const char* const org0;            // "org-0"
extern const char* const pool_mgr_name;   // "pool-mgr"

// user = part before "#", org = text after "#" up to the next "/"; a name without "#" keeps
// the whole name and gets "org-0" (separation on) or "" (off).
void separate_org(const std::string& name, std::string& user, std::string& org);
std::string get_org(const std::string& name);

// Removes "#org-0" in place (keeping any "/" suffix); the position of "#" or npos.
std::string::size_type trim_org0(std::string& name);
std::string trimmed_org0(const std::string& name);
// "pool-mgr" for any name beginning "pool-mgr#", else trimmed_org0(name).
std::string trimmed_org0_and_pool_mgr(const std::string& name);
// The name with "#" + org inserted before its first "/" (or appended); unchanged when the name
// has a "#" already or org is "org-0".
std::string additional_org(const std::string& name, const std::string& org);
// Replaces the organisation in place; a "/" suffix is dropped.
void replace_org(std::string& name, const std::string& org);

// MAVO_CACHEIO_DIR (default "/var/lib/mavo/cacheio"), + "." + instance for instance > 0.
std::string cacheio_dir(int instance);

// The storage location of a gold in dir + "/imagetab" (an empty `dir` becomes the service
// home + "/.mavo" and is handed back); empty when the table does not name one.
std::string gold_storage_location(const std::string& gold, std::string& dir);
std::string gold_storage_location_by_org(const std::string& gold, const std::string& org, std::string& dir);
// Every distinct quoted location of the table, in table order.
void all_gold_storage_location(std::vector<std::string>& out, std::string& dir);

// base, or base + "/" + sub; a process that is not root creates the directory when missing.
std::string assembly_path(const std::string& base, const std::string& sub);

std::string to_str(int value);

}  // namespace Util

// The current time of the file system that holds `dir` (the modification time of a marker file
// written there); the local clock when the marker cannot be written or read.
time_t get_fs_time(const std::string& dir);
// The same in two steps, for a caller that takes the time in one directory again and again
// (once per document of a sync): the marker's path, named once, and the time it gives.
std::string fs_time_marker(const std::string& dir);
time_t get_fs_time_at(const std::string& marker);

}  // namespace MAVO
