// The main of a GoogleTest program whose tests start a daemon with its fixed
// paths: the tests run as pid 1 of a private mount and pid namespace, so the
// machine's own paths stay untouched, every daemon a test starts is
// reparented to the tests, and whatever is left dies with them.
#pragma once

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// who names the tests in messages; mounts makes the namespace's mounts.
inline int run_tests_in_namespace(int argc, char** argv, const char* who, void (*mounts)())
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) < 0) {
        fprintf(stderr, "%s need a private mount and pid namespace (run as root): unshare: %s\n", who,
                strerror(errno));
        return 1;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        mounts();
        signal(SIGPIPE, SIG_IGN);
        int rc = RUN_ALL_TESTS();
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    fprintf(stderr, "%s: the test process ended by signal %d\n", who, WTERMSIG(status));
    return 1;
}
