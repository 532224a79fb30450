// Cluster and organisation administration: a user's default Windows desktop, an
// organisation's settings and data, a session log as HTML, the console's master
// administrators and the NTP schedule handed to the node service.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/http_client.h"
#include "mavo/log2html.h"
#include "mavo/pelorprod.h"
#include "mavo/smart_client.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const default_gateway_password = "rk-tumble";

// An organisation id names one directory under the service home: anything that could
// climb out of it or name several components is refused.
bool is_one_component(const std::string& org)
{
    if (org.empty() || org == "." || org == "..")
        return false;
    for (unsigned char c : org)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

int bad_org(const std::string& org)
{
    flog.ss << "invalid org " << MAVO::Log::printable(org);
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_USAGE;
}

}  // namespace

int Util_options::default_windows_desktop()
{
    if (username.empty())
        return print_error("operation requires --username");
    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    if (!user || !user->is_valid()) {
        flog.ss << "invalid username " << username;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_INVALID_USER;
    }
    std::string dt;
    int r = user->get_default_windows_desktop(dt);
    if (r < 0)
        return r;
    printf("%s\n", dt.c_str());
    return 0;
}

int Util_options::get_info()
{
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    int r = mc.runas();
    if (r < 0)
        return r;
    std::string name = org;
    for (auto& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!name.empty() && !is_one_component(name))
        return bad_org(org);
    const std::string path = mc.home() + "/.mavo/settings.org_" + name;
    if (!MAVO::file_exists(path)) {
        flog.ss << path << " does not exist";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_NOT_FOUND;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) {
        flog.ss << "failed to read from " << path;
        flog.log(PELOR_LOG_WARN);
        return -PELOR_ERR_SYSTEM;
    }
    char block[1024];
    while (in) {
        in.read(block, sizeof(block));
        if (in.gcount() > 0)
            fwrite(block, 1, static_cast<size_t>(in.gcount()), stdout);
    }
    return 0;
}

int Util_options::delete_org()
{
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    int r = mc.runas();
    if (r < 0)
        return r;
    if (org.empty())
        return print_error("operation requires --org");
    if (!is_one_component(org))
        return bad_org(org);
    if (org == "0") {
        flog.ss << "cannot delete org-0, the global org";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (!force) {
        flog.ss << "--force not specified, this is a dry run";
        flog.log(PELOR_LOG_NOTE);
    }
    const std::string home = mc.home();
    std::vector<std::string> dirs = {home + "/mavo-orgs/org-" + org, home + "/mavo-custom/org-" + org,
                                     home + "/.mavo-pools/org-" + org};
    const std::string cache = MAVO::env->get_str("MAVO_CACHEIO_DIR");
    if (cache.empty()) {
        flog.ss << "MAVO_CACHEIO_DIR is empty";
        flog.log(PELOR_LOG_ERR);
    } else {
        dirs.push_back(cache + "/org-" + org);
    }
    for (const auto& dir : dirs) {
        if (!MAVO::dir_exists(dir)) {
            flog.ss << dir << " does not exist";
            flog.log(PELOR_LOG_NOTE);
            continue;
        }
        if (force) {
            flog.ss << "will delete " << dir;
            flog.log(PELOR_LOG_NOTE);
        }
        MAVO::Sys::rmdir(dir, !force);
    }
    return 0;
}

int Util_options::log_to_html()
{
    if (path.empty())
        return print_error("operation requires --path");
    int r = filter_log_to_html(path.front(), "", "info", std::cout);
    std::cout.flush();
    return r;
}

int Util_options::update_mavo_custom()
{
    if (hostname.empty())
        return print_error("operation requires --hostname");
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    int r = mc.runas();
    if (r < 0)
        return r;
    const std::string staging = mc.home() + "/,STAGING.GW";
    const char* password = MAVO::env->get_empty("MAVO_GATEWAY_PASSWORD");
    if (!password) {
        // The built-in word is known to anyone with the product: say so, never what it is.
        flog.ss << "MAVO_GATEWAY_PASSWORD is not set, the built-in gateway password is used";
        flog.log(PELOR_LOG_WARN);
        password = default_gateway_password;
    }
    MAVO::Smart::Client client;
    client.set(hostname, mc, password, "");
    if (client.connect(MAVO::Smart::TYPE_NONE, MAVO::Smart::Mode(MAVO::Smart::Mode::ISOLATED_GW), "gw-uuid", nullptr,
                       false, "", false) < 0) {
        flog.ss << "smart connection failed, cannot update mavo-custom.zip";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    client.update_mavo_custom(mc.home(), staging);
    client.disconnect();
    return 0;
}

int Util_options::mc_admin_users()
{
    std::string host, mc_port;
    int r = get_mc_endpoint(host, mc_port);
    if (r < 0)
        return r;
    MAVO::Http::Client client(host, mc_port, PELOR_LOG_INFO);
    client.add_property("Authorization", MAVO::env->get_str("MAVO_CLUSTER_UUID"));
    client.set_ssl();
    std::string body;
    r = client.get("/mc/rest/app/getMasterAdmin", body);
    if (r < 0) {
        flog.ss << "https://" << host << ":" << mc_port << "/mc/rest/app/getMasterAdmin failed " << r;
        flog.log(PELOR_LOG_ERR);
        if (MAVO::Env::is_tevo()) {
            body.clear();
            r = client.get("/mc/unauth/getMasterAdmin", body);
            flog.ss << "Retry get https://" << host << ":" << mc_port << "/mc/unauth/getMasterAdmin rv:" << r;
            flog.log(PELOR_LOG_NOTE);
        }
    }
    fwrite(body.data(), 1, body.size(), stdout);
    return r;
}

int Util_options::config_ntp()
{
    if (ntp_server.empty() || ntp_method.empty() || ntp_period.empty())
        return print_error("command missing argument(s), required: --ntp-ip, --method, --period");
    const int period = atoi(ntp_period.c_str());
    if (period != -1 && (period < 1 || period > 24))
        return print_error("bad period, valid range 1~24");
    if (ntp_method != "ntp" && ntp_method != "chrony")
        return print_error("unsupported method");
    MAVO::Svc::client.connect("mavo-util", test_instance);
    MAVO::Svc::Request request;
    request << "mavo_cmd: set_ntp_task\n"
            << "period: " << ntp_period << "\n"
            << "server: " << ntp_server << "\n";
    int r = request.send();
    if (r < 0) {
        flog.ss << "failed to forward request to svc";
        flog.log(PELOR_LOG_ERR);
        return r;
    }
    return 0;
}
