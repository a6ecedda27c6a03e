// The console seam on Windows: the console API reads a password without echo (SetConsoleMode), as
// UTF-16 turned into UTF-8, and puts the console's mode back on every way out, Ctrl-C and closing
// the window included. While the program runs the console shows UTF-8 output (the answers and
// messages are UTF-8), and its code page is put back when the program ends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/win32_text.h"

namespace tesk {
namespace {

// The console's output code page for the program's lifetime: UTF-8, the old one back at exit.
class Utf8Console {
 public:
  Utf8Console() : saved_(::GetConsoleOutputCP()) {
    if (saved_ != 0 && saved_ != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
  }
  ~Utf8Console() {
    if (saved_ != 0 && saved_ != CP_UTF8) ::SetConsoleOutputCP(saved_);
  }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  UINT saved_;
};
const Utf8Console utf8Console;

// What the control handler needs to give the console its echo back. Only one password is read at
// a time (see console.h), so one set suffices.
HANDLE gQuietConsole = nullptr;
DWORD gSavedMode = 0;

BOOL WINAPI restoreEcho(DWORD) {
  if (HANDLE h = gQuietConsole; h != nullptr) {
    ::SetConsoleMode(h, gSavedMode);
    std::fputs("\n", stderr);
  }
  return FALSE;  // then the default handler ends the process, as Ctrl-C would have
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

Result<std::string> readQuietly(HANDLE in, const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  DWORD saved = 0;
  if (!::GetConsoleMode(in, &saved)) return fail("cannot read the console settings");
  DWORD quiet =
      (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  gSavedMode = saved;
  gQuietConsole = in;
  ::SetConsoleCtrlHandler(restoreEcho, TRUE);
  Result<std::string> line = fail("cannot switch off echo");
  if (::SetConsoleMode(in, quiet)) {
    std::wstring text;
    wchar_t buf[256];
    bool ended = false;
    while (!ended) {
      DWORD got = 0;
      if (!::ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr) || got == 0) {
        break;
      }
      for (DWORD i = 0; i < got && !ended; ++i) {
        if (buf[i] == L'\n') {
          ended = true;
        } else {
          text.push_back(buf[i]);
        }
      }
    }
    ::SetConsoleMode(in, saved);
    std::fputs("\n", stderr);  // the operator still sees that Enter was taken
    if (!text.empty() && text.back() == L'\r') text.pop_back();
    if (!ended && text.empty()) {
      line = fail("no password given");
    } else {
      line = win32::utf8(text);
    }
    ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    ::SecureZeroMemory(buf, sizeof buf);
  }
  ::SetConsoleCtrlHandler(restoreEcho, FALSE);
  gQuietConsole = nullptr;
  return line;
}

}  // namespace

bool stdinIsTerminal() { return isConsole(::GetStdHandle(STD_INPUT_HANDLE)); }

bool stdoutIsTerminal() { return isConsole(::GetStdHandle(STD_OUTPUT_HANDLE)); }

namespace {

// Virtual terminal processing on the consoles of standard output and error for the program's
// lifetime; each console's own mode back at exit.
class EscapesOn {
 public:
  EscapesOn() {
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE h = ::GetStdHandle(which);
      DWORD mode = 0;
      if (!isConsole(h) || !::GetConsoleMode(h, &mode)) continue;
      bool on = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
      if (!on && ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        saved_.push_back({h, mode});
        // Read back: a console that does not know the flag may still say yes.
        DWORD now = 0;
        on = ::GetConsoleMode(h, &now) && (now & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
      }
      if (which == STD_OUTPUT_HANDLE) stdoutTakes_ = on;
    }
  }
  ~EscapesOn() {
    for (const auto& [h, mode] : saved_) ::SetConsoleMode(h, mode);
  }
  EscapesOn(const EscapesOn&) = delete;
  EscapesOn& operator=(const EscapesOn&) = delete;
  bool stdoutTakes() const { return stdoutTakes_; }

 private:
  std::vector<std::pair<HANDLE, DWORD>> saved_;
  bool stdoutTakes_ = false;
};

}  // namespace

bool enableTerminalEscapes() {
  static const EscapesOn escapes;
  return escapes.stdoutTakes();
}

Result<std::string> readPasswordFromTerminal(const std::string& prompt) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!isConsole(in)) return fail("standard input is not a console");
  return readQuietly(in, prompt);
}

Result<std::string> readPasswordFromControllingTerminal(const std::string& prompt) {
  // CONIN$ is the console's input even when standard input is redirected.
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return fail("no console to ask for the password on");
  auto line = readQuietly(in, prompt);
  ::CloseHandle(in);
  return line;
}

StdoutToStderr::StdoutToStderr() {
  std::fflush(stdout);
  saved_ = ::_dup(1);
  if (saved_ >= 0) ::_dup2(2, 1);
}

StdoutToStderr::~StdoutToStderr() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::_dup2(saved_, 1);
    ::_close(saved_);
  }
}

}  // namespace tesk
