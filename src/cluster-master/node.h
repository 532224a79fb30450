// The record of one registered node, the storages it reports and its reservations; the slot
// allocator of the node table and the load score. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "desktop.h"
#include "gpu_resource.h"
#include "mavo/containers.h"
#include "mavo/gold_list.h"
#include "mavo/mpc.h"
#include "mavo/pci.h"
#include "server.h"

typedef int32_t Slot_t;

constexpr Slot_t max_node_slots = 10000;

typedef int32_t Storage_type;
typedef int32_t Storage_status;

struct _Storage_info {
    Storage_type type = 0;
    std::string name;
    Storage_status status = 0;
    std::vector<std::string> online_nodes, offline_nodes, fault_nodes;
};

// A session placed on a node that has not shown up in its status yet.
struct reservation_sess_t {
    time_t time = 0;  // wall clock when it was made
};

class Node {
public:
    Session_id_t session_id = 0;
    // The number of the last settings push sent to it (Cm::send_settings_to_servers).
    uint64_t settings_seq = 0;
    Slot_t id = 0;
    int32_t architecture = 0;
    std::string cpu_model, peer_address, management_address, user_address, uuid, role, hostname;
    int32_t iteration = 0;
    uint32_t max_sessions = 0;
    std::vector<_Storage_info> storages;
    std::string ipmi_address;
    bool ready = false, terminating = false, online = false, offline_by_admin = false;
    bool isolated_gateway = false, reconnected = false;
    // The node has answered with its list of desktops since it registered (monotonic seconds).
    bool desktops_reported = false;
    int64_t registered_at = 0;
    // The node's link dropped unannounced while it ran desktops: the record and its desktops (as
    // last reported) stay until it registers again or the health check's time-out ends it; no new
    // desktop is placed there meanwhile (monotonic seconds of the loss).
    bool link_lost = false;
    int64_t link_lost_at = 0;
    // A broker could not reach the node to hand over a pool instance (monotonic seconds): no
    // instance there is handed out until the node reports again (0 then).
    int64_t unreachable_at = 0;
    // The node stayed silent past the time-out: it is offline and takes nothing new, but its
    // desktops stay listed as last reported (it may still run them, cut from this node only)
    // until it registers again, another node reports one of them, or an operator stops it.
    bool lost = false;
    // While the monotonic clock is before this, the high-availability restart that the loss
    // asked for may still come (its ping, its first wait, one step per desktop): a user's start
    // of a desktop listed here waits for that restart or the node's return instead of trying a
    // copy of its own elsewhere.
    int64_t ha_restart_until = 0;
    // Desktops of a lost node whose start elsewhere the image lock refused: their copy still runs
    // here, so a start is not sent elsewhere again.
    MAVO::set<std::string> locked_here;
    // Desktops of a lost node that another node (the slot) reported starting: listed here again
    // if the image lock refuses that copy, as this node's copy still runs. Kept when the node
    // registers again, until its reports no longer name the desktop.
    MAVO::map<std::string, std::pair<int, Desktop>> moved;
    double loadavg = 0, disk_io_sum = 0;
    uint32_t mem_util = 0, mem_eff = 0, mem_threshold = 0;
    int32_t load_score = 0;
    uint32_t disk_util = 0, disk_root = 0, disk_log = 0, disk_home = 0;
    std::string net_info, net_bridge;
    uint64_t mem_used = 0, mem_total = 0, disk_total = 0;
    double cpu_util = 0, cpu_total = 0;
    int32_t cpu_sockets = 0, cpu_cores = 0, cpu_threads = 0;
    std::string disk_health, disk_io;
    double disk_read_average = 0, disk_write_average = 0;
    int64_t disk_read_write_average = 0;
    double net_read_average = 0, net_write_average = 0;
    int64_t last_status_event_time = 0;  // monotonic seconds
    int64_t last_report_time = 0;        // monotonic seconds
    int64_t last_contact_time = 0;       // wall clock
    MAVO::map<std::string, Desktop> desktops;
    // The PCI devices it can pass through, by slot id (guarded by the Cm's PCI mutex).
    std::map<std::string, pci_device> pci_devices;
    MAVO::map<std::string, reservation_sess_t> reservations;
    std::string resource_tags_text;
    MAVO::set<std::string> resource_tags, resource_groups;
    // The gold versions the node holds in its cache, as its last "cached_gold" listed them.
    MAVO::Gold_list cached_golds;
    GPU_Resource gpu_resource;
    VGPU_Resource vgpu_resource;
    MXGPU_Resource mxgpu_resource;

    const char* operator*() const { return management_address.c_str(); }

    // The node as the reports print it: verbose is the detailed form, else one line of fields.
    void show(std::ostream& out, bool verbose, const MAVO::map<std::string, int>& branches) const;
    // Its storages; nothing when it has none.
    void show_storage(std::ostream& out, bool verbose) const;
    static std::string analysis_storage_type(const Storage_type& type);
    static std::string analysis_storage_status(const Storage_status& status);
    // Replaces the storages with those of "<type>|<status>|<name>#..." (bad entries skipped).
    void deserialize_storage_info(const std::string& text);
    bool has_storage_location(const std::string& name) const;
    // Every storage it reported reads online (true for none).
    bool all_storages_online() const;
    void set_resource_tags(const std::string& text);
    bool has_resource(const std::string& tag) const { return tag.empty() || resource_tags.count(tag) != 0; }
    // Every required tag held (OTHER: tags are alternatives, one of them suffices); else false
    // with the first missing tag (or the alternatives joined by ",") in missing.
    bool has_resources(const std::vector<std::string>& required, std::string& missing) const;
    // Required tags read once for the test of many nodes: trimmed, empty ones left out, the
    // alternatives apart.
    struct Required_tags {
        struct Tag {
            std::string text;
            std::string group;  // the kind before ":" (a group "<kind>:*" holds the tag); empty without ":"
            bool has_colon;
            bool org;  // holds "ORG:": never missing
        };
        std::vector<Tag> tags;                // in the order given
        std::set<std::string> alternatives;   // the OTHER: tags
        explicit Required_tags(const std::vector<std::string>& required);
    };
    bool has_resources(const Required_tags& required, std::string& missing) const;
    bool is_rud() const { return role == "tevo_desktop"; }
    bool has_gold_version(const std::string& name, const mavo_gold_t& version) const;
    // Files the pool manager's record of pool instance dt under user's session key too (and
    // drops the pool manager's when move).
    void assign_instance(const mavo_dt_t& dt, const std::string& user, bool move);
    // Records a session placed here that has not reported yet. It occupies a session slot in the
    // load score at once, as it will once it runs: the next placement of the same burst sees it.
    void reserve(const std::string& key, time_t now);
    // The load score from the last reported load average and the slots in use (desktops and
    // reservations).
    void update_load_score();
    void ResetAllGPUResource()
    {
        gpu_resource.Reset();
        vgpu_resource.Clear();
        mxgpu_resource.Clear();
    }
};

// The smallest free slot; the process ends (85) when all are taken.
Slot_t find_first_free(const MAVO::map<int, Node>& nodes);

// The load score of a node with m sessions allowed, n desktops and load average l.
int compute_value(int max_sessions, int desktops, double loadavg);
