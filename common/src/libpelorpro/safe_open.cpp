#include "mavo/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MAVO {

int open_no_follow(const std::string& path, int flags, mode_t mode)
{
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    // A mode for the owner alone never opens a file to anyone, whatever names it has (some
    // network file systems count names of their own); a wider one only for a file of one name.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_nlink == 1 || (mode & 077) == 0))
        ::fchmod(fd, mode);
    return fd;
}

}  // namespace MAVO
