#include "host_printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/sys.h"

namespace Runtime {

namespace {

constexpr size_t tail_bytes = 4096;
constexpr char end_of_job[] = "%%EOF";

// Every job gets a name of its own: the printing program may still be reading the previous
// one when the next job completes.
unsigned job_counter = 0;

}  // namespace

std::string print_copy_name() { return cfg.printer_temp_file.str() + "." + std::to_string(job_counter); }

bool host_printer_file_is_ready()
{
    // A link at the spool's name is no job: the job would be another file's content, printed.
    const int fd = ::open(cfg.host_printer_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char buf[tail_bytes] = {};
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0) {
        const off_t at = st.st_size > off_t(tail_bytes) ? st.st_size - off_t(tail_bytes) : 0;
        n = ::pread(fd, buf, sizeof buf, at);
    }
    ::close(fd);
    return n > 0 && memmem(buf, size_t(n), end_of_job, sizeof end_of_job - 1) != nullptr;
}

void print_host_printer_file()
{
    const std::string copy = print_copy_name();
    // The spool may have been swapped for a link since it was found ready: the job is copied
    // from the descriptor of the file checked, never from whatever the name reaches now.
    const int fd = ::open(cfg.host_printer_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    MAVO::Sys::copy_fd_no_follow(fd, cfg.host_printer_file.str(), copy) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot copy %s to %s, the job stays for the next pass",
                         cfg.host_printer_file.c_str(), copy.c_str());
        return;
    }
    ++job_counter;
    const std::string pid = std::to_string(getpid());
    if (pelor_sys_execlx(PELOR_EXEC_DEFAULT, cfg.print_program.c_str(), 0, 1, 2, cfg.print_program.c_str(),
                         copy.c_str(), cfg.instdir.c_str(), pid.c_str(), static_cast<char*>(nullptr)) < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "due to fork failure skipped running %s", cfg.print_program.c_str());
    empty_host_printer_file(false);
}

// The runtime directory is the service account's, and a client device's runtime writes there
// as root: the spool's directory and the spool itself are opened without following a link at
// their names, and their modes are set on the descriptors.
bool empty_host_printer_file(bool set_dir_mode)
{
    const std::string& path = cfg.host_printer_file.str();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return false;
    if (set_dir_mode)
        ::fchmod(dfd, 0755);
    const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ::close(dfd);
    if (fd < 0)
        return false;
    // Readable by others only as a file of one name (a hard link planted there keeps its mode).
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        ::fchmod(fd, 0644);
    ::close(fd);
    return true;
}

}  // namespace Runtime
