// How a node prints itself in the cluster reports.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <locale>

#include "mavo/host.h"
#include "node.h"

namespace {

// The flags under which a double prints as "%.*g", or "%.*f" when fixed is set, with the
// stream's precision: the stream's own inserter goes through its locale and a formatted print,
// which made the doubles most of the time of the "servers" listing of a thousand nodes.
constexpr std::ios::fmtflags plain_double_flags =
    std::ios::skipws | std::ios::dec | std::ios::left | std::ios::right | std::ios::boolalpha |
    std::ios::unitbuf | std::ios::fixed;

// Whether the locale writes numbers as the C locale does (a point, no grouping).
bool plain_numbers(const std::locale& loc)
{
    // std::to_chars knows no locale, so its digits match the stream's only where the locale adds
    // neither a decimal comma nor group separators.
    const auto& punct = std::use_facet<std::numpunct<char>>(loc);
    return punct.decimal_point() == '.' && punct.grouping().empty();
}

// out << v, the same characters.
void put_double(std::ostream& out, double v)
{
    const std::ios::fmtflags flags = out.flags();
    // Each condition rules out a case where to_chars would differ from the inserter: flags such as
    // showpos, showpoint, uppercase or scientific, a pending width that needs padding, infinities
    // and NaN, or a locale with its own number format. left and right may be set, since without a
    // width they change nothing.
    if ((flags & ~plain_double_flags) == 0 && out.width() == 0 && std::isfinite(v) && plain_numbers(out.getloc())) {
        const bool fixed = (flags & std::ios::floatfield) == std::ios::fixed;
        // With precision 6, 0.5 becomes "0.5" in the general format and "0.500000" in the fixed
        // one. A fixed value too long for the buffer, such as 1e100 with its 101 digits before the
        // point, makes to_chars report an error, and the stream's own inserter prints it instead.
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof(buf), v, fixed ? std::chars_format::fixed : std::chars_format::general,
                               int(out.precision()));
        if (r.ec == std::errc()) {
            // to_chars writes no terminating NUL, so the length comes from the end pointer it
            // returns.
            out.write(buf, r.ptr - buf);
            return;
        }
    }
    out << v;
}

// The inserter form: out << As_double{v}.
struct As_double {
    double v;
};
std::ostream& operator<<(std::ostream& out, As_double d)
{
    put_double(out, d.v);
    return out;
}

}  // namespace

// Prints the node either as one line of fields separated by "|", told apart only by their
// position, or, when verbose, as a labelled block. The block leaves out sections that have nothing
// to show. branches maps a branch name to a node id, and only the names mapped to this node are
// printed.
void Node::show(std::ostream& out, bool verbose, const MAVO::map<std::string, int>& branches) const
{
    char load[32];
    // loadavg is a fraction shown as a percentage: 0.256 prints as "25.60".
    snprintf(load, sizeof(load), "%.2lf", loadavg * 100);
    if (!verbose) {
        // A copy, so that the substitute name appears in this line only and the node's role stays
        // as it is.
        std::string shown_role = role;
        if (role == "cb_vdi" && resource_tags.count("HARDWARE:RUD"))
            shown_role = "cb_rud";
        // std::fixed takes effect from disk_read_average on: cpu_util and cpu_total before it
        // follow the format the stream came with, while the four averages get a fixed number of
        // decimals.
        out << id << "|" << management_address << "|" << max_sessions << "|" << desktops.size() << "|"
            << reservations.size() << "|" << load << "|" << mem_util << "|" << mem_threshold << "|" << mem_eff << "|"
            << (online ? "1" : "0") << "|" << uuid << "|" << shown_role << "|" << disk_util << "|" << net_info << "|"
            << mem_used << "|" << mem_total << "|" << As_double{cpu_util} << "|" << As_double{cpu_total} << "|"
            << disk_total << "|" << net_bridge << "|" << disk_health << "|" << disk_io << "|" << std::fixed
            << As_double{disk_read_average} << "|" << As_double{disk_write_average} << "|"
            << As_double{net_read_average} << "|" << As_double{net_write_average} << "|" << architecture << "|"
            << cpu_sockets << "|" << cpu_cores << "|" << cpu_threads << "|" << cpu_model << "\n";
        return;
    }
    // The free share of the sessions, with reservations counted as taken: 3 desktops and 1
    // reservation out of 10 give 0.6, and more than 10 would give a negative value. It stays 0
    // when max_sessions is 0, which avoids the division.
    float capacity = 0;
    if (max_sessions != 0)
        capacity = 1 - float(desktops.size() + reservations.size()) / float(max_sessions);
    out << "\nid " << id << ": mgmt address: " << management_address << "\n"
        << "      user address: " << user_address << "\n"
        << "      uuid: " << uuid << "\n"
        << "      max sessions: " << max_sessions << "\n"
        << "      current sessions: " << desktops.size() << "\n"
        << "      reservations: " << reservations.size() << "\n"
        << "      load average: " << load << "%\n"
        << "      session capacity: " << capacity << "\n"
        << "      memory utilization:           " << mem_util;
    // Strictly above: a node exactly at its threshold is not marked.
    if (mem_util > mem_threshold)
        out << " -- at full capacity";
    out << "\n      memory utilization threshold: " << mem_threshold << "\n"
        << "      status: " << (online ? "ONLINE" : "OFFLINE") << (ready ? ", ready" : ", not ready");
    if (reconnected)
        out << ", reconnected";
    // A lost node is reported as such even when link_lost is set too, so one of the two notes
    // appears at most.
    if (lost)
        out << ", node lost (desktops as last reported)";
    else if (link_lost)
        out << ", link lost (desktops as last reported)";
    if (terminating)
        out << ", terminating";
    out << "\n";
    if (isolated_gateway)
        out << "      isolated gateway: yes\n";
    for (auto& [name, version] : cached_golds.versions)
        out << "      cached gold: " << name << " version " << version.str() << "\n";
    for (auto& [branch, slot] : branches)
        if (slot == id)
            out << "      branch registered: " << branch << "\n";
    for (auto& tag : resource_tags)
        out << "      supports resource: " << tag << "\n";
    for (auto& group : resource_groups)
        out << "      supports resource groups: " << group << "\n";
    if (!desktops.empty()) {
        out << "\n";
        for (auto& [key, d] : desktops)
            d.show_summary(out);
    }
    if (!reservations.empty()) {
        out << "\n      reservations:\n";
        for (auto& [key, r] : reservations)
            out << "      " << key << " time " << MAVO::Sys::time_to_str_full(r.time) << "\n";
    }
    if (!storages.empty()) {
        out << "\n\t   storage information:\n";
        // setw holds for the next item only, but std::left stays on the stream until std::right
        // ends it.
        for (auto& s : storages)
            out << "\t   " << std::left << std::setw(15) << analysis_storage_type(s.type) << std::setw(15)
                << analysis_storage_status(s.status) << std::right << "      " << s.name << "\n";
    }
}

void Node::show_storage(std::ostream& out, bool verbose) const
{
    // A node without storages prints nothing, not even its id line in the verbose form.
    if (storages.empty())
        return;
    if (!verbose) {
        for (auto& s : storages)
            out << analysis_storage_type(s.type) << "|" << analysis_storage_status(s.status) << "|" << s.name << "\n";
        return;
    }
    out << "id " << id << ": mgmt address: " << management_address << "\n";
    for (auto& s : storages)
        out << "      type:" << std::left << std::setw(10) << analysis_storage_type(s.type) << "status:" << std::setw(10)
            << analysis_storage_status(s.status) << std::right << "name:" << s.name << "\n";
}
