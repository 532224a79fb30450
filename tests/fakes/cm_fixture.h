// What the stand-ins fake-pelorprod (its in-process cluster master) and fake-cm share: the answer
// of a cluster master to a forwarded request, from a fixture directory or by calling the console,
// and the recording of every message as one file.
//
// Fixture layout (DIR):
//   mc_request: the console's answer comes from DIR/mc_request/<url as a file name> (query kept,
//   then without it; "/", "?", "&" and "=" become "_"), its result code from the same name +
//   ".code" (default 0; -32 and an empty reply when there is no fixture).
//   Any other request X: its own lines, "mavo_response: true" and DIR/X.reply; "mavo_error"
//   from DIR/X.error. A request whose key K has the value V takes DIR/X@K=V.reply instead when
//   that file exists (a second try that names what failed, say).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/http_client.h"
#include "mavo/map.h"
#include "mavo/mc_notify.h"

namespace pelor_fake {

inline bool read_text(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

inline std::string fixture_name(const std::string& url, bool with_query)
{
    std::string name = url.substr(url[0] == '/' ? 1 : 0);
    if (!with_query)
        name = name.substr(0, name.find('?'));
    for (char& c : name)
        if (c == '/' || c == '?' || c == '&' || c == '=')
            c = '_';
    return name;
}

// The answer to a forwarded request req (svc_id and svc_ipaddr among its lines) from fixture
// directory dir. "can_merge" is left to the caller when dir holds no can_merge.reply: the
// result is then empty.
inline std::string fixture_answer(const std::string& dir, const MAVO::Util::Map& req)
{
    const std::string& cmd = req["mavo_cmd"];
    std::ostringstream out;
    if (cmd == "mc_request") {
        std::string mdir = dir + "/mc_request/";
        std::string body, code_text;
        const std::string& url = req["url"];
        std::string name = fixture_name(url, true);
        bool found = !url.empty() && read_text(mdir + name, body);
        if (!found && !url.empty()) {
            name = fixture_name(url, false);
            found = read_text(mdir + name, body);
        }
        int code = -32;
        if (found)
            code = read_text(mdir + name + ".code", code_text) ? atoi(code_text.c_str()) : 0;
        out << "mc_response_code: " << code << "\n"
            << req.properties() << "mavo_response: true\n__DATA__\n"
            << body;
        return out.str();
    }
    std::string extra, err;
    if (cmd == "can_merge" && !read_text(dir + "/can_merge.reply", extra))
        return "";
    bool keyed = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        const std::string head = cmd + "@", tail = ".reply";
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string kv = name.substr(head.size(), name.size() - head.size() - tail.size());
        const size_t eq = kv.find('=');
        if (eq != std::string::npos && req.has(kv.substr(0, eq)) && req[kv.substr(0, eq)] == kv.substr(eq + 1)) {
            keyed = read_text(e.path().string(), extra);
            break;
        }
    }
    if (!keyed)
        read_text(dir + "/" + cmd + ".reply", extra);
    out << req.properties() << "mavo_response: true\n" << extra;
    if (read_text(dir + "/" + cmd + ".error", err) && atoi(err.c_str()) < 0)
        out << "mavo_error: " << atoi(err.c_str()) << "\n";
    return out.str();
}

// The cluster master's console call: GET of the url, or POST of the payload with "method: post",
// to the console on 127.0.0.1 (PELOR_TOMCAT_PORT over TLS, or 8080 in plain HTTP when
// MAVO_DBG_NO_SSL_TO_MC is set) with MAVO_CLUSTER_UUID as "Authorization". The answer holds the
// call's result, the request's own lines and the console's reply.
inline std::string mc_answer(const MAVO::Util::Map& req, MAVO::Log_func& flog)
{
    bool plain = MAVO::Mc::no_ssl_to_mc();
    std::string port = plain ? "8080" : MAVO::env->get_def("PELOR_TOMCAT_PORT", "8443");
    MAVO::Http::Client client("127.0.0.1", port, req["dbg.log_level"] == "dbg" ? PELOR_LOG_DBG : PELOR_LOG_INFO);
    if (!plain)
        client.set_ssl();
    client.add_property("Authorization", MAVO::env->get_str("MAVO_CLUSTER_UUID"));
    const std::string& url = req["url"];
    std::string reply;
    time_t start = time(nullptr);
    int rc = req["method"] == "post" ? client.post(url, req.data(), reply) : client.get(url, reply, false);
    time_t took = time(nullptr) - start;
    if (took > 10) {
        flog.ss << "worker was blocked for " << took << " seconds executing mc_request " << url;
        flog.log(PELOR_LOG_NOTE);
    }
    return "mc_response_code: " + std::to_string(rc) + "\n" + req.properties() + "mavo_response: true\n__DATA__\n" +
           reply;
}

// Writes text to dir/NNNNNN-<from>-<mavo_cmd>.txt exactly as given ("response" for an answer
// without mavo_cmd, "none" otherwise); seq counts the records. The scratch name matches no
// reader's pattern, so a reader sees only whole records.
inline void record_message(const std::string& dir, int& seq, const std::string& from, const std::string& text,
                           const MAVO::Util::Map& map)
{
    if (dir.empty())
        return;
    char name[64];
    snprintf(name, sizeof(name), "%06d", ++seq);
    std::string cmd = map["mavo_cmd"];
    if (cmd.empty())
        cmd = map.as_bool("mavo_response") ? "response" : "none";
    std::replace(cmd.begin(), cmd.end(), '/', '_');
    std::string path = dir + "/" + name + "-" + from + "-" + cmd + ".txt";
    std::string tmp = dir + "/.partial-" + name;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    rename(tmp.c_str(), path.c_str());
}

}  // namespace pelor_fake
