#include "mavo/smart_file_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/err.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

bool is_plain_file_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

int write_file_record(const std::string& directory, const MAVO::Util::Map& record, const std::string& suffix)
{
    const std::string& name = record["path"];
    if (!is_plain_file_name(name)) {
        flog.ss << "refusing file record path '" << MAVO::Log::printable(name) << "'";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    const std::string& data = record.data();
    size_t len = data.size();
    if (record.has("size")) {
        unsigned long long announced = record.as_ulong_long("size");
        if (announced > data.size()) {
            flog.ss << "file record " << MAVO::Log::printable(name) << " announces " << announced
                    << " bytes but carries " << data.size();
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        len = static_cast<size_t>(announced);
    }
    std::string file = directory + "/" + name + suffix;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    name.compare(0, 9, "settings.") == 0 ? 0600 : 0666);
    if (fd < 0) {
        flog.ss << "fopen " << file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data.data() + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            flog.ss << "write " << file << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            ::close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // A settings file holds passwords and keys: the account's alone, whatever the sender's mode.
    unsigned mode = record.as_uint("mode") & 0777;
    if (name.compare(0, 9, "settings.") == 0)
        mode = mode == 0 ? 0600 : mode & 0600;
    if (mode != 0 && fchmod(fd, mode) != 0) {
        flog.ss << "chmod " << file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::close(fd);
        return -1;
    }
    if (::close(fd) != 0) {
        flog.ss << "close " << file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (mode != 0)
        MAVO::log.printf(PELOR_LOG_INFO, "wrote %s with mode %o", file.c_str(), mode);
    else
        MAVO::log.printf(PELOR_LOG_INFO, "wrote %s", file.c_str());
    return 0;
}

}  // namespace Smart
}  // namespace MAVO
