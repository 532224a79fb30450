// The call pattern that every console request of MAVO::Mc shares (library-internal).
#pragma once

#include <string>

#include "mavo/http_client.h"

namespace MAVO {
namespace Mc {
namespace detail {

// One console request over TLS at log level INFO, status line logged: GET, or POST of
// *post_body. `display` (when not empty) is what log lines show in place of the target.
int send(const std::string& host, const std::string& port, const std::string& target, const std::string& display,
         const MAVO::Http::Properties_t& props, std::string& reply, const std::string* post_body = nullptr);

// ERR "http[s]://" host ":" port shown " failed: " and the error's message.
void log_failure(const std::string& host, const std::string& port, const std::string& shown, int rc);

// url_encode of value, as a new text.
std::string enc(const std::string& value);

// The setting MAVO_CLUSTER_UUID; false after "failed to look up uuid" (ERR) when it is absent.
bool cluster_uuid(std::string& uuid);

}  // namespace detail
}  // namespace Mc
}  // namespace MAVO
