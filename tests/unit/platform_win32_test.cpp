// The Windows side of the platform seam, on the real file system and the real loopback network:
// private records (owner-only, refused when others may write them), the write-then-rename, locks
// between descriptors, the day's log, folders and files named beyond ASCII, socket pairs and
// listeners, and name resolution. Built for Windows only; the POSIX rules have their own tests.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/quit_win32.h"
#include "support/scratch.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

// Counts the names directly in the folder, not below; the save tests use it to notice a temporary
// file left behind.
size_t entriesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The names in `dir`, for a failure's message.
std::string namesIn(const fs::path& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(' ');
    names.append(utf8Path(e.path().filename()));
  }
  return names;
}

// Gives Everyone write access to `path`, as a careless share or a planted file would have.
bool grantEveryoneWrite(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The text is one allowing entry that gives Everyone (WD) full file access (FA), so reading is
  // granted along with writing; the secret file's test relies on that.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  // Points into sd and must not be used after sd is freed; LocalFree therefore comes after the
  // list has been applied.
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // The call takes a writable wide string, so the path is copied.
  std::wstring name = path.native();
  DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  return rc == ERROR_SUCCESS;
}

// Whether the file's access list, read back, still lets Everyone write: Wine keeps access lists
// only where the file system stores extended attributes.
bool everyoneMayWrite(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.native();
  // A list that cannot be read counts as not writable, and the tests that need a shared file then
  // skip.
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    // Entries of different types share a header, so the type is tested before the mask and SID are
    // read as an allowing entry's. FILE_WRITE_DATA alone decides: full access contains it.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        ::IsWellKnownSid(&ace->SidStart, WinWorldSid) && (ace->Mask & FILE_WRITE_DATA) != 0) {
      found = true;
    }
  }
  ::LocalFree(sd);
  return found;
}

TEST(Win32Files, PrivateFileIsCreatedReadAndAppendedToUnderANameBeyondAscii) {
  ScratchDir dir("tesk-win32");
  const fs::path folder = dir.path() / fs::path(L"\u00dcberpr\u00fcfung \u4e2d\u6587");
  ASSERT_TRUE(ensurePrivateDirectory(folder));
  const fs::path path = folder / fs::path(L"known_hosts-\u00e9");
  auto fd = openPrivateFile(path);
  ASSERT_TRUE(fd) << fd.error().text();
  ASSERT_TRUE(writeAll(*fd, "one\n"));
  ASSERT_TRUE(writeAll(*fd, "two\n"));
  ASSERT_TRUE(flushToDisk(*fd));
  closeFile(*fd);
  auto text = readPrivateFile(path);
  ASSERT_TRUE(text) << text.error().text();
  // The result holds an optional: an error, a file that is absent and a file's text are three
  // different answers.
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(**text, "one\ntwo\n");
  auto whole = readWholeFile(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "one\ntwo\n");
  EXPECT_FALSE(everyoneMayWrite(path));
}

// A name given as UTF-8 (an argument, a setting) reaches the file whatever the code page, and a
// path comes back as the same UTF-8 text.
TEST(Win32Files, Utf8NamesReachTheFileWhateverTheCodePage) {
  ScratchDir dir("tesk-win32");
  const std::wstring name = L"\u00dcberpr\u00fcfung \u5f20\u4e09";
  const fs::path folder = dir.path() / fs::path(name);
  ASSERT_TRUE(fs::create_directories(folder));
  const fs::path file = folder / fs::path(L"settings.json");
  ASSERT_TRUE(replaceFile(file, "{}", 0600));

  // The same path spelled in UTF-8 bytes: c3 9c is the U with diaeresis. The literal is cut after
  // some escapes because a hex escape takes in each hex digit that follows, and the b of berpr or
  // the f of fung would become part of it.
  const std::string utf8 = utf8Path(dir.path()) +
                           "\\\xc3\x9c"
                           "berpr\xc3\xbc"
                           "fung \xe5\xbc\xa0\xe4\xb8\x89\\settings.json";
  EXPECT_EQ(pathFromUtf8(utf8).native(), file.native());
  EXPECT_EQ(utf8Path(file), utf8);
  auto text = readWholeFile(pathFromUtf8(utf8));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "{}");
}

TEST(Win32Files, MissingPrivateFileReadsAsNothingAndIsNotCreated) {
  ScratchDir dir("tesk-win32");
  // A missing file is no error: the result succeeds and its optional is empty.
  auto text = readPrivateFile(dir.path() / "absent");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(Win32Files, FileOthersMayWriteIsRefused) {
  ScratchDir dir("tesk-win32");
  const auto path = dir.path() / "planted";
  spit(path, "evil\n");
  ASSERT_TRUE(grantEveryoneWrite(path));
  // Setting the list can succeed without the file system keeping it, so it is read back before the
  // refusal is expected.
  if (!everyoneMayWrite(path)) {
    GTEST_SKIP() << "this file system does not keep access lists (Wine keeps them only where "
                    "extended attributes are stored), so no file can be made writable by others";
  }
  auto text = readPrivateFile(path);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().text().find("writable by other users"), std::string::npos)
      << text.error().text();
  EXPECT_FALSE(openPrivateFile(path));
}

TEST(Win32Files, HardLinkedFileIsRefused) {
  ScratchDir dir("tesk-win32");
  const auto path = dir.path() / "records";
  spit(path, "x\n");
  std::error_code ec;
  // Both names lead to one file, whose content could be changed through the other name. The
  // refusal comes although the access list was not touched.
  fs::create_hard_link(path, dir.path() / "second-name", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto text = readPrivateFile(path);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().text().find("more than one name"), std::string::npos)
      << text.error().text();
}

TEST(Win32Files, ReplacementIsWholeAndLeavesNoTemporaryFile) {
  ScratchDir dir("tesk-win32");
  const auto path = dir.path() / fs::path(L"accounts-\u00fc.json");
  spit(path, "old");
  ASSERT_TRUE(replacePrivateFile(path, "new\n"));
  EXPECT_EQ(slurp(path), "new\n");
  EXPECT_FALSE(everyoneMayWrite(path));
  ASSERT_TRUE(replaceFile(path, "saved", 0644));
  EXPECT_EQ(slurp(path), "saved");
  ASSERT_TRUE(replaceFile(dir.path() / "fresh.json", "fresh", 0600));
  EXPECT_EQ(slurp(dir.path() / "fresh.json"), "fresh");
  // The accounts file and fresh.json; a leftover temporary file would be a third entry.
  EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST(Win32Files, FailedReplacementLeavesTheOldFile) {
  ScratchDir dir("tesk-win32");
  // A folder under the name cannot be replaced by a file.
  const auto path = dir.path() / "taken";
  fs::create_directory(path);
  spit(path / "inside", "kept");
  auto st = replacePrivateFile(path, "new");
  EXPECT_FALSE(st);
  EXPECT_EQ(slurp(path / "inside"), "kept");
  // The folder alone: no temporary file remains from the failed save.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// Holds `path` open as a virus scanner or a sync client does, reading and sharing read and write
// but not delete, on a thread of its own until `release` is set or `ms` have passed.
class Holder {
 public:
  // Returns once the thread has tried to open the file, so the hold is in place, or known to have
  // failed, before the test goes on. held_ needs no lock: the thread writes it before setting
  // opened, and it is read after the wait on that event.
  Holder(const fs::path& path, DWORD ms) : release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    HANDLE opened = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, path, ms, opened] {
      // Without FILE_SHARE_DELETE the open handle keeps others from deleting, renaming or
      // replacing the file, while reads and writes still go through.
      HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      held_ = h != INVALID_HANDLE_VALUE;
      ::SetEvent(opened);
      ::WaitForSingleObject(release_, ms);
      if (held_) ::CloseHandle(h);
    });
    ::WaitForSingleObject(opened, INFINITE);
    ::CloseHandle(opened);
  }
  // The order matters: the event ends the wait early, the join makes sure the file handle is
  // closed, and only then may the event itself be closed, as the thread could still be waiting on
  // it.
  ~Holder() {
    ::SetEvent(release_);
    thread_.join();
    ::CloseHandle(release_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE release_;
  bool held_ = false;
  std::thread thread_;
};

// Whether the system refuses to rename over a file held as Holder holds it, as Windows does.
bool holdersBlockRenames(const fs::path& dir) {
  const fs::path target = dir / "probe-target";
  const fs::path other = dir / "probe-other";
  spit(target, "held");
  spit(other, "new");
  bool blocked = false;
  {
    // The 5 s are an upper bound; the block's end releases the file as soon as the rename has been
    // tried.
    Holder holder(target, 5000);
    blocked =
        holder.held() && !::MoveFileExW(other.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // The holder is gone by now, so target can be removed. If the rename went through, other no
  // longer exists and its remove does nothing. Both must go, because the tests count the folder's
  // entries afterwards.
  fs::remove(target);
  fs::remove(other);
  return blocked;
}

TEST(Win32Files, SaveWaitsOutAShortHoldOnTheFile) {
  ScratchDir dir("tesk-win32");
  if (!holdersBlockRenames(dir.path())) {
    GTEST_SKIP() << "this system renames over a file another handle holds without delete "
                    "sharing, so no save here ever has to wait";
  }
  struct Case {
    const wchar_t* name;
    bool privateFile;
    ExistingMode existing;
  };
  // The three saves that have to wait: a plain save with either ExistingMode, and the private
  // save, for which existing is not used.
  for (const Case& c : {Case{L"\u00fc-kept.json", false, ExistingMode::Keep},
                        Case{L"\u00fc-reset.json", false, ExistingMode::Reset},
                        Case{L"\u00fc-private.json", true, ExistingMode::Keep}}) {
    const fs::path path = dir.path() / fs::path(c.name);
    spit(path, "old");
    // The hold ends by itself after 300 ms while the save is under way; a save that tried the
    // rename once would fail here.
    Holder holder(path, 300);
    ASSERT_TRUE(holder.held());
    Status st = c.privateFile ? replacePrivateFile(path, "new")
                              : replaceFile(path, "new", 0644, c.existing);
    ASSERT_TRUE(st) << utf8Path(path) << ": " << st.error().text();
    EXPECT_EQ(slurp(path), "new") << utf8Path(path);
  }
  EXPECT_EQ(entriesIn(dir.path()), 3u)
      << "a temporary file was left behind:" << namesIn(dir.path());
}

TEST(Win32Files, SaveGivesUpOnAFileHeldLongerThanItWaitsAndKeepsTheOldOne) {
  ScratchDir dir("tesk-win32");
  if (!holdersBlockRenames(dir.path())) {
    GTEST_SKIP() << "this system renames over a file another handle holds without delete "
                    "sharing, so no save here ever has to wait";
  }
  const fs::path path = dir.path() / "settings.json";
  spit(path, "old");
  for (ExistingMode existing : {ExistingMode::Keep, ExistingMode::Reset}) {
    // Held for longer than any save waits; let go once the save has given up.
    Holder holder(path, 20000);
    ASSERT_TRUE(holder.held());
    const ULONGLONG started = ::GetTickCount64();
    Status st = replaceFile(path, "new", 0644, existing);
    const ULONGLONG waited = ::GetTickCount64() - started;
    ASSERT_FALSE(st) << "saved over a file another program holds";
    EXPECT_EQ(st.error().kind(), ErrorKind::Io);
    EXPECT_NE(st.error().text().find("another program keeps the file open"), std::string::npos)
        << st.error().text();
    // The lower bound tells a save that waited from one that failed at its first try.
    EXPECT_GE(waited, 1500u) << "gave up without waiting for the holder";
    EXPECT_EQ(slurp(path), "old");
    EXPECT_EQ(entriesIn(dir.path()), 1u)
        << "a temporary file was left behind:" << namesIn(dir.path());
  }
}

// A save never leaves FILE_ATTRIBUTE_TEMPORARY on the file, new or replaced, nor keeps it from a
// file an earlier save marked so.
TEST(Win32Files, SavedFileHasNoTemporaryAttribute) {
  ScratchDir dir("tesk-win32");
  const fs::path marked = dir.path() / "marked";
  spit(marked, "x");
  // Reads the attribute back, as the call may succeed where nothing is stored.
  if (!::SetFileAttributesW(marked.c_str(), FILE_ATTRIBUTE_TEMPORARY) ||
      (::GetFileAttributesW(marked.c_str()) & FILE_ATTRIBUTE_TEMPORARY) == 0) {
    GTEST_SKIP() << "this file system does not keep file attributes (Wine keeps them only "
                    "where extended attributes are stored)";
  }
  const auto temporary = [](const fs::path& p) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    // Attributes that cannot be read count as temporary, so a file that is missing fails the check
    // and does not pass unnoticed.
    return attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_TEMPORARY) != 0;
  };
  const fs::path fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(replaceFile(fresh, "one", 0644));
  EXPECT_FALSE(temporary(fresh)) << "new file";
  ASSERT_TRUE(replaceFile(fresh, "two", 0644));
  EXPECT_FALSE(temporary(fresh)) << "replaced file";
  // The file being replaced carries the mark, so the save must not take over the old file's
  // attributes as they are.
  ASSERT_TRUE(replaceFile(marked, "three", 0644));
  EXPECT_FALSE(temporary(marked)) << "file an earlier save left marked";
  const fs::path priv = dir.path() / "private.json";
  ASSERT_TRUE(replacePrivateFile(priv, "four"));
  EXPECT_FALSE(temporary(priv)) << "private file";
  ASSERT_TRUE(replaceFile(priv, "five", 0600, ExistingMode::Reset));
  EXPECT_FALSE(temporary(priv)) << "private file replaced";
}

TEST(Win32Files, LockExcludesAnotherDescriptorUntilClosed) {
  ScratchDir dir("tesk-win32");
  const auto path = dir.path() / "journal.lock";
  auto held = openLockedPrivateFile(path);
  ASSERT_TRUE(held) << held.error().text();
  // Three answers here too: an error, a success without a value when another descriptor holds the
  // lock, and a success with the descriptor.
  auto second = tryLockPrivateFile(path);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->has_value()) << "a second descriptor took a held lock";
  // The lock keeps no one from reading the file.
  ASSERT_TRUE(rewriteFile(*held, "holder 42\n"));
  auto text = readPrivateFile(path);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->value_or(""), "holder 42\n");
  closeFile(*held);
  // Closing the descriptor is what gives the lock up; the file itself stays and is locked again.
  auto third = tryLockPrivateFile(path);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->has_value());
  closeFile(**third);
}

TEST(Win32Files, LockWaiterGetsTheFileOnceTheHolderLetsGo) {
  ScratchDir dir("tesk-win32");
  const auto path = dir.path() / "records";
  auto held = openLockedPrivateFile(path);
  ASSERT_TRUE(held);
  std::string seen;
  std::thread waiter([&] {
    // Waits for the lock where tryLockPrivateFile would come back empty. Whether the thread gets
    // here before or after the holder closes, the text has been written by the time it reads.
    auto fd = openLockedPrivateFile(path);
    if (!fd) return;
    auto text = readAll(*fd);
    seen = text ? *text : "";
    closeFile(*fd);
  });
  ASSERT_TRUE(writeAll(*held, "written while held\n"));
  closeFile(*held);
  waiter.join();
  EXPECT_EQ(seen, "written while held\n");
}

TEST(Win32Files, LogFileAppendsAndRefusesAFolder) {
  ScratchDir dir("tesk-win32");
  const auto path = dir.path() / fs::path(L"tesk-\u00fc.log");
  // The file is opened anew for each line; an open that truncated would leave only the second.
  for (const char* line : {"first\n", "second\n"}) {
    auto fd = openAppendOnlyLogFile(path);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_TRUE(writeAll(*fd, line));
    closeFile(*fd);
  }
  EXPECT_EQ(slurp(path), "first\nsecond\n");
  fs::create_directory(dir.path() / "folder.log");
  EXPECT_FALSE(openAppendOnlyLogFile(dir.path() / "folder.log"));
}

TEST(Win32Files, ConfigAndDataFoldersComeFromTheUsersProfile) {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  ASSERT_NE(appdata, nullptr) << "Windows sets APPDATA for every user";
  EXPECT_EQ(userConfigHome(), fs::path(appdata));
  // A relative path would depend on the current directory, so the setting is passed over and the
  // result is empty.
  ASSERT_EQ(::_wputenv_s(L"APPDATA", L"relative\\place"), 0);
  EXPECT_TRUE(userConfigHome().empty()) << "a relative place must not count";
  ASSERT_EQ(::_wputenv_s(L"APPDATA", appdata), 0);
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA")) {
    EXPECT_EQ(userDataHome(), fs::path(local));
  }
}

TEST(Win32Files, SecretFileOthersMayReadIsRefused) {
  ScratchDir dir("tesk-win32");
  const auto path = dir.path() / "id_ed25519";
  // Written by the private save, the key is readable by its owner, so the refusal below comes from
  // the changed list alone.
  ASSERT_TRUE(replacePrivateFile(path, "key"));
  auto own = readSecretFile(path);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, "key");
  ASSERT_TRUE(grantEveryoneWrite(path));
  if (!everyoneMayWrite(path)) {
    GTEST_SKIP() << "this file system does not keep access lists (Wine keeps them only where "
                    "extended attributes are stored)";
  }
  auto shared = readSecretFile(path);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind(), ErrorKind::InvalidInput);
}

TEST(Win32Net, SocketPairCarriesBytesBothWaysAndReportsNothingYet) {
  auto pair = net::socketPair();
  ASSERT_TRUE(pair) << pair.error().text();
  auto [a, b] = *pair;
  net::setNonBlocking(b);
  char buf[16];
  // -2 means nothing has arrived yet, as distinct from 0, which further down means the other end
  // has finished writing. Without setNonBlocking this read would wait for ever.
  EXPECT_EQ(net::readSome(b, buf, sizeof buf), -2);
  EXPECT_FALSE(net::isReadable(b));
  ASSERT_EQ(net::writeSome(a, "ping", 4), 4);
  net::waitReadable({b}, std::chrono::milliseconds(2000));
  EXPECT_TRUE(net::isReadable(b));
  ASSERT_EQ(net::readSome(b, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  net::shutdownWrite(a);
  net::waitReadable({b}, std::chrono::milliseconds(2000));
  EXPECT_EQ(net::readSome(b, buf, sizeof buf), 0);
  net::closeFd(a);
  net::closeFd(b);
}

TEST(Win32Net, LoopbackListenerAcceptsAConnection) {
  // Port 0 lets the system choose a free port, so runs cannot clash; localAddress tells which one
  // it was.
  auto fd = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(fd) << fd.error().text();
  const std::string addr = net::localAddress(*fd);
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  // The listener does not block: with no caller pending it answers -1 at once.
  EXPECT_EQ(net::acceptNonBlocking(*fd), -1) << "nothing was pending";
  auto hp = net::splitHostPort(addr);
  ASSERT_TRUE(hp);
  SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(hp->second));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The connection may take a moment to reach the listener's queue, and an early accept would give
  // -1.
  net::waitReadable({*fd}, std::chrono::milliseconds(2000));
  int accepted = net::acceptNonBlocking(*fd);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::send(c, "hi", 2, 0), 2);
  char buf[4];
  net::waitReadable({accepted}, std::chrono::milliseconds(2000));
  EXPECT_EQ(net::readSome(accepted, buf, sizeof buf), 2);
  ::closesocket(c);
  net::closeFd(accepted);
  net::closeFd(*fd);
}

TEST(Win32Net, ResolverAnswersForLocalhostAndFailsForANameThatCannotExist) {
  auto local = net::lookupHost("localhost");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_FALSE(local->empty());
  // Names under .invalid are reserved and never resolve, whatever network the test runs on.
  auto none = net::lookupHost("no-such-host.invalid");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Unreachable);
}

TEST(Win32Process, NamesThisProcessMachineAndUser) {
  EXPECT_EQ(processId(), static_cast<long>(::GetCurrentProcessId()));
  EXPECT_FALSE(machineName().empty());
  EXPECT_FALSE(userName().empty());
}

TEST(Win32Console, RedirectedStandardOutputGetsNoEscapes) {
  if (stdoutIsTerminal()) GTEST_SKIP() << "standard output is a console in this run";
  EXPECT_FALSE(enableTerminalEscapes()) << "escape sequences for output that is no console";
}

// Closing the console window, logging off and shutting down end the process once the control
// handler returns. Wine's console sends none of these events, so the handler is called here as
// Windows calls it, on a thread of its own, while a call of the program's runs under a cancel
// token as a remote command's wait does.
TEST(Win32Quit, CloseCancelsTheRunningCallAndWaitsUntilItHasStopped) {
  // A quit request left over from earlier is taken first, or the loop below would see it and take
  // it for this event's.
  ASSERT_TRUE(catchQuitRequests());
  (void)takeQuitRequest();
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    auto token = std::make_shared<CancelToken>();
    std::atomic<bool> stopped{false};
    std::thread call([&] {
      ScopedCancel scope(token);
      while (!cancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Stopping the command on its server and writing the journal take a while.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      stopped = true;
    });
    std::atomic<bool> returned{false};
    bool stoppedFirst = false;
    // Stands for the system's thread. onConsoleControl stays inside until quitRequestSettled is
    // called; stopped is then sampled at once, to show that the call had ended by the handler's
    // return.
    std::thread system([&] {
      EXPECT_TRUE(win32::onConsoleControl(event));
      stoppedFirst = stopped.load();
      returned = true;
    });
    // The program's loop: the request arrives as a quit request and cancels the call.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool seen = false;
    // takeQuitRequest uses the request up, so it is asked until it first says yes, for 3 s at
    // most; that way one event leaves nothing for the next turn.
    while (!(seen = takeQuitRequest()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "event " << event << " was not noted as a quit request";
    // Only now does the call end, 400 ms after it notices. The join proves the work is done, yet
    // the handler must still be held.
    token->cancel();
    call.join();
    // Still held while the program winds up, however long the call took to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "event " << event << ": returned before the work settled";
    // Lets the handler return and must come before system.join, which would otherwise last until
    // the handler's own time limit.
    quitRequestSettled();
    system.join();
    EXPECT_TRUE(stoppedFirst) << "event " << event;
  }
}

TEST(Win32Quit, CtrlCIsOnlyNotedAndCloseIsHeldNoLongerThanWindowsWaits) {
  ASSERT_TRUE(catchQuitRequests());
  (void)takeQuitRequest();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(win32::onConsoleControl(CTRL_C_EVENT));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
      << "Ctrl-C leaves the program to stop in order; its handler does not wait";
  EXPECT_TRUE(takeQuitRequest());
  // The number matches none of the events; false hands it on to the next handler.
  EXPECT_FALSE(win32::onConsoleControl(CTRL_C_EVENT + 100)) << "an unknown event is not taken";

  // Work that never settles: the handler still returns before Windows would end the process.
  started = std::chrono::steady_clock::now();
  // quitRequestSettled is not called, so the handler leaves at its own limit, kEnforcedQuitWaitMs.
  // The 100 ms taken off below allow for a wait that ends slightly early; the upper bound of 5 s
  // is how long Windows waits by default on a close.
  EXPECT_TRUE(win32::onConsoleControl(CTRL_CLOSE_EVENT));
  const auto held = std::chrono::steady_clock::now() - started;
  EXPECT_GE(held, std::chrono::milliseconds(win32::kEnforcedQuitWaitMs - 100));
  EXPECT_LT(held, std::chrono::seconds(5));
  // The request is still noted when the wait runs out.
  EXPECT_TRUE(takeQuitRequest());
}

TEST(Win32Console, RedirectedStandardInputIsNoConsole) {
  // The test runs with standard input from a pipe or a file, never typed.
  if (stdinIsTerminal()) GTEST_SKIP() << "standard input is a console in this run";
  // The call fails and takes no password from a pipe or a file.
  auto pw = readPasswordFromTerminal("Password: ");
  EXPECT_FALSE(pw);
}

}  // namespace
}  // namespace tesk
