// The console control handler that catchQuitRequests installs on Windows, declared for the tests
// that call it as the system would (Wine's console sends no close event). Windows only; included
// by *_win32.cpp files and Windows tests alone.
#pragma once

#include <windows.h>

namespace tesk::win32 {

// How long the handler holds a close, logoff or shutdown back for quitRequestSettled: Windows
// ends a process about 5 s after a close whether or not its handler has returned.
inline constexpr DWORD kEnforcedQuitWaitMs = 4500;

// Notes the request (takeQuitRequest, the descriptor catchQuitRequests gave); for a close,
// logoff or shutdown returns only once quitRequestSettled was called, or after
// kEnforcedQuitWaitMs. Called by the system on a thread of its own.
BOOL WINAPI onConsoleControl(DWORD event);

}  // namespace tesk::win32
