/*
 * Finds an alert's caption and text on disk, by name and language or in a given directory, and
 * reads them into the caller's strings. Both load_alert overloads choose a path with exists() and
 * hand it to read_alert_file, which returns 0, or -1 with both strings left as they were. An alert
 * file opens with two byte counts, followed by a newline, the caption, one separator byte and the
 * text.
 */
#include "mavo/alert.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mavo/debug.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct File_closer {
    // unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
    void operator()(FILE* f) const { fclose(f); }
};

// Reads exactly `size` bytes. The buffer grows with what actually arrives, so a header that
// announces more than the file holds fails without reserving that much memory.
bool read_exactly(FILE* f, ssize_t size, std::string& out) {
    if (size < 0) return false;
    out.clear();
    static constexpr size_t CHUNK = 1 << 16;
    size_t want = static_cast<size_t>(size);
    while (out.size() < want) {
        // A size of 150000 is read as 65536, 65536 and 18928 bytes; a size of 0 skips the loop and
        // succeeds with an empty string.
        size_t part = want - out.size() < CHUNK ? want - out.size() : CHUNK;
        size_t old = out.size();
        out.resize(old + part);
        size_t got = fread(out.data() + old, 1, part, f);
        out.resize(old + got);
        if (got < part) return false;
    }
    return true;
}

std::string etc_path() { return ETCPATH ? ETCPATH : ""; }

}  // namespace

namespace MAVO {
namespace Alerts {

int read_alert_file(const std::string& path, std::string& caption, std::string& text) {
    std::unique_ptr<FILE, File_closer> f(fopen(path.c_str(), "r"));
    if (!f) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "Using alert file " << path;
        flog.log(PELOR_LOG_INFO);
    }

    ssize_t caption_size = 0;
    ssize_t text_size = 0;
    int got = fscanf(f.get(), "%zd %zd", &caption_size, &text_size);
    if (got != 2) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to read caption, text sizes from %s: got %d instead of %d",
                         path.c_str(), got < 0 ? 0 : got, 2);
        return -1;
    }
    // The caption starts after the size line's newline; its own leading blanks belong to it.
    int c;
    while ((c = fgetc(f.get())) != EOF && c != '\n') {
    }

    std::string new_caption;
    std::string new_text;
    if (!read_exactly(f.get(), caption_size, new_caption)) {
        flog.ss << "failed to read caption from " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    fgetc(f.get());  // the separator
    if (!read_exactly(f.get(), text_size, new_text)) {
        flog.ss << "failed to read text from " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // Both parts are complete by now, so a caller never gets a new caption with an old text.
    caption.swap(new_caption);
    text.swap(new_text);
    return 0;
}

int load_alert(const char* name, const char* lang, std::string& caption, std::string& text,
               const std::string& home) {
    const std::string alert_name = name ? name : "";
    const std::string language = lang ? lang : "";

    std::string langs[2] = {language, ""};
    int n_langs = 1;
    // "en_US" is tried first and then "en"; a language of any other length is tried only as given.
    if (language.size() == 5) langs[n_langs++] = language.substr(0, 2);

    for (int i = 0; i < n_langs; ++i) {
        const std::string rel = "/alerts/" + langs[i] + "/" + alert_name + ".txt";
        for (int base = 0; base < 2; ++base) {
            if (base == 0 && home.empty()) continue;
            std::string path = (base == 0 ? home + "/.mavo" : etc_path()) + rel;
            // The first file that exists decides: if it is malformed, the result is -1 and no
            // later candidate is tried. For each language the one under home comes before ETCPATH.
            if (exists(path)) return read_alert_file(path, caption, text);
            if (MAVO::log.level_info()) {
                flog.ss << "Alert file " << path << " does not exist";
                flog.log(PELOR_LOG_INFO);
            }
        }
    }

    flog.ss << "No alert file found for " << alert_name << " in " << language;
    flog.log(PELOR_LOG_ERR);
    return read_alert_file(etc_path() + "/alerts/zh_CN/" + alert_name + ".txt", caption, text);
}

int load_alert(const char* directory, std::string& caption, std::string& text, int kind) {
    const char* file = kind == 2 ? "hints-text-message.txt" : kind == 1 ? "hints-text-close.txt" : "hints-text.txt";
    std::string path = std::string(directory ? directory : "") + "/" + file;
    if (exists(path)) return read_alert_file(path, caption, text);

    flog.ss << "Alert file " << path << " does not exist";
    // Kinds 1 and 2 have no substitute, so the caller gets -1 and unchanged strings. Any other
    // kind falls back to the restart alert. Either branch logs the message composed above, which
    // also empties flog's buffer.
    if (kind == 1 || kind == 2) {
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    flog.log(PELOR_LOG_ERR);
    return read_alert_file(etc_path() + "/alerts/zh_CN/mavo-restart.txt", caption, text);
}

}  // namespace Alerts
}  // namespace MAVO
