#include "desktop.h"

#include <charconv>
#include <iomanip>
#include <vector>

#include "mavo/org.h"

Desktop::Desktop(const Desktop& other)
{
    *this = other;
    m_migrate_status = 0;
    m_migrate_ts = 0;
    m_migrate_source_ip.clear();
    m_migrate_dest_ip.clear();
    m_rds_users = Rds_users_full();
    m_gpu_states = MAVO::Session_records::Gpu_states();
}

void Rds_user_full::deserialize(const MAVO::Util::Map& record)
{
    user.deserialize(record);
    conn.deserialize(record);
    flags = conn.broker_refcnt > 0 ? 14 : 10;
}

void Rds_users_full::deserialize(const MAVO::Util::Map& record)
{
    const std::string& list = record["rds_users"];
    if (list.empty())
        return;
    std::vector<std::string> pieces;
    MAVO::Util::split(pieces, list, '|');
    for (std::string& piece : pieces) {
        for (char& c : piece)
            if (c == ';')
                c = '\n';
        MAVO::Util::Map one;
        one.parse(piece);
        m_info[one["username"]].deserialize(one);
    }
}

void Desktop::deserialize(const MAVO::Util::Map& r)
{
    m_username = r["username"];
    m_name = r["desktop"];
    m_computer_name = r["computer_name"];
    m_ipv4addr = r["ipv4addr"];
    m_macaddr = r["macaddr"];
    m_bridge = r["bridge"];
    m_tap = r["tap"];
    m_storage_location = r["storage_location"];
    m_total_disks_info = r["total_disks_info"];
    m_total_networks_info = r["total_networks_info"];
    m_flags = r.as_int("flags");
    // 64 bits: a 32-bit read wraps start times after 2038.
    m_start_time = r.as_long("start_time");
    m_protocol = r.as_int("protocol");
    m_cpu_usage = r.as_int("cpu_usage");
    m_cpu_per_thread = r.as_int("cpu_per_thread");
    m_memsize = r.as_int("memsize");
    m_max_memsize = r.as_int("max_memsize");
    m_vcpus = r.as_int("vcpus");
    m_max_vcpus = r.as_int("max_vcpus");
    m_disp_kbps = r.as_int("disp_kbps");
    m_tap_rkbps = r.as_int("tap_rkbps");
    m_tap_xkbps = r.as_int("tap_xkbps");
    m_sess_cpu = r.as_int("sess_cpu_use");
    m_sess_mem = r.as_int("sess_mem_use");
    m_sess_swappiness = r.as_int("sess_swappiness");
    m_sess_sysdisk = r.as_int("sess_sysdisk_use");
    m_sess_userdisk = r.as_int("sess_userdisk_use");
    m_vlan = r.as_int("vlan");
    m_sess_dw_speed = r.as_int("sess_diskwrite_speed");
    m_sess_dr_speed = r.as_int("sess_diskread_speed");
    m_sess_drw_times = r.as_int("sess_diskwr_times");
    m_disk_status = r["disk_status"];
    m_nic_info = r["nic_info"];
    m_guest_states = r["guest_states"];
    m_is_server = r.as_int("is_server");
    m_sess_status = r.as_int("sess_status");
    m_rds_users.deserialize(r);
    m_gpu_states.deserialize(r);
}

std::string Desktop::organization() const
{
    return MAVO::Util::get_org(m_username == MAVO::Util::pool_mgr_name ? m_name : m_username);
}

namespace {

// Field writers of the terse form: each field followed by "|".
struct Terse {
    std::string& out;
    void num(int64_t v)
    {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), v);
        out.append(buf, r.ptr);
        out += '|';
    }
    void text(const std::string& v)
    {
        out += v;
        out += '|';
    }
};

}  // namespace

void Desktop::append_terse(std::string& out) const
{
    const std::string org = organization();
    Terse t{out};
    t.num(m_start_time);
    t.text(m_name);
    t.num(m_cpu_usage);
    t.num(m_flags);
    t.text(m_username);
    t.text(m_computer_name);
    t.text(m_ipv4addr);
    t.text(m_macaddr);
    t.num(m_protocol);
    t.num(m_cpu_per_thread);
    t.num(m_memsize);
    t.num(m_disp_kbps);
    t.num(m_tap_rkbps);
    t.num(m_tap_xkbps);
    for (int v : {m_sess_cpu, m_sess_mem, m_sess_swappiness, m_sess_sysdisk, m_sess_userdisk})
        t.num(v);
    t.text(org);
    t.text(m_bridge);
    t.text(m_tap);
    for (int v : {m_vlan, m_sess_dw_speed, m_sess_dr_speed, m_sess_drw_times, m_max_memsize, m_vcpus, m_max_vcpus})
        t.num(v);
    for (const std::string* v : {&m_guest_states, &m_storage_location, &m_total_disks_info, &m_total_networks_info,
                                 &m_disk_status, &m_nic_info})
        t.text(*v);
    out += '\n';
    for (const auto& [name, u] : m_rds_users.info()) {
        t.num(int64_t(u.user.start_time));
        t.text(m_name);
        t.num(0);
        t.num(u.flags);
        t.text(name);
        t.text(m_computer_name);
        t.text(m_ipv4addr);
        t.text(m_macaddr);
        t.num(int64_t(u.conn.protocol));
        t.num(0);
        t.num(0);
        t.num(int64_t(u.conn.disp_kbps));
        for (int i = 0; i < 7; ++i)
            t.num(0);
        t.text(org);
        t.text(m_bridge);
        t.text(m_tap);
        for (int i = 0; i < 7; ++i)
            t.num(0);
        t.text(m_guest_states);
        out += '\n';
    }
}

void Desktop::show_terse(std::ostream& out) const
{
    std::string text;
    append_terse(text);
    out << text;
}

void Desktop::show_summary(std::ostream& out) const
{
    static const struct {
        int bit;
        char letter;
    } letters[] = {{1, 'I'}, {2, 'P'}, {4, 'D'}, {8, 'A'}, {16, 'S'}};
    std::string flags;
    for (auto& l : letters)
        if (m_flags & l.bit)
            flags += l.letter;
    out << "      " << std::left << std::setw(30) << (m_username + ":" + m_name) << " status: " << std::setw(7) << flags
        << " name: " << std::setw(16) << m_computer_name << " mac: " << m_macaddr << " addr: " << m_ipv4addr << "\n";
}
