// What a placement reads from the service account's home (the desktop's settings, its gold
// image, the policy's NIC file, the affinity-group file) and from the console (the extra
// session information), gathered in one go. A slow volume or console holds up only the request
// that gathers it: the referral gathers it on a look thread and places on the main thread with
// the result, where only the cluster's tables are consulted. Nothing here touches Cm state.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "mavo/gold_list.h"
#include "mavo/map.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "placement_requirements.h"

// The affinity-group file as read: the groups by id when it was (re)loaded.
struct Affinegroup_read {
    enum State { missing, unchanged, loaded };
    State state = missing;
    MAVO::map<std::string, std::string> groups;  // group id to its whole line
    time_t mtime = 0;
};
// Reads "~/.mavo/settings.affinegroup" unless its modification time is still known_mtime
// (force reads it anyway).
Affinegroup_read read_affinegroup_file(time_t known_mtime, bool force);

// What the main thread passes to a look: copies, so that the look never reads Cm state.
struct Look_context {
    std::string cluster_uuid;  // the console's authorisation
    time_t affinegroup_mtime = 0;
};

// A desktop's placement requirements as the search uses them.
struct Placement_look {
    bool is_server = false;
    bool recycled = false;
    bool merging = false;  // its gold image is being merged (never for a virtual server)
    Gpu_requirement gpu;
    bool cacheio = false;  // cache I/O applies to it
    mavo_gold_t gold_version;  // its gold image's version, when cache I/O applies
    std::string select_cluster;
    int tags_rc = 0;  // -1: its resource tags cannot be determined
    std::string tags;
    std::string storlocprefix;
    int machine_type = 0;
    int memory_size = 0;
    bool reservation = false;  // nodes must keep a memory reserve
    int reservation_gb = 8;  // that reserve
    Affinegroup_read affinegroups;  // read for virtual servers only
};
Placement_look look_placement(MAVO::Session& session, const std::string& desktop, const Look_context& context);

// A referral's look: the user and the desktop, then the placement's requirements.
struct Referral_look {
    int rc = 0;  // -21 invalid user, -103 no such desktop
    std::shared_ptr<MAVO::Composite_user> owner;
    std::shared_ptr<MAVO::Session> session;  // refers to *owner
    Placement_look placement;
    bool wait_noted = false;  // a start placed on it was told it waits for the nodes' reports
};
Referral_look look_referral(const std::string& user, const std::string& desktop, const Look_context& context);

// What a migration's node listing reads of a desktop: the requirements that say where it may
// go, without reserving anything.
struct Listing_look {
    int rc = 0;  // -1: no such user or desktop (logged)
    bool is_server = false;
    int tags_rc = 0;  // -1: its resource tags cannot be determined (no tag filter then)
    std::string tags;
    std::string storlocprefix;
    std::string select_cluster;
    int machine_type = 0;
    int memory_size = 0;
    Affinegroup_read affinegroups;  // read for virtual servers when affinity is asked for
};
Listing_look look_listing(const std::string& user, const std::string& desktop, const Look_context& context,
                          bool affinity);

// With cache I/O on: -104 when no node caches the gold's current version; else 0, needed with
// the version a node must cache.
int cacheio_of(const MAVO::Gold_list& cached, const std::string& desktop, const Placement_look& look, bool& needed,
               mavo_gold_t& version);

// The GPU filter and comparator of a requirement.
void add_gpu_filter_compare(FilterList& filters, CompareList& compares, const Gpu_requirement& r);

// The resource tags of a user's desktop: its own, then those of its policy's network (the NIC
// file for pool desktops, the console's extra session information otherwise). 0, or -1.
int resource_tags_of(MAVO::Session& session, const std::string& cluster_uuid, std::string& tags);
