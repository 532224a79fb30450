// The record parser takes text from every peer of the system: it must never crash or throw.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "mavo/debug.h"
#include "mavo/map.h"

namespace {

// Reading every nested record and getter exercises the paths a consumer takes.
void walk(const MAVO::Util::Map& m, int depth)
{
    for (const auto& [key, value] : m.props()) {
        (void)m.as_int(key);
        (void)m.as_uint(key);
        (void)m.as_ulong_long(key);
        (void)m.as_bool(key);
        (void)m.as_double(key);
        (void)value;
    }
    if (depth < 64)
        for (const auto& inner : m.inner())
            walk(inner, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Malformed lines are logged with the whole text and a stack: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MAVO::Util::Map m;
    m.parse(reinterpret_cast<const char*>(data), size, '0');
    walk(m, 0);
    (void)MAVO::Util::hide_secrets(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> fields;
    MAVO::Util::split(fields, std::string(reinterpret_cast<const char*>(data), size), ':');
    return 0;
}
