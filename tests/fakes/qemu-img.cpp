// Stand-in for the product's own qemu-img copy: "create -f raz3" makes a RAZ3 image with the
// library's RAZ3 code (every block at version 1, as the product's tool leaves it); every other
// command goes to the system's qemu-img unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mavo/raz3.h"

namespace {

const char* const REAL_QEMU_IMG = "/usr/bin/qemu-img";

// "20G", "512M", "1T", "65536" (bytes) as qemu-img reads sizes. -1 when unreadable.
long double parse_size(const char* text) {
  char* end = nullptr;
  long double n = strtold(text, &end);
  if (end == text || !(n >= 0)) return -1;
  const char* units = "BKMGTPE";
  if (*end == '\0') return n;
  const char* u = strchr(units, *end == 'k' ? 'K' : *end);
  if (!u || end[1] != '\0') return -1;
  return n * powl(1024.0L, static_cast<int>(u - units));
}

int create_raz3(const std::string& path, const char* size_text) {
  long double bytes = parse_size(size_text);
  long double blocks = ceill(bytes / MAVO::Zur::BLOCK_BYTES);
  if (bytes <= 0 || blocks > MAVO::Zur::RAZ3_MAX_BLOCKS) {
    fprintf(stderr, "qemu-img: %s: invalid RAZ3 image size %s\n", path.c_str(), size_text);
    return 1;
  }
  unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, sig, sizeof sig) != static_cast<ssize_t>(sizeof sig)) {
    fprintf(stderr, "qemu-img: cannot read /dev/urandom: %s\n", strerror(errno));
    return 1;
  }
  close(fd);
  if (MAVO::Raz3::create(path, static_cast<uint32_t>(blocks), sig, 1) != 0) {
    fprintf(stderr, "qemu-img: %s: cannot create RAZ3 image\n", path.c_str());
    return 1;
  }
  printf("Formatting '%s', fmt=raz3 size=%.0Lf\n", path.c_str(), bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "create") == 0) {
    std::string format;
    std::vector<const char*> positional;
    for (int i = 2; i < argc; ++i) {
      if (argv[i][0] == '-' && argv[i][1] != '\0' && i + 1 < argc) {
        if (strcmp(argv[i], "-f") == 0) format = argv[i + 1];
        ++i;  // every create option the library passes takes a value
      } else {
        positional.push_back(argv[i]);
      }
    }
    if (format == "raz3") {
      if (positional.size() != 2) {
        fputs("qemu-img: create -f raz3 needs a file name and a size\n", stderr);
        return 1;
      }
      return create_raz3(positional[0], positional[1]);
    }
  }
  argv[0] = const_cast<char*>(REAL_QEMU_IMG);
  execv(REAL_QEMU_IMG, argv);
  fprintf(stderr, "qemu-img: exec %s failed: %s\n", REAL_QEMU_IMG, strerror(errno));
  return 79;
}
