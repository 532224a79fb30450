// The local API's query words ("/desktop-op", "/configure", "/img-op", "/sambainfo") come from
// any program of the device: each reader takes any text, and what it reads back is what the
// text says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api_queries.h"
#include "mavo/org.h"

namespace {

// The name as the request wrote it, "#org-0" removed.
bool named_by(const std::string& written, const std::string& name)
{
    return MAVO::Util::trimmed_org0(written) == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    Desktop_op_query op;
    if (parse_desktop_op(text, op)) {
        const std::string word = op.word;
        if (text.compare(0, word.size() + 1, word + ",") != 0 || !named_by(text.substr(word.size() + 1), op.name))
            abort();
        // The word alone decides the operation, whatever name follows it.
        Desktop_op_query again;
        if (!parse_desktop_op(word + ",x", again) || again.op != op.op || strcmp(again.word, op.word) != 0)
            abort();
    }

    size_t bad;
    const auto pairs = parse_configure(text, bad);
    std::string joined;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& p = pairs[i];
        if (p.key.find_first_of("=,") != std::string::npos || p.value.find(',') != std::string::npos)
            abort();
        joined += (i ? "," : "") + p.key + "=" + p.value;
    }
    if (bad == std::string::npos) {
        // Every pair read: they are the whole text, a last comma aside.
        if (joined != text && joined + "," != text)
            abort();
    } else {
        // The pairs before the one without "=" are the text up to it.
        if (bad > text.size() || text.substr(bad, text.find(',', bad) - bad).find('=') != std::string::npos ||
            text.compare(0, joined.size(), joined) != 0)
            abort();
    }

    for (const std::string& query : {text, "?" + text}) {
        std::string target;
        int img = parse_img_op(query, target);
        if (img < 0 || img > 4 || ((img == 2 || img == 4) && !named_by(query.substr(13), target)) ||
            ((img == 1 || img == 3) && !target.empty()))
            abort();
        std::string user;
        if (parse_sambainfo_user(query, user) && query.find("," + user) == std::string::npos)
            abort();
    }
    return 0;
}
