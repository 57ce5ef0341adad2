// pmkeep entry: chooses launcher or keeper mode and runs the launcher, which
// starts one keeper per Wine session and waits until its window exists.
// Its own path and the keeper's command line go through the Unicode calls:
// an installation in a folder whose name the ANSI code page cannot hold
// must still find itself.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "pmkeep.h"

#ifdef __MINGW32__
// mingw's kernel32 import library has this Wine extension; its headers lack it.
extern "C" HANDLE WINAPI ConvertToGlobalHandle(HANDLE source);
#endif

namespace {

constexpr char kEventPrefix[] = "--event=";

// The event cannot tell whether a keeper runs: it outlives its keeper (the
// global handle keeps it for the whole session), and it resets itself when it
// releases a waiter, so only the launcher that started a keeper may wait on
// it. Nor can the process list, where launchers and keepers are all
// pmkeep.exe. A named mutex can: it exists exactly while some process holds a
// handle to it. A keeper makes it first thing and holds it for its life; the
// launcher that starts a keeper holds it from before the start until its wait
// ends, so that it is never missing while the keeper's process comes up (on
// a cold prefix or a loaded machine that alone can take seconds). The
// platform makes a named object once, so of several launchers only the one
// whose call made it starts a keeper.
constexpr char kKeeperMarker[] = "PMKEEP_Keeper";

// A launcher that finds a keeper waits for its window this long at most; a
// cold start seldom takes more than a few seconds.
constexpr DWORD kOtherKeeperLimitMs = 60000;
constexpr DWORD kOtherKeeperPollMs = 50;

enum class Marker { kMade, kFound, kFailed };

// kMade when this call made the marker: no keeper runs or is being started,
// and the caller, now holding it in *marker, is to start one.
Marker TakeMarker(HANDLE* marker)
{
    *marker = CreateMutexA(nullptr, FALSE, kKeeperMarker);
    if (!*marker)
        return Marker::kFailed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(*marker);
        *marker = nullptr;
        return Marker::kFound;
    }
    return Marker::kMade;
}

enum class Keeper { kNone, kShows, kHidden, kUnknown };

// Looks for a running keeper: kNone (with the marker taken) when there is
// none, or when it ends before showing its window; kShows once its window
// exists; kHidden when the window has not appeared within the bound;
// kUnknown when the marker can be neither made nor found.
Keeper LookForKeeper(HANDLE* marker)
{
    for (DWORD waited = 0;; waited += kOtherKeeperPollMs) {
        switch (TakeMarker(marker)) {
        case Marker::kMade:
            return Keeper::kNone;
        case Marker::kFailed:
            return Keeper::kUnknown;
        case Marker::kFound:
            break;
        }
        if (FindWindowA("Progman", "Program Manager"))
            return Keeper::kShows;
        if (waited >= kOtherKeeperLimitMs)
            return Keeper::kHidden;
        Sleep(kOtherKeeperPollMs);
    }
}

int RunLauncher()
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "PMKEEP_IsRunning");
    if (!event)
        return 1;
    // Held until this process ends, past the keeper's signal.
    HANDLE marker;
    switch (LookForKeeper(&marker)) {
    case Keeper::kShows:
        return 0;
    case Keeper::kHidden:
    case Keeper::kUnknown:
        return 1;
    case Keeper::kNone:
        break;
    }

    // The keeper inherits no handles; a global handle names the event there too.
    HANDLE global_event = ConvertToGlobalHandle(event);

    char keeper_command[32];
    wsprintfA(keeper_command, "--event=%d", static_cast<int>(reinterpret_cast<INT_PTR>(global_event)));
    // ASCII, the same in UTF-16 unit by unit.
    WCHAR keeper_command_wide[32];
    int i = 0;
    do
        keeper_command_wide[i] = static_cast<unsigned char>(keeper_command[i]);
    while (keeper_command[i++] != '\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION keeper{};

    WCHAR module_path[MAX_PATH];
    if (GetModuleFileNameW(nullptr, module_path, MAX_PATH) == 0)
        return 1;
    if (!CreateProcessW(module_path, keeper_command_wide, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &keeper))
        return 1;

    // Released by the keeper's signal, or by its end if it never made a window.
    HANDLE wait_set[2] = { global_event, keeper.hProcess };
    WaitForMultipleObjects(2, wait_set, FALSE, INFINITE);
    return 0;
}

// The command line with each unit outside ASCII as 0x7F: the prefix and the
// number are ASCII, and DEL is neither blank, sign nor digit, so strstr and
// strtol find in it exactly what they would find in the UTF-16 text. Windows
// command lines hold at most 32767 units.
const char* NarrowCommandLine(const WCHAR* wide)
{
    static char narrow[32768];
    SIZE_T i = 0;
    for (; wide[i] != 0 && i < sizeof narrow - 1; ++i)
        narrow[i] = wide[i] < 0x80 ? static_cast<char>(wide[i]) : '\x7f';
    narrow[i] = '\0';
    return narrow;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // The start-up code hands WinMain an empty tail for "--event=N" under
    // Wine, so the whole command line is read.
    const char* command_line = NarrowCommandLine(GetCommandLineW());
    if (const char* found = std::strstr(command_line, kEventPrefix)) {
        long number = std::strtol(found + sizeof kEventPrefix - 1, nullptr, 10);
        // Held for the keeper's whole life, from before its window exists.
        CreateMutexA(nullptr, FALSE, kKeeperMarker);
        return PMKEEP_CreateWindow(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(number)));
    }
    return RunLauncher();
}
