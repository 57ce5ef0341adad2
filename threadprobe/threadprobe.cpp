// The probes themselves: TLS, the error-number accessor and the thread package.
#if !defined(__i386__)
#error "threadprobe reads GS, issues i386 system calls and writes i386 code: 32-bit x86 only"
#endif

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "threadprobe.h"

namespace {

// One error number for the whole process: whatever reaches it through the
// exported accessor, from any thread, lands here.
int own_errno = 0;

struct {
    // What made the thread library unusable, captured at the failure because
    // dlerror() forgets its text once read.
    char error[8192]; // room for a loader message naming a long path
} g;

void note_loader_error(const char* fallback)
{
    const char* text = dlerror();
    // A lookup can come back empty without the loader having anything to say
    // (a symbol whose value is null); the report still needs words.
    std::snprintf(g.error, sizeof g.error, "%s", text ? text : fallback);
}

using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using join_fn = int (*)(pthread_t, void**);

} // namespace

// The jump target of the patch: it must be a real function at a fixed address.
extern "C" __attribute__((noinline, used)) int* own_errno_location()
{
    return &own_errno;
}

// Exported unversioned from the executable (see the dynamic list in the build),
// so that every caller resolving __errno_location through the loader gets it.
extern "C" __attribute__((visibility("default"), used)) int* __errno_location() noexcept
{
    return own_errno_location();
}

int has_tls_segment()
{
    unsigned short gs;
    // volatile: the selector may change when the thread library loads, so it
    // is read anew at every call.
    __asm__ volatile("movw %%gs, %0" : "=r"(gs));
    return gs != 0;
}

int test_errno_location()
{
    unsigned char byte;
    struct iovec iov = {&byte, 1};

    close(333);
    own_errno = 0;
    // Fails by design; only where its error number went matters. (Kept in a
    // variable: FORTIFY marks readv's result as one that must be used.)
    [[maybe_unused]] ssize_t failed = readv(333, &iov, 1);
    return own_errno != 0;
}

void patch_errno_location()
{
    auto* entry = static_cast<unsigned char*>(dlsym(RTLD_NEXT, "__errno_location"));
    if (!entry)
        return;

    uintptr_t start = reinterpret_cast<uintptr_t>(entry) & -static_cast<uintptr_t>(getpagesize());
    // Cover up to the last of the five bytes, so that an entry near the end of
    // its page makes the following page writable too.
    size_t length = reinterpret_cast<uintptr_t>(entry) + 5 - start;
    void* page = reinterpret_cast<void*>(start);

    if (mprotect(page, length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
        return; // writing would fault; the second test reports the failure

    int32_t displacement = static_cast<int32_t>(reinterpret_cast<uintptr_t>(&own_errno_location)
                                                - (reinterpret_cast<uintptr_t>(entry) + 5));
    unsigned char jump[5] = {0xE9};
    std::memcpy(jump + 1, &displacement, 4); // i386 is little-endian
    std::memcpy(entry, jump, sizeof jump);

    mprotect(page, length, PROT_READ | PROT_EXEC);
}

int raw_gettid()
{
    int result;
    // System call 224 is gettid on i386; a kernel without it answers -ENOSYS.
    __asm__ volatile("int $0x80" : "=a"(result) : "0"(224) : "memory");
    return result < 0 ? -1 : result;
}

static void* probe_thread_main(void*)
{
    pid_t pid = getpid();
    int tid = raw_gettid();
    return reinterpret_cast<void*>(static_cast<intptr_t>(tid != -1 && tid != pid));
}

int probe_thread_package()
{
    dlerror(); // forget older failures: a silent null lookup must not borrow their text
    void* handle = dlopen("libpthread.so.0", RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        note_loader_error("cannot load libpthread.so.0");
        return -1;
    }
    auto create = reinterpret_cast<create_fn>(dlsym(handle, "pthread_create"));
    if (!create) {
        note_loader_error("no pthread_create in libpthread.so.0");
        return -1;
    }
    auto join = reinterpret_cast<join_fn>(dlsym(handle, "pthread_join"));
    if (!join) {
        note_loader_error("no pthread_join in libpthread.so.0");
        return -1;
    }

    // A thread that cannot be started, or joined, leaves no result to read:
    // the library is then as good as unusable and is reported that way.
    pthread_t thread;
    int rc = create(&thread, nullptr, probe_thread_main, nullptr);
    if (rc != 0) {
        std::snprintf(g.error, sizeof g.error, "pthread_create failed: %s", std::strerror(rc));
        return -1;
    }
    void* result = nullptr;
    rc = join(thread, &result);
    if (rc != 0) {
        std::snprintf(g.error, sizeof g.error, "pthread_join failed: %s", std::strerror(rc));
        return -1;
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(result));
}

const char* thread_library_error()
{
    return g.error;
}

int print_variant()
{
    int r = probe_thread_package();
    if (r == -1) {
        std::fprintf(stderr, "pthread library error: %s\n", thread_library_error());
        return 1;
    }
    if (r == 0)
        std::printf("linuxthreads%s\n", has_tls_segment() ? "-tls" : "");
    else
        std::printf("nptl\n");
    return 0;
}

int run_all_tests()
{
    int status = 0;
    std::printf("Testing for TLS support... %s\n", has_tls_segment() ? "yes" : "no");

    if (test_errno_location()) {
        std::printf("Testing for errno_location... yes\n");
    } else {
        std::printf("Testing for errno_location... no\n");
        status = 1;
        patch_errno_location();
        if (test_errno_location()) {
            std::printf("Testing for patchable errno_location... yes\n");
        } else {
            std::printf("Testing for patchable errno_location... no\n");
            status = 2;
        }
    }

    int r = probe_thread_package();
    if (r == -1) {
        std::printf("Testing for pthread library... error (%s)\n", thread_library_error());
    } else if (r == 0) {
        std::printf("Testing for pthread library... linuxthreads\n");
        std::printf("Testing for TLS after pthread load... %s\n", has_tls_segment() ? "yes" : "no");
    } else {
        char version[100];
        std::memset(version, 0, sizeof version);
        confstr(_CS_GNU_LIBPTHREAD_VERSION, version, sizeof version);
        std::printf("Testing for thread package... NPTL (%s)\n", version);
        status = 3;
    }
    return status;
}

void print_usage(const char* program)
{
    std::fprintf(stderr, "Usage: %s [flags]\n", program);
    std::fprintf(stderr, "Options:\n");
    std::fprintf(stderr, "    -h  Display this help\n");
    std::fprintf(stderr, "    -t  Print which threading variant to use for Wine\n");
}
