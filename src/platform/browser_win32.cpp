// The page's window on Windows: Microsoft Edge, which every supported Windows has, started as an
// app window of a profile of the program's own (%LOCALAPPDATA%\tesk-ipchange\browser, beside the
// journals); where it cannot be found, the default browser through the shell. Edge is looked for
// where its installer puts it (under Program Files, 32-bit then 64-bit) and then where the system
// registers it (the App Paths key the Run box uses). The token is on Edge's command line, which
// other users' processes cannot read without administrator rights; it is never logged.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/browser.h"
#include "platform/files.h"
#include "platform/win32_text.h"

namespace tesk {
namespace {

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environmentValue(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The default value of HKLM\...\App Paths\msedge.exe: the full path, sometimes in quotes.
std::optional<std::wstring> registeredEdge() {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  DWORD bytes = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes == 0) {
    return std::nullopt;
  }
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, nullptr, RRF_RT_REG_SZ, nullptr, value.data(),
                     &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(::wcsnlen(value.c_str(), value.size()));
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty() || !isFile(value)) return std::nullopt;
  return value;
}

std::optional<std::wstring> findEdge() {
  for (const wchar_t* variable : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
    std::wstring base = environmentValue(variable);
    if (base.empty()) continue;
    if (base.back() != L'\\') base += L'\\';
    std::wstring candidate = base + L"Microsoft\\Edge\\Application\\msedge.exe";
    if (isFile(candidate)) return candidate;
  }
  return registeredEdge();
}

// Started and let go: no console window, none of this process's handles, not waited for, and in
// a process group of its own so a Ctrl-C in this program's console does not reach it.
Status startEdge(const std::wstring& edge, const std::string& url) {
  // Edge makes the profile's folder, and those above it, when they are missing.
  auto data = settingOrUserPath("TESK_DATA_DIR", UserFolder::Data, "tesk-ipchange",
                                "the page window's browser profile");
  if (!data) return fail(data.error());
  std::wstring commandLine = win32::wide(windowsCommandLine(
      win32::utf8(edge), appWindowArguments(url, win32::pathText(*data / "browser"))));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(edge.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &process)) {
    return fail(
        fmt::format("cannot start {}: {}", win32::utf8(edge), win32::errorText(::GetLastError())),
        ErrorKind::Io);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

// The shell may hand the address over through COM; it asks for a single-threaded apartment.
Status openWithShell(const std::wstring& url) {
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (result <= 32) {
    return fail(fmt::format("no browser to open the page in: the system's default browser could "
                            "not be started (error {}); install Microsoft Edge, or open the "
                            "printed address yourself",
                            static_cast<long long>(result)),
                ErrorKind::NotSupported);
  }
  return {};
}

}  // namespace

Status openPageWindow(const std::string& url) {
  // Only a web address: the shell would run a program or open a document named instead.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail("the page's address is not an http address", ErrorKind::InvalidInput);
  }
  const std::wstring wideUrl = win32::wide(url);
  if (auto edge = findEdge()) {
    auto started = startEdge(*edge, url);
    if (started) return {};
    // Edge is there but would not start: the default browser is the next best.
    if (openWithShell(wideUrl)) return {};
    return fail(wrap("cannot open the page's window", started.error()));
  }
  return openWithShell(wideUrl);
}

void tellOperator(const std::string& text) {
  MessageBoxW(nullptr, win32::wide(text).c_str(), L"TESK Public IP Change",
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace tesk
