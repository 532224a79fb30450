// Affinity groups of virtual servers: "<id>:<in force>:<mode>:<members>" lines in the service
// account's "~/.mavo/settings.affinegroup", written by operators and only read here.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "cm.h"
#include "compare.h"
#include "filter.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/vuser.h"
#include "placement_look.h"

namespace {

bool name_char(char c) { return isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

bool Cm::load_affinegroup(bool force)
{
    const Affinegroup_read read = read_affinegroup_file(m_affinegroup_mtime, force);
    install_affinegroups(read);
    return read.state != Affinegroup_read::missing;
}

void Cm::install_affinegroups(const Affinegroup_read& read)
{
    if (read.state != Affinegroup_read::loaded)
        return;
    m_affinegroups = read.groups;
    m_affinegroup_mtime = read.mtime;
    MAVO::log.printf(PELOR_LOG_NOTE, "reload settings.affinegroup,affinegroup count :%zu,modify time:%ld",
                     m_affinegroups.size(), long(m_affinegroup_mtime));
}

// Members are written as names with any separator (other than ":") between them; a name counts
// only whole, so "vm1" neither joins the group of "vm10" nor matches a group id.
bool Cm::affinegroup_names(const std::string& line, const std::string& name)
{
    if (name.empty())
        return false;
    size_t field = 0;
    for (int colons = 0; colons < 3; ++colons) {
        field = line.find(':', field);
        if (field == std::string::npos)
            return false;
        ++field;
    }
    const std::string members = line.substr(field);
    for (size_t at = members.find(name); at != std::string::npos; at = members.find(name, at + 1)) {
        size_t end = at + name.size();
        if ((at == 0 || !name_char(members[at - 1])) && (end == members.size() || !name_char(members[end])))
            return true;
    }
    return false;
}

std::string Cm::get_affinegroup_by_vmuuid(const std::string& desktop)
{
    for (const auto& [id, line] : m_affinegroups)
        if (affinegroup_names(line, desktop))
            return line;
    return "";
}

void Cm::get_addrlist_by_affinegroupid(const std::string& id, std::vector<std::string>& addresses)
{
    auto group = m_affinegroups.find(id);
    if (group == m_affinegroups.end())
        return;
    for (const auto& [slot, node] : m_nodes) {
        for (const auto& [key, d] : node.desktops) {
            if (d.get_is_server() && affinegroup_names(group->second, d.name())) {
                addresses.push_back(node.management_address);
                break;
            }
        }
    }
}

void Cm::add_server_affinegroup_filter_compare(FilterList& filters, CompareList& compares, MAVO::Session&,
                                               const std::string& desktop, std::vector<std::string>& fields)
{
    if (fields.size() != 4 || fields[1] != "1")
        return;
    std::vector<std::string> addresses;
    get_addrlist_by_affinegroupid(fields[0], addresses);
    // No member runs yet: the first one may go anywhere.
    if (addresses.empty())
        return;
    const std::string& mode = fields[2];
    MAVO::log.printf(PELOR_LOG_INFO, "desktop %s affinegroup %s mode %s, %zu member nodes", desktop.c_str(),
                     fields[0].c_str(), mode.c_str(), addresses.size());
    if (mode == "0" || mode == "2")
        filters.Add(new FilterAffineGroup(fields, addresses));
    else if (mode == "1" || mode == "3")
        compares.Add(new AffineGroupCompare(fields, addresses));
}
