// Private to the communication library: the limits of the framed protocols, as settings read
// once per process.
#pragma once

#include <cstddef>

namespace pelor_svc_setting {

// PELOR_SVC_MAX_MSG_LEN: largest node-service body accepted (default 64 MiB).
size_t svc_max_body();
// PELOR_CM_MAX_MSG_LEN: largest cluster-master body the node side accepts (default 16 MiB).
size_t cm_max_body();
// PELOR_TCP_CONNECT_TIMEOUT_MS: bound of one TCP connection attempt (default 30000).
int tcp_connect_timeout_ms();

}  // namespace pelor_svc_setting
