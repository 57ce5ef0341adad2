// Win32 test program for the Wine suites: opens a URL or a file the way a
// Windows application asks for a web page, through the shell, so that the
// registry decides which program runs.
//   shellopen ShellExecuteA|ShellExecuteExA|start FILE
// FILE holds the target, bytes as they are (ANSI). Prints one line:
//   ShellExecuteA    result=N             N > 32 is success
//   ShellExecuteExA  ok=B error=E exit=X  X: the started program's exit code
//   start            exit=X               X: cmd's exit code
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Waits for a started program, bounded, and returns its exit code (1234
// when it did not end in time).
DWORD WaitForExit(HANDLE process)
{
    DWORD code = 1234;
    if (WaitForSingleObject(process, 20000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

int OpenWithShellExecute(const std::string& target)
{
    auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", target.c_str(), nullptr, nullptr,
                                                          SW_SHOWNORMAL));
    printf("result=%lld\n", static_cast<long long>(result));
    return result > 32 ? 0 : 1;
}

// With SEE_MASK_NOCLOSEPROCESS the program that the registry names is
// handed back, so that its own exit code can be read.
int OpenWithShellExecuteEx(const std::string& target)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL ok = ShellExecuteExA(&info);
    DWORD error = ok ? 0 : GetLastError();
    printf("ok=%d error=%lu", ok ? 1 : 0, error);
    if (ok && info.hProcess)
        printf(" exit=%lu", WaitForExit(info.hProcess));
    printf("\n");
    return ok ? 0 : 1;
}

// cmd's start takes its first quoted text as the window title: an empty
// title goes first, as a batch file that opens a URL writes it.
int OpenWithStart(const std::string& target)
{
    char cmd[MAX_PATH];
    if (!GetSystemDirectoryA(cmd, MAX_PATH - 8))
        return 2;
    strcat(cmd, "\\cmd.exe");
    std::string command = "cmd /c start \"\" \"" + target + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(cmd, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        printf("cannot start cmd: %lu\n", GetLastError());
        return 2;
    }
    CloseHandle(child.hThread);
    printf("exit=%lu\n", WaitForExit(child.hProcess));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 3) {
        fprintf(stderr, "usage: shellopen ShellExecuteA|ShellExecuteExA|start FILE\n");
        return 64;
    }
    FILE* in = fopen(argv[2], "rb");
    if (!in) {
        printf("cannot read %s\n", argv[2]);
        return 2;
    }
    std::string target;
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;)
        target.append(chunk, n);
    fclose(in);
    // The shell starts programs with COM set up, as an application has it.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (strcmp(argv[1], "ShellExecuteA") == 0)
        return OpenWithShellExecute(target);
    if (strcmp(argv[1], "ShellExecuteExA") == 0)
        return OpenWithShellExecuteEx(target);
    if (strcmp(argv[1], "start") == 0)
        return OpenWithStart(target);
    fprintf(stderr, "shellopen: unknown way [%s]\n", argv[1]);
    return 64;
}
