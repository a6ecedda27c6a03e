// What Explorer and Windows read from the two programs beside this test binary, through the
// same calls they use: the version information (product name and version as --version prints
// them), the icon, and the manifest the loader applies. Built for Windows only.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/program_version.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

fs::path besideThisProgram(const wchar_t* name) {
  std::wstring self(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  return fs::path(self).parent_path() / name;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

struct VersionInfo {
  std::vector<char> block;
  bool read = false;

  explicit VersionInfo(const fs::path& exe) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    if (size == 0) return;
    block.resize(size);
    read = GetFileVersionInfoW(exe.c_str(), 0, size, block.data()) != 0;
  }

  // A value of the U.S. English Unicode table, or "" when there is none.
  std::string text(const wchar_t* name) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) ||
        length == 0) {
      return {};
    }
    std::wstring w(value, length);
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return utf8(w);
  }

  // The binary "a.b.c.d" both Explorer and installers compare.
  std::string fixedProductVersion() {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
      return {};
    }
    return std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwProductVersionLS));
  }
};

// The program loaded as resources only, as Explorer does to draw its icon.
struct Resources {
  HMODULE module = nullptr;
  explicit Resources(const fs::path& exe)
      : module(LoadLibraryExW(exe.c_str(), nullptr,
                              LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module) FreeLibrary(module);
  }
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  std::string bytes(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
  }
};

const wchar_t* const kPrograms[] = {L"tesk-ipchange.exe", L"tesk-ipchange-gui.exe"};

// The resource types by number: windows.h spells RT_* in the build's character set, which is not
// the wide one here.
const LPCWSTR kGroupIcon = MAKEINTRESOURCEW(14);
const LPCWSTR kManifest = MAKEINTRESOURCEW(24);
// The manifest the loader applies to a program (CREATEPROCESS_MANIFEST_RESOURCE_ID).
const LPCWSTR kProcessManifest = MAKEINTRESOURCEW(1);

TEST(ProgramResources, VersionInformationIsWhatVersionPrints) {
  for (const wchar_t* name : kPrograms) {
    const fs::path exe = besideThisProgram(name);
    SCOPED_TRACE(exe.string());
    ASSERT_TRUE(fs::exists(exe));
    VersionInfo info(exe);
    ASSERT_TRUE(info.read) << "no version information, error " << GetLastError();
    EXPECT_EQ(info.text(L"ProductName") + " " + info.text(L"ProductVersion"), programVersionLine());
    EXPECT_EQ(info.text(L"FileVersion"), programVersion());
    EXPECT_EQ(info.text(L"CompanyName"), "TESK");
    EXPECT_EQ(info.text(L"OriginalFilename"), exe.filename().string());
    EXPECT_EQ(info.fixedProductVersion(), std::string(programVersion()) + ".0");
  }
}

TEST(ProgramResources, EachProgramHasItsIconAndManifest) {
  for (const wchar_t* name : kPrograms) {
    const fs::path exe = besideThisProgram(name);
    SCOPED_TRACE(exe.string());
    Resources res(exe);
    ASSERT_NE(res.module, nullptr) << "cannot load, error " << GetLastError();
    // The icon group Explorer and the taskbar pick from, with the sizes from 16 to 256.
    const std::string group = res.bytes(kGroupIcon, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    const unsigned count = static_cast<unsigned char>(group[4]) |
                           static_cast<unsigned>(static_cast<unsigned char>(group[5])) << 8;
    EXPECT_EQ(count, 7u);
    EXPECT_NE(LoadImageW(res.module, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0), nullptr);

    const std::string manifest = res.bytes(kManifest, kProcessManifest);
    for (const char* wanted :
         {"<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8<",
          ">true</longPathAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>",
          "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
          "level=\"asInvoker\""}) {
      EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
    }
  }
}

// What the resources say is what the program itself answers to --version.
TEST(ProgramResources, TheCommandLineProgramPrintsTheSameVersion) {
  const fs::path exe = besideThisProgram(L"tesk-ipchange.exe");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + exe.wstring() + L"\" --version";
  ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &si, &pi))
      << GetLastError();
  CloseHandle(writeEnd);
  std::string out;
  char buf[256];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(readEnd);
  EXPECT_EQ(status, 0u);
  // The C run-time's text mode may end the line with CR LF.
  std::erase(out, '\r');
  EXPECT_EQ(out, programVersionLine() + "\n");
}

}  // namespace
}  // namespace tesk
