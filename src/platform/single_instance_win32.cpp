// One page window's program per user on Windows: a mutex in the session's namespace
// (Local\<name>-<user>) says whether a start is the first; the first listens on a named pipe
// (\\.\pipe\<name>-<user>) for later starts, which write "show" and wait for "ok". The pipe is
// made before the mutex's owner returns, as its first instance, so no other process can have
// taken its name; it refuses remote clients, and Windows' default rights let only this user (and
// the system and administrators) write to it.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/single_instance.h"
#include "platform/win32_text.h"

namespace tesk {
namespace {

constexpr char kShow[] = "show";
constexpr char kShown[] = "ok";
// How long a later start waits for the first to take its request: the first may be starting.
constexpr auto kAnswerWait = std::chrono::seconds(5);

std::wstring userPart() {
  wchar_t name[256];
  DWORD n = static_cast<DWORD>(std::size(name));
  if (!::GetUserNameW(name, &n) || n == 0) return L"user";
  std::wstring out(name, n - 1);
  // A name of the object namespace holds no backslash.
  for (auto& c : out) {
    if (c == L'\\') c = L'_';
  }
  return out;
}

HANDLE newPipeInstance(const std::wstring& path, bool first) {
  DWORD mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(
      path.c_str(), mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0,
      nullptr);
}

class FirstStart final : public InstanceClaim {
 public:
  FirstStart(HANDLE mutex, HANDLE pipe, std::wstring path, std::function<void()> onAsked)
      : mutex_(mutex), pipe_(pipe), path_(std::move(path)), onAsked_(std::move(onAsked)) {
    listener_ = std::thread([this] { listen(); });
  }

  ~FirstStart() override {
    stopping_ = true;
    // The listener waits in ConnectNamedPipe: a connection of our own wakes it. It may be
    // between two connections, when none can be made, so this is tried until it has ended.
    while (!ended_) {
      HANDLE wake = ::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
      if (wake != INVALID_HANDLE_VALUE) ::CloseHandle(wake);
      if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    listener_.join();
    ::CloseHandle(pipe_);
    ::CloseHandle(mutex_);
  }

  FirstStart(const FirstStart&) = delete;
  FirstStart& operator=(const FirstStart&) = delete;

 private:
  void listen() {
    while (!stopping_) {
      BOOL connected = ::ConnectNamedPipe(pipe_, nullptr);
      if (!connected && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        // Nothing to serve a request on: a later start then hears no answer and says so.
        if (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if (stopping_) break;
      char request[16] = {};
      DWORD got = 0;
      if (::ReadFile(pipe_, request, sizeof request - 1, &got, nullptr) &&
          std::string_view(request, got) == kShow) {
        onAsked_();
        DWORD written = 0;
        ::WriteFile(pipe_, kShown, sizeof kShown - 1, &written, nullptr);
        ::FlushFileBuffers(pipe_);
      }
      ::DisconnectNamedPipe(pipe_);
    }
    ended_ = true;
  }

  HANDLE mutex_;
  HANDLE pipe_;
  std::wstring path_;
  std::function<void()> onAsked_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::thread listener_;
};

Status askFirst(const std::wstring& path) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    DWORD error = ::GetLastError();
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("the page's program already runs but does not answer: {}",
                              win32::errorText(error)),
                  ErrorKind::Timeout);
    }
    // Busy: another start is being answered. Not there yet: the first is still starting.
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(path.c_str(), 500);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  DWORD written = 0;
  char answer[16] = {};
  DWORD got = 0;
  bool ok = ::WriteFile(pipe, kShow, sizeof kShow - 1, &written, nullptr) &&
            ::ReadFile(pipe, answer, sizeof answer - 1, &got, nullptr) &&
            std::string_view(answer, got) == kShown;
  DWORD error = ::GetLastError();
  ::CloseHandle(pipe);
  if (!ok) {
    return fail(fmt::format("the page's program already runs but did not show its window: {}",
                            win32::errorText(error)),
                ErrorKind::Io);
  }
  return {};
}

}  // namespace

Result<InstanceStart> claimOrAskFirst(std::string_view name, std::function<void()> onAsked) {
  const std::wstring user = userPart();
  const std::wstring base = win32::wide(name) + L"-" + user;
  const std::wstring mutexName = L"Local\\" + base;
  const std::wstring pipePath = L"\\\\.\\pipe\\" + base;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutexName.c_str());
  if (mutex == nullptr) {
    return fail(
        fmt::format("cannot make the page program's mutex: {}", win32::errorText(::GetLastError())),
        ErrorKind::Io);
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    if (auto asked = askFirst(pipePath); !asked) return fail(asked.error());
    InstanceStart start;
    start.askedFirst = true;
    return start;
  }
  HANDLE pipe = newPipeInstance(pipePath, true);
  if (pipe == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    ::CloseHandle(mutex);
    return fail(fmt::format("cannot make the page program's pipe: {}", win32::errorText(error)),
                ErrorKind::Io);
  }
  InstanceStart start;
  start.claim = std::make_unique<FirstStart>(mutex, pipe, pipePath, std::move(onAsked));
  return start;
}

}  // namespace tesk
