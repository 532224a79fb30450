// Stand-in for the product's image tools where a test needs a RAZ3 image with content, as a
// desktop's guest leaves it: every 64 KiB block of a raw file that holds a non-zero byte is
// written into the RAZ3 image at the given version (a block already mapped keeps its slot, a
// new one takes the next free slot). A missing image is created first, of the raw file's size
// rounded up to whole blocks, with a random signature and every block at version 1 ("never
// written").
//
//   raz3-fill IMAGE RAW VERSION [FIRST-BLOCK]
//     FIRST-BLOCK: the image block that the raw file's first block lands on (default 0).
//     Prints the number of blocks written.
//   raz3-fill -raw IMAGE
//     Writes the image's content to standard output as a raw disk (unmapped blocks as zeros).
// Exits 0, 20 for a bad command line, 85 on failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mavo/raz3.h"

namespace {

int fail(const std::string& text)
{
    fprintf(stderr, "raz3-fill: %s\n", text.c_str());
    return 85;
}

int dump(const std::string& image)
{
    MAVO::Raz3 img;
    if (img.open(image, MAVO::Raz3::MODE_READ) != 0)
        return fail("cannot open " + image);
    std::vector<char> buf(MAVO::Zur::BLOCK_BYTES);
    for (uint64_t b = 0; b < img.size(); ++b) {
        uint32_t slot = 0, version = 0;
        if (img.header()[MAVO::Zur::WORD_MAP + b] == MAVO::Zur::UNMAPPED)
            std::fill(buf.begin(), buf.end(), 0);
        else if (img.read_block(b, buf.data(), slot, version) != 0)
            return fail("cannot read block " + std::to_string(b) + " of " + image);
        if (fwrite(buf.data(), 1, buf.size(), stdout) != buf.size())
            return fail("cannot write the content");
    }
    return fflush(stdout) == 0 ? 0 : fail("cannot write the content");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "-raw") == 0)
        return dump(argv[2]);
    if (argc != 4 && argc != 5) {
        fputs("usage: raz3-fill IMAGE RAW VERSION [FIRST-BLOCK]\n", stderr);
        return 20;
    }
    const std::string image = argv[1], raw = argv[2];
    const long version = strtol(argv[3], nullptr, 10);
    const long first = argc == 5 ? strtol(argv[4], nullptr, 10) : 0;
    if (version < 2 || first < 0) {
        fputs("raz3-fill: VERSION must be 2 or more (1 means never written), FIRST-BLOCK not negative\n", stderr);
        return 20;
    }
    const int fd = open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return fail("cannot read " + raw);
    const uint64_t blocks = (uint64_t(st.st_size) + MAVO::Zur::BLOCK_BYTES - 1) / MAVO::Zur::BLOCK_BYTES;
    if (access(image.c_str(), F_OK) != 0) {
        unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN];
        const int r = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (r < 0 || read(r, sig, sizeof sig) != ssize_t(sizeof sig))
            return fail("cannot read /dev/urandom");
        close(r);
        if (MAVO::Raz3::create(image, uint32_t(first + blocks), sig, 1) != 0)
            return fail("cannot create " + image);
    }
    MAVO::Raz3 img;
    if (img.open(image, MAVO::Raz3::MODE_READ_WRITE) != 0)
        return fail("cannot open " + image);
    std::vector<char> buf(MAVO::Zur::BLOCK_BYTES);
    // The slots in use: this tool and the block transfers fill them from 0 on.
    uint64_t next_slot = 0, written = 0;
    for (uint64_t b = 0; b < img.size(); ++b)
        if (img.header()[MAVO::Zur::WORD_MAP + b] != MAVO::Zur::UNMAPPED)
            next_slot = std::max<uint64_t>(next_slot, img.header()[MAVO::Zur::WORD_MAP + b] + 1);
    for (uint64_t b = 0; b < blocks; ++b) {
        std::fill(buf.begin(), buf.end(), 0);
        if (pread(fd, buf.data(), buf.size(), off_t(b * MAVO::Zur::BLOCK_BYTES)) < 0)
            return fail("cannot read " + raw);
        bool zero = true;
        for (char c : buf)
            if (c) {
                zero = false;
                break;
            }
        if (zero)
            continue;
        const uint64_t block = uint64_t(first) + b;
        if (block >= img.size())
            return fail("block " + std::to_string(block) + " lies outside " + image);
        const uint32_t slot = img.header()[MAVO::Zur::WORD_MAP + block];
        const bool mapped = slot != MAVO::Zur::UNMAPPED;
        if (img.write_block(block, buf.data(), mapped ? slot : next_slot, uint32_t(version)) != 0)
            return fail("cannot write block " + std::to_string(block) + " of " + image);
        if (!mapped)
            ++next_slot;
        ++written;
    }
    close(fd);
    if (img.close() != 0)
        return fail("cannot close " + image);
    printf("%llu\n", (unsigned long long)written);
    return 0;
}
