// Child processes and fatal errors of the image library.
#include "image_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mavo/debug.h"
#include "mavo/exec_private.h"
#include "mavo/sys.h"

// Starts child programs from an argument vector and waits for them, and ends the process on fatal
// errors. run and run_capture differ only in where the child's standard output goes; both hand
// over the three descriptors in fds and return what waitpid reports.
static MAVO::Log_func flog("", "");

namespace MAVO::Image {

// Every child of the image library makes or reads disks and golds: what it creates is the service
// account's alone (pelor_sys_execvx_private), whatever umask the calling program runs with.

void fatal(const char* signature, const std::string& message) {
  flog.ss << "In " << signature << ": " << message;
  flog.log(PELOR_LOG_ERR);
  MAVO::log.stack_trace();
  exit(85);
}

namespace {

// The pointers refer to the strings of argv, which must outlive the result and stay unchanged. The
// closing null is the end mark that exec expects.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int run(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args = c_argv(argv);
  int fds[3] = {-1, STDERR_FILENO, STDERR_FILENO};
  pid_t pid = pelor_sys_execvx_private(PELOR_EXEC_DEFAULT, argv[0].c_str(), args.data(), fds, 3);
  if (pid < 0) return -1;
  return MAVO::Sys::waitpid(pid);
}

int run_capture(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  if (argv.empty()) return -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args = c_argv(argv);
  int fds[3] = {-1, p[1], STDERR_FILENO};
  pid_t pid = pelor_sys_execvx_private(PELOR_EXEC_DEFAULT, argv[0].c_str(), args.data(), fds, 3);
  ::close(p[1]);
  if (pid < 0) {
    // close may change errno, and the caller should see why the start failed.
    int saved = errno;
    ::close(p[0]);
    errno = saved;
    return -1;
  }
  // The parent's write end is closed by now; otherwise read would never report the end. The pipe
  // is drained before waitpid because a child blocked on a full pipe would never exit.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(p[0]);
  return MAVO::Sys::waitpid(pid);
}

// Nothing is quoted, so "a" and "b c" give "a b c"; the line is for reading, not for running.
std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

}  // namespace MAVO::Image
