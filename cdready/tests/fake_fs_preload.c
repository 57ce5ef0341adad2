/* cdready tests: a stand-in for the isofs and supermount drivers, which this
 * machine's kernel lacks. Preloaded into cdready, it reports the file-system
 * type CDREADY_FAKE_FS_TYPE (hex) from statfs, and the device number
 * CDREADY_FAKE_FS_DEV ("major:minor") from stat, for every path under
 * CDREADY_FAKE_FS_PREFIX. Everything else goes to the real calls. */
/* Both the plain and the 64-bit entry points are defined here (the build's
 * 64-bit time stamps need 64-bit offsets, so both go). */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

static int under_prefix(const char* path)
{
    const char* prefix = getenv("CDREADY_FAKE_FS_PREFIX");
    if (!prefix || !*prefix || !path)
        return 0;
    char resolved[4096];
    const char* p = realpath(path, resolved) ? resolved : path;
    const size_t n = strlen(prefix);
    return strncmp(p, prefix, n) == 0 && (p[n] == '\0' || p[n] == '/');
}

static void fake_type(long* type)
{
    const char* t = getenv("CDREADY_FAKE_FS_TYPE");
    if (t)
        *type = strtol(t, NULL, 16);
}

static void fake_dev(dev_t* dev)
{
    const char* d = getenv("CDREADY_FAKE_FS_DEV");
    if (!d)
        return;
    char* end;
    const unsigned long major_no = strtoul(d, &end, 10);
    const unsigned long minor_no = strtoul(end + 1, NULL, 10);
    *dev = makedev(major_no, minor_no);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int statfs(const char* path, struct statfs* buf)
{
    const int r = NEXT(statfs)(path, buf);
    if (r == 0 && under_prefix(path)) {
        long t = buf->f_type;
        fake_type(&t);
        buf->f_type = t;
    }
    return r;
}

int statfs64(const char* path, struct statfs64* buf)
{
    const int r = NEXT(statfs64)(path, buf);
    if (r == 0 && under_prefix(path)) {
        long t = buf->f_type;
        fake_type(&t);
        buf->f_type = t;
    }
    return r;
}

int stat(const char* path, struct stat* buf)
{
    const int r = NEXT(stat)(path, buf);
    if (r == 0 && under_prefix(path))
        fake_dev(&buf->st_dev);
    return r;
}

int stat64(const char* path, struct stat64* buf)
{
    const int r = NEXT(stat64)(path, buf);
    if (r == 0 && under_prefix(path))
        fake_dev(&buf->st_dev);
    return r;
}
