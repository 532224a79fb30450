// Settings files come from the console (cluster and global files), from operators and from
// desktop directories (".session-info", "mavo.gold"): the text and the file reader must agree,
// never crash, and rewriting one key must leave every other setting as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "mavo/env.h"

namespace {

std::string g_dir;

bool write_file(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Lookups of missing files are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    g_dir = pelor_fuzz::scratch_dir("settings");
    // libFuzzer ends a timed run with exit(): the directory (emptied by every run) goes with it.
    atexit([] { rmdir(g_dir.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    MAVO::settings_map_t parsed;
    MAVO::Env::parse_settings(text, parsed);

    MAVO::Env::String from_string(text.c_str());
    const std::string path = g_dir + "/settings";
    if (!write_file(path, text))
        abort();
    MAVO::Env::File from_file(path);
    // Without NUL bytes the file reader and the text reader read the same grammar.
    const bool has_nul = text.find('\0') != std::string::npos;
    for (const auto& [key, value] : parsed) {
        const char* v = from_file.get(key.c_str());
        if (!has_nul && (!v || value != v))
            abort();
        (void)from_string.get(key.c_str());
        (void)from_file.get_int(key.c_str(), 0);
        (void)from_file.get_hex(key.c_str(), 0);
    }
    (void)pelor_env_version(from_file.get("MAVO_VERSION"));

    // Rewriting the first key (or a fixed one) keeps every other setting and reads back.
    std::string key = "PELOR_FUZZ_KEY";
    for (const auto& [k, v] : parsed)
        if (!k.empty() && k.find_first_of(std::string("= \t\r\n\0", 6)) == std::string::npos) {
            key = k;
            break;
        }
    const std::string value = "new value";
    int rc = MAVO::Env::replace_in_file(path, key, value);
    if (rc == 0) {
        MAVO::Env::File again(path);
        const char* v = again.get(key.c_str());
        if (!v || value != v)
            abort();
        if (!has_nul)
            for (const auto& [k, old] : parsed) {
                if (k == key)
                    continue;
                const char* now = again.get(k.c_str());
                if (!now || old != now)
                    abort();
            }
    }
    unlink(path.c_str());
    return 0;
}
