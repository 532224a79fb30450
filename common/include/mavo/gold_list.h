// The gold images of a directory tree with their versions, optionally their layer uuid chains
// and session uuids; serialised as one nested record per gold for the cluster master.
#pragma once

#include <ostream>
#include <string>

#include "mavo/containers.h"
#include "mavo/debug.h"
#include "mavo/desktop_walk.h"
#include "mavo/disk_image.h"

namespace MAVO {

class Gold_list : public Desktop_directory_iterator {
public:
    Gold_list() = default;
    Gold_list(const Gold_list&) = default;
    Gold_list& operator=(const Gold_list&) = default;

    void set_basedir(const std::string& dir) { basedir = dir; }
    // Fatal without basedir; the walk's result. Entries are added to the maps.
    int enumerate(bool want_uuid);
    // One gold: 0, or -1 (not loadable, not VOI in chain mode 2, no readable chain).
    int handle_entry(const std::string& dir, const std::string& org, const std::string& name) override;
    // "__SPLIT__0", "name: ", "version: " per gold in name order. 0.
    int serialize(std::ostream& out) const;
    void to_log(const std::string& prefix, pelor_log_level_t level) const;
    std::string& uuid(const std::string& gold) { return session_uuids[gold]; }
    // Empties versions and session_uuids; chains keep their entries.
    void clearData();

    // Gold name ("name#org" outside org-0) to version, session uuid and layer chain.
    MAVO::map<std::string, mavo_gold_t> versions;
    std::string basedir;
    MAVO::map<std::string, std::string> session_uuids;
    MAVO::map<std::string, std::string> chains;
    bool want_uuid = false;
    // 0 no chains, 1 chains of every gold, 2 chains and only VOI golds.
    int32_t chain_mode = 0;
};

}  // namespace MAVO
