// Failing stand-in for qemu-img: PELOR_QEMU_IMG_FAIL="<subcommand>:<n>" makes the n-th call
// of that subcommand (counted in the file PELOR_QEMU_IMG_FAIL_COUNT) fail with status 1 and no
// effect; every other call runs PELOR_QEMU_IMG_NEXT (default: the system's qemu-img).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* what = getenv("PELOR_QEMU_IMG_FAIL");
  const char* counter = getenv("PELOR_QEMU_IMG_FAIL_COUNT");
  if (what && counter && argc > 1) {
    std::string s = what;
    size_t colon = s.find(':');
    std::string sub = s.substr(0, colon);
    long nth = colon == std::string::npos ? 1 : atol(s.c_str() + colon + 1);
    if (sub == argv[1]) {
      // One byte per call of the subcommand: the file's size is the count.
      int fd = open(counter, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      struct stat st;
      if (fd < 0 || write(fd, "x", 1) != 1 || fstat(fd, &st) != 0) {
        fprintf(stderr, "qemu-img-fail: cannot count in %s\n", counter);
        return 1;
      }
      close(fd);
      if (st.st_size == nth) {
        fprintf(stderr, "qemu-img-fail: failing %s call %ld\n", argv[1], nth);
        return 1;
      }
    }
  }
  const char* next = getenv("PELOR_QEMU_IMG_NEXT");
  if (!next || !*next) next = "/usr/bin/qemu-img";
  argv[0] = const_cast<char*>(next);
  execv(next, argv);
  fprintf(stderr, "qemu-img-fail: exec %s failed: %s\n", next, strerror(errno));
  return 79;
}
