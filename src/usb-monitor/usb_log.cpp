#include "usb_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex log_mutex;
std::string log_dir = "/tmp/";
int log_fd = -1;

void make_dirs(const std::string& dir)
{
    for (std::size_t pos = 1; pos <= dir.size(); ++pos)
        if (pos == dir.size() || dir[pos] == '/')
            ::mkdir(dir.substr(0, pos).c_str(), 0755);
}

// The temporary directory is shared by every account: a planted link or a file of someone else
// must not receive our lines.
bool open_log()
{
    struct stat st;
    if (::stat(log_dir.c_str(), &st) != 0)
        make_dirs(log_dir);
    const std::string path = log_dir + "zovirizuvoziv.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    log_fd = fd;
    return true;
}

}  // namespace

void set_usb_log_dir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    if (log_fd >= 0)
        ::close(log_fd);
    log_fd = -1;
    log_dir = dir;
    if (log_dir.empty() || log_dir.back() != '/')
        log_dir += '/';
}

std::string usb_log_path()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_dir + "zovirizuvoziv.txt";
}

void write_usb_log(const char* format, ...)
{
    char message[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    const int saved_errno = errno;
    std::lock_guard<std::mutex> lock(log_mutex);
    if (log_fd < 0 && !open_log()) {
        errno = saved_errno;
        return;
    }
    const time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    char line[2048 + 32];
    const int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
    const std::size_t len = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
    if (::write(log_fd, line, len) < 0) {
        errno = saved_errno;
        return;
    }
    const off_t size = ::lseek(log_fd, 0, SEEK_END);
    if (size >= usb_log_rotate_size) {
        ::close(log_fd);
        log_fd = -1;
        const std::string path = log_dir + "zovirizuvoziv.txt";
        ::rename(path.c_str(), (path + ".prev").c_str());
    }
    errno = saved_errno;
}
