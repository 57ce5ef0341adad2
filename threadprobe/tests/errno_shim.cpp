// Preloaded readv (and mprotect) that make the C library store errors the way
// older C libraries did, so threadprobe's "yes" branches can be reached here.
//
// ERRNO_THROUGH_EXPORT: the error goes through __errno_location() as the loader
//   resolves it, which is the program's own export when the program has one.
// ERRNO_THROUGH_LIBC_ACCESSOR: the error goes through the C library's own
//   accessor, as a C library calling itself does; only a patch of that
//   accessor can redirect it.
// REFUSE_WRITABLE_CODE: mprotect refuses pages both writable and executable, as
//   hardened kernels do.
// STRADDLING_ACCESSOR: this library brings its own __errno_location, the first
//   one after the program's in the loader's order and so the one the patch
//   rewrites, with its entry two bytes before a page end: the five-byte jump
//   then lands on two pages, and both must be made writable.
// (A variant whose own __errno_location has a null value, hiding the C
// library's from the patch, is made by the linker: see CMakeLists.txt.)
#if !defined(__i386__)
#error "issues i386 system calls"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(STRADDLING_ACCESSOR)
extern "C" __attribute__((visibility("hidden"))) int* straddling_errno_body()
{
    static int error_number;
    return &error_number;
}

// The entry is a five-byte jump to the body, exactly what a patch overwrites.
__asm__(".pushsection .text.straddle,\"ax\",@progbits\n"
        ".balign 4096\n"
        ".skip 4094, 0x90\n"
        ".globl __errno_location\n"
        ".type __errno_location, @function\n"
        ".hidden straddling_errno_entry\n"
        "__errno_location:\n"
        "straddling_errno_entry:\n"
        "jmp straddling_errno_body\n"
        ".size __errno_location, 5\n"
        ".popsection\n");
extern "C" int* straddling_errno_entry();
#endif

namespace {

[[maybe_unused]] int* libc_errno()
{
    using accessor = int* (*)();
    static auto next = reinterpret_cast<accessor>(dlsym(RTLD_NEXT, "__errno_location"));
    return next();
}

} // namespace

extern "C" ssize_t readv(int fd, const struct iovec* iov, int count)
{
    // Straight to the kernel: the code must come from the call itself, as a
    // patched accessor no longer leads to the C library's error number.
    long result;
    __asm__ volatile("int $0x80"
                     : "=a"(result)
                     : "0"(SYS_readv), "b"(fd), "c"(iov), "d"(count)
                     : "memory");
    if (result < 0 && result > -4096) {
#if defined(ERRNO_THROUGH_EXPORT)
        *__errno_location() = static_cast<int>(-result);
#elif defined(ERRNO_THROUGH_LIBC_ACCESSOR)
        *libc_errno() = static_cast<int>(-result);
#elif defined(STRADDLING_ACCESSOR)
        *straddling_errno_entry() = static_cast<int>(-result);
#endif
        return -1;
    }
    return result;
}

#if defined(REFUSE_WRITABLE_CODE)
extern "C" int mprotect(void* address, size_t length, int protection)
{
    if ((protection & PROT_WRITE) && (protection & PROT_EXEC)) {
        *libc_errno() = EACCES;
        return -1;
    }
    return static_cast<int>(syscall(SYS_mprotect, address, length, protection));
}
#endif
