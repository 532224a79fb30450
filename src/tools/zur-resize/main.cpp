// pelor-zur-resize: grows the size word of a ZUR1, ZUR2 or RAZ3 header in place. It reads and
// writes the header itself and links nothing of the library (only its header-only layout
// constants), so that it keeps working on a node whose library is being replaced.
#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mavo/zur.h"

using namespace MAVO::Zur;

namespace {

struct Format {
  const char (&magic)[4];
  size_t header_len;
  uint32_t max_blocks;
};

const Format formats[] = {
    {MAGIC_ZUR1, ZUR1_HEADER_LEN, ZUR1_MAX_BLOCKS},
    {MAGIC_ZUR2, ZUR2_HEADER_LEN, ZUR2_MAX_BLOCKS},
    {MAGIC_RAZ3, RAZ3_HEADER_LEN, RAZ3_MAX_BLOCKS},
};

ssize_t pread_full(int fd, unsigned char* buf, size_t len, off_t offset = 0) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int usage() {
  fputs("usage: pelor-zur-resize <GUEST.IMG-path> <size-in-GB>\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  int gigs = atoi(argv[2]);
  if (gigs <= 0) return usage();

  int fd = open(argv[1], O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "pelor-zur-resize: failed to open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  // Only the header of the format whose magic the file has is looked at, and it is rewritten
  // in pieces: holding tens of megabytes at once would cost more than the I/O itself.
  unsigned char magic[MAGIC_LEN] = {};
  const bool has_word0 = pread_full(fd, magic, MAGIC_LEN) == static_cast<ssize_t>(MAGIC_LEN);
  const off_t length = lseek(fd, 0, SEEK_END);
  for (const Format& f : formats) {
    if (!has_word0 || !has_magic(magic, f.magic) || length < static_cast<off_t>(f.header_len)) continue;
    unsigned char word[4];
    if (pread_full(fd, word, 4, 4 * WORD_SIZE) != 4) continue;
    uint32_t blocks;
    memcpy(&blocks, word, 4);
    blocks = le32toh(blocks);
    int current = static_cast<int>(blocks / BLOCKS_PER_GB);
    // Compared as the 32-bit block count, as the tool always has.
    uint32_t wanted = static_cast<uint32_t>(gigs) * BLOCKS_PER_GB;
    if (blocks >= wanted) {
      fprintf(stderr, "pelor-zur-resize: new size must be larger than current size of %dGB\n",
              current);
      return 1;
    }
    int max_gigs = static_cast<int>(f.max_blocks / BLOCKS_PER_GB);
    if (gigs > max_gigs) {
      fprintf(stderr, "pelor-zur-resize: new size must not exceed %dGB\n", max_gigs);
      return 1;
    }
    const uint32_t w = htole32(wanted);
    std::vector<unsigned char> chunk(1 << 20);
    for (size_t at = 0; at < f.header_len;) {
      const size_t len = std::min(chunk.size(), f.header_len - at);
      errno = 0;
      if (pread_full(fd, chunk.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) {
        fprintf(stderr, "pelor-zur-resize: failed to resize: %s\n", errno ? strerror(errno) : "short read");
        return 1;
      }
      if (at == 0) memcpy(chunk.data() + 4 * WORD_SIZE, &w, 4);
      size_t done = 0;
      while (done < len) {
        ssize_t n = pwrite(fd, chunk.data() + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fprintf(stderr, "pelor-zur-resize: failed to resize: %s\n",
                  n < 0 ? strerror(errno) : "short write");
          return 1;
        }
        done += static_cast<size_t>(n);
      }
      at += len;
    }
    if (close(fd) != 0) {
      fprintf(stderr, "pelor-zur-resize: failed to resize: %s\n", strerror(errno));
      return 1;
    }
    printf("resized image to %dGB (from %dGB)\n", gigs, current);
    return 0;
  }
  fputs("pelor-zur-resize: unknown disk image type\n", stderr);
  return 1;
}
