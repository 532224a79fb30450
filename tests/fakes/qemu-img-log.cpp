// Logging stand-in for qemu-img: appends its argument vector to the file named by
// PELOR_QEMU_IMG_LOG (one argument per line, argv[0] left out, an empty line after each
// call) and then runs PELOR_QEMU_IMG_NEXT (default: the system's qemu-img) with the same
// arguments, so that the call still has its real effect.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* log = getenv("PELOR_QEMU_IMG_LOG");
  if (log && *log) {
    std::string record;
    for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + "\n";
    record += "\n";
    // One write of an O_APPEND file keeps records of concurrent calls whole.
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      fprintf(stderr, "qemu-img-log: cannot append to %s: %s\n", log, strerror(errno));
      return 1;
    }
    close(fd);
  }
  const char* next = getenv("PELOR_QEMU_IMG_NEXT");
  if (!next || !*next) next = "/usr/bin/qemu-img";
  argv[0] = const_cast<char*>(next);
  execv(next, argv);
  fprintf(stderr, "qemu-img-log: exec %s failed: %s\n", next, strerror(errno));
  return 79;
}
