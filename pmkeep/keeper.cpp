// pmkeep keeper: the hidden "Progman" window that Windows programs look for,
// kept until no ordinary Windows process is left in the session.
#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "pmkeep.h"

namespace {

// Set when the last timer tick found the keeper alone; the window goes on the
// second such tick in a row.
int AloneOnLastTick = 0;

constexpr UINT kTickMs = 2000;

// Wine runs these from its system folder for every session. They end on their
// own only after the last ordinary process has ended, so counting them would
// keep the keeper, and with it the whole session, alive for ever.
constexpr const char* kWineServices[] = {
    "services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe", "explorer.exe",
};

bool IsWineService(DWORD id)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process)
        return false;
    char image[MAX_PATH];
    DWORD length = MAX_PATH;
    BOOL named = QueryFullProcessImageNameA(process, 0, image, &length);
    CloseHandle(process);
    if (!named)
        return false;

    char folder[MAX_PATH];
    UINT folder_length = GetSystemDirectoryA(folder, MAX_PATH);
    if (folder_length == 0 || folder_length >= MAX_PATH || length <= folder_length + 1)
        return false;
    if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, image, folder_length, folder, folder_length)
            != CSTR_EQUAL
        || image[folder_length] != '\\')
        return false;
    const char* name = image + folder_length + 1;
    for (const char* service : kWineServices)
        if (lstrcmpiA(name, service) == 0)
            return true;
    return false;
}

// Nonzero when the keeper is to count as alone. With only ordinary processes
// in the list this is the plain test "exactly one process runs"; Wine's own
// services are passed over.
int IsOnlyProcess()
{
    static DWORD ids[1024];
    DWORD written = 0;
    if (!EnumProcesses(ids, sizeof ids, &written))
        return 1;
    if (written == sizeof ids[0])
        return 1;
    if (written == 0 || written == sizeof ids)
        return 0;
    DWORD self = GetCurrentProcessId();
    for (DWORD i = 0; i < written / sizeof ids[0]; ++i)
        if (ids[i] != self && !IsWineService(ids[i]))
            return 0;
    return 1;
}

void OnTimer(HWND window)
{
    if (IsOnlyProcess()) {
        if (AloneOnLastTick)
            DestroyWindow(window);
        AloneOnLastTick = 1;
    } else {
        AloneOnLastTick = 0;
    }
}

LRESULT CALLBACK ResultWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE:
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        // Validated so that, should another program show the window, the paint
        // request does not come back for ever and starve the timer.
        ValidateRect(window, nullptr);
        return 0;
    case WM_TIMER:
        OnTimer(window);
        return 0;
    case WM_RBUTTONDOWN:
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

} // namespace

int WINAPI PMKEEP_CreateWindow(HANDLE event)
{
    WNDCLASSA window_class{};
    window_class.style = CS_VREDRAW | CS_HREDRAW | CS_GLOBALCLASS;
    window_class.lpfnWndProc = ResultWindowProc;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    window_class.lpszClassName = "Progman";
    if (!RegisterClassA(&window_class))
        return 0;

    HWND window = CreateWindowExA(0, "Progman", "Program Manager", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 300, 300, nullptr, nullptr, nullptr, nullptr);
    // Without a window nothing would receive the ticks or end the loop: end
    // now, unsignalled, and the launcher is released by this process's end.
    if (!window)
        return 0;

    SetEvent(event);
    ShowWindow(window, SW_HIDE);
    UpdateWindow(window);
    SetTimer(window, 0, kTickMs, nullptr);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
