#include "svc_setting.h"

#include <cstdlib>

#include "mavo/env.h"

namespace {

size_t read_size(const char* key, size_t def)
{
    const char* text = MAVO::env->get_empty(key);
    if (!text)
        return def;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (end == text || value == 0)
        return def;
    return size_t(value);
}

}  // namespace

namespace pelor_svc_setting {

size_t svc_max_body()
{
    static const size_t value = read_size("PELOR_SVC_MAX_MSG_LEN", size_t(64) << 20);
    return value;
}

size_t cm_max_body()
{
    static const size_t value = read_size("PELOR_CM_MAX_MSG_LEN", size_t(16) << 20);
    return value;
}

int tcp_connect_timeout_ms()
{
    // Read at every connection: connecting is rare and slow next to a settings lookup.
    return int(read_size("PELOR_TCP_CONNECT_TIMEOUT_MS", 30000));
}

}  // namespace pelor_svc_setting
