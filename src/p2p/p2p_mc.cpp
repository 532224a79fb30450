// The console link of a node: the image list and torrent files from the web management console
// over verified TLS (the library's HTTP client), and the polling step of the session loop.
#include "p2p_mc.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/mc.h"
#include "p2p.h"
#include "p2p_svc.h"

// Keeps a node's torrent files in step with the console's image list. mc_request_update fetches
// the list and gives each line to parse, which decides whether a changed image is to be replaced;
// if so, the old torrent is deleted and mc_request_torrent writes the new one into the same
// directory. Both fetches go through mc_client_request, which refuses on the cluster master and
// reads the console's address from its file before each request. McClient wraps the HTTP client
// beneath them.
std::string cm_ipaddr;
std::string cm_port = "8443";

McClient::McClient(const std::string& host, const std::string& port, pelor_log_level_t level)
    : m_host(host), m_port(port), m_log_level(level), m_url_header("https://" + host + ":" + port)
{
}

// Each call builds a new HTTP client, so nothing of the connection is carried over. What does
// carry over is in the members: the properties go out with each request, and a POST takes its body
// from m_body, which post() must set first.
int McClient::request(bool post, const std::string& url, std::vector<char>& reply, bool quiet)
{
    MAVO::Http::Client c(m_host, m_port, m_log_level);
    if (m_use_ssl)
        c.set_ssl();
    if (m_any_tls)
        c.support_ssl_v2();
    // The console's requests name the host alone: the request line already carries the port.
    c.set_host_header(m_host);
    // Nothing the console sends is larger than a torrent file.
    c.set_max_body(kFileLimit);
    for (const auto& [name, value] : m_props)
        c.add_property(name, value);
    int rc;
    if (post) {
        // An empty body is sent as a GET (with a warning) by the client itself.
        std::string text;
        rc = c.post(url, m_body, text);
        reply.assign(text.begin(), text.end());
    } else {
        rc = c.get(url, reply, quiet);
    }
    // Merged even when the request failed. A header that this reply lacks keeps its value from an
    // earlier request on the same object.
    for (const auto& [name, value] : c.headers())
        m_headers[name] = value;
    return rc;
}

// The reply is overwritten whatever the result, so a caller has to look at the return code before
// using the text.
int McClient::get(const std::string& url, std::string& reply, bool quiet)
{
    std::vector<char> bytes;
    int rc = request(false, url, bytes, quiet);
    if (bytes.empty())
        reply.clear();
    else
        reply.assign(bytes.begin(), bytes.end());
    return rc;
}

int McClient::get(const std::string& url, std::vector<char>& reply, bool quiet) { return request(false, url, reply, quiet); }

int McClient::post(const std::string& url, const std::string& body, std::string& reply)
{
    m_body = body;
    std::vector<char> bytes;
    int rc = request(true, url, bytes, false);
    reply.assign(bytes.begin(), bytes.end());
    return rc;
}

// The file is touched only after a successful request: on a negative code, such as -32 for an
// unexpected status, the old content stays.
int McClient::get_to_file(const std::string& url, const std::string& path)
{
    std::vector<char> bytes;
    int rc = request(false, url, bytes, false);
    if (rc < 0)
        return rc;
    if (save_file(path, bytes) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to write %zu byte/s to %s", bytes.size(), path.c_str());
        return -1;
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "wrote %zu byte/s to %s", bytes.size(), path.c_str());
    return 0;
}

namespace {

// The console's address from the address file; false (after its log line) when it is not there.
bool read_cm_address(std::string& out)
{
    std::string path = MAVO::Mc::address_file();
    MAVO::Env::File f(path);
    if (!f.exists()) {
        MAVO::log.printf(PELOR_LOG_INFO, "Waiting for %s", path.c_str());
        return false;
    }
    // An empty value counts as missing, otherwise the URL would be built without a host.
    const char* addr = f.get("PELOR_MAVO_CMADDR");
    if (!addr || !*addr) {
        MAVO::log.printf(PELOR_LOG_WARN, "Cannot load PELOR_MAVO_CMADDR from %s", path.c_str());
        return false;
    }
    out = addr;
    return true;
}

}  // namespace

// Returns 0 on success, -1 when this host is the cluster master or no address can be read (the
// reply is then untouched), else the client's negative code. Since the address is read anew each
// time, a changed file takes effect with the next request.
int mc_client_request(const std::string& path, std::string& reply)
{
    if (local_is_cm()) {
        MAVO::log.printf(PELOR_LOG_INFO, "local is cm ,don't support request");
        return -1;
    }
    std::string addr;
    if (!read_cm_address(addr))
        return -1;
    cm_ipaddr = addr;
    McClient c(cm_ipaddr, cm_port, PELOR_LOG_INFO);
    int rc = c.get(c.get_urlheader() + path, reply, false);
    // mavo_status records the code and hands the same value back.
    if (rc < 0)
        return c.mavo_status(rc);
    return 0;
}

// A failed request or an empty answer changes nothing; it is not read as a list without images.
// The result of parse is dropped on purpose of the loop: one bad line does not keep the following
// ones from being handled.
void mc_request_update(const std::string& dir, lt::session& ses, int force)
{
    std::string answer;
    if (mc_client_request("/mc/unauth/getallgold", answer) != 0 || answer.empty())
        return;
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t lf = answer.find('\n', pos);
        // The last line needs no line feed. For "a|1\nb|2" the first pass takes 0 to 3, the second
        // starts at 4 and ends at the size, 7; pos becomes 8 and the loop stops.
        if (lf == std::string::npos)
            lf = answer.size();
        std::string line = answer.substr(pos, lf - pos);
        if (!line.empty())
            parse(line, dir, ses, force);
        pos = lf + 1;
    }
}

// Takes "name|hash". Returns -1 only for a malformed line or name; 0 covers an unchanged image, a
// postponed update and an attempted one, as the outcome of the fetch is only logged.
int parse(const std::string& specifier, const std::string& dir, lt::session& ses, int force)
{
    MAVO::log.printf(PELOR_LOG_VERBOSE, "parsing-info:%s", specifier.c_str());
    std::vector<std::string> fields;
    size_t start = 0;
    // Empty fields are kept: "img|ab" gives two fields, "img||ab" three and "img" one, and the
    // last two are refused below.
    for (;;) {
        size_t bar = specifier.find('|', start);
        fields.push_back(specifier.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    if (fields.size() != 2) {
        MAVO::log.printf(PELOR_LOG_ERR, "need 2 fields in gold request specifier: %s", specifier.c_str());
        return -1;
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "parsing: %s", specifier.c_str());
    const std::string& name = fields[0];
    // The name becomes part of paths below dir in the calls that follow, so this check has to stay
    // ahead of them.
    if (!valid_image_name(name)) {
        MAVO::log.printf(PELOR_LOG_ERR, "gold image name from the console is not a file name: %s", specifier.c_str());
        return -1;
    }
    if (!torrent_is_change(name, fields[1]))
        return 0;
    bool downloading = is_gold_downloding(name.c_str());
    bool autoupdate = is_gold_autoupdate(name);
    // Tested before force, so even a forced update leaves a running desktop's image alone. The
    // hash still differs at the next poll, which tries again.
    if (desktop_is_running(dir, name)) {
        MAVO::log.printf(PELOR_LOG_INFO, "torrent is change %s,but the desktop is running, no update", name.c_str());
        return 0;
    }
    // Without force, a changed image is replaced only if it is being downloaded, where the old
    // torrent is out of date, or is on the autoupdate list.
    if (force || downloading || autoupdate) {
        MAVO::log.printf(PELOR_LOG_INFO, "torrent is change %s", name.c_str());
        delete_torrent(dir, ses, name, false);
        mc_request_torrent(dir, name, nullptr);
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "torrent is change %s,but don't need update", name.c_str());
    }
    return 0;
}

// The user appears in the log only and is not sent. The request carries the encoded name, the file
// the plain one: "win 10" is asked for as "win+10" and stored as "win 10.torrent".
int mc_request_torrent(const std::string& dir, const std::string& name, const char* user)
{
    if (!valid_image_name(name)) {
        MAVO::log.printf(PELOR_LOG_ERR, "gold image name is not a file name: %s", name.c_str());
        return -1;
    }
    char encoded[512];
    URLEncode(name.c_str(), int(name.size()), encoded, sizeof(encoded));
    MAVO::log.printf(PELOR_LOG_INFO, "user:%s", user ? user : "");
    MAVO::log.printf(PELOR_LOG_INFO, "encode goldname:%s", encoded);
    std::string answer;
    // An empty answer counts as a failure, so it cannot replace a good torrent file with an empty
    // one.
    if (mc_client_request(std::string("/mc/unauth/gettorrent?name=") + encoded, answer) != 0 || answer.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to get torrent from server");
        return -1;
    }
    // Joined, not glued: a configured directory without its final '/' must not name a sibling.
    return file(path_append(dir, name + ".torrent"), answer);
}

int mc_request_torrent(const std::string& dir, const std::string& image, const std::string& user)
{
    // The conditional yields a const char*, which selects the other overload; a std::string here
    // would make the function call itself.
    return mc_request_torrent(dir, image, user.empty() ? nullptr : user.c_str());
}

// Written under a scratch name and renamed, so a directory scan never meets half a torrent.
int file(const std::string& path, const std::string& content)
{
    if (save_file(path, std::vector<char>(content.begin(), content.end())) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "ofstream %s failed", path.c_str());
        return -1;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "wrote %zu byte/s to %s", content.size(), path.c_str());
    return 0;
}

// Encodes as a form field does: a space becomes '+', and '/' (0x2F) becomes "%2F" from its high
// half 2 and low half 15. Returns the length written, without the closing zero; on null or empty
// arguments it returns 0 and leaves dst untouched.
int URLEncode(const char* src, int src_len, char* dst, int dst_len)
{
    if (!src || src_len <= 0 || !dst || dst_len <= 0)
        return 0;
    static const char hex[] = "0123456789ABCDEF";
    int out = 0;
    for (int i = 0; i < src_len && out < dst_len - 1; ++i) {
        // As a signed char, a byte above 127 would be negative and so would its index into hex.
        unsigned char c = static_cast<unsigned char>(src[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            dst[out++] = char(c);
        } else if (c == ' ') {
            dst[out++] = '+';
        } else {
            // An escape takes three bytes and the closing zero a fourth, so it is written whole or
            // not at all: with dst_len 8 and out 5 it would fill 5 to 7 and leave no room for the
            // zero.
            if (out + 3 >= dst_len) {
                dst[out] = 0;
                return 0;
            }
            dst[out++] = '%';
            dst[out++] = hex[c >> 4];
            dst[out++] = hex[c & 15];
        }
    }
    dst[out] = 0;
    return out;
}

// Judged by the presence of the desktop's PORT-guestsvc entry alone; a stat that fails for
// whatever reason counts as not running.
bool desktop_is_running(const std::string& dir, const std::string& name)
{
    struct stat st;
    return stat(path_append(dir, name + "/PORT-guestsvc").c_str(), &st) == 0;
}

// When the address cannot be read, out keeps the last known one.
void refresh_peer_info(std::string& out)
{
    std::string addr;
    if (read_cm_address(addr))
        out = addr;
}

// True means the address file is not there yet and the caller should ask again. False ends the
// waiting but does not promise an address: on the cluster master, or when the file holds none, out
// is unchanged.
bool wait_db_address(std::string& out)
{
    if (local_is_cm()) {
        MAVO::log.printf(PELOR_LOG_INFO, "local is cm ,don't support request");
        return false;
    }
    if (!MAVO::file_exists(MAVO::Mc::address_file())) {
        MAVO::log.printf(PELOR_LOG_INFO, "Waiting for %s", MAVO::Mc::address_file().c_str());
        return true;
    }
    refresh_peer_info(out);
    return false;
}
