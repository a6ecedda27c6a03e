// The process seam on Windows. Keeping memory private: no error dialog or fault report for a
// crash (Windows Error Reporting could otherwise keep a dump of the memory), and the process
// object's access list allows other processes of the same user only to see it, wait for it and
// end it, not to read or write its memory, start threads in it or debug it. Requests to end are
// the console's control events (Ctrl-C, Ctrl-Break, closing the window, logging off, shutting
// down), handed to the event loop through a loopback socket pair.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/quit_win32.h"
#include "platform/win32_text.h"

namespace tesk {

long processId() { return static_cast<long>(::GetCurrentProcessId()); }

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win32::utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string machineName() {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return win32::utf8(std::wstring_view(name, size));
}

std::string userName() {
  wchar_t name[257] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetUserNameW(name, &size) || size == 0) return {};
  return win32::utf8(std::wstring_view(name, size - 1));  // the size counted the ending zero
}

// Windows has no per-process limit on sockets and handles to raise.
Status raiseDescriptorLimit() { return {}; }

Status keepMemoryPrivate() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // SYSTEM keeps full access; this user (and anyone else) only what Task Manager needs.
  const wchar_t* sddl =
      L"D:P(A;;GA;;;SY)(A;;0x00101001;;;OW)";  // SYNCHRONIZE | QUERY_LIMITED_INFORMATION |
                                               // TERMINATE
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return fail(
        fmt::format("cannot protect the process's memory: {}", win32::errorText(::GetLastError())),
        ErrorKind::Io);
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  DWORD rc = ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return fail(fmt::format("cannot protect the process's memory: {}", win32::errorText(rc)),
                ErrorKind::Io);
  }
  return {};
}

namespace {

// The handler runs on a thread of its own: it notes the request and wakes the event loop.
std::atomic<int> wakeWrite{-1};
std::atomic<int> wakeRead{-1};
std::atomic<bool> requested{false};

// Set by quitRequestSettled, made before any handler can run. It resets as it lets one waiting
// handler go, so a later close waits for work settled after it.
HANDLE settledEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

}  // namespace

namespace win32 {

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      requested = true;
      const char byte = 1;
      if (int fd = wakeWrite.load(); fd >= 0) net::writeSome(fd, &byte, 1);
      // Ctrl-C leaves the process to the program, which stops in order. The other three end it
      // as soon as this returns: the cancel the program now makes (the running command stopped
      // on its server, the journal written) must be done by then.
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (HANDLE settled = settledEvent(); settled != nullptr) {
          ::WaitForSingleObject(settled, kEnforcedQuitWaitMs);
        }
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace win32

Result<int> catchQuitRequests() {
  auto pair = net::socketPair();
  if (!pair) return fail(pair.error());
  net::setNonBlocking(pair->first);
  net::setNonBlocking(pair->second);
  wakeWrite = pair->first;
  wakeRead = pair->second;
  (void)settledEvent();
  if (!::SetConsoleCtrlHandler(win32::onConsoleControl, TRUE)) {
    return fail(fmt::format("cannot catch the console's control events: {}",
                            win32::errorText(::GetLastError())),
                ErrorKind::Io);
  }
  return pair->second;
}

bool takeQuitRequest() {
  bool any = requested.exchange(false);
  if (int fd = wakeRead.load(); fd >= 0) {
    char buffer[16];
    while (net::readSome(fd, buffer, sizeof buffer) > 0) any = true;
  }
  return any;
}

void quitRequestSettled() {
  if (HANDLE settled = settledEvent(); settled != nullptr) ::SetEvent(settled);
}

// Counting needs a snapshot of every thread of the system; nothing here asks on Windows.
int threadCount() { return 0; }

// Windows copies no running process: a program is always started afresh.
Result<CopyAnswer> askCopyOfProcess(const std::function<std::string()>&,
                                    std::chrono::milliseconds) {
  return fail("this system cannot copy a running process", ErrorKind::NotSupported);
}

}  // namespace tesk
