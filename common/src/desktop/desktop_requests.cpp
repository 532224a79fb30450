// Facts of a desktop that the management console owns (MAC address, sequence number, tap name,
// network cards, extra session information), asked through the node service and the cluster
// master; and the revert of a running desktop's write overlay.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/env_desktop.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/http_client.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

constexpr int NO_SEQNUM = 2989;  // 0xBAD: no number assigned yet

std::string encoded(const std::string& value)
{
    std::string out;
    Http::url_encode(value, out);
    return out;
}

// One console call through the cluster master. 0 with the response body in `body`, the node
// service's error, or the console's: the cluster master puts what the console answered into
// "mc_response_code", and an error page must never be taken for an answer.
int mc_request(const std::string& url, std::string& body)
{
    body.clear();
    Svc::Request req;
    req << "mavo_route: cm\n"
        << "rsvp: true\n"
        << "mavo_cmd: mc_request\n"
        << "sequential: true\n"
        << "url: " << url << "\n";
    int rc = req.send_recv();
    if (rc < 0)
        return rc;
    const int code = req.as_int("mc_response_code");
    if (code != 0) {
        flog.ss << "console request " << url.substr(0, url.find('?')) << " answered " << code;
        flog.log(PELOR_LOG_ERR);
        return code < 0 ? code : -PELOR_ERR_MC;
    }
    body = req.data();
    return 0;
}

bool is_mac(const std::string& text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2 ? c != ':' : !isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool is_number(const std::string& text)
{
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos)
        return "";
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// The first element named `name` in the tree, depth first.
const boost::property_tree::ptree* find_element(const boost::property_tree::ptree& tree, const std::string& name)
{
    for (const auto& [key, child] : tree) {
        if (key == name)
            return &child;
        if (key == "<xmlattr>" || key == "<xmlcomment>")
            continue;
        if (const auto* found = find_element(child, name))
            return found;
    }
    return nullptr;
}

}  // namespace

int Session::obtain_macaddr()
{
    exists();  // a gold is known by its flags
    const std::string owner = m_user.name();
    const bool pool_desktop = owner == Pool_mgr::get().name() && !m_is_tevo;
    std::string url = "/mc/mavo/assignMACAddress?imagename=" + encoded(m_dt.str()) +
                      "&user_org=" + encoded(Util::get_org(pool_desktop ? m_dt.str() : owner));
    if (!is_gold())
        url += "&username=" + encoded(owner);
    const std::string pool_id = get_env().get_str("MC_MACPOOL_ID");
    if (!pool_id.empty())
        url += "&poolid=" + encoded(pool_id);

    std::string body;
    int rc = mc_request(url, body);
    if (rc < 0) {
        flog.ss << "failed to obtain a macaddr";
        flog.log(PELOR_LOG_ERR);
        return rc;
    }

    std::string mac, id;
    try {
        std::istringstream in(body);
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(in, tree);
        const auto* element = find_element(tree, "assignedMACAddress");
        if (!element)
            throw boost::property_tree::ptree_error("No such node (assignedMACAddress)");
        id = element->get<std::string>("<xmlattr>.id");
        mac = element->get<std::string>("<xmlattr>.formattedAddress");
    } catch (const boost::property_tree::ptree_error& e) {
        flog.ss << "caught when parsing assignedMACAddress response: " << e.what();
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_MC;
    }
    // Both values end up in a file that scripts read: only the forms they can have pass.
    if (!is_mac(mac) || !is_number(id)) {
        flog.ss << "caught when parsing assignedMACAddress response: not a MAC address and numeric id";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_MC;
    }
    m_macaddr = mac;
    if (!is_gold() && get_env().get_str("PELOR_MAC_RETURN") == "yes")
        m_macaddr_id = id;

    if (m_seqnum == 0 && file_exists(m_macaddr_path)) {
        Env::File file(m_macaddr_path);
        const char* v = file.get("seqnum");
        m_seqnum = v && *v ? atoi(v) : NO_SEQNUM;
    }
    if (m_seqnum == 0 || m_seqnum == NO_SEQNUM) {
        rc = mc_request("/mc/unauth/incrementConfigValue?name=" + encoded("'compname.seqnum.idx'") +
                            "&increment=" + encoded("2"),
                        body);
        if (rc < 0) {
            flog.ss << "failed to obtain a seqnum";
            flog.log(PELOR_LOG_ERR);
            return rc;
        }
        const std::string number = trimmed(body);
        const long value = is_number(number) ? atol(number.c_str()) : 0;
        if (value <= 0 || value > 0x7fffffff) {
            flog.ss << "bad sequence number from MC: " << body;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_MC;
        }
        m_seqnum = static_cast<int32_t>(value);
    }

    // Written aside and moved into place: readers see the old file or the whole new one. The
    // desktop's directory is the service account's and the runtime may write here as root: a
    // link planted at either name is replaced, never written through.
    std::ostringstream out;
    out << "macaddr=" << m_macaddr << "\n"
        << "macaddr_id=" << m_macaddr_id << "\n"
        << "seqnum=" << m_seqnum << "\n";
    if (replace_file_no_follow(m_macaddr_path, out.str(), 0644) != 0) {
        flog.ss << "ofstream " << m_macaddr_path << " failed";
        flog.log(PELOR_LOG_WARN);
        return -PELOR_ERR_SESS_CREATE;
    }
    return 0;
}

int Session::add_nic_mc()
{
    const std::string owner = m_user.name();
    const bool pool_desktop = owner == Pool_mgr::get().name() && !m_is_tevo;
    std::string url = "/mc/mavo/addNetworkCard?imagename=" + encoded(m_dt.str()) +
                      "&user_org=" + encoded(Util::get_org(pool_desktop ? m_dt.str() : owner)) +
                      "&username=" + encoded(owner);
    const std::string pool_id = get_env().get_str("MC_MACPOOL_ID");
    if (!pool_id.empty())
        url += "&poolid=" + encoded(pool_id);
    std::string body;
    int rc = mc_request(url, body);
    if (rc < 0) {
        flog.ss << "failed to send request to add network card!";
        flog.log(PELOR_LOG_ERR);
        return rc;
    }
    return 0;
}

int Session::obtain_tapname(std::string& out)
{
    int rc = mc_request("/mc/mavo/getTapName?imagename=" + encoded(m_dt.str()) + "&username=" +
                            encoded(m_user.name()),
                        out);
    if (rc < 0) {
        flog.ss << "failed to obtain tap name";
        flog.log(PELOR_LOG_ERR);
    }
    return rc;
}

int Session::obtain_nic_list(std::string& out)
{
    int rc = mc_request("/mc/unauth/getNicList?imagename=" + encoded(m_dt.str()) + "&username=" +
                            encoded(m_user.name()),
                        out);
    if (rc < 0) {
        flog.ss << "failed to obtain nic list";
        flog.log(PELOR_LOG_ERR);
    }
    return rc;
}

int Session::get_extra_sessioninfo(std::string& out, const std::string& policyuuid)
{
    int rc = mc_request("/mc/mavo/getExtraSessionInfo?imagename=" + encoded(m_dt.str()) + "&username=" +
                            encoded(m_user.name()) + "&policyuuid=" + encoded(policyuuid),
                        out);
    if (rc < 0) {
        flog.ss << "failed to obtain extra session info";
        flog.log(PELOR_LOG_ERR);
    }
    return rc;
}

int Session::revert()
{
    const std::string path = m_imgdir + "/DELTA.IMG";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (MAVO::log.level_info()) {
            flog.ss << path << " does not exist, nothing to revert";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    if (MAVO::unlink(path) != 0) {
        flog.ss << "unlink " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_UNLINK;
    }
    if (MAVO::log.level_info()) {
        flog.ss << path << " deleted";
        flog.log(PELOR_LOG_INFO);
    }
    Svc::Request req;
    req << "mavo_route: cm\n"
        << "mavo_cmd: revert_desktop\n"
        << "username:" << m_user.name() << "\n"
        << "desktop:" << m_basename << "\n";
    int rc = req.send();
    if (rc < 0) {
        flog.ss << "failed to send request to revert desktop!";
        flog.log(PELOR_LOG_ERR);
        return rc;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "send revert: " << m_user.name() << ":" << m_basename;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

}  // namespace MAVO
