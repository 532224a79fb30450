// The local API: which requests are let in, the route table, parameters and reply forms, and
// the request log (which never shows a password or PIN).
#include <cctype>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavotevod.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

using P = std::map<std::string, std::string>;

enum class Input { none, query, params, until_comma, raw_query, headers_only, screenshot };

struct Route {
    const char* path;
    Input input;
    int (*handler)(Mavotevod&, const std::string& query, std::map<std::string, std::string>& params,
                   std::ostream& out);
};

const Route routes[] = {
    {"/desktop-info", Input::none, [](Mavotevod& d, const std::string&, P&, std::ostream& o) { return d.get_desktop_info(o); }},
    {"/tevo-info", Input::none, [](Mavotevod& d, const std::string&, P&, std::ostream& o) { return d.get_tevo_info(o); }},
    {"/user-data-info", Input::none, [](Mavotevod& d, const std::string&, P&, std::ostream& o) { return d.get_user_data_info(o); }},
    {"/ud-download", Input::none, [](Mavotevod& d, const std::string&, P&, std::ostream&) { return d.ud_download(); }},
    {"/dlcancel", Input::none, [](Mavotevod& d, const std::string&, P&, std::ostream&) { return d.cancel_download(); }},
    {"/configure", Input::query, [](Mavotevod& d, const std::string& q, P&, std::ostream& o) { return d.configure(q, o); }},
    {"/sys-reset", Input::none, [](Mavotevod& d, const std::string&, P&, std::ostream& o) { return d.sys_reset(o); }},
    {"/login", Input::params, [](Mavotevod& d, const std::string&, P& p, std::ostream& o) { return d.handle_login(p, o); }},
    {"/voiset", Input::params, [](Mavotevod& d, const std::string&, P& p, std::ostream& o) { return d.voi_set(p, o); }},
    {"/desktop-screenshot", Input::screenshot, nullptr},
    {"/sambainfo", Input::raw_query, [](Mavotevod& d, const std::string& q, P&, std::ostream& o) { return d.handle_sambainfo(q, o); }},
    {"/desktop-op", Input::raw_query, [](Mavotevod& d, const std::string& q, P&, std::ostream& o) { return d.handle_desktop_op(q, o); }},
    {"/img-op", Input::raw_query, [](Mavotevod& d, const std::string& q, P&, std::ostream& o) { return d.handle_img_op(q, o); }},
    {"/change-password", Input::headers_only, [](Mavotevod& d, const std::string&, P& p, std::ostream& o) { return d.handle_change_password(p, o); }},
    {"/isMcMasterAdmin", Input::none, [](Mavotevod& d, const std::string&, P&, std::ostream& o) { return d.get_is_mc_master_admin(o); }},
};

const std::map<std::string, pelor_log_level_t>& log_levels()
{
    static const std::map<std::string, pelor_log_level_t> levels = {
        {"/tevo-info", PELOR_LOG_DBG}, {"/desktop-info", PELOR_LOG_DBG}, {"/desktop-screenshot", PELOR_LOG_INFO}};
    return levels;
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

bool secret_param(const std::string& key) { return key == "password" || key == "new_password" || key == "pin"; }

}  // namespace

bool Mavotevod::request_allowed(const MAVO::Request& request) const
{
    for (const auto& h : request.headers) {
        std::string name = lower(h.name);
        if (name == "host" && !m_accept_from_any) {
            std::string host = h.value;
            size_t colon = host.rfind(':');
            if (colon != std::string::npos && host.find_first_not_of("0123456789", colon + 1) == std::string::npos)
                host.resize(colon);
            if (host != "127.0.0.1" && lower(host) != "localhost")
                return false;
        } else if (name == "origin") {
            // Only the daemon's own console may drive it from a browser.
            static const char* const own[] = {"http://127.0.0.1:48603", "https://127.0.0.1:48602",
                                              "http://localhost:48603", "https://localhost:48602"};
            bool ok = false;
            for (const char* o : own)
                ok = ok || lower(h.value) == o;
            if (!ok)
                return false;
        }
    }
    return true;
}

int Mavotevod::handle_http_request(const MAVO::Request& request, MAVO::Reply& reply)
{
    const std::string shown = MAVO::hide_query_secrets(request.uri);
    flog.ss << "HTTP " << request.method << " " << shown;
    flog.log(PELOR_LOG_DBG);
    int rc;
    if (!request_allowed(request)) {
        flog.ss << "refusing " << shown << " from a foreign host or origin";
        flog.log(PELOR_LOG_WARN);
        reply = MAVO::Reply::stock_reply(MAVO::Reply::bad_request);
        rc = 0;
    } else {
        std::lock_guard<std::recursive_mutex> records(m_desktops_lock);
        rc = http_request(request, reply);
    }
    std::string path = request.uri.substr(0, request.uri.find('?'));
    pelor_log_level_t level = PELOR_LOG_NOTE;
    auto it = log_levels().find(path);
    if (it != log_levels().end())
        level = it->second;
    else if (path.compare(0, 8, "/static/") == 0)
        level = PELOR_LOG_INFO;
    flog.ss << "HTTP " << shown << " --> " << reply.status << " (" << rc << ")";
    flog.log(level);
    return rc;
}

void Mavotevod::handle_raw(MAVO::Raw_reply&) {}

int Mavotevod::http_request(const MAVO::Request& request, MAVO::Reply& reply)
{
    std::string uri;
    if (!request.uri_decode(uri)) {
        reply = MAVO::Reply::stock_reply(MAVO::Reply::bad_request);
        return 0;
    }
    std::map<std::string, std::string> params;
    for (const auto& h : request.headers)
        params[h.name] = h.value;
    size_t q = uri.find('?');
    std::string path = uri.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : uri.substr(q + 1);
    // Only the path may not climb: a password in the query may well hold "..".
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) {
        reply = MAVO::Reply::stock_reply(MAVO::Reply::bad_request);
        return 0;
    }
    for (const Route& r : routes) {
        if (path != r.path)
            continue;
        if (r.input == Input::screenshot) {
            if (q == std::string::npos) {
                reply = MAVO::Reply::stock_reply(MAVO::Reply::not_found);
                return 0;
            }
            std::string file;
            int rc = get_screenshot_path(query.substr(0, query.find(',')), file);
            if (rc != 0) {
                std::istringstream empty;
                make_text_reply(500, rc, reply, empty);
                return rc;
            }
            return make_file_reply(file, reply, true);
        }
        std::string arg;
        if (r.input == Input::query)
            arg = query;
        else if (r.input == Input::raw_query)
            arg = q == std::string::npos ? std::string() : "?" + query;
        else if (r.input == Input::params)
            http_params_parser(query, params);
        std::stringstream out;
        int rc = r.handler(*this, arg, params, out);
        make_text_reply(rc == 0 ? 200 : 500, rc, reply, out);
        return rc;
    }
    if (path.compare(0, 7, "/static") == 0)
        return make_file_reply(m_webroot + path.substr(7), reply, false);
    reply = MAVO::Reply::stock_reply(MAVO::Reply::not_found);
    return 0;
}

int Mavotevod::http_params_parser(std::string& text, std::map<std::string, std::string>& params)
{
    text = trim(text);
    flog.ss << "http parser [" << MAVO::hide_secrets_in_query(text) << "]";
    flog.log(PELOR_LOG_DBG);
    if (text.size() <= 1)
        return 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        std::string piece = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        std::vector<std::string> parts;
        size_t s = 0;
        while (true) {
            size_t e = piece.find('=', s);
            parts.push_back(piece.substr(s, e == std::string::npos ? std::string::npos : e - s));
            if (e == std::string::npos)
                break;
            s = e + 1;
        }
        if (parts.size() == 2) {
            params[parts[0]] = parts[1];
            flog.ss << "param " << parts[0] << "=" << (secret_param(parts[0]) ? "<hidden>" : parts[1]);
            flog.log(PELOR_LOG_DBG);
        } else {
            flog.ss << "The HTTP parameter parser ignores invalid fields:" << MAVO::hide_secrets_in_query(piece);
            flog.log(PELOR_LOG_WARN);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return 0;
}

void Mavotevod::make_text_reply(int status, int result, MAVO::Reply& reply, std::istream& in)
{
    std::ostringstream body;
    body << in.rdbuf();
    reply = MAVO::Reply();
    reply.status = status;
    reply.content = body.str();
    if (result > 0)
        result = -result;
    reply.headers = {{"Content-Length", std::to_string(reply.content.size())},
                     {"Content-Type", "text/plain"},
                     {"X-mavo-status", std::to_string(result)}};
}

int Mavotevod::make_file_reply(const std::string& path, MAVO::Reply& reply, bool no_cache)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reply = MAVO::Reply::stock_reply(MAVO::Reply::not_found);
        return -1;
    }
    std::ostringstream body;
    body << in.rdbuf();
    reply = MAVO::Reply();
    reply.status = MAVO::Reply::ok;
    reply.content = body.str();
    std::string type = "text/plain";
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string t = MAVO::Reply::extension_to_type(path.substr(dot + 1));
        if (!t.empty())
            type = t;
    }
    reply.headers = {{"Content-Length", std::to_string(reply.content.size())}, {"Content-Type", type}};
    if (no_cache) {
        reply.headers.push_back({"Cache-control", "no-cache"});
        reply.headers.push_back({"Pragma", "no-cache"});
    }
    return 0;
}
