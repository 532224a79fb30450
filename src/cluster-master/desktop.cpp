/*
 * Turns one desktop record reported by a node into a Desktop object and writes it back out as text
 * for listings and reports. A parsed Map goes through Desktop::deserialize, which passes the same
 * Map on to the RDS users and the GPU states; the output methods then only read the fields. show
 * and showWithMore choose between the verbose text and the terse line, the latter adding details
 * of the node. Both terse paths compose the text in one per-thread buffer and write it to the
 * stream in one go. The RDS user lines repeat the column layout of the desktop line, so the two
 * must change together.
 */
#include "desktop.h"

#include <charconv>
#include <iomanip>
#include <vector>

#include "mavo/host.h"
#include "mavo/mpc.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "node.h"

Desktop::Desktop(const Desktop& other)
{
    *this = other;
    m_migrate_status = 0;
    m_migrate_ts = 0;
    m_migrate_source_ip.clear();
    m_migrate_dest_ip.clear();
    m_migrate_grant = Migrate_grant();
    m_rds_users = Rds_users_full();
    m_gpu_states = MAVO::Session_records::Gpu_states();
}

void Rds_user_full::deserialize(const MAVO::Util::Map& record)
{
    user.deserialize(record);
    conn.deserialize(record);
    // The two values differ only in bit 4: 8+4+2 while the broker count is positive, 8+2
    // otherwise. The count comes from conn, so conn has to be read first.
    flags = conn.broker_refcnt > 0 ? 14 : 10;
}

void Rds_users_full::deserialize(const MAVO::Util::Map& record)
{
    const std::string& list = record["rds_users"];
    // An empty list returns before the table is touched, so users read from an earlier record stay
    // in it.
    if (list.empty())
        return;
    std::vector<std::string> pieces;
    MAVO::Util::split(pieces, list, '|');
    // Each piece is one user's record with ";" between its fields; turning these into newlines
    // gives parse a text with one field per line. "A;B|C;D" becomes two records, "A\nB" and
    // "C\nD". The loop variable is a reference because the piece is rewritten in place.
    for (std::string& piece : pieces) {
        for (char& c : piece)
            if (c == ';')
                c = '\n';
        MAVO::Util::Map one;
        one.parse(piece);
        // Indexing creates the entry for a new user and re-reads the existing one for a known
        // user. If a name occurs twice in the list, the later piece is read over the earlier one.
        m_info[one["username"]].deserialize(one);
    }
}

// Overwrites the reported fields in place. The migration, drive backup, block job and job event
// fields are not part of the record and keep their values, so reading a fresh status does not
// disturb a running operation.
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
    // Desktops held under the pool manager's name take their organisation from the desktop name,
    // since the user name would be the same for all of them.
    return MAVO::Util::get_org(m_username == MAVO::Util::pool_mgr_name ? m_name : m_username);
}

namespace {

// Field writers of the terse form: each field followed by "|".
struct Terse {
    std::string& out;
    void num(int64_t v)
    {
        // The longest int64_t, the minimum with its sign, takes 20 characters, so 24 always
        // suffice and the to_chars result needs no error check. to_chars writes no terminator,
        // which is why the append ends at r.ptr.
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

// Appends without clearing, so a caller can gather several desktops in one string. Field order is
// the format: readers find values by position, and a new field anywhere but at the end shifts
// those after it.
void Desktop::append_terse(std::string& out, const Node* node) const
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
    t.text(m_guest_states);
    // With a node, its address goes in before the storage location and its role after it. The
    // storage location is therefore field 31 without a node and field 32 with one, and the four
    // texts below move by two.
    if (node) {
        t.text(node->management_address);
        t.text(m_storage_location);
        t.text(node->role);
    } else {
        t.text(m_storage_location);
    }
    // The list holds pointers because an initializer list of strings would copy all four texts.
    for (const std::string* v : {&m_total_disks_info, &m_total_networks_info, &m_disk_status, &m_nic_info})
        t.text(*v);
    out += '\n';
    // A user line has 30 fields, in the same positions as the first 30 of the desktop line. Values
    // that exist only for the whole desktop are written as 0 to hold their column, while the name,
    // addresses, bridge, tap and guest states are repeated from the desktop.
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
        // These seven zeros fill fields 13 to 19: the two tap rates and the five in-session
        // figures.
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

namespace {

// The text a compact line is composed in, kept for the next line of the listing: composed into
// a fresh text, each of ten thousand lines grew it several times over.
std::string& terse_line()
{
    // All callers on a thread share this one string, and each call empties it. The returned text
    // has to be written out before terse_line is called again.
    thread_local std::string text;
    text.clear();
    return text;
}

}  // namespace

void Desktop::show_terse(std::ostream& out) const
{
    std::string& text = terse_line();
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
    // Letters come out in table order, so flags 14 (2+4+8) print as "PDA" and 10 as "PA". Bits
    // without a table entry, such as 128, leave no trace in the summary.
    for (auto& l : letters)
        if (m_flags & l.bit)
            flags += l.letter;
    // setw pads but never cuts, so a "user:name" over 30 characters pushes the rest of its line to
    // the right.
    out << "      " << std::left << std::setw(30) << (m_username + ":" + m_name) << " status: " << std::setw(7) << flags
        << " name: " << std::setw(16) << m_computer_name << " mac: " << m_macaddr << " addr: " << m_ipv4addr << "\n";
}

namespace {

void flags_lines(std::ostream& out, int flags)
{
    char hex[8];
    // The mask keeps the number to four hex digits, which fit the buffer with their terminator.
    // Flags of 128 print as 0x0080; to_str still receives the unmasked value, so higher bits can
    // appear in its text only.
    snprintf(hex, sizeof(hex), "%04x", unsigned(flags) & 0xffffu);
    out << "  flags                      0x" << hex << "\n" << MAVO::Svc::to_str(unsigned(flags));
}

}  // namespace

void Desktop::show_rds_verbose(std::ostream& out) const
{
    for (const auto& [name, u] : m_rds_users.info()) {
        out << "\nRDS user: " << name << "\n"
            << " started at " << MAVO::Sys::time_to_str(time_t(u.user.start_time), false, false, false) << "\n"
            << " display protocol:           " << MAVO::Mpc::protocol_name(int(u.conn.protocol)) << "\n"
            << " display protocol bandwidth: " << u.conn.disp_kbps << " Kbps\n";
        flags_lines(out, u.flags);
    }
}

// The node's details stand in for the in-session status and the two JSON texts.
void Desktop::show_verbose(std::ostream& out, const Node* node) const
{
    out << "\n" << m_username << ":" << m_name << ": \n"
        << " started:                    " << MAVO::Sys::time_to_str(time_t(m_start_time), false, false, false) << "\n"
        << " cpu usage:                  " << m_cpu_usage << "\n";
    flags_lines(out, m_flags);
    // Both RAM figures are divided by 1024 as integers, so 1536 prints as 1 MB. The terse line
    // carries the same fields undivided.
    out << " organization id:            " << organization() << "\n"
        << " computer name:              " << m_computer_name << "\n"
        << " ip address:                 " << m_ipv4addr << "\n"
        << " mac address:                " << m_macaddr << "\n"
        << " display protocol:           " << MAVO::Mpc::protocol_name(m_protocol) << "\n"
        << " per-thread CPU usage:       " << m_cpu_per_thread << "%\n"
        << " host RAM usage:             " << m_memsize / 1024 << " MB\n"
        << " display protocol bandwidth: " << m_disp_kbps << " Kbps\n"
        << " tap receive bandwidth:      " << m_tap_rkbps << " Kbps\n"
        << " tap transmit bandwidth:     " << m_tap_xkbps << " Kbps\n"
        << " in-session CPU usage:       " << m_sess_cpu << "%\n"
        << " in-session RAM usage:       " << m_sess_mem << "%\n"
        << " in-session swappiness:      " << m_sess_swappiness << "%\n"
        << " in-session sys disk usage:  " << m_sess_sysdisk << "%\n"
        << " in-session user disk usage: " << m_sess_userdisk << "%\n"
        << " bridge: " << m_bridge << "\n"
        << " tap: " << m_tap << "\n"
        << " vlan: " << m_vlan << "\n"
        << " in-session disk write speed:      " << m_sess_dw_speed << "%\n"
        << " in-session disk read speed:  " << m_sess_dr_speed << "%\n"
        << " in-session disk read and write times: " << m_sess_drw_times << "%\n";
    if (!node)
        out << " in-session status: " << m_sess_status << "\n";
    out << " host max RAM usage:         " << m_max_memsize / 1024 << " MB\n"
        << " host CPU cores:             " << m_vcpus << "\n"
        << " host max CPU cores:         " << m_max_vcpus << "\n"
        << " guest states:               " << m_guest_states << "\n";
    if (node) {
        out << " server pubaddr:             " << node->management_address << "\n";
        // A node with both marks set is shown as "node lost". The line warns that the values
        // around it are the last ones received and may be out of date.
        if (node->lost || node->link_lost)
            out << " server status:              " << (node->lost ? "node lost" : "link lost")
                << ", as last reported\n";
        out
            << " storage location:           " << m_storage_location << "\n"
            << " total_disks_info:           " << m_total_disks_info << "\n"
            << " total_networks_info:           " << m_total_networks_info << "\n"
            << " server role:                " << node->role << "\n";
    } else {
        out << " storage location:           " << m_storage_location << "\n"
            << " in-session disk status json:           " << m_disk_status << "\n"
            << " in-session nic info json:           " << m_nic_info << "\n";
    }
    show_rds_verbose(out);
}

void Desktop::show(std::ostream& out, bool verbose) const
{
    if (verbose)
        show_verbose(out, nullptr);
    else
        show_terse(out);
}

void Desktop::showWithMore(const Node& node, std::ostream& out, bool verbose) const
{
    if (verbose) {
        show_verbose(out, &node);
        return;
    }
    // The buffer arrives empty, which matters because append_terse only adds to it.
    std::string& text = terse_line();
    append_terse(text, &node);
    out << text;
}
