/*
 * Turns the text of a local API request into an operation, a name or a list of pairs, and hands it
 * back without running anything. The parsers share no state and need no call order. The desktop
 * and configure parsers expect text without the question mark, while the img-op and sambainfo ones
 * insist on a leading one and strip it.
 */
#include "api_queries.h"

#include <cstring>

#include "mavo/map.h"
#include "mavo/org.h"
#include "mavotevod.h"

namespace {

struct Op_word {
    const char* word;
    int op;
};

// In the order they are tried; the comma after the word keeps "download" apart from
// "download-finished" and "launch" from "launch_nofull".
const Op_word op_words[] = {
    {"launch", 1},     {"launch_nofull", 1}, {"foreground", 1},           {"shutdown", TEVO_OP_SHUTDOWN},
    {"download-finished", TEVO_OP_DOWNLOAD_FINISHED}, {"abort", TEVO_OP_ABORT},
    {"download-terminated", TEVO_OP_DOWNLOAD_TERMINATED}, {"revert", TEVO_OP_REVERT},
    {"delete", TEVO_OP_DELETE}, {"download", TEVO_OP_DOWNLOAD}, {"resume", TEVO_OP_RESUME},
    {"upload", TEVO_OP_UPLOAD}, {"info", TEVO_OP_INFO},     {"update", TEVO_OP_UPDATE},
};

}  // namespace

bool parse_desktop_op(const std::string& text, Desktop_op_query& q)
{
    for (const Op_word& w : op_words) {
        const size_t n = strlen(w.word);
        // The size test comes first so that text[n] is a real character. For "download,win10" n is
        // 8, the comma is at index 8 and the name starts at 9. "launch," also matches, with an
        // empty name.
        if (text.size() > n && text.compare(0, n, w.word) == 0 && text[n] == ',') {
            q.word = w.word;
            q.op = w.op;
            q.name = text.substr(n + 1);
            MAVO::Util::trim_org0(q.name);
            return true;
        }
    }
    return false;
}

std::vector<Configure_pair> parse_configure(const std::string& query, size_t& bad)
{
    std::vector<Configure_pair> pairs;
    bad = std::string::npos;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find(',', start);
        std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t eq = pair.find('=');
        // "a=1,b,c=3" yields one pair and bad = 4, and c=3 is not read. A comma at the very end is
        // accepted, because start then equals the size.
        if (eq == std::string::npos) {
            bad = start;
            break;
        }
        pairs.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return pairs;
}

int parse_img_op(const std::string& query, std::string& target)
{
    if (query.empty() || query[0] != '?')
        return 0;
    const std::string text = query.substr(1);
    // compare stops at the end of a shorter text, which then simply differs from the word.
    auto starts = [&](const char* w) { return text.compare(0, strlen(w), w) == 0; };
    int op = 0;
    if (starts("gold_list")) {
        op = Mavotevod::IMG_OP_GOLD_LIST;
    } else if (starts("gold_delete,")) {
        op = Mavotevod::IMG_OP_GOLD_DELETE;
        // 12 is the length of "gold_delete,"; "user_delete," is equally long.
        target = text.substr(12);
    } else if (starts("user_list")) {
        op = Mavotevod::IMG_OP_USER_LIST;
    } else if (starts("user_delete,")) {
        op = Mavotevod::IMG_OP_USER_DELETE;
        target = text.substr(12);
    }
    if (op == Mavotevod::IMG_OP_GOLD_DELETE || op == Mavotevod::IMG_OP_USER_DELETE)
        MAVO::Util::trim_org0(target);
    return op;
}

bool parse_sambainfo_user(const std::string& query, std::string& user)
{
    if (query.empty() || query[0] != '?')
        return false;
    std::vector<std::string> fields;
    MAVO::Util::split(fields, query.substr(1), ',');
    if (fields.size() < 2)
        return false;
    user = fields[1];
    return true;
}
