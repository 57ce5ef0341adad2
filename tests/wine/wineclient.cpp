// Win32 test client for the Wine suites: looks at pmkeep's window and
// processes from inside the Wine session, starts keepers by hand, and starts
// webwrap with exact command lines.
#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

HWND FindKeeperWindow()
{
    return FindWindowA("Progman", "Program Manager");
}

struct WindowOfProcess {
    DWORD process;
    HWND found;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM context)
{
    auto* wanted = reinterpret_cast<WindowOfProcess*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    char name[64];
    if (owner == wanted->process && GetClassNameA(window, name, sizeof name) && strcmp(name, "Progman") == 0) {
        wanted->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindWindowOfProcess(DWORD process)
{
    WindowOfProcess wanted{ process, nullptr };
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&wanted));
    return wanted.found;
}

// Asks the window to close and waits for its process; prints the exit code.
int CloseAndWait(HWND window, DWORD timeout_ms)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
    if (!process) {
        printf("cannot open process %lu\n", owner);
        return 2;
    }
    PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
        printf("still running\n");
        return 3;
    }
    DWORD code = 1234;
    GetExitCodeProcess(process, &code);
    printf("exit=%lu\n", code);
    return code == 0 ? 0 : 4;
}

int CmdFind()
{
    HWND window = FindKeeperWindow();
    if (!window) {
        printf("no window\n");
        return 2;
    }
    int visible = IsWindowVisible(window) ? 1 : 0;
    printf("found visible=%d\n", visible);
    return visible ? 3 : 0;
}

int CmdRightButton()
{
    HWND window = FindKeeperWindow();
    if (!window)
        return 2;
    DWORD_PTR result = 99;
    if (!SendMessageTimeoutA(window, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(5, 5), SMTO_ABORTIFHUNG, 5000,
                             &result)) {
        printf("no answer\n");
        return 3;
    }
    printf("answer=%lu\n", static_cast<unsigned long>(result));
    return result == 0 ? 0 : 4;
}

int CmdClose()
{
    HWND window = FindKeeperWindow();
    if (!window) {
        printf("no window\n");
        return 2;
    }
    return CloseAndWait(window, 5000);
}

int CmdCount(const char* image)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szExeFile, image) == 0)
            ++count;
    CloseHandle(snapshot);
    printf("%d\n", count);
    return 0;
}

// A global handle names the same event in a process that inherits nothing.
// mingw's x86_64 kernel32 import library lacks this Wine extension.
HANDLE NewGlobalEvent()
{
    using Convert = HANDLE(WINAPI*)(HANDLE);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32"), "ConvertToGlobalHandle")));
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return convert ? convert(event) : event;
}

std::string Expand(const char* pattern, HANDLE first, HANDLE second)
{
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && (p[1] == 'V' || p[1] == 'W')) {
            out += std::to_string(static_cast<long long>(reinterpret_cast<INT_PTR>(p[1] == 'W' ? second : first)));
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Starts the keeper at `path` by hand with a command line made from
// `pattern` (%V, %W: two fresh global event handles), then reports which
// event it signalled and whether its window exists. Each wait (for the
// window, for a launcher's end, for the close) is bounded by `seconds`.
int CmdKeeper(const char* path, const char* pattern, int seconds)
{
    HANDLE v = NewGlobalEvent();
    HANDLE w = NewGlobalEvent();
    std::string command = Expand(pattern, v, w);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION keeper{};
    if (!CreateProcessA(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &keeper)) {
        printf("cannot start: %lu\n", GetLastError());
        return 2;
    }
    HWND window = nullptr;
    for (int i = 0; i < seconds * 20 && !window; ++i) {
        Sleep(50);
        window = FindWindowOfProcess(keeper.dwProcessId);
    }
    bool got_v = WaitForSingleObject(v, 1000) == WAIT_OBJECT_0;
    bool got_w = WaitForSingleObject(w, 0) == WAIT_OBJECT_0;
    HANDLE named = OpenEventA(SYNCHRONIZE, FALSE, "PMKEEP_IsRunning");
    printf("V=%d W=%d window=%d named=%d", got_v, got_w, window != nullptr, named != nullptr);
    if (!window) {
        // Launcher mode: its keeper is another process, left to the caller.
        WaitForSingleObject(keeper.hProcess, seconds * 1000);
        DWORD code = 1234;
        GetExitCodeProcess(keeper.hProcess, &code);
        printf(" launcher-exit=%lu\n", code);
        return 3;
    }
    printf(" ");
    return CloseAndWait(window, seconds * 1000);
}

// Holds a semaphore under `name`, so that no event or mutex can be made
// under it, for `seconds`.
int CmdSquat(const char* name, int seconds)
{
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, name);
    printf("%s\n", semaphore ? "holding" : "failed");
    fflush(stdout);
    Sleep(seconds * 1000);
    return 0;
}

// Starts `path` with the exact command line held in the file `command_file`
// (bytes as they are, ANSI), waits for it and prints its exit code.
int CmdRun(const char* path, const char* command_file)
{
    FILE* in = fopen(command_file, "rb");
    if (!in) {
        printf("cannot read %s\n", command_file);
        return 2;
    }
    std::string command;
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;)
        command.append(chunk, n);
    fclose(in);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        printf("cannot start: %lu\n", GetLastError());
        return 2;
    }
    if (WaitForSingleObject(child.hProcess, 20000) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 9);
        printf("still running\n");
        return 3;
    }
    DWORD code = 1234;
    GetExitCodeProcess(child.hProcess, &code);
    printf("exit=%lu\n", code);
    return 0;
}

// Lists the names that Windows programs see in a folder.
int CmdList(const char* pattern)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 2;
    do
        printf("%s\n", found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    return 0;
}

// Lists a folder as "short name<TAB>long name" lines, the long name in
// UTF-8 and the short one empty when Wine gives none: the short name is how
// a Windows program reaches a host file whose name no ANSI path can hold.
int CmdNames(const char* pattern)
{
    WCHAR wide_pattern[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, pattern, -1, wide_pattern, MAX_PATH) == 0)
        return 2;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide_pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 2;
    do {
        char short_name[64], long_name[4 * MAX_PATH];
        if (WideCharToMultiByte(CP_UTF8, 0, found.cAlternateFileName, -1, short_name, sizeof short_name,
                                nullptr, nullptr) == 0
            || WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, long_name, sizeof long_name, nullptr,
                                   nullptr) == 0)
            return 3;
        printf("%s\t%s\n", short_name, long_name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Plain line feeds: the shell compares the output as it is.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc >= 2 && strcmp(argv[1], "find") == 0)
        return CmdFind();
    if (argc >= 2 && strcmp(argv[1], "rbutton") == 0)
        return CmdRightButton();
    if (argc >= 2 && strcmp(argv[1], "close") == 0)
        return CmdClose();
    if (argc >= 3 && strcmp(argv[1], "count") == 0)
        return CmdCount(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "keeper") == 0)
        return CmdKeeper(argv[2], argv[3], argc >= 5 ? atoi(argv[4]) : 5);
    if (argc >= 3 && strcmp(argv[1], "sleep") == 0) {
        Sleep(atoi(argv[2]) * 1000);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "squat") == 0)
        return CmdSquat(argv[2], atoi(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "run") == 0)
        return CmdRun(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "list") == 0)
        return CmdList(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "names") == 0)
        return CmdNames(argv[2]);
    fprintf(stderr, "usage: wineclient find|rbutton|close|count IMAGE|keeper PATH PATTERN [SECONDS]|run PATH FILE|list PATTERN|names PATTERN|sleep S|squat NAME S\n");
    return 64;
}
