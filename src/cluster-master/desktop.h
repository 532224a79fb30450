// One desktop as a node reported it, kept in the node's desktop table under the session key
// ("<user>:<desktop>"), and the users logged on to a shared server desktop. Main thread only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "mavo/containers.h"
#include "mavo/map.h"
#include "mavo/session_state.h"

class Node;

class Rds_user_full {
public:
    MAVO::Session_records::Rds_user user;
    MAVO::Session_records::User_connection conn;
    int flags = 0;  // pelorprod_flags_t bits

    void deserialize(const MAVO::Util::Map& record);
};

class Rds_users_full {
public:
    MAVO::map<std::string, Rds_user_full>& info() { return m_info; }
    const MAVO::map<std::string, Rds_user_full>& info() const { return m_info; }
    void swap(Rds_users_full& other) { m_info.swap(other.m_info); }
    bool empty() const { return m_info.empty(); }
    // Entries named in the record's "rds_users" are (re)read; the others stay.
    void deserialize(const MAVO::Util::Map& record);

private:
    MAVO::map<std::string, Rds_user_full> m_info;
};

class Desktop {
public:
    Desktop() = default;
    Desktop(const std::string& user, const std::string& name) : m_username(user), m_name(name) {}
    // A copy starts with no migration state, no RDS users and no GPU states.
    Desktop(const Desktop& other);
    Desktop& operator=(const Desktop&) = default;

    const std::string& username() const { return m_username; }
    const std::string& user() const { return m_username; }
    void set_username(const std::string& user) { m_username = user; }
    const std::string& name() const { return m_name; }
    const std::string& get_storage_location() const { return m_storage_location; }
    int get_is_server() const { return m_is_server; }
    int get_flags() const { return m_flags; }
    const std::string& get_ipv4addr() const { return m_ipv4addr; }
    int64_t get_start_time() const { return m_start_time; }
    int get_protocol() const { return m_protocol; }
    const std::string& get_computer_name() const { return m_computer_name; }
    const std::string& get_total_networks_info() const { return m_total_networks_info; }
    const std::string& get_disk_status_json() const { return m_disk_status; }
    const std::string& get_nic_info_json() const { return m_nic_info; }
    const MAVO::Session_records::Gpu_states& get_gpu_states() const { return m_gpu_states; }
    // The resource use the status lists report.
    int get_sess_cpu() const { return m_sess_cpu; }
    int get_sess_mem() const { return m_sess_mem; }
    int get_sess_dr_speed() const { return m_sess_dr_speed; }
    int get_sess_dw_speed() const { return m_sess_dw_speed; }
    int get_sess_drw_times() const { return m_sess_drw_times; }
    int get_sess_tap_xkbps() const { return m_tap_xkbps; }
    int get_sess_tap_rkbps() const { return m_tap_rkbps; }
    int get_sess_disp_kbps() const { return m_disp_kbps; }
    int get_sess_sysdisk() const { return m_sess_sysdisk; }
    int get_sess_userdisk() const { return m_sess_userdisk; }
    int get_sess_status() const { return m_sess_status; }
    int get_sess_swappiness() const { return m_sess_swappiness; }
    Rds_users_full& rds_users() { return m_rds_users; }
    const Rds_users_full& rds_users() const { return m_rds_users; }
    int get_migrate_status() const { return m_migrate_status; }
    void set_migrate_status(int s) { m_migrate_status = s; }
    const std::string& get_drive_backup() const { return m_drive_backup; }
    void set_drive_backup(const std::string& v) { m_drive_backup = v; }
    const std::string& get_query_block_jobs() const { return m_query_block_jobs; }
    void set_query_block_jobs(const std::string& v) { m_query_block_jobs = v; }
    const std::string& get_job_event() const { return m_job_event; }
    void set_job_event(const std::string& v) { m_job_event = v; }
    const std::string& get_job_status() const { return m_job_status; }
    void set_job_status(const std::string& v) { m_job_status = v; }
    bool is_doing_migrate() const { return (m_flags & 128) != 0; }
    // The last migration's fields.
    const std::string& get_migrate_taskid() const { return m_migrate_taskid; }
    void set_migrate_taskid(const std::string& t) { m_migrate_taskid = t; }
    int get_migrate_progress() const { return m_migrate_progress; }
    void set_migrate_progress(int p) { m_migrate_progress = p; }
    const std::string& get_migrate_result() const { return m_migrate_result; }
    void set_migrate_result(const std::string& r) { m_migrate_result = r; }
    int64_t get_migrate_ts() const { return m_migrate_ts; }
    void set_migrate_ts(int64_t ts) { m_migrate_ts = ts; }
    const std::string& get_migrate_source_ip() const { return m_migrate_source_ip; }
    void set_migrate_source_ip(const std::string& ip) { m_migrate_source_ip = ip; }
    const std::string& get_migrate_dest_ip() const { return m_migrate_dest_ip; }
    void set_migrate_dest_ip(const std::string& ip) { m_migrate_dest_ip = ip; }
    // The migration the cluster master itself ordered last, so that only the nodes it named
    // take the next steps: the destination's address, when, and how far it got.
    struct Migrate_grant {
        enum Step { none, prepare, prepare2, start2 };
        Step step = none;
        std::string dest;
        int64_t at = 0;
    };
    Migrate_grant& migrate_grant() { return m_migrate_grant; }

    // Fills the record from one desktop record of a node's desktop status.
    void deserialize(const MAVO::Util::Map& record);
    // The terse form: one "|"-terminated line of 35 fields, then one line per RDS user.
    void show_terse(std::ostream& out) const;
    // With a node: 37 fields, the node's address and role among them.
    void append_terse(std::string& out, const Node* node = nullptr) const;
    // The reports' form: verbose is the detailed multi-line text, else the terse form.
    void show(std::ostream& out, bool verbose) const;
    // As show, with the details of the node the desktop runs on.
    void showWithMore(const Node& node, std::ostream& out, bool verbose) const;
    // One summary line of a node's listing.
    void show_summary(std::ostream& out) const;
    // The organisation the desktop is printed under.
    std::string organization() const;

private:
    void show_verbose(std::ostream& out, const Node* node) const;
    void show_rds_verbose(std::ostream& out) const;

private:
    std::string m_username, m_name, m_computer_name, m_ipv4addr, m_macaddr, m_storage_location;
    std::string m_total_disks_info, m_total_networks_info, m_disk_status, m_nic_info;
    int64_t m_start_time = 0;
    int m_protocol = -1;
    int m_flags = 0, m_is_server = 0, m_cpu_usage = 0, m_cpu_per_thread = 0;
    int m_memsize = 0, m_max_memsize = 0, m_vcpus = 0, m_max_vcpus = 0;
    int m_disp_kbps = 0, m_tap_rkbps = 0, m_tap_xkbps = 0;
    int m_sess_cpu = 0, m_sess_mem = 0, m_sess_swappiness = 0, m_sess_sysdisk = 0, m_sess_userdisk = 0;
    std::string m_bridge, m_tap;
    int m_vlan = 0;
    int m_sess_dw_speed = 0, m_sess_dr_speed = 0, m_sess_drw_times = 0, m_sess_status = 0;
    std::string m_migrate_taskid;
    int m_migrate_progress = 0;
    std::string m_migrate_result;
    int m_migrate_status = 0;
    int64_t m_migrate_ts = 0;
    std::string m_migrate_source_ip, m_migrate_dest_ip;
    Migrate_grant m_migrate_grant;
    std::string m_guest_states;
    std::string m_query_block_jobs, m_drive_backup, m_job_event, m_job_status;
    Rds_users_full m_rds_users;
    MAVO::Session_records::Gpu_states m_gpu_states;
};
