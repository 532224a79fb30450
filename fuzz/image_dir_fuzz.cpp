// Image directories arrive by transfer from other nodes and the console: their "mavo.gold" and
// "mavo.gold.gpu" files, and image records in messages. Loading either must never crash or end
// the process, and a record written out and read back must describe the same image.
//
// Input: up to three parts separated by a line "@@": the "mavo.gold" file, the "mavo.gold.gpu"
// file and an image record ("key: value" lines). A missing part is a missing file or record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "mavo/disk_image.h"
#include "mavo/map.h"

namespace {

std::string g_dir;

void put(const std::string& path, const std::string* text)
{
    if (!text) {
        unlink(path.c_str());
        return;
    }
    FILE* f = fopen(path.c_str(), "w");
    if (!f || fwrite(text->data(), 1, text->size(), f) != text->size() || fclose(f) != 0)
        abort();
}

std::string serialized(const MAVO::Disk_image& image)
{
    std::ostringstream out;
    image.serialize(out);
    return out.str();
}

void use(MAVO::Disk_image& image)
{
    (void)image.details();
    (void)image.mtime();
    (void)image.uuid_chain();
    (void)image.is_gpu();
    (void)image.is_rud();
    (void)image.is_from_tevo();
    std::ostringstream out;
    image.to_env(out);
    image.serialize(out);
    if (!image.valid())
        return;
    (void)image.type();
    (void)image.version_merge();
    (void)image.gold_version().str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refused images are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    g_dir = pelor_fuzz::scratch_dir("image");
    // Empty layers of the first versions: enough for a chain to exist (and too short for RAZ3).
    std::string empty;
    for (const char* layer : {"GUEST.IMG", "GUEST-2.IMG", "GUEST-3.IMG"})
        put(g_dir + "/" + layer, &empty);
    // libFuzzer ends a timed run with exit(): the directory and its files go with it.
    atexit([] {
        for (const char* file : {"GUEST.IMG", "GUEST-2.IMG", "GUEST-3.IMG", "mavo.gold", "mavo.gold.gpu"})
            unlink((g_dir + "/" + file).c_str());
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t pos = 0;
    while (parts.size() < 2) {
        size_t sep = input.find("\n@@\n", pos);
        if (sep == std::string::npos)
            break;
        parts.push_back(input.substr(pos, sep + 1 - pos));
        pos = sep + 4;
    }
    parts.push_back(input.substr(pos));

    put(g_dir + "/mavo.gold", &parts[0]);
    put(g_dir + "/mavo.gold.gpu", parts.size() > 1 ? &parts[1] : nullptr);
    MAVO::Disk_image image(g_dir);
    use(image);
    if (image.valid()) {
        // A loaded image names a layer that can be asked for.
        (void)image.head();
        (void)image.version_exists(0);
    }

    if (parts.size() < 3)
        return 0;
    MAVO::Util::Map record;
    record.parse(parts[2], '0');
    MAVO::Disk_image fresh;
    if (fresh.deserialize(record) == 0) {
        use(fresh);
        // Written out and read back, a record is stable after its first normalisation.
        MAVO::Util::Map first;
        first.parse(serialized(fresh), '0');
        MAVO::Disk_image once;
        if (once.deserialize(first) != 0)
            abort();
        MAVO::Util::Map second;
        second.parse(serialized(once), '0');
        MAVO::Disk_image twice;
        if (twice.deserialize(second) != 0 || serialized(once) != serialized(twice) ||
            once.gold_version() != twice.gold_version())
            abort();
    }
    if (image.valid())
        (void)image.deserialize(record);  // an update of a loaded image: checked, never fatal

    // The version text of a gold image travels on its own too.
    mavo_gold_t gold;
    if (gold.parse(record["gold"]) == 0) {
        mavo_gold_t back;
        if (back.parse(gold.str()) != 0 || back != gold)
            abort();
    }
    return 0;
}
