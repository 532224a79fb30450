/*
 * Makes the directory, the mount and the node in that order and throws at the first failure; what
 * was already made stays.
 */
#include "null_device.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace pelor_test {

std::string make_null_device(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("mkdir " + dir + ": " + ec.message());
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0)
        throw std::runtime_error("mount tmpfs on " + dir + ": " + strerror(errno));
    const std::string path = dir + "/null";
    // The umask cuts mknod's mode, 0666 to 0644 under 022, so chmod sets it in full.
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 || chmod(path.c_str(), 0666) != 0)
        throw std::runtime_error("mknod " + path + ": " + strerror(errno));
    return path;
}

}  // namespace pelor_test
