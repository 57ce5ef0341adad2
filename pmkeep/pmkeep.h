// pmkeep: what the launcher (main.cpp) needs of the keeper (keeper.cpp).
#pragma once

#include <windows.h>

// Runs the keeper: the hidden "Progman" window until the session is idle.
// Signals `event` once the window exists; always returns 0.
int WINAPI PMKEEP_CreateWindow(HANDLE event);
