// File dialogs on Windows: the common dialogs of comdlg32 (GetOpenFileNameW, GetSaveFileNameW),
// texts in UTF-16 both ways. Each dialog runs on a thread of its own, in a single-threaded COM
// apartment as the Explorer-style dialog wants, whatever the calling thread's apartment is.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <commdlg.h>
#include <objbase.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file_dialog.h"
#include "platform/win32_text.h"

namespace tesk {
namespace {

// Room for a long path (the dialogs allow names beyond MAX_PATH).
constexpr size_t kPathRoom = 32768;

// "Name\0pattern\0Name\0pattern\0\0", the list the dialogs take; patterns already in their
// "*.crt;*.pem" form. Empty when there is no filter.
std::wstring filterList(const std::vector<FileDialogFilter>& filters) {
  std::wstring list;
  for (const auto& filter : filters) {
    std::wstring pattern = win32::wide(filter.pattern.empty() ? "*.*" : filter.pattern);
    std::wstring name = filter.name.empty() ? pattern : win32::wide(filter.name);
    list += name;
    list += L'\0';
    list += pattern;
    list += L'\0';
  }
  if (!list.empty()) list += L'\0';
  return list;
}

// The extension a typed name without one gets: the proposed name's, else the first filter's
// when it names a single one ("*.json").
std::wstring defaultExtension(const std::wstring& name,
                              const std::vector<FileDialogFilter>& filters) {
  size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && name.find_first_of(L"\\/", dot) == std::wstring::npos &&
      dot + 1 < name.size()) {
    return name.substr(dot + 1);
  }
  if (filters.empty()) return {};
  std::wstring pattern = win32::wide(filters.front().pattern);
  if (pattern.size() > 2 && pattern.starts_with(L"*.") &&
      pattern.find_first_of(L"*?;", 2) == std::wstring::npos) {
    return pattern.substr(2);
  }
  return {};
}

Result<std::optional<std::string>> showDialog(bool save, const std::string& title,
                                              const std::string& defaultName,
                                              const std::vector<FileDialogFilter>& filters) {
  const std::wstring wideTitle = win32::wide(title);
  const std::wstring wideName = save ? win32::wide(defaultName) : std::wstring();
  const std::wstring filter = filterList(filters);
  const std::wstring extension = save ? defaultExtension(wideName, filters) : std::wstring();
  std::vector<wchar_t> file(kPathRoom, L'\0');
  wideName.copy(file.data(), std::min(wideName.size(), file.size() - 1));

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = nullptr;
  ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrTitle = wideTitle.empty() ? nullptr : wideTitle.c_str();
  ofn.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
  ofn.Flags |= save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST;

  const BOOL chosen = save ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn);
  if (chosen) return std::optional<std::string>(win32::utf8(file.data()));
  // No choice: closed by the operator when the dialogs report no error of their own.
  const DWORD code = ::CommDlgExtendedError();
  if (code == 0) return std::optional<std::string>();
  return fail(fmt::format("the file dialog failed (common dialog error 0x{:04x})",
                          static_cast<unsigned>(code)));
}

Result<std::optional<std::string>> onDialogThread(bool save, const std::string& title,
                                                  const std::string& defaultName,
                                                  const std::vector<FileDialogFilter>& filters) {
  Result<std::optional<std::string>> result;
  std::thread worker([&] {
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    result = showDialog(save, title, defaultName, filters);
    if (SUCCEEDED(com)) ::CoUninitialize();
  });
  worker.join();
  return result;
}

}  // namespace

Result<std::optional<std::string>> openFileDialog(const std::string& title,
                                                  const std::vector<FileDialogFilter>& filters) {
  return onDialogThread(false, title, "", filters);
}

Result<std::optional<std::string>> saveFileDialog(const std::string& title,
                                                  const std::string& defaultName,
                                                  const std::vector<FileDialogFilter>& filters) {
  return onDialogThread(true, title, defaultName, filters);
}

}  // namespace tesk
