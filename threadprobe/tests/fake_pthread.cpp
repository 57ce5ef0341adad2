// Stand-in thread libraries, each installed as libpthread.so.0 in a directory
// of its own, for the thread packages this machine does not have.
//
// FORKING_THREADS: LinuxThreads' model, where every thread is a process with a
//   process id of its own; the "thread" is a forked child, its result the exit
//   status. Links the C library.
// CREATE_FAILS: pthread_create refuses with EAGAIN, as when no thread can be
//   started. No dependencies, so dlsym() finds nothing else behind it.
// ONLY_CREATE / ONLY_JOIN: one of the two functions is missing.
// (The null-symbol variant is made by the linker: see CMakeLists.txt.)
#if defined(FORKING_THREADS)
#include <sys/wait.h>
#include <unistd.h>
#endif

extern "C" {

#if defined(FORKING_THREADS)
int pthread_create(unsigned long* thread, const void*, void* (*body)(void*), void* argument)
{
    pid_t pid = fork();
    if (pid < 0)
        return 11;
    if (pid == 0)
        _exit(static_cast<int>(reinterpret_cast<long>(body(argument))) & 0xff); // keep the parent's stdio buffers unflushed
    *thread = static_cast<unsigned long>(pid);
    return 0;
}

int pthread_join(unsigned long thread, void** result)
{
    int status = 0;
    if (waitpid(static_cast<pid_t>(thread), &status, 0) < 0 || !WIFEXITED(status))
        return 3; // ESRCH
    if (result)
        *result = reinterpret_cast<void*>(static_cast<long>(WEXITSTATUS(status)));
    return 0;
}
#endif

#if defined(CREATE_FAILS) || defined(ONLY_CREATE)
int pthread_create(unsigned long*, const void*, void* (*)(void*), void*)
{
    return 11; // EAGAIN
}
#endif

#if defined(CREATE_FAILS) || defined(ONLY_JOIN) || defined(NULL_CREATE)
int pthread_join(unsigned long, void**)
{
    return 0;
}
#endif
}
