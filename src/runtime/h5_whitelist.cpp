// The whitelist's pages are the console's JSON answers placed back to back; only the page
// count is read out of the first one, the rest passes through unchanged.
#include "h5_whitelist.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "mavo/debug.h"
#include "mavo/mc_notify.h"

namespace Runtime {

namespace {

// Every request must use the same page size, since the page count from the first answer holds only
// for that size.
const char* const rows = "30";

// The number behind "total": in the first answer; 0 when it cannot be read.
int page_count(const std::string& answer)
{
    const std::string key = "\"total\":";
    const size_t at = answer.find(key);
    if (at == std::string::npos) {
        MAVO::log.printf(PELOR_LOG_WARN, "Can't find the string: %s in json: %s!", key.c_str(), answer.c_str());
        return 0;
    }
    // For an answer with "total":3,"x":1 the rest begins 3,"x" and the comma is at 1, so atoi gets
    // "3". A result of 0 leaves the caller with the first page alone.
    const std::string rest = answer.substr(at + key.size());
    const size_t comma = rest.find(',');
    if (comma == std::string::npos || comma == 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "Can't find the string: \",\" in subjson: %s!", rest.c_str());
        return 0;
    }
    return atoi(rest.substr(0, comma).c_str());
}

}  // namespace

H5Whitelist4TQBrowser::~H5Whitelist4TQBrowser() { free(whitelist_buf); }

bool H5Whitelist4TQBrowser::initWhiteListOfTQBrowser()
{
    // The length word of a loaded block is at least 1, even for an empty text. When the first page
    // fails nothing is stored, so a later call asks again.
    if (whitelist_buf && *whitelist_buf > 0)
        return true;
    std::string text;
    if (MAVO::Mc::redirect_list(text, "1", rows) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Request H5 whitelist of TessaranBrowser failed, with pageNum: %s, rowNum:%s!",
                         "1", rows);
        return false;
    }
    const int pages = page_count(text);
    for (int page = 2; page <= pages; ++page) {
        std::string answer;
        const std::string number = std::to_string(page);
        if (MAVO::Mc::redirect_list(answer, number, rows) != 0) {
            MAVO::log.printf(PELOR_LOG_WARN,
                             "Request H5 whitelist of TessaranBrowser failed, with pageNum: %s / totalPageNum: %d, "
                             "rowNum:%s!",
                             number.c_str(), pages, rows);
            // The pages fetched so far are kept.
            break;
        }
        text += answer;
    }
    // Four bytes for the length word and one for the closing NUL, which calloc has already zeroed:
    // 100 bytes of text take a block of 105 with the length word 101.
    auto* block = static_cast<int32_t*>(calloc(1, text.size() + 5));
    if (!block) {
        MAVO::log.printf(PELOR_LOG_ERR, "malloc buffer failed in initWhiteListOfTQBrowser!");
        return false;
    }
    // The old block goes only once the new one exists, so a failed allocation leaves the member as
    // it was.
    free(whitelist_buf);
    whitelist_buf = block;
    *whitelist_buf = static_cast<int32_t>(text.size() + 1);
    memcpy(whitelist_buf + 1, text.data(), text.size());
    return true;
}

}  // namespace Runtime
