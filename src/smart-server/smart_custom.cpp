// Events from clients, the customisation package and application layers: what a logged-in
// client takes from or hands to this node besides images.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A file name below the service home is built from these: one path component each.
bool is_one_component(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

int Smart_server::event()
{
    const std::string text = m_request["event"];
    const bool status = begins_with(text, "Server Status");
    if (MAVO::log.level() >= (status ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO)) {
        flog.ss << "received event: " << MAVO::Log::printable(text);
        flog.log(status ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO);
    }
    m_reporter.put_event(text);
    return send_success();
}

int Smart_server::events()
{
    std::vector<std::string> lines;
    const std::string& data = m_request.data();
    for (size_t pos = 0; pos < data.size();) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos)
            nl = data.size();
        lines.push_back(data.substr(pos, nl - pos));
        pos = nl + 1;
    }
    flog.ss << "events received: " << lines.size();
    flog.log(PELOR_LOG_INFO);
    for (const auto& line : lines) {
        if (line.empty()) {
            flog.ss << "received: empty";
            flog.log(PELOR_LOG_INFO);
            continue;
        }
        const bool status = begins_with(line, "Server Status");
        if (MAVO::log.level() >= (status ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO)) {
            flog.ss << "received: " << MAVO::Log::printable(line);
            flog.log(status ? PELOR_LOG_VERBOSE : PELOR_LOG_INFO);
        }
        m_reporter.put_event(line);
    }
    return send_success();
}

int Smart_server::get_mavo_custom()
{
    const std::string checksum = m_request["checksum"];
    const std::string path = MAVO::mc_user.home() + "/mavo-custom.zip";
    if (!MAVO::file_exists(path)) {
        failed(-PELOR_ERR_NOT_MODIFIED, "", "");
        return 0;
    }
    std::string digest;
    if (int rv = MAVO::Util::file_sha(path, digest); rv < 0) {
        failed(rv, "", "");
        return 0;
    }
    if (digest == checksum) {
        failed(-PELOR_ERR_NOT_MODIFIED, "", "");
        return 0;
    }
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        failed(-PELOR_ERR_SYSTEM, "", "");
        return 0;
    }
    MAVO::Smart::Msg reply;
    MAVO::Smart::Payload_out_file payload(fp, 0, nullptr);
    int rv = reply.send(m_socket, &payload);
    fclose(fp);
    if (rv == 0) {
        flog.ss << "Sent " << path << " with checksum " << digest;
        flog.log(PELOR_LOG_INFO);
    }
    return rv;
}

int Smart_server::get_app_layer()
{
    const std::string uuid = m_request["uuid"];
    const std::string version = m_request["version"];
    const std::string apps = MAVO::mc_user.home() + "/.mavo-apps/";
    const std::string settings = apps + uuid + "/" + version + "/.settings.mavo";
    if (!is_one_component(uuid) || !is_one_component(version)) {
        flog.ss << "fopen " << MAVO::Log::printable(settings) << " failed: not one path component each";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    FILE* fp = fopen(settings.c_str(), "rb");
    if (!fp) {
        flog.ss << "fopen " << settings << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        text.append(buf, n);
    const bool short_read = ferror(fp) != 0;
    fclose(fp);
    if (short_read) {
        flog.ss << "fread from " << settings << " failed";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    const std::string package = apps + "pkgs/" + uuid + "-" + version + ".zip";
    FILE* zip = fopen(package.c_str(), "rb");
    if (!zip) {
        flog.ss << "fopen " << package << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    MAVO::Smart::Msg reply;
    reply << "__DATA__\n" << text;
    MAVO::Smart::Payload_out_file payload(zip, 0, nullptr);
    int rv = reply.send(m_socket, &payload);
    fclose(zip);
    if (rv == 0) {
        flog.ss << "Sent " << settings << " and " << package;
        flog.log(PELOR_LOG_NOTE);
    }
    return rv;
}
