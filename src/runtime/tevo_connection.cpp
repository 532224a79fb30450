// The client-device daemon's local HTTP interface, and the share information's one parser.
#include "tevo_connection.h"

#include <cstdlib>
#include <cstring>

#include "configuration.h"
#include "guest_io.h"
#include "mavo/debug.h"
#include "mavo/http_client.h"

namespace Runtime {

int Tevo_connection::sambainfo(const std::string& user, std::string& out)
{
    return send("/sambainfo", "username," + user, out);
}

int Tevo_connection::send(const std::string& path, const std::string& params, std::string& out)
{
    std::string encoded;
    MAVO::Http::url_encode(params, encoded);
    const std::string target = path + "?" + encoded;
    MAVO::log.printf(PELOR_LOG_VERBOSE, "tevo_cmd: %s", target.c_str());
    MAVO::Http::Client client("127.0.0.1", "48603", PELOR_LOG_INFO);
    out.clear();
    const int rv = client.get(target, out);
    MAVO::log.printf(PELOR_LOG_VERBOSE, "tevo_out: %s,  rv:%d", hide_share_password(out).c_str(), rv);
    return rv;
}

Share_info parse_share_info(const std::string& text)
{
    Share_info info;
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    if (first == std::string::npos || last == first)
        return info;
    info.user = text.substr(0, first);
    info.password = text.substr(first + 1, last - first - 1);
    info.flag = atoi(text.c_str() + last + 1) != 0;
    return info;
}

std::string hide_share_password(const std::string& text)
{
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    if (first == std::string::npos)
        return text;
    // With one ":" the rest may still be a password.
    return text.substr(0, first + 1) + "<hidden>" + (last == first ? "" : text.substr(last));
}

void fill_share_block(char* block, const Share_info& info, const std::string& host)
{
    memset(block, 0, cloud_disk_block_size);
    put_text(block, 254, info.user);
    block[254] = info.flag ? 1 : 0;
    block[255] = state.tevo_mode != 0 ? 1 : 0;
    put_text(block + 256, 256, info.password);
    put_text(block + 512, 256, host);
}

}  // namespace Runtime
