// The local API's query texts come from any program of the device: the parameter parser takes
// any text, and what the request log shows of it never holds a secret value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "mavo/http_request.h"
#include "mavotevod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> params;
    if (Mavotevod::http_params_parser(text, params) != 0)
        abort();
    for (const auto& [key, value] : params)
        if (key.find('&') != std::string::npos || value.find('&') != std::string::npos ||
            value.find('=') != std::string::npos)
            abort();
    // Every parsed secret must be hidden in the log form of the same text.
    const std::string shown = MAVO::hide_query_secrets(text);
    for (const char* secret : {"password", "new_password", "pin"}) {
        auto it = params.find(secret);
        if (it != params.end() && !it->second.empty() && it->second.find("<hidden>") == std::string::npos &&
            shown.find(std::string(secret) + "=" + it->second) != std::string::npos)
            abort();
    }
    return 0;
}
