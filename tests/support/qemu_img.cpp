/*
 * Runs the real qemu-img as a child process and looks at the locks on an image file.
 * make_luks_image() goes through qemu_img(), which first has steady_qemu_img() change this
 * process's own environment for the children started later. image_held_for_write() stands apart
 * from them and starts no process.
 */
#include "qemu_img.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "mavo/sys.h"

namespace pelor_test {

void steady_qemu_img()
{
    const std::string preload = std::string(PELOR_TEST_FAKES_BIN) + "/steady-cputime.so";
    const char* old = getenv("LD_PRELOAD");
    // The search keeps repeated calls from adding the library twice; a preload already set stays
    // behind ours, as "ours:old".
    if (!old || std::string(old).find(preload) == std::string::npos)
        setenv("LD_PRELOAD", old && *old ? (preload + ":" + old).c_str() : preload.c_str(), 1);
    const char* asan = getenv("ASAN_OPTIONS");
    if (!asan || std::string(asan).find("verify_asan_link_order") == std::string::npos)
        setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(),
               1);
}

bool image_held_for_write(const std::string& path)
{
    // QEMU's image locks: a shared lock on byte 100 + n for each permission it holds (write is
    // bit 1), on byte 200 + n for each it does not share.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Zeroed because the OFD lock commands require l_pid to be 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 101;
    lock.l_len = 1;
    // F_OFD_GETLK only asks: it leaves F_UNLCK when a write lock could be placed on byte 101 (100
    // + bit 1), and otherwise describes the lock in the way, a shared one included.
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

int qemu_img(const std::vector<std::string>& args)
{
    steady_qemu_img();
    std::vector<std::string> words = {"/usr/bin/qemu-img"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int fds[3] = {-1, -1, 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_luks_image(const std::string& path, const std::string& secret, const std::string& size)
{
    return qemu_img({"create", "-q", "-f", "qcow2", "--object", "secret,id=k,data=" + secret, "-o",
                     "encrypt.format=luks,encrypt.key-secret=k,encrypt.iter-time=50", path, size}) == 0;
}

}  // namespace pelor_test
