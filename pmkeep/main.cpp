// pmkeep entry: chooses launcher or keeper mode and runs the launcher, which
// starts one keeper per Wine session and waits until its window exists.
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

// A launcher that finds the event present does not wait on it. The event
// resets itself when it releases a waiter, so this launcher could take the
// keeper's one signal from the launcher that started the keeper, which would
// then wait for ever and, being a running process, keep the keeper from its
// idle exit. And the event outlives its keeper (the global handle keeps it
// for the whole session), so it may stand for a keeper that has gone. This
// launcher looks for the keeper's window instead, for a bounded time.
constexpr DWORD kOtherKeeperLimitMs = 5000;
constexpr DWORD kOtherKeeperPollMs = 50;

bool OtherKeeperShows()
{
    for (DWORD waited = 0;; waited += kOtherKeeperPollMs) {
        if (FindWindowA("Progman", "Program Manager"))
            return true;
        if (waited >= kOtherKeeperLimitMs)
            return false;
        Sleep(kOtherKeeperPollMs);
    }
}

int RunLauncher()
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "PMKEEP_IsRunning");
    if (!event)
        return 1;
    // With no window after the bound, the event is left over from a keeper
    // that has ended: start a new one on it.
    if (GetLastError() == ERROR_ALREADY_EXISTS && OtherKeeperShows())
        return 0;

    // The keeper inherits no handles; a global handle names the event there too.
    HANDLE global_event = ConvertToGlobalHandle(event);

    char keeper_command[32];
    wsprintfA(keeper_command, "--event=%d", static_cast<int>(reinterpret_cast<INT_PTR>(global_event)));

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION keeper{};

    char module_path[MAX_PATH];
    if (GetModuleFileNameA(nullptr, module_path, MAX_PATH) == 0)
        return 1;
    if (!CreateProcessA(module_path, keeper_command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &keeper))
        return 1;

    // Released by the keeper's signal, or by its end if it never made a window.
    HANDLE wait_set[2] = { global_event, keeper.hProcess };
    WaitForMultipleObjects(2, wait_set, FALSE, INFINITE);
    return 0;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // The start-up code hands WinMain an empty tail for "--event=N" under
    // Wine, so the whole command line is read.
    const char* command_line = GetCommandLineA();
    if (const char* found = std::strstr(command_line, kEventPrefix)) {
        long number = std::strtol(found + sizeof kEventPrefix - 1, nullptr, 10);
        return PMKEEP_CreateWindow(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(number)));
    }
    return RunLauncher();
}
