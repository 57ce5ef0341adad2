/* Preloaded into the x86_64 qemu-i386 to make the guest's gettid fail, which
 * a seccomp filter cannot do there: qemu itself asks gettid when it starts a
 * guest thread, and a thread it cannot name is never handed to the guest.
 * qemu issues both calls through syscall(), the first one of each thread being
 * its own; every later gettid of that thread answers ENOSYS, like a kernel
 * without the call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>

static __thread int gettid_calls;

long syscall(long number, ...)
{
    static long (*next)(long, ...);
    long a[6];
    va_list ap;
    int i;

    if (!next)
        next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    if (number == SYS_gettid && gettid_calls++ > 0) {
        errno = ENOSYS;
        return -1;
    }
    va_start(ap, number);
    for (i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
