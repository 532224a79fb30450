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
    const std::string shown = MAVO::hide_secrets_in_query(text);
    for (const char* secret : {"password", "new_password", "pin"}) {
        auto it = params.find(secret);
        // A value that is the mark itself shows as the mark.
        if (it == params.end() || it->second.empty() || it->second == "<hidden>")
            continue;
        // A field of the shown text that is exactly the secret's, value and all, leaks it.
        const std::string field = std::string(secret) + "=" + it->second;
        for (size_t at = shown.find(field); at != std::string::npos; at = shown.find(field, at + 1)) {
            // Fields are cut at "&" and trimmed of blanks, as the parser does.
            size_t from = at, end = at + field.size();
            while (from > 0 && shown[from - 1] == ' ')
                --from;
            while (end < shown.size() && shown[end] == ' ')
                ++end;
            if ((from == 0 || shown[from - 1] == '&') && (end == shown.size() || shown[end] == '&'))
                abort();
        }
    }
    return 0;
}
