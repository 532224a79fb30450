// LUKS-encrypted qcow2 images: made from an unencrypted template and grown, always through
// qemu-img with the secret object "sec0". The pass phrase reaches qemu-img in a file that only
// the service user can read and that lives as long as one qemu-img run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disk_provisioning.h"
#include "kvm_args.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"

namespace Runtime {

namespace {

const char* const qemu_img_path = "/usr/bin/qemu-img";

// Removes the key file whatever way the run ends.
struct Key_file {
    std::string path;
    ~Key_file()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

}  // namespace

int run_qemu_img_with_secret(const std::string& operation, std::vector<std::string> args)
{
    Key_file key;
    std::string dir = cfg.rundir ? cfg.rundir.str() : std::string("/tmp");
    std::string templ = dir + "/.qemu-img-sec0.XXXXXX";
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot create the key file for qemu-img %s: %s", operation.c_str(),
                         strerror(errno));
        return -PELOR_ERR_SYSTEM;
    }
    key.path = templ;
    const std::string& secret = cfg.userimg_passwd.str();
    const bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    ::close(fd);
    if (!written) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot write the key file for qemu-img %s", operation.c_str());
        return -PELOR_ERR_SYSTEM;
    }
    MAVO::Sys::Launcher run(qemu_img_path);
    run.push(operation);
    run.push("--object");
    run.push("secret,id=sec0,format=base64,file=" + qemu_escape(key.path));
    for (const std::string& a : args)
        run.push(a);
    const int fds[3] = {-1, 2, 2};
    const pid_t pid = run.launch(fds, 3);
    if (pid < 0)
        return PELOR_ERR_EXEC;
    return MAVO::Sys::waitpid(pid);
}

int convert2enc(const std::string& from, const std::string& to)
{
    int gigs = 0;
    if (const int r = MAVO::Disk_image::query_size(from, gigs); r != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to look up size of %s", from.c_str());
        return r;
    }
    // Made under a scratch name, so a failed run leaves no image that later counts as made.
    return make_in_place(to, [&](const std::string& scratch) {
        int status = run_qemu_img_with_secret(
            "create", {"-f", "qcow2", "-o", "encrypt.format=luks,encrypt.key-secret=sec0", scratch,
                       std::to_string(gigs) + "G"});
        MAVO::log.printf(PELOR_LOG_INFO, "qemu-img create encrypt image %s ret=%d", to.c_str(), status);
        if (status != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to create encrypt image %s", to.c_str());
            return -PELOR_ERR_SYSTEM;
        }
        status = run_qemu_img_with_secret(
            "convert", {"--image-opts", "driver=qcow2,file.filename=" + qemu_escape(from), "--target-image-opts",
                        "driver=qcow2,encrypt.key-secret=sec0,file.filename=" + qemu_escape(scratch), "-n", "-p"});
        MAVO::log.printf(PELOR_LOG_INFO, "qemu-img convert encrypt image %s ret=%d", to.c_str(), status);
        if (status != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to convert encrypt image %s", to.c_str());
            return -PELOR_ERR_SYSTEM;
        }
        return 0;
    });
}

int enc_userimg_resize(const std::string& path, int size_gb)
{
    const int status = run_qemu_img_with_secret(
        "resize", {"--image-opts",
                   "driver=qcow2,file.driver=file,file.filename=" + qemu_escape(path) +
                       ",encrypt.format=luks,encrypt.key-secret=sec0",
                   std::to_string(size_gb) + "G"});
    MAVO::log.printf(PELOR_LOG_INFO, "qemu-img resize encrypt image ret=%d", status);
    if (status != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to create encrypt image %s", path.c_str());
        return -PELOR_ERR_SYSTEM;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "%s resized as requested", path.c_str());
    return 0;
}

int make_in_place(const std::string& target, const std::function<int(const std::string&)>& make)
{
    const std::string scratch = target + ".making";
    ::unlink(scratch.c_str());
    int r = make(scratch);
    // A user's disk is the service account's alone, whatever the template's mode (copies keep
    // it) or the maker's umask; set through the descriptor, as the directory is that account's.
    if (r == 0) {
        const int fd = MAVO::open_no_follow(scratch, O_RDONLY, 0600);
        if (fd < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "open %s failed: %s", scratch.c_str(), strerror(errno));
            r = -PELOR_ERR_SYSTEM;
        } else {
            ::close(fd);
        }
    }
    if (r == 0 && ::rename(scratch.c_str(), target.c_str()) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "rename %s, %s failed: %s", scratch.c_str(), target.c_str(), strerror(errno));
        r = -PELOR_ERR_SYSTEM;
    }
    if (r != 0)
        ::unlink(scratch.c_str());
    return r;
}

}  // namespace Runtime
