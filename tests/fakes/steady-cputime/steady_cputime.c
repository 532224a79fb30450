/* Preloaded into qemu-img by the tests that make LUKS images. qemu-img sizes the key
 * derivation by the thread's CPU time from getrusage(RUSAGE_THREAD), which on a virtual machine
 * under load can stay at zero while the host steals the ticks; it then refuses to make the
 * image ("Unable to get accurate CPU usage"). Here that figure comes from the scheduler's own
 * per-thread clock, which counts every nanosecond the thread ran. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>

int getrusage(int who, struct rusage* usage)
{
    static int (*real)(int, struct rusage*);
    if (!real)
        real = (int (*)(int, struct rusage*))dlsym(RTLD_NEXT, "getrusage");
    const int r = real(who, usage);
    struct timespec ts;
    if (r == 0 && who == RUSAGE_THREAD && clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
        usage->ru_utime.tv_sec = ts.tv_sec;
        usage->ru_utime.tv_usec = ts.tv_nsec / 1000;
        usage->ru_stime.tv_sec = 0;
        usage->ru_stime.tv_usec = 0;
    }
    return r;
}
