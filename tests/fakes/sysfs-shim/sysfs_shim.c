/*
 * Makes a tmpfs mounted under /sys look like sysfs to a program that asks for the file system
 * type. The four functions hide the libc ones of the same name, fetch the real one once through
 * dlsym(RTLD_NEXT) and hand on its return value. Only a successful answer for something under
 * /sys/ that says tmpfs is changed; a descriptor is first turned back into a path.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

static int under_sys(const char* path)
{
    /* The final slash keeps "/sysroot" out; a null path counts as outside. */
    return path && strncmp(path, "/sys/", 5) == 0;
}

static int fd_under_sys(int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    /* readlink adds no terminator, hence the byte kept free in the size above. */
    target[n] = '\0';
    return under_sys(target);
}

#define FIX(buf) \
    do { \
        if ((buf)->f_type == TMPFS_MAGIC) \
            (buf)->f_type = SYSFS_MAGIC; \
    } while (0)

int statfs(const char* path, struct statfs* buf)
{
    static int (*real)(const char*, struct statfs*);
    if (!real)
        real = (int (*)(const char*, struct statfs*))dlsym(RTLD_NEXT, "statfs");
    const int rc = real(path, buf);
    if (rc == 0 && under_sys(path))
        FIX(buf);
    return rc;
}

int fstatfs(int fd, struct statfs* buf)
{
    static int (*real)(int, struct statfs*);
    if (!real)
        real = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
    const int rc = real(fd, buf);
    if (rc == 0 && fd_under_sys(fd))
        FIX(buf);
    return rc;
}

int statfs64(const char* path, struct statfs64* buf)
{
    static int (*real)(const char*, struct statfs64*);
    if (!real)
        real = (int (*)(const char*, struct statfs64*))dlsym(RTLD_NEXT, "statfs64");
    const int rc = real(path, buf);
    if (rc == 0 && under_sys(path))
        FIX(buf);
    return rc;
}

int fstatfs64(int fd, struct statfs64* buf)
{
    static int (*real)(int, struct statfs64*);
    if (!real)
        real = (int (*)(int, struct statfs64*))dlsym(RTLD_NEXT, "fstatfs64");
    const int rc = real(fd, buf);
    if (rc == 0 && fd_under_sys(fd))
        FIX(buf);
    return rc;
}
