#include "raz3_info.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mavo/debug.h"
#include "mavo/raz3.h"
#include "mavo/zur.h"

using namespace MAVO::Zur;

namespace {

const char* const PROGRAM = "pelor-raz3-info";

double megabytes(uint32_t blocks) { return static_cast<double>(blocks) * BLOCK_BYTES / 1048576.0; }

uint64_t full_version(uint32_t carry, uint32_t version) {
    return (static_cast<uint64_t>(carry) << 32) | version;
}

void print_help() {
    printf("Usage: %s <options>\n", PROGRAM);
    printf("\n");
    printf("options:\n");
    printf("<file> [[<carry>:]<version>] - display internal RAZ3 information about file\n");
    printf("-cmp  <file1> <file2>        - looks for differences between two RAZ3 files\n");
    printf("-cmp_data  <file1> <file2>   - same as -cmp, but also shows some contents for differing blocks\n");
    printf("-diff <file1> <file2>        - verifies RAZ3 header and map information is consistent with file differences\n");
}

int report(const char* path, const char* since) {
    uint32_t since_carry = 0, since_version = 0;
    if (since) {
        // Text that is no number reads as 0, as operators have always typed it.
        const char* colon = strchr(since, ':');
        if (colon) {
            since_carry = static_cast<uint32_t>(strtoul(std::string(since, colon).c_str(), nullptr, 10));
            since_version = static_cast<uint32_t>(strtoul(colon + 1, nullptr, 10));
        } else {
            since_version = static_cast<uint32_t>(strtoul(since, nullptr, 10));
        }
    }
    MAVO::Raz3 image;
    if (image.open(path, MAVO::Raz3::MODE_READ) != 0) {
        fprintf(stderr, "failed to load info from %s\n", path);
        return 1;
    }
    const uint32_t* header = image.header();
    uint32_t size = le32toh(header[WORD_SIZE]);
    uint32_t allocated = le32toh(header[WORD_ALLOCATED]);
    const uint64_t since_full = full_version(since_carry, since_version);
    uint32_t changed = 0;
    for (uint32_t i = 0; i < RAZ3_MAX_BLOCKS; ++i)
        if (header[WORD_MAP + i] != UNMAPPED &&
            full_version(image.carry(), le32toh(header[RAZ3_WORD_VERSIONS + i])) > since_full)
            ++changed;

    printf("      filename: %s\n", path);
    printf("     signature: ");
    for (size_t i = 0; i < RAZ3_SIGNATURE_LEN; ++i) printf("%02X", image.raw_signature()[i]);
    printf("\n          size: %d blocks (%.2lf MB)\n", static_cast<int>(size), megabytes(size));
    printf("     allocated: %d blocks (%.2lf MB)\n", static_cast<int>(allocated), megabytes(allocated));
    printf(" highest block: %d\n", static_cast<int>(image.highest_allocated()));
    printf("       version: %u:%u\n", image.carry(), image.version_number());
    printf("blocks changed: %u blocks (%.2lf MB)\n", changed, megabytes(changed));
    // With nothing allocated this is 0/0 and prints as not-a-number, which operators know.
    printf("     %% changed: %.2lf%% (since %u:%u)\n",
           static_cast<double>(changed) * 100.0 / static_cast<double>(allocated), since_carry, since_version);
    return 0;
}

enum class Mode { cmp, cmp_data, diff };

// One side of a comparison: the open file and its read-only header mapping.
struct Side {
    const char* path;
    int fd = -1;
    const uint32_t* header = nullptr;

    explicit Side(const char* p) : path(p) {}
    ~Side() {
        if (header) munmap(const_cast<uint32_t*>(header), RAZ3_HEADER_LEN);
        if (fd >= 0) close(fd);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    bool open() {
        fd = pelor_raz3_open(path, O_RDONLY);
        if (fd < 0) return false;
        void* map = pelor_raz3_map(fd, PROT_READ);
        if (map == MAP_FAILED) {
            printf("failed to map %s: %s\n", path, strerror(errno));
            return false;
        }
        header = static_cast<const uint32_t*>(map);
        return true;
    }
    uint32_t word(size_t index) const { return le32toh(header[index]); }
    bool maps(uint32_t block) const { return word(WORD_MAP + block) != UNMAPPED; }

    // Seeks to the block's slot and reads it whole; prints why when that fails.
    bool read_block(uint32_t block, unsigned char* buffer, off_t& offset) const {
        offset = pelor_raz3_seek_block(fd, header, block);
        if (offset < 0) {
            printf("failed to seek to block %d in %s\n", static_cast<int>(block), path);
            return false;
        }
        size_t done = 0;
        while (done < BLOCK_BYTES) {
            ssize_t n = read(fd, buffer + done, BLOCK_BYTES - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != BLOCK_BYTES) {
            printf("failed to read block %d from %s\n", static_cast<int>(block), path);
            return false;
        }
        return true;
    }
};

int raz3_compare(const char* path1, const char* path2, Mode mode) {
    printf("Comparing %s and %s\n", path1, path2);
    Side a(path1), b(path2);
    if (!a.open() || !b.open()) return 1;
    if (memcmp(a.header + RAZ3_WORD_SIGNATURE, b.header + RAZ3_WORD_SIGNATURE, RAZ3_SIGNATURE_LEN) != 0) {
        printf("Signatures differ\n");
        return 1;
    }
    const uint32_t size = a.word(WORD_SIZE);
    if (size != b.word(WORD_SIZE)) {
        printf("Sizes differ\n");
        return 1;
    }
    if (mode != Mode::diff) {
        if (a.word(WORD_ALLOCATED) != b.word(WORD_ALLOCATED)) {
            printf("allocated differ\n");
            return 1;
        }
        if (a.word(RAZ3_WORD_CARRY) != b.word(RAZ3_WORD_CARRY)) {
            printf("carries differ\n");
            return 1;
        }
    }
    printf("Headers match, will now compare maps\n");

    std::unique_ptr<unsigned char[]> block_a(new (std::nothrow) unsigned char[BLOCK_BYTES]);
    std::unique_ptr<unsigned char[]> block_b(new (std::nothrow) unsigned char[BLOCK_BYTES]);
    if (!block_a || !block_b) {
        printf("failed to allocate scratch block\n");
        return 1;
    }
    printf("Maps match,    will now compare %d blocks\n", static_cast<int>(size));

    uint64_t baseline = 0;
    if (mode == Mode::diff) {
        uint32_t highest = 0;
        for (uint32_t i = 0; i < size; ++i)
            if (a.maps(i) && a.word(RAZ3_WORD_VERSIONS + i) > highest) highest = a.word(RAZ3_WORD_VERSIONS + i);
        printf("Baseline %s is at version %u:%u\n", path1, a.word(RAZ3_WORD_CARRY), highest);
        baseline = full_version(a.word(RAZ3_WORD_CARRY), highest);
    }

    for (uint32_t i = 0; i < size; ++i) {
        if (a.maps(i)) {
            off_t off_a = 0, off_b = 0;
            // A block only the baseline maps has no slot in the other file: its seek fails here.
            if (!a.read_block(i, block_a.get(), off_a) || !b.read_block(i, block_b.get(), off_b)) return 1;
            if (memcmp(block_a.get(), block_b.get(), BLOCK_BYTES) != 0) {
                if (mode == Mode::diff) {
                    if (full_version(b.word(RAZ3_WORD_CARRY), b.word(RAZ3_WORD_VERSIONS + i)) <= baseline) {
                        printf("ERROR: block %d differs, but version in %s not greater\n", static_cast<int>(i), path2);
                        continue;
                    }
                } else {
                    printf("block %d differs, offsets are %ld %ld\n", static_cast<int>(i), static_cast<long>(off_a),
                           static_cast<long>(off_b));
                    if (mode == Mode::cmp_data) {
                        fflush(stdout);
                        MAVO::log.data(path1, block_a.get(), 32);
                        MAVO::log.data(path2, block_b.get(), 32);
                    }
                }
            }
            printf("\nblock %d done\033[1A", static_cast<int>(i));
        } else if (b.maps(i)) {
            printf("%s added block: %d\n", path2, static_cast<int>(i));
        }
    }
    if (mode == Mode::diff)
        printf("\n");
    else
        printf("\nimages match      \n");
    return 0;
}

}  // namespace

int raz3_info_main(int argc, char** argv) {
    if (argc == 4) {
        const std::string flag = argv[1];
        Mode mode;
        bool compare = true;
        if (flag == "-cmp")
            mode = Mode::cmp;
        else if (flag == "-cmp_data")
            mode = Mode::cmp_data;
        else if (flag == "-diff")
            mode = Mode::diff;
        else
            compare = false;
        if (compare) {
            MAVO::log.start(argv[0], PROGRAM, PELOR_BUILD_STAMP, false);
            int status = raz3_compare(argv[2], argv[3], mode);
            fflush(stdout);
            return status;
        }
    }
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s <file> [[<carry>:]<version>]\n", argv[0]);
        return 1;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0) {
        print_help();
        return 1;
    }
    return report(argv[1], argc == 3 ? argv[2] : nullptr);
}
