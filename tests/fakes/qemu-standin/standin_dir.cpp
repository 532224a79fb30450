// The stand-in's private directory in the runtime directory: the QEMU links, its SPICE socket and
// the test QMP socket. Every QEMU that uses it holds a shared lock on it for its life (the locked
// descriptor is inherited); the side process of the QEMU that ends last removes it, so that a
// stopped desktop leaves nothing of the stand-in behind and a restarted QEMU never loses its files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "standin.h"

namespace Standin {

int hold_private_dir(const std::string& dir)
{
    // A removal by the previous QEMU's side process may come between the mkdir and the lock:
    // the lock counts only on the directory that is still in place.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            continue;
        struct stat held = {}, now = {};
        if (::flock(fd, LOCK_SH) == 0 && ::fstat(fd, &held) == 0 && ::stat(dir.c_str(), &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
            // Above the runtime's descriptor map and the private monitor.
            const int high = ::fcntl(fd, F_DUPFD, 30);
            ::close(fd);
            return high;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

void remove_private_dir(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The monitor's end of file may come a moment before the ended QEMU's lock is released; a
    // QEMU started since holds its lock for good, and the directory stays for it.
    bool locked = false;
    for (int i = 0; i < 100 && !locked; ++i) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (locked) {
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    ::unlink((dir + "/" + name).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(dir.c_str());
    }
    ::close(fd);
}

}  // namespace Standin
