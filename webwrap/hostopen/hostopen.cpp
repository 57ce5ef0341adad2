// hostopen: the host side of webwrap. Hands its one argument, a URL or
// "file://localhost" and a host path, to the desktop's opener, xdg-open.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: hostopen URL\n", stderr);
        return 2;
    }
    // xdg-open reads --help, --manual and --version as its own options,
    // prints and answers 0 having opened nothing. No URL and no path that
    // webwrap writes begins with "-".
    if (argv[1][0] == '-') {
        std::fputs("hostopen: an argument that begins with \"-\" is no URL\n", stderr);
        return 2;
    }
    // "file://localhost/" and "file:///" name the same file (RFC 8089), but
    // xdg-open without a desktop (its generic mode) decodes only the second
    // and reports the first as missing. Scheme and host are case-insensitive.
    constexpr char kLocalhostFile[] = "file://localhost/";
    std::string url = argv[1];
    if (strncasecmp(argv[1], kLocalhostFile, sizeof kLocalhostFile - 1) == 0)
        url = "file:///" + url.substr(sizeof kLocalhostFile - 1);

    // Straight to the opener, no shell: the argument is only ever data.
    char opener[] = "xdg-open";
    char* opener_argv[] = { opener, url.data(), nullptr };
    execvp(opener, opener_argv);
    std::perror("hostopen: xdg-open");
    return 127;
}
