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
    const int fd = ::open(cfg.host_printer_file.c_str(), O_RDONLY | O_CLOEXEC);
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
    ::unlink(copy.c_str());
    if (MAVO::Sys::copy_file(cfg.host_printer_file.str(), copy, nullptr) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot copy %s to %s, the job stays for the next pass",
                         cfg.host_printer_file.c_str(), copy.c_str());
        return;
    }
    ++job_counter;
    const std::string pid = std::to_string(getpid());
    if (pelor_sys_execlx(PELOR_EXEC_DEFAULT, cfg.print_program.c_str(), 0, 1, 2, cfg.print_program.c_str(),
                         copy.c_str(), cfg.instdir.c_str(), pid.c_str(), static_cast<char*>(nullptr)) < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "due to fork failure skipped running %s", cfg.print_program.c_str());
    const int fd = ::open(cfg.host_printer_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
    ::chmod(cfg.host_printer_file.c_str(), 0644);
}

}  // namespace Runtime
