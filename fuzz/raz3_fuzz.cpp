// RAZ3 images arrive by transfer from other nodes: the header checks at open, the block map
// and the single-block I/O must hold for any header, and the summary read from the header must
// survive its record form.
//
// Input: bytes 0-2047 are written at the start of the header (magic, size, allocated, block
// map), bytes 2048-3071 at the per-block versions and bytes 3072-3107 at the carry and the
// signature; the first three words after that (if any) pick a block, a slot and a version for
// a write. The rest of the header and the four data slots behind it are zero.
//
// Every open maps and scans the whole 32 MiB header: the image is an in-memory file, opened by
// path as the product opens images, so that no page of it goes to a disk, and each input's write
// is undone before the next input (a header word it left would change what the next one tests).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "mavo/map.h"
#include "mavo/raz3.h"
#include "mavo/zur.h"

using namespace MAVO::Zur;

namespace {

int g_fd = -1;
std::string g_path;
constexpr uint64_t file_length = RAZ3_DATA_OFFSET + 4 * uint64_t(BLOCK_BYTES);

struct Piece {
    size_t from, len;
    uint64_t offset;
};
const Piece pieces[] = {
    {0, 2048, 0},
    {2048, 1024, 4 * RAZ3_WORD_VERSIONS},
    {3072, 36, 4 * RAZ3_WORD_CARRY},
};

uint32_t word_at(const uint8_t* data, size_t size, size_t at)
{
    uint32_t w = 0;
    if (at + 4 <= size)
        memcpy(&w, data + at, 4);
    return w;
}

void put_word(uint64_t word, uint32_t value)
{
    if (pwrite(g_fd, &value, 4, static_cast<off_t>(4 * word)) != 4)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refused headers and blocks are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    g_fd = memfd_create("GUEST.IMG", MFD_CLOEXEC);
    if (g_fd < 0 || ftruncate(g_fd, static_cast<off_t>(file_length)) != 0)
        abort();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Only the written pieces differ from one input to the next (the last input's write is
    // undone below); the rest of the header keeps its pages.
    static const std::vector<char> zeros(2048);
    for (const Piece& p : pieces) {
        if (pwrite(g_fd, zeros.data(), p.len, static_cast<off_t>(p.offset)) != static_cast<ssize_t>(p.len))
            abort();
        if (size > p.from) {
            size_t n = size - p.from < p.len ? size - p.from : p.len;
            if (pwrite(g_fd, data + p.from, n, static_cast<off_t>(p.offset)) != static_cast<ssize_t>(n))
                abort();
        }
    }

    const uint32_t pick_block = word_at(data, size, 3108);
    const uint32_t pick_slot = word_at(data, size, 3112);
    const uint32_t pick_version = word_at(data, size, 3116);

    // The C interface the transfer helpers use.
    int raw = pelor_raz3_open(g_path.c_str(), O_RDONLY);
    if (raw >= 0) {
        void* map = pelor_raz3_map(raw, PROT_READ);
        if (map != MAP_FAILED) {
            const uint32_t* header = static_cast<const uint32_t*>(map);
            for (uint64_t block : {uint64_t(0), uint64_t(1), uint64_t(pick_block), uint64_t(RAZ3_MAX_BLOCKS)}) {
                off_t at = pelor_raz3_seek_block(raw, header, block);
                if (at >= 0 && (static_cast<uint64_t>(at) < RAZ3_DATA_OFFSET || block >= RAZ3_MAX_BLOCKS))
                    abort();
            }
            munmap(map, RAZ3_HEADER_LEN);
        }
        close(raw);
    }

    // One open (its whole-header scan is the slow part) serves the reads and the write.
    MAVO::Raz3 image;
    if (image.open(g_path, MAVO::Raz3::MODE_READ_WRITE) != 0)
        return 0;
    if (image.size() > RAZ3_MAX_BLOCKS)
        abort();  // the open checks keep every block number of the map inside the header
    std::vector<char> buffer(BLOCK_BYTES);
    for (uint64_t block : {uint64_t(0), uint64_t(1), uint64_t(pick_block)}) {
        uint32_t slot = 0, version = 0;
        if (image.read_block(block, buffer.data(), slot, version) == 0 &&
            (block >= image.size() || slot >= image.size() || raz3_slot_offset(slot) + BLOCK_BYTES > file_length))
            abort();
    }
    (void)image.gold_version();
    (void)image.size_in_gigs();
    (void)image.is_empty();

    // The summary as a record, read back, is the same image.
    std::ostringstream out;
    image.serialize(out);
    MAVO::Util::Map record;
    record.parse(out.str(), '0');
    MAVO::Raz3 copy;
    if (copy.deserialize(record) != 0 || !image.equals(copy) || !image.is_compatible_with(copy) ||
        copy.signature() != image.signature())
        abort();

    // One block write at the picked place, and what the map says afterwards.
    if (size < 3120)
        return 0;
    std::fill(buffer.begin(), buffer.end(), 'w');
    if (image.write_block(pick_block, buffer.data(), pick_slot, pick_version) == 0) {
        if (pick_block >= image.size() || pick_slot >= image.size())
            abort();
        uint32_t slot = 0, version = 0;
        if (image.read_block(pick_block, buffer.data(), slot, version) != 0 || slot != pick_slot ||
            version != pick_version || buffer[0] != 'w')
            abort();
    }
    image.close();
    // The write's traces: its map and version words (they may lie outside the pieces) and its
    // data, which may have grown the file up to the slot it picked.
    if (pick_block < RAZ3_MAX_BLOCKS) {
        put_word(WORD_MAP + pick_block, 0);
        put_word(RAZ3_WORD_VERSIONS + pick_block, 0);
    }
    if (ftruncate(g_fd, static_cast<off_t>(RAZ3_DATA_OFFSET)) != 0 ||
        ftruncate(g_fd, static_cast<off_t>(file_length)) != 0)
        abort();
    return 0;
}
