// The organisation table: one XML settings file per organisation, reloaded when it changes,
// and the nodes' look-ups in it ("get_organization_info", "get_upn_suffix").
#include <sys/stat.h>

#include <boost/algorithm/string.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>

#include "cm.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/vuser.h"

namespace pt = boost::property_tree;

namespace {

// When each listed organisation's file was last loaded: outlives the role periods.
std::map<std::string, time_t>& last_loads()
{
    static std::map<std::string, time_t> table;
    return table;
}

std::string domain_of(const std::string& user)
{
    MAVO::Composite_user u(user, false);
    return u.domain();
}

}  // namespace

// The listed organisation files that changed since known (all with force), read and parsed;
// touches no Cm state.
std::vector<Org_file_read> read_organization_files(const std::map<std::string, time_t>& known, bool force)
{
    std::vector<Org_file_read> reads;
    std::vector<std::string> pieces;
    MAVO::Util::split(pieces, MAVO::env->get_str("MAVO_ORG_SETTINGS_FILES"), ',');
    for (std::string piece : pieces) {
        boost::algorithm::trim(piece);
        if (piece.empty())
            continue;
        std::string path = MAVO::mc_user.home() + "/.mavo/settings." + piece;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            MAVO::log.printf(PELOR_LOG_WARN, "%s does not exist, cannot load org settings", path.c_str());
            continue;
        }
        auto at = known.find(piece);
        if (at != known.end() && !force && at->second == st.st_mtime)
            continue;
        MAVO::log.printf(PELOR_LOG_WARN, "Cm::reload_all_organization_info() - Initializing %s org.", piece.c_str());
        Org_file_read read;
        read.piece = piece;
        read.mtime = st.st_mtime;
        read.rc = read_organization(path, read);
        reads.push_back(std::move(read));
    }
    return reads;
}

void Cm::install_organizations(const std::vector<Org_file_read>& reads)
{
    for (const Org_file_read& read : reads) {
        last_loads()[read.piece] = read.mtime;
        if (read.parsed)
            m_orgs[read.mavo_id] = read.entry;
    }
}

void Cm::reload_all_organization_info(bool force) { install_organizations(read_organization_files(last_loads(), force)); }

void Cm::reload_organizations_later()
{
    // One reload at a time: a file that hangs holds one look thread, not one more every pass.
    if (m_org_reload_busy->exchange(true))
        return;
    auto reads = std::make_shared<std::vector<Org_file_read>>();
    after_reads([] { return true; },
                [reads, known = last_loads(), busy = m_org_reload_busy] {
                    *reads = read_organization_files(known, false);
                    busy->store(false);
                    return 0;
                },
                [this, reads](int rc) {
                    if (rc == 0)
                        install_organizations(*reads);
                    else
                        MAVO::log.printf(PELOR_LOG_WARN, "the organisation files were not read in time: tried again "
                                                         "once that read ends");
                });
}

int Cm::reload_organization_info(const std::string& path)
{
    Org_file_read read;
    const int rc = read_organization(path, read);
    if (read.parsed)
        m_orgs[read.mavo_id] = read.entry;
    return rc;
}

int read_organization(const std::string& path, Org_file_read& out)
{
    MAVO::log.printf(PELOR_LOG_DBG, "Cm::reload_organization_info( %s)", path.c_str());
    std::ifstream in(path);
    if (!in) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to read from %s", path.c_str());
        return -PELOR_ERR_OPEN;
    }
    try {
        pt::ptree doc;
        pt::read_xml(in, doc);
        const pt::ptree& org = doc.get_child("organization");
        std::string mavo_id = org.get<std::string>("<xmlattr>.mavoId");
        Organization entry;
        entry.webname = org.get<std::string>("<xmlattr>.webName");
        entry.max_sessions = -1;
        if (auto limit = org.get_child_optional("maxConcurrentSessions"))
            entry.max_sessions = limit->get_value<int>();
        std::string id = org.get<std::string>("<xmlattr>.id");
        std::string name = org.get<std::string>("<xmlattr>.name");
        boost::algorithm::to_lower(entry.webname);
        if (MAVO::log.level_verbose())
            MAVO::log.printf(PELOR_LOG_VERBOSE, "Org: id = %s, name = %s, mavo_id = %s, webname = %s, max_sessions = %d",
                             id.c_str(), name.c_str(), mavo_id.c_str(), entry.webname.c_str(), entry.max_sessions);
        MAVO::log.printf(PELOR_LOG_DBG, "max sessions for %s: %d", mavo_id.c_str(), entry.max_sessions);
        std::string auth = org.get<std::string>("auth", "none");
        boost::algorithm::trim(auth);
        if (auth != "none") {
            std::string domains;
            for (const auto& [child, provider] : org.get_child("auth")) {
                if (child != "authProvider")
                    continue;
                std::string pname = provider.get<std::string>("<xmlattr>.name");
                boost::algorithm::to_lower(pname);
                std::string suffix = provider.get<std::string>("<xmlattr>.upnSuffix");
                if (MAVO::log.level_verbose())
                    MAVO::log.printf(PELOR_LOG_VERBOSE, "%s: mapping %s to upn suffix %s", mavo_id.c_str(),
                                     pname.c_str(), suffix.c_str());
                domains += pname + ",";
                if (suffix != pname)
                    entry.providers[pname].upn_suffix = suffix;
                std::string nt4 = provider.get<std::string>("nt4DomainName", "none");
                if (nt4 != "none") {
                    boost::algorithm::to_upper(nt4);
                    entry.providers[pname].nt4_domain_name = nt4;
                }
            }
            if (!domains.empty())
                domains.pop_back();
            entry.domains = domains;
        }
        out.mavo_id = std::move(mavo_id);
        out.entry = std::move(entry);
        out.parsed = true;
    } catch (const std::exception& e) {
        // The organisation keeps what it had: a half-read file changes nothing.
        MAVO::log.printf(PELOR_LOG_ERR, "caught when parsing %s: %s", path.c_str(), e.what());
    }
    return 0;
}

std::string Cm::upn_suffix(const std::string& user)
{
    std::string domain = domain_of(user);
    if (domain.empty())
        return "";
    auto org = m_orgs.find(MAVO::Util::get_org(user));
    if (org == m_orgs.end()) {
        MAVO::log.printf(PELOR_LOG_ERR, "need UPN suffix for a non-existent org in %s", user.c_str());
        return "";
    }
    auto p = org->second.providers.find(domain);
    return p == org->second.providers.end() ? "" : p->second.upn_suffix;
}

void Cm::get_upn_suffix(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string& user = request["username"];
    std::string suffix = upn_suffix(user);
    Msg msg(*this);
    msg << request_head(request.str()) << "mavo_response: true\n";
    msg.kv("upn_suffix", suffix);
    MAVO::log.printf(PELOR_LOG_INFO, "upn suffix retrieved for %s on %d#%s: %s", user.c_str(), int(req.id), *req.node,
                     suffix.c_str());
    msg.send(req.slot, 0);
}

void Cm::get_organization_info(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string& webname = request["webname"];
    std::string user = request["username"];
    Msg msg(*this);
    msg << request_head(request.str()) << "mavo_response: true\n";
    const std::pair<const std::string, Organization>* found = nullptr;
    for (auto& entry : m_orgs)
        if (entry.second.webname == webname) {
            found = &entry;
            break;
        }
    if (!found) {
        msg.send(req.slot, -PELOR_ERR_NOT_FOUND);
        return;
    }
    const Organization& org = found->second;
    msg.kv("org_id", found->first);
    msg.kv("domains", org.domains);
    size_t slash = user.find('\\');
    if (slash != std::string::npos) {
        std::string account = user.substr(slash + 1);
        std::string nt4 = boost::algorithm::to_upper_copy(user.substr(0, slash));
        const std::string* provider = nullptr;
        for (auto& [pname, p] : org.providers)
            if (p.nt4_domain_name == nt4) {
                provider = &pname;
                break;
            }
        if (!provider) {
            MAVO::log.printf(PELOR_LOG_WARN, "no mapping of NT4 domain for %s", user.c_str());
            msg.send(req.slot, -PELOR_ERR_NOT_FOUND);
            return;
        }
        user = account + "@" + *provider;
        msg.kv("normalized_name", user);
    }
    std::string domain = domain_of(user);
    auto p = domain.empty() ? org.providers.end() : org.providers.find(domain);
    if (p != org.providers.end()) {
        msg.kv("upn_suffix", p->second.upn_suffix);
        msg.kv("nt4_domain_name", p->second.nt4_domain_name);
    }
    msg.send(req.slot, 0);
}
