// A branch control request from the data centre: the run_on_branch arguments that decide
// whether a check-in upload is queued, and the layer text that names a directory to remove.
// Neither may crash or throw; a layer text that passes names a directory two levels below
// ".mavo-apps", never above it; a queued upload's text stays four lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "branchd.h"
#include "fuzz_util.h"
#include "mavo/debug.h"
#include "mavo/map.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Branch::Branchd* d = new Branch::Branchd();
    const std::string text(reinterpret_cast<const char*>(data), size);
    MAVO::Util::Map request;
    request.parse(text);

    d->to_upload.clear();
    std::vector<std::string> args;
    int rc = d->special_handling(request, args);
    if (rc == -1) {
        if (d->to_upload.size() != 1)
            abort();
        const std::string& queued = d->to_upload.begin()->second;
        size_t lines = 0;
        for (char c : queued)
            lines += c == '\n';
        if (lines != 4)
            abort();
    } else if (rc != 0 || !d->to_upload.empty()) {
        abort();
    }

    AppLayer layer(request["app_layer"]);
    if (layer.names_one_directory()) {
        for (const std::string* part : {&layer.uuid, &layer.version})
            if (part->empty() || *part == "." || *part == ".." || part->find('/') != std::string::npos)
                abort();
    }
    return 0;
}
