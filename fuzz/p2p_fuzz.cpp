// Torrent files reach the distributor's directories from the console and from other nodes: the
// reader of a torrent file (size limit, bencoding limits, the torrent's name, info-hash and
// comment) and the data directory taken from the comment must refuse anything malformed
// without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "mavo/debug.h"
#include "p2p.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MAVO::log.set_level(PELOR_LOG_DISABLED);
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static pelor_fuzz::Memfile file("torrent");
    file.set(data, size);
    std::string name, hash, comment;
    if (!get_hash_info(file.path().c_str(), name, hash, comment)) {
        (void)comment_save_path(comment);
        (void)filter_fun(name + ".torrent");
        (void)is_resume_file(hash + ".resume");
    }
    return 0;
}
