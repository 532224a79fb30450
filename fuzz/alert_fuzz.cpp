// Alert and hint files are replaced by operators (translations) and hint files come with
// desktop images: a file of any content must be read or refused, never crash or allocate what
// its header merely announces; a file that is read gives exactly the sizes it declared.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"

#include "mavo/alert.h"

namespace {
pelor_fuzz::Memfile* g_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refused files are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    g_file = new pelor_fuzz::Memfile("pelor-fuzz-alert");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_file->set(data, size);
    std::string caption = "old caption", text = "old text";
    int rc = MAVO::Alerts::read_alert_file(g_file->path(), caption, text);
    if (rc != 0) {
        if (rc != -1 || caption != "old caption" || text != "old text")
            abort();  // a refused file leaves both as they were
        return 0;
    }
    // What was read fits in the file, and matches the declared sizes.
    long long want_caption = -1, want_text = -1;
    std::string head(reinterpret_cast<const char*>(data), size);
    if (sscanf(head.c_str(), "%lld %lld", &want_caption, &want_text) != 2)
        abort();
    if (caption.size() + text.size() > size || static_cast<long long>(caption.size()) != want_caption ||
        static_cast<long long>(text.size()) != want_text)
        abort();
    return 0;
}
