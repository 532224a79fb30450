// One desktop of the system: a user's virtual machine, a gold (master) image, a desktop pool or
// one instance of a pool. A desktop is named by its owner and its name; loading finds its
// directory (and the separate directory of its disk layers on a storage location), reads the
// static description from the files there and derives every path that other parts need.
//
// Names come from viewers, requests and tables: check_name() is the one test that every reader
// of a desktop, gold, pool, user or policy name applies before the name becomes a path.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mavo/env_desktop.h"
#include "mavo/mpc.h"
#include "mavo/pool.h"
#include "mavo/session_state.h"

// Flag bits of a desktop (".session-info" PELOR_SI_TYPE).
enum pelor_sflg_t : uint32_t {
    PELOR_SFLG_GOLD = 0x1,
    PELOR_SFLG_PUBLISHED = 0x2,
    PELOR_SFLG_SERVER = 0x4,
    PELOR_SFLG_POOLED_GOLD = 0x8,
    PELOR_SFLG_VIRTUAL_APP = 0x10,
    PELOR_SFLG_SMART = 0x20,
    PELOR_SFLG_INSTALLATION_IN_PROGRESS = 0x40,
    PELOR_SFLG_PROVISIONED_LONG_VDI = 0x80,
    PELOR_SFLG_UNUSED_4 = 0x100,  // reserved, never set
    PELOR_SFLG_VDAGENT = 0x200,
    PELOR_SFLG_PROVISIONED_STATIC = 0x400,
    PELOR_SFLG_PROVISIONED_LONG_TEVO = 0x800,
    PELOR_SFLG_PROVISIONED_FOR_VDI = 0x1000,
    PELOR_SFLG_PROVISIONED_FOR_TEVO_WS = 0x2000,
    PELOR_SFLG_PROVISIONED_FOR_TEVO_DRIVE = 0x4000,
    PELOR_SFLG_PROVISIONED_POOL = 0x8000,
    PELOR_SFLG_PROVISIONED_VOI = 0x10000,
    PELOR_SFLG_PROVISIONED_LONG_VOI = 0x20000,

    PELOR_SFLG_PROVISIONED_FOR_TEVO = 0x6000,
    PELOR_SFLG_ALL_DEPLOYMENT_MODES = 0x37010,
    PELOR_SFLG_OTHER = 0x200,
};

namespace MAVO {

class User;
class Pooled_session;

class Session : public Session_records {
public:
    struct Installation_params {
        std::string inst_cdrom;
        std::string upgrade_cdrom;
        std::string inst_flop;
        std::string userimg_src;
        std::string policy;
        int cpu_bits = 0;
        int cpu_cores = 0;
        int max_cpu_cores = 0;
        int userdisk_mode = 0;
    };

    Session(User& user, const std::string& name, bool is_tevo, unsigned instance = 0);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Fatal for the owner "root"; otherwise load_static().
    virtual int load();
    // Reads the desktop's files; 0 or -1.
    int load_static();
    bool exists();
    int reload();
    bool operator==(const Session& other) const;

    // exists() first, then the settings chain.
    Env::Desktop& get_env();

    void set_basedir();
    void update_org(const std::string& org);
    // Returns the previous instance; fatal when another instance was set before.
    unsigned set_instance(unsigned n);
    void update_storage_location(const std::string& loc);
    void load_data_of_recycle_bin();
    bool tevo_debugging_enabled();
    int gold_flags_on(unsigned bits);
    int gold_flags_off(unsigned bits);
    int set_published() { return gold_flags_on(PELOR_SFLG_PUBLISHED); }
    int clear_published() { return gold_flags_off(PELOR_SFLG_PUBLISHED); }
    int assign_policy(const std::string& policy);

    // The dump, to standard error or to `out`.
    void show();
    void show(std::ostream& out);
    static void show_flags(std::ostream& out, unsigned flags, bool as_comment);
    static int construct_error_event(const std::string& user, const std::string& gold, bool is_pool,
                                     std::ostream& out);

    // 0 when `name` may name a desktop, gold, pool, user or policy: after splitting off a
    // "#org" suffix and a "/n" instance, the name (and the organisation) is non-empty, is not
    // "." or "..", holds no "/", NUL or control character and does not begin with ",".
    // Otherwise logs `what` and the name at ERR and gives -20 (PELOR_ERR_USAGE).
    static int check_name(const std::string& name, const char* what = "desktop");
    // True when `value` can be written into a shell-sourced file between double quotes (no
    // double quote, "$", backtick, backslash, CR or LF).
    static bool shell_safe(const std::string& value);

    // ---- desktop files

    static int create_session_info(const std::string& path, unsigned flags, const std::string& storage_location,
                                   int version, const std::string& master, const std::string& org,
                                   const std::string& addr_filter, const std::string& date_filter,
                                   const std::string& allow_num, const std::string& allow_apply);
    static int create_session_info_installing(const std::string& path, const std::string& inst_cdrom,
                                              const std::string& upgrade_cdrom, const std::string& inst_flop,
                                              const std::string& userimg_src, const std::string& storage_location,
                                              const std::string& policy, const std::string& op_id, int cpu_bits,
                                              int cpu_cores, int max_cpu_cores, int userdisk_mode);
    static int create_server_session_info_installing(const std::string& path, const std::string& inst_cdrom,
                                                     const std::string& upgrade_cdrom, const std::string& inst_flop,
                                                     const std::string& userimg_src,
                                                     const std::string& storage_location, const std::string& policy,
                                                     const std::string& op_id, int cpu_bits, int cpu_cores,
                                                     int max_cpu_cores, int userdisk_mode);
    int update_provisioned_session_info(int flags, const std::string& master, const std::string& org,
                                        const std::string& addr_filter, const std::string& date_filter,
                                        const std::string& allow_num, const std::string& allow_apply, int version);
    int update_gold_flags(int flags, const std::string& storage_location);
    const std::string& macaddr();
    const std::string& macaddr_id() {
        macaddr();
        return m_macaddr_id;
    }
    int seqnum();
    bool has_macaddr();
    int write_vncport_file(int display);
    int write_spice_host_port_file(const std::string& host, int port);
    int write_guest_ip_file(const std::string& address);

    // ---- gold checkin and merge (checkin.cpp)

    // Checks the image of D (metadata) and W (layers) in as gold N below gold_root. user is
    // the desktop's owner (may be null), limit the version limit. 0 or a negative code.
    static int checkin(const std::string& gold_root, const std::string& d, const std::string& w,
                       const std::string& n, User* user, int limit);
    // Checks this desktop in into the gold desktop `gold` and tells the node service.
    int checkin(Session& gold);
    // Asks the cluster master whether gold N may be merged now (false when it cannot be asked).
    static bool can_merge(const std::string& n);
    // On a gold desktop: folds version n+1 into version n, repairing pairs and torrents.
    int commit_merge(int n);
    // On a gold desktop: flattens to one version when the version limit is exceeded.
    int convert_merge();

    // ---- checkout, deployment and application dispatch lists (checkout.cpp, deploy.cpp,
    // app_layers.cpp)

    // Makes `destination` (a desktop that does not exist yet) a copy of this desktop: a copy of
    // a RAZ3 image or a new qcow2 layer over this desktop's layers, its settings files, the
    // optional title and session uuid, and a fresh ".session-info". 0 or a negative code.
    int checkout(Session& destination, const std::string& title, const std::string& session_uuid,
                 bool new_layer);
    // Bytes of the guest image plus the image directory's "USER.IMG".
    int64_t co_size();
    int checkout_no_new_layer(Session& destination, const std::string& unused);

    // Deploys this master desktop to `target`. "-" means none for app_layers, the filters and
    // the dispatch list; "0" for allow_num and allow_apply. 0 or a negative code.
    int deploy(Session& target, const std::string& policy, int flags, const std::string& app_layers,
               const std::string& addr_filter, const std::string& date_filter, int version,
               const std::string& allow_num, const std::string& allow_apply, const std::string& dispatch_list);
    // Deploys this gold to the pool's own desktop.
    int deploy_to_pool(Pooled_session& pool_desktop, const Provision::pool_spec_t& pool);
    // Removes the deployment files of this desktop; user_disk_only matters on a client device.
    int undeploy(bool user_disk_only);
    // Installs the policy's dispatch list as the desktop's list, keeping the desktop's fifth
    // column of lines with the same key.
    static void copy_policy_assignment_apps_file(const std::string& policy_list, const std::string& desktop_list);
    // The same from the list open as `policy_fd` to the file `name` in the directory open as
    // `dir_fd`; the paths name them in messages.
    static void copy_policy_assignment_apps_file_at(int policy_fd, const std::string& policy_list, int dir_fd,
                                                    const std::string& name, const std::string& desktop_list);

    // ---- tickets

    int get_ticket(std::string& ticket, time_t* created);
    int set_ticket(std::string& ticket);
    int update_ticket();
    int check_ticket(const std::string& ticket);
    time_t get_ticket_file_ts();
    int delete_ticket();
    int copy_ticket(Session& other);
    const std::string& ticket_path() const { return m_ticket_path; }

    // ---- qcow2 head chain (qcow2_chain.cpp; raw bytes in "mavo/qcow2_chain.h")
    // The pair start "_" end at byte 2048 of a layer file. 0 or -1, logged.

    static int fill_qcow2_head_base_file(const std::string& start, const std::string& end,
                                         const std::string& path);
    static int fill_qcow2_head(const std::string& start, const std::string& end,
                               const std::string& dir, int version);
    static int obtain_one_qcow2_head_base_file(std::string& start, std::string& end,
                                               const std::string& path);
    static int obtain_one_qcow2_head(std::string& start, std::string& end, const std::string& dir,
                                     int version);
    // The start uuid of layer 1 and the end uuid of every layer 1..version; a layer that does
    // not continue the one below fails (-1, `list` keeps what was read before).
    static int obtain_all_qcow2_head(std::vector<std::string>& list, const std::string& dir,
                                     int version);
    // The comparison report of a client's chain text against the chain of dir; 0, or -85
    // (nothing written) when that chain cannot be read.
    static int analysis_qcow2_head(std::ostream& out, const std::string& client_chain,
                                   const std::string& dir, int version);

    // ---- requests to the cluster master (desktop_requests.cpp)

    int obtain_macaddr();
    int add_nic_mc();
    int obtain_tapname(std::string& out);
    int obtain_nic_list(std::string& out);
    int get_extra_sessioninfo(std::string& out, const std::string& policyuuid);
    int revert();

    // ---- client-device accounting (tevo_accounting.cpp; the device-wide part in "mavo/tevo.h")

    void tevo_deferred_shutdown_accounting();
    int tevo_deferred_shutdown_time_remaining();

    // ---- accessors

    User& get_user() const { return m_user; }
    const mavo_dt_t& get_dt() const { return m_dt; }
    State& state() { return m_state; }
    uint32_t ostype() const { return m_ostype; }
    const Installation_params& install_params() const { return m_install_params; }
    const std::string& policy() const { return m_install_params.policy; }
    bool is_tevo() const { return m_is_tevo; }
    bool is_loaded() const { return m_is_loaded; }
    bool is_deref() const { return m_is_deref; }
    void set_deref(bool d) { m_is_deref = d; }
    bool is_valid() const { return m_is_valid; }
    // For a desktop whose load_static() has just succeeded (an item of a desktop list):
    // exists() and get_env() answer from that load instead of reading the files again.
    void remember_valid()
    {
        m_exists_checked = true;
        m_is_valid = true;
    }
    // The desktop's ".session-info" as read now: the reading of the last load while the file
    // provably has not changed since, else a new reading.
    std::shared_ptr<Env::File> session_info();
    bool is_running() const { return m_running; }
    void set_running(bool r) { m_running = r; }
    const std::string& basename() const { return m_basename; }
    const std::string& goldname() const { return m_goldname; }
    const std::string& operator*() const { return m_user_desktop; }
    const std::string& dir() const { return m_dir; }
    const std::string& imgdir() const { return m_imgdir; }
    const std::string& storlocprefix() const { return m_storlocprefix; }
    const std::string& cache_dir() const { return m_cache_dir; }
    const std::string& instance_dir() const { return m_instance_dir; }
    const std::string& org() const { return m_org; }
    const std::string& distro() const { return m_distro; }
    const std::string& guest_img() const { return m_guest_img; }
    const std::string& guest_img_cached() const { return m_guest_img_cached; }
    const std::string& tracked_path() const { return m_tracked_path; }
    const std::string& gpu_path() const { return m_gpu_path; }
    const std::string& master_dir() const { return m_master_dir; }
    const std::string& settings_local() const { return m_settings_local; }
    const std::string& policy_path() const { return m_policy_path; }
    const std::string& client_address_filter() const { return m_client_address_filter; }
    const std::string& client_date_filter() const { return m_client_date_filter; }
    const std::string& allow_num() const { return m_allow_num; }
    const std::string& allow_apply() const { return m_allow_apply; }
    const std::string& macaddr_path() const { return m_macaddr_path; }
    const std::string& last_boot_path() const { return m_last_boot_path; }
    const std::string& spice_host_port_path() const { return m_spice_host_port_path; }
    std::string get_guest_ip_path() const { return m_guest_ip_path; }
    const std::string& vncport_path() const { return m_vncport_path; }
    const std::string& instance_path() const { return m_instance_path; }
    bool is_gpu() const { return m_is_gpu == "yes"; }
    bool is_rud() const { return m_is_rud == "yes"; }
    bool is_uefi() const { return m_is_uefi == "yes"; }
    bool is_voi() const { return m_is_voi == "yes"; }
    const std::string& gpu_model() const { return m_gpu_model; }
    const std::string& title() const { return m_title; }
    int limit_time() const { return m_limit_time; }
    uint32_t flags() const { return m_flags; }
    unsigned get_instance() const { return m_instance; }
    int slots() const { return m_slots; }
    bool is_rds() const { return m_slots != 0; }
    int provisioned_version() const { return m_provisioned_version; }
    uint16_t recycle_bin() const { return m_recycle_bin; }
    // False when the constructor refused the name: no path was derived from it.
    bool name_ok() const { return m_name_ok; }

    bool is_gold() const { return m_flags & PELOR_SFLG_GOLD; }
    bool is_published() const { return m_flags & PELOR_SFLG_PUBLISHED; }
    bool is_server() const { return m_flags & PELOR_SFLG_SERVER; }
    bool is_pooled_gold() const { return m_flags & PELOR_SFLG_POOLED_GOLD; }
    bool is_smart_downloading() const { return m_flags & PELOR_SFLG_SMART; }
    bool is_installation_in_progress() const { return m_flags & PELOR_SFLG_INSTALLATION_IN_PROGRESS; }
    bool has_vdagent() const { return m_flags & PELOR_SFLG_VDAGENT; }
    bool is_provisioned_static() const { return m_flags & PELOR_SFLG_PROVISIONED_STATIC; }
    bool is_bootstrap_only() const { return m_flags & PELOR_SFLG_PROVISIONED_FOR_TEVO; }
    bool is_provisioned_pool_instance() const { return m_flags & PELOR_SFLG_PROVISIONED_POOL; }
    bool is_provisioned() const { return !is_gold() && !is_server(); }
    bool stor_is_sep() const { return m_dir != m_imgdir; }

protected:
    void rebuild_instance_paths();
    void storage_lookup(const std::string& rel);
    void gold_lookup(const std::string& rel);
    int load_pool_instance(const std::string& info_path, Env::File& info);
    void read_ticket_settings(int& expiration, int& wait_ms);
    int read_ticket_with_retries(std::string& ticket, time_t& created);
    int write_ticket(time_t now, const std::string& text);
    std::string ticket_scratch_dir();

    User& m_user;
    mavo_dt_t m_dt;
    State m_state;
    uint32_t m_ostype = 0;
    Installation_params m_install_params;
    bool m_is_tevo;
    bool m_is_loaded = false;
    bool m_is_deref = true;
    bool m_is_valid = false;
    bool m_exists_checked = false;
    bool m_running = false;
    bool m_name_ok = true;
    std::string m_basename;
    std::string m_goldname;
    std::string m_user_desktop;
    std::string m_dir;
    std::string m_imgdir;
    std::string m_storlocprefix;
    std::string m_cache_dir;
    std::string m_instance_dir;
    std::string m_org;
    std::string m_distro;
    std::string m_guest_img;
    std::string m_guest_img_cached;
    std::string m_tracked_path;
    std::string m_gpu_path;
    std::string m_master_dir;
    std::string m_settings_local;
    std::string m_ticket_path;
    std::string m_policy_path;
    std::shared_ptr<Env::File> m_info_reading;
    std::string m_client_address_filter;
    std::string m_client_date_filter;
    std::string m_allow_num;
    std::string m_allow_apply;
    std::string m_macaddr;
    std::string m_macaddr_id;
    std::string m_macaddr_path;
    std::string m_last_boot_path;
    std::string m_spice_host_port_path;
    std::string m_guest_ip_path;
    std::string m_vncport_path;
    std::string m_instance_path;
    std::string m_is_gpu = "no", m_is_rud = "no", m_is_uefi = "no", m_is_voi = "no";
    std::string m_gpu_model;
    std::string m_title;
    int32_t m_limit_time = 0;
    uint32_t m_flags = 0;
    uint32_t m_instance = 0;
    int32_t m_slots = 0;
    int32_t m_seqnum = 0;
    int32_t m_provisioned_version = 0;
    uint16_t m_recycle_bin = 0;
    Env::Desktop m_env;
};

// A desktop pool, owned by the pool manager.
class Pooled_session : public Session {
public:
    Pooled_session(const std::string& name, unsigned instance = 0);
    // Writes dir + "/mavo.pool" (TITLE, and SLOTS when not 0). 0, -22 (a value that cannot be
    // written), -85 (cannot write), -77 (cannot hand the file to the pool manager).
    int store_pool_settings(const Provision::pool_spec_t& pool);
    // Makes `target` a desktop of this pool. 0 or a negative code.
    int deploy(Session& target, const std::string& addr_filter, const std::string& date_filter,
               const std::string& allow_num, const std::string& allow_apply);
};

}  // namespace MAVO
