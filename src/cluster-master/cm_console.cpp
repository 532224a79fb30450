// Console calls: Cm::send_request (every call the cluster master makes to the console, its
// own and the nodes' relayed ones), the console's error lists, Worker, and the cluster
// master's own calls (extra session information for placement, branch disconnect notices).
#include "cm_console.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

#include "cm.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/http_client.h"

namespace asio = boost::asio;
namespace pt = boost::property_tree;

void log_mc_errors(const std::string& reply)
{
    try {
        std::istringstream in(reply);
        pt::ptree doc;
        pt::read_xml(in, doc);
        for (const auto& [name, errors] : doc) {
            if (name != "errors") {
                MAVO::log.multi_line_error("no '<errors>?'", reply);
                return;
            }
            for (const auto& [child, error] : errors) {
                if (child != "error") {
                    MAVO::log.multi_line_error("no '<error>?'", reply);
                    return;
                }
                error.get<std::string>("<xmlattr>.code");
                MAVO::log.printf(PELOR_LOG_ERR, "mc error: %s", error.get<std::string>("message").c_str());
            }
        }
    } catch (const std::exception& e) {
        MAVO::log.multi_line_error((std::string("caught when parsing mc response: ") + e.what()).c_str(), reply);
    }
}

std::string mc_port() { return MAVO::env->get_def("PELOR_TOMCAT_PORT", "8443"); }

std::string mc_display_url(const std::string& url)
{
    size_t at = url.find("changePassword");
    if (at == std::string::npos)
        return url;
    size_t amp = url.find('&', at);
    return url.substr(0, amp == std::string::npos ? at : amp) + "&<hidden>";
}

int Cm::send_request(const std::string& authorization, const std::string& port, const MAVO::Util::Map& request,
                     std::string& reply, MAVO::Http::Headers_t* headers, long deadline_ms)
{
    const std::string& url = request["url"];
    pelor_log_level_t level = request["dbg.log_level"] == "dbg" ? PELOR_LOG_DBG : PELOR_LOG_INFO;
    bool plain = MAVO::env->get("MAVO_DBG_NO_SSL_TO_MC") != nullptr;
    MAVO::Http::Client client("127.0.0.1", plain ? std::string("8080") : port, level);
    if (!plain)
        client.set_ssl();
    client.add_property("Authorization", authorization);
    std::string shown = mc_display_url(url);
    if (shown != url)
        client.set_display_url(shown);
    client.set_deadline_ms(deadline_ms);
    int rc = request["method"] == "post" ? client.post(url, request.data(), reply) : client.get(url, reply);
    if (headers)
        *headers = client.headers();
    if (rc == -PELOR_ERR_MC) {
        log_mc_errors(reply);
        // The data may hold credentials and personal data: the error line names the request,
        // its content is for debugging only and masked even then.
        MAVO::log.printf(PELOR_LOG_ERR, "failing request: %s", shown.c_str());
        if (MAVO::log.level_dbg() && shown == url)
            MAVO::log.dump_multi_line("failing request data:", MAVO::Util::hide_secrets(request.data()), 0,
                                      PELOR_LOG_DBG);
    }
    return rc;
}

void Worker::send_request(Cm*)
{
    MAVO::Util::Map request;
    request.parse(m_request, '0');
    std::string reply;
    Cm::send_request(m_authorization, m_port, request, reply, nullptr);
}

void Cm::get_extra_sessioninfo(std::string& reply, const std::string& user, const char* image,
                               const std::string& policy)
{
    extra_sessioninfo(get_cluster_uuid(), reply, user, image, policy);
}

void Cm::extra_sessioninfo(const std::string& cluster_uuid, std::string& reply, const std::string& user,
                           const char* image, const std::string& policy)
{
    std::string text = "url: /mc/mavo/getExtraSessionInfo?imagename=";
    MAVO::Http::url_encode(image ? image : "", text);
    text += "&username=";
    MAVO::Http::url_encode(user, text);
    text += "&policyuuid=";
    MAVO::Http::url_encode(policy, text);
    text += "\n";
    MAVO::Util::Map request;
    request.parse(text, '0');
    MAVO::Http::Headers_t headers;
    // A placement waits for this answer: it must not wait for ever.
    long deadline_ms = long(MAVO::env->get_int(extra_sessioninfo_timeout_setting, 10)) * 1000;
    if (deadline_ms <= 0)
        deadline_ms = 10000;
    int rc = send_request(cluster_uuid, mc_port(), request, reply, &headers, deadline_ms);
    if (rc == -PELOR_ERR_TIMEOUT) {
        MAVO::log.printf(PELOR_LOG_WARN, "no extra session info for %s within %ld s, placing without it",
                         user.c_str(), deadline_ms / 1000);
        reply.clear();
    }
}

void Cm::report_branch_disconnect(const std::string& branch)
{
    std::string text = "method: post\nurl: /mc/mavo/notifyBranchDisconnect?cluster_uuid=";
    MAVO::Http::url_encode(branch, text);
    text += "\n";
    auto worker = std::make_shared<Worker>(get_cluster_uuid(), mc_port(), text);
    Cm* cm = this;
    // Not on a node-link thread: a slow console must not hold up the links.
    asio::post(relay_pool(), [worker, cm] { worker->send_request(cm); });
}

int Cm::relay_pool_size() { return MAVO::env->get_int(relay_threads_setting, 16); }
