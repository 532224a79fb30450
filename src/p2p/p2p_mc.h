// The console client of the distributor: one HTTPS request per McClient, to the console named
// by the cluster-master address file, port 8443.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"
#include "mavo/http_client.h"
#include "p2p.h"

extern std::string cm_ipaddr;
extern std::string cm_port;

class McClient {
public:
    McClient(const std::string& host, const std::string& port, pelor_log_level_t level);

    void add_property(const std::string& name, const std::string& value) { m_props.emplace_back(name, value); }
    // 0 for status 200, -23 for 401 and 422, -32 for any other, or the transport's negative code.
    int request(bool post, const std::string& url, std::vector<char>& reply, bool quiet);
    int get(const std::string& url, std::string& reply, bool quiet);
    int get(const std::string& url, std::vector<char>& reply, bool quiet);
    int post(const std::string& url, const std::string& body, std::string& reply);
    int get_to_file(const std::string& url, const std::string& path);
    int mavo_status(int code) { return m_last_status = code; }
    const std::string& get_urlheader() const { return m_url_header; }
    const std::map<std::string, std::string>& headers() const { return m_headers; }

private:
    std::string m_host;
    std::string m_port;
    bool m_use_ssl = true;
    bool m_any_tls = true;
    pelor_log_level_t m_log_level;
    int m_last_status = 0;
    std::string m_body;
    std::string m_url_header;
    std::vector<std::pair<std::string, std::string>> m_props;
    std::map<std::string, std::string> m_headers;
};

int mc_client_request(const std::string& path, std::string& reply);
int parse(const std::string& specifier, const std::string& dir, lt::session& ses, int force);
int mc_request_torrent(const std::string& dir, const std::string& name, const char* user);
// Written whole or not at all (scratch file renamed over the old one).
int file(const std::string& path, const std::string& content);
int URLEncode(const char* src, int src_len, char* dst, int dst_len);
bool desktop_is_running(const std::string& dir, const std::string& name);
bool wait_db_address(std::string& out);
