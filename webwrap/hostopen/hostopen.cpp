// hostopen: the host side of webwrap. Hands its one argument, a URL or
// "file://localhost" and a host path, to the desktop's opener, xdg-open.
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: hostopen URL\n", stderr);
        return 2;
    }
    // Straight to the opener, no shell: the argument is only ever data.
    char opener[] = "xdg-open";
    char* opener_argv[] = { opener, argv[1], nullptr };
    execvp(opener, opener_argv);
    std::perror("hostopen: xdg-open");
    return 127;
}
