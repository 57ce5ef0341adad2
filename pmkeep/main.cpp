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

// A later launcher must not wait on the auto-reset event: it could take the
// keeper's one signal away from the launcher that started the keeper, which
// would then wait on the keeper for ever and, being a running process, keep
// the keeper from its idle exit. And a keeper that has already gone leaves
// the event behind, so an unbounded wait could last the whole session. It
// watches for the keeper's window instead, within a bound.
constexpr DWORD kLaterLauncherLimitMs = 5000;
constexpr DWORD kLaterLauncherPollMs = 50;

int AwaitOtherKeeper()
{
    for (DWORD waited = 0; waited < kLaterLauncherLimitMs; waited += kLaterLauncherPollMs) {
        if (FindWindowA("Progman", "Program Manager"))
            return 0;
        Sleep(kLaterLauncherPollMs);
    }
    return 0;
}

int RunLauncher()
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "PMKEEP_IsRunning");
    if (!event)
        return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return AwaitOtherKeeper();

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
