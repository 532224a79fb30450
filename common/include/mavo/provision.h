// The provisioning tables of the service account's settings directory and what is made of
// them: "provtab" (which gold image or pool each user, group or organisation gets), "pooltab"
// (desktop pools) and "tevo-provtab" (the update version offered to a client device).
//
// The tables are written by the management console and re-read whenever they change, so a
// malformed line is logged at ERR and ends the reader with -85 (PELOR_ERR_SYSTEM); it never
// ends the process. Gold, pool, policy and list names pass Session::check_name before they
// become paths.
#pragma once

#include <string>
#include <vector>

#include "mavo/containers.h"
#include "mavo/pool.h"

namespace MAVO {

class User;

namespace Provision {

// The gold and pool names that "provtab" uses (value always 1).
typedef MAVO::map<std::string, int> Desktop_list_t;

// Lines are read up to this many characters; a longer line is cut there and ends the reading.
constexpr size_t max_line = 65535;

// Appends the table's lines that are neither empty nor begin with "#". 0, or -1 when the file
// cannot be read.
int get(const std::string& path, std::vector<std::string>& lines);

// names[field 2] = 1 for every rule of `provtab` that names a desktop. 0, the reading error,
// or -85 for a rule with an empty field 2.
int get_desktops(const std::string& provtab, Desktop_list_t& names);

// Reads dir + "/pooltab" checked against dir + "/provtab" (empty dir: the service account's
// home + "/.mavo"). 0 or a negative code; entries read before a bad line stay.
int get_pools(pool_map_t& pools, const std::string& dir);
int get_pools(pool_map_t& pools, const std::string& provtab, const std::string& pooltab);
// The same; `read` tells whether the pool table was there and read to its end.
int get_pools(pool_map_t& pools, const std::string& provtab, const std::string& pooltab, bool& read);

// Reads the pools of the default directory, deploys each pool's own desktop from its gold and
// removes the pool desktops that the table no longer lists (only when "pooltab" was read).
int pools(pool_map_t& pools);

// The client-device rule for `user` and `device_uuid` (empty path: the service account's home
// + "/.mavo/tevo-provtab"). version is "unknown" unless a rule matches. 0, -1 (no table), -85
// (a malformed line).
int tevo(const User& user, const std::string& device_uuid, std::string& version, const std::string& path);

// The desktop flags of a deployment-type field; 0 when it names no mode.
unsigned deployment_flags(const std::string& type);

// Brings the user's provisioned desktops in line with "provtab" (empty path or null: the
// service account's home + "/.mavo/provtab"). test_only reads and logs but changes no file.
// 0, -33 (a deployment failed), -85 (a bad rule, a missing pool) or the reading error.
int desktops(User& user, const std::string& path, bool test_only);
int desktops(User& user, const char* path, bool test_only);

}  // namespace Provision
}  // namespace MAVO
