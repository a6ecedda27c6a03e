// The files seam on Windows. Paths go to the system as UTF-16 (path::native()), so folders and
// user names beyond ASCII work. Handles become C run-time descriptors (_open_osfhandle), the plain
// ints the header promises.
//
// What "private" means here, in place of POSIX owners and mode bits:
//  - The owner of a file or folder (GetSecurityInfo) must be this user: the user's own SID or the
//    token's default owner (an elevated administrator's files belong to Administrators). For a
//    folder, SYSTEM and Administrators count as well, as root does on POSIX.
//  - "Writable by others": an allow entry of the DACL that applies to the object itself and gives
//    write, append, delete, change-permissions or take-ownership rights to a SID other than this
//    user, the owner, SYSTEM or Administrators (or a missing DACL, which allows everyone).
//    A key file ("readable by others") fails on any right for such a SID, as OpenSSH for Windows
//    demands.
//  - Files and folders this program creates as private get a protected DACL that allows only this
//    user and SYSTEM, set at creation (no window in which they inherit a wider one).
//  - No symbolic link or other reparse point is followed where POSIX uses O_NOFOLLOW; a file with
//    more than one name (a hard link) is refused as on POSIX.
//  - Locks are LockFileEx on one byte far past any content, so they exclude other lockers without
//    keeping anyone from reading the file.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/win32_text.h"

namespace tesk {
namespace {

using win32::errorText;
using win32::pathText;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The byte that stands for the lock of a whole file: past any content a record file reaches.
constexpr DWORD kLockOffsetHigh = 0x40000000;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const {
    if (p != nullptr) ::LocalFree(p);
  }
};

// The SIDs this process acts as: the user, and the owner its new objects get.
struct Identity {
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
};

std::optional<Identity> currentIdentity() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  const auto query = [&](TOKEN_INFORMATION_CLASS cls) -> std::vector<BYTE> {
    DWORD size = 0;
    ::GetTokenInformation(raw, cls, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size == 0 || !::GetTokenInformation(raw, cls, buf.data(), size, &size)) return {};
    PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    std::vector<BYTE> out(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
    return out;
  };
  Identity id{query(TokenUser), query(TokenOwner)};
  if (id.user.empty()) return std::nullopt;
  if (id.owner.empty()) id.owner = id.user;
  return id;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

bool isThisUser(PSID sid, const Identity& id) {
  return ::EqualSid(sid, const_cast<BYTE*>(id.user.data())) ||
         ::EqualSid(sid, const_cast<BYTE*>(id.owner.data()));
}

// This user, the object's owner, or the system itself.
bool isTrusted(PSID sid, PSID owner, const Identity& id) {
  return isThisUser(sid, id) || (owner != nullptr && ::EqualSid(sid, owner)) ||
         isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid);
}

constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                     GENERIC_WRITE | GENERIC_ALL;

// True when the DACL lets someone untrusted have any of `rights` on the object itself.
bool othersHold(PACL dacl, PSID owner, const Identity& id, ACCESS_MASK rights) {
  if (dacl == nullptr) return true;  // no DACL: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // only a template for children
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    if ((ace->Mask & rights) != 0 && !isTrusted(sid, owner, id)) return true;
  }
  return false;
}

struct Security {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  std::unique_ptr<void, LocalFreer> descriptor;
};

std::optional<Security> securityOf(HANDLE h) {
  Security s;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &s.owner, nullptr, &s.dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  s.descriptor.reset(sd);
  return s;
}

// A security descriptor that gives this user (its owner) and SYSTEM full access and nobody else
// any, inheriting nothing; for a folder the same passes to what is created inside.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool folder) {
    auto id = currentIdentity();
    if (!id) return;
    wchar_t* sidText = nullptr;
    if (!::ConvertSidToStringSidW(id->user.data(), &sidText)) return;
    std::wstring sid(sidText);
    ::LocalFree(sidText);
    const wchar_t* inherit = folder ? L"OICI" : L"";
    std::wstring sddl =
        L"O:" + sid + L"D:P(A;" + inherit + L";FA;;;" + sid + L")(A;" + inherit + L";FA;;;SY)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return;
    }
    descriptor_.reset(sd);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = sd;
    attributes_.bInheritHandle = FALSE;
  }
  // Null when the descriptor could not be made; callers then refuse to create.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  std::unique_ptr<void, LocalFreer> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

Error ioError(std::string text) { return Error(std::move(text), ErrorKind::Io); }

// Why an opened handle is not this user's own regular file, or empty when it is.
std::string notOwnRegularFile(HANDLE h, BY_HANDLE_FILE_INFORMATION& info,
                              std::optional<Security>& security, const Identity& id) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return "not a regular file";
  if (!::GetFileInformationByHandle(h, &info)) return errorText(::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a symbolic link";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "not a regular file";
  security = securityOf(h);
  if (!security) return "cannot read its owner";
  if (security->owner == nullptr || !isThisUser(security->owner, id))
    return "owned by another user";
  return {};
}

// Why an opened file cannot be trusted as this user's own record, or nothing when it can.
std::optional<Error> untrusted(HANDLE h, const std::filesystem::path& path) {
  auto id = currentIdentity();
  if (!id) return ioError(fmt::format("open {}: cannot tell who this user is", pathText(path)));
  BY_HANDLE_FILE_INFORMATION info{};
  std::optional<Security> security;
  std::string why = notOwnRegularFile(h, info, security, *id);
  if (why.empty() && info.nNumberOfLinks > 1) why = "it has more than one name (a hard link)";
  if (why.empty() && othersHold(security->dacl, security->owner, *id, kWriteRights)) {
    why = "writable by other users";
  }
  if (why.empty()) return std::nullopt;
  return ioError(fmt::format("open {}: {}", pathText(path), why));
}

// A C run-time descriptor owning the handle; the handle is closed when that fails.
Result<int> toDescriptor(HANDLE h, int flags, const std::filesystem::path& path) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail(ioError(fmt::format("open {}: no descriptor left", pathText(path))));
  }
  return fd;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Error openError(const std::filesystem::path& path, DWORD err) {
  return ioError(fmt::format("open {}: {}", pathText(path), errorText(err)));
}

// Opens `path` without following a final reparse point (a symbolic link or junction is opened as
// itself and refused by the checks), with sharing that lets another process rename a new file
// over it as on POSIX.
HANDLE openNoFollow(const std::filesystem::path& path, DWORD access, DWORD disposition,
                    SECURITY_ATTRIBUTES* sa) {
  return ::CreateFileW(path.c_str(), access, kShareAll, sa, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

Result<int> openAppendOnlyLogFile(const std::filesystem::path& path) {
  // The temporary folder is the user's own on Windows; the file takes that folder's access.
  HANDLE h =
      openNoFollow(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                   OPEN_ALWAYS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(openError(path, ::GetLastError()));
  auto id = currentIdentity();
  BY_HANDLE_FILE_INFORMATION info{};
  std::optional<Security> security;
  if (!id || !notOwnRegularFile(h, info, security, *id).empty()) {
    ::CloseHandle(h);
    return fail(
        ioError(fmt::format("open {}: not a regular file owned by this user", pathText(path))));
  }
  return toDescriptor(h, _O_WRONLY | _O_APPEND, path);
}

bool writeAll(int fd, std::string_view bytes) {
  // Through the C run-time, which moves to the end first on a descriptor opened for appending.
  while (!bytes.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30));
    int n = ::_write(fd, bytes.data(), chunk);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<int> openPrivateFile(const std::filesystem::path& path) {
  PrivateSecurity priv(false);
  if (priv.attributes() == nullptr) {
    return fail(ioError(fmt::format("open {}: cannot make an owner-only file", pathText(path))));
  }
  HANDLE h = openNoFollow(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, OPEN_ALWAYS,
                          priv.attributes());
  if (h == INVALID_HANDLE_VALUE) return fail(openError(path, ::GetLastError()));
  if (auto why = untrusted(h, path)) {
    ::CloseHandle(h);
    return fail(*why);
  }
  return toDescriptor(h, _O_RDWR | _O_APPEND, path);
}

Result<int> openLockedPrivateFile(const std::filesystem::path& path) {
  // A holder replaces the file by renaming a new one over it, so the lock this process waited
  // for may be on a file that no longer has the name; then it starts again on the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto fd = openPrivateFile(path);
    if (!fd) return fd;
    HANDLE h = handleOf(*fd);
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      DWORD e = ::GetLastError();
      ::_close(*fd);
      return fail(ioError(fmt::format("lock {}: {}", pathText(path), errorText(e))));
    }
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION named{};
    Handle now(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (now.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &held) &&
        ::GetFileInformationByHandle(now.get(), &named) &&
        held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
        held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow) {
      return fd;
    }
    ::_close(*fd);
  }
  return fail(ioError(fmt::format("lock {}: the file keeps being replaced", pathText(path))));
}

Result<std::optional<int>> tryLockPrivateFile(const std::filesystem::path& path) {
  auto fd = openPrivateFile(path);
  if (!fd) return fail(std::move(fd.error()));
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  // Windows' locks belong to a handle, so another descriptor of this process is refused as well.
  if (::LockFileEx(handleOf(*fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
    return std::optional<int>(*fd);
  }
  DWORD e = ::GetLastError();
  ::_close(*fd);
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::optional<int>();
  return fail(ioError(fmt::format("lock {}: {}", pathText(path), errorText(e))));
}

bool rewriteFile(int fd, std::string_view bytes) {
  // Appends go to the end whatever the offset, so the file is emptied first.
  HANDLE h = handleOf(fd);
  LARGE_INTEGER zero{};
  return h != INVALID_HANDLE_VALUE && ::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(h) && writeAll(fd, bytes);
}

bool flushToDisk(int fd) {
  HANDLE h = handleOf(fd);
  return h != INVALID_HANDLE_VALUE && ::FlushFileBuffers(h) != 0;
}

Result<std::optional<std::string>> readPrivateFile(const std::filesystem::path& path) {
  HANDLE h = openNoFollow(path, GENERIC_READ | READ_CONTROL, OPEN_EXISTING, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return fail(openError(path, e));
  }
  if (auto why = untrusted(h, path)) {
    ::CloseHandle(h);
    return fail(*why);
  }
  auto fd = toDescriptor(h, _O_RDONLY, path);
  if (!fd) return fail(fd.error());
  auto text = readAll(*fd);
  ::_close(*fd);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> readSecretFile(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(openError(path, ::GetLastError()));
  auto id = currentIdentity();
  std::string why;
  if (!id) {
    why = "cannot tell who this user is";
  } else {
    BY_HANDLE_FILE_INFORMATION info{};
    std::optional<Security> security;
    why = notOwnRegularFile(h, info, security, *id);
    if (why.empty() && othersHold(security->dacl, security->owner, *id,
                                  kWriteRights | FILE_READ_DATA | GENERIC_READ)) {
      why = "other users may use it (allow only yourself in its security settings)";
    }
  }
  if (!why.empty()) {
    ::CloseHandle(h);
    return fail(Error(fmt::format("open {}: {}", pathText(path), why), ErrorKind::InvalidInput));
  }
  auto fd = toDescriptor(h, _O_RDONLY, path);
  if (!fd) return fail(fd.error());
  auto text = readAll(*fd);
  ::_close(*fd);
  return text;
}

namespace {

// The new file of a replacement: closed, and removed unless the write was committed.
class TempFile {
 public:
  TempFile(HANDLE h, std::filesystem::path path) : h_(h), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    if (!committed_) ::DeleteFileW(path_.c_str());
  }
  HANDLE handle() const { return h_; }
  const std::filesystem::path& path() const { return path_; }
  bool close() {
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }
  void commit() { committed_ = true; }

 private:
  HANDLE h_;
  std::filesystem::path path_;
  bool committed_ = false;
};

std::atomic<unsigned> tempCounter{0};

// Renames the open file over `path` with POSIX semantics (Windows 10 1709 and later), which, as on
// POSIX, also replaces a file another handle holds open (a locked record). False when the system
// or the file system does not offer it; the caller then falls back to MoveFileExW.
bool renameOver(HANDLE h, const std::filesystem::path& path) {
  const std::wstring& name = path.native();
  std::vector<BYTE> buf(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  // The flags share their place with the older BOOLEAN ReplaceIfExists at the start.
  const DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  info->FileName[name.size()] = L'\0';
  return ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) !=
         0;
}

// How long a save waits for a file another program holds open: a virus scanner, the search
// indexer or a sync client (OneDrive) opens a file that just changed for a moment, and a save
// that gave up at once would fail for no fault of the operator's.
constexpr ULONGLONG kHeldFileWaitMs = 2000;
constexpr DWORD kHeldFilePauseMs = 50;

// The refusals that mean "someone has the file at `path` open right now", not "this cannot be
// done". ReplaceFileW says so in words of its own. Access is also denied for a folder or a
// read-only file under the name, which no wait mends.
bool heldByAnother(const std::filesystem::path& path, DWORD e) {
  if (e == ERROR_ACCESS_DENIED) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs == INVALID_FILE_ATTRIBUTES ||
           (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
  }
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
         e == ERROR_UNABLE_TO_REMOVE_REPLACED || e == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// Waits, until `deadline` at most, while another program holds `path` open without letting it
// be deleted, which is what keeps a rename from taking the name. The replacement is not tried
// meanwhile: a ReplaceFileW that fails may leave a file of its own behind (Wine's does). False,
// with the refusal in `why`, when the holder still has it at the deadline; true as well when the
// name cannot be opened for another reason, which the replacement itself then reports.
bool waitUntilFree(const std::filesystem::path& path, ULONGLONG deadline, DWORD& why) {
  for (;;) {
    HANDLE h = ::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return true;
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION) return true;
    if (::GetTickCount64() >= deadline) {
      why = e;
      return false;
    }
    ::Sleep(kHeldFilePauseMs);
  }
}

// Calls `attempt` once `path` is free, again while it fails for a holder of `path`, until it
// succeeds or `deadline` passes; `why` keeps the last refusal.
template <class Attempt>
bool untilNotHeld(const std::filesystem::path& path, ULONGLONG deadline, DWORD& why,
                  Attempt attempt) {
  for (;;) {
    if (!waitUntilFree(path, deadline, why)) return false;
    if (attempt()) return true;
    why = ::GetLastError();
    if (!heldByAnother(path, why) || ::GetTickCount64() >= deadline) return false;
    ::Sleep(kHeldFilePauseMs);
  }
}

// A file saved by an earlier version kept the temporary file's FILE_ATTRIBUTE_TEMPORARY (which
// tells Windows it may keep the content in memory only, and backup tools skip it); ReplaceFileW
// carries the replaced file's attributes over, so the mark is taken off after every save.
void clearTemporaryMark(const std::filesystem::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_TEMPORARY) != 0) {
    const DWORD rest = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_TEMPORARY);
    ::SetFileAttributesW(path.c_str(), rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL);
  }
}

// The one replacement both kinds of file share: the bytes go to a new file in the same folder
// (a rename is only atomic within one volume), are flushed to the disk, and only then take the
// name. `priv` makes the new file owner-only; otherwise it takes the folder's inherited access.
// `keepExisting` keeps the access of a file already at the name (ReplaceFileW carries it over).
Status writeThenRename(const std::filesystem::path& path, std::string_view bytes, bool priv,
                       bool keepExisting, std::string_view failPrefix) {
  const auto sysError = [&](std::string_view what, const std::filesystem::path& where, DWORD err) {
    return fail(
        ioError(fmt::format("{}{} {}: {}", failPrefix, what, pathText(where), errorText(err))));
  };
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  PrivateSecurity security(false);
  if (priv && security.attributes() == nullptr) {
    return fail(
        ioError(fmt::format("{}create an owner-only file in {}", failPrefix, pathText(dir))));
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  std::filesystem::path tmpPath;
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    unsigned n = tempCounter.fetch_add(1);
    std::wstring suffix = L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                          std::to_wstring(::GetTickCount64() & 0xffffff) + L"-" +
                          std::to_wstring(n);
    tmpPath = dir / (L"." + path.filename().native() + suffix);
    h = ::CreateFileW(tmpPath.c_str(), GENERIC_WRITE | DELETE, 0,
                      priv ? security.attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (h == INVALID_HANDLE_VALUE) return sysError("create a temporary file in", dir, err);
  TempFile tmp(h, tmpPath);
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(tmp.handle(), bytes.data(), chunk, &written, nullptr)) {
      return sysError("write", path, ::GetLastError());
    }
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(tmp.handle())) return sysError("flush", path, ::GetLastError());
  // One bound for every way of taking the name, so a save that falls back from one to the next
  // still gives up within it.
  const ULONGLONG deadline = ::GetTickCount64() + kHeldFileWaitMs;
  DWORD why = 0;
  bool replaced = !keepExisting &&
                  untilNotHeld(path, deadline, why, [&] { return renameOver(tmp.handle(), path); });
  if (!tmp.close()) return sysError("close", path, ::GetLastError());
  if (!replaced && keepExisting && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Keeps the replaced file's access list and attributes.
    replaced = untilNotHeld(path, deadline, why, [&] {
      return ::ReplaceFileW(path.c_str(), tmp.path().c_str(), nullptr,
                            REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
    });
  }
  if (!replaced) {
    replaced = untilNotHeld(path, deadline, why, [&] {
      return ::MoveFileExW(tmp.path().c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
  }
  if (!replaced) {
    if (heldByAnother(path, why)) {
      return fail(ioError(fmt::format(
          "{}replace {}: another program keeps the file open (waited {} s for it to let go; "
          "close what has it open, a virus scanner or a sync client may, and save again): {}",
          failPrefix, pathText(path), kHeldFileWaitMs / 1000, errorText(why))));
    }
    return sysError("replace", path, why);
  }
  tmp.commit();
  clearTemporaryMark(path);
  return {};
}

}  // namespace

Status replacePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  return writeThenRename(path, bytes, true, false, "");
}

std::filesystem::path userConfigHome() {
  // %APPDATA%: the user's roaming application data, private to the user by Windows' defaults.
  const wchar_t* v = ::_wgetenv(L"APPDATA");
  if (v == nullptr || *v == L'\0') return {};
  std::filesystem::path p(v);
  return p.is_absolute() ? p : std::filesystem::path();
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(win32::wide(text));
}

std::string utf8Path(const std::filesystem::path& path) { return win32::utf8(path.native()); }

std::filesystem::path userDataHome() {
  // %LOCALAPPDATA%: what a program keeps on this machine for this user, private by default.
  const wchar_t* v = ::_wgetenv(L"LOCALAPPDATA");
  if (v == nullptr || *v == L'\0') return {};
  std::filesystem::path p(v);
  return p.is_absolute() ? p : std::filesystem::path();
}

std::string environmentText(std::string_view name) {
  const wchar_t* v = ::_wgetenv(win32::wide(name).c_str());
  return v != nullptr ? win32::utf8(v) : std::string();
}

std::string userFolderAdvice(UserFolder folder) {
  return folder == UserFolder::Config ? "APPDATA to your roaming application data folder"
                                      : "LOCALAPPDATA to your local application data folder";
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    int e = errno;
    return fail(ioError(fmt::format("cannot open {}: {}", pathText(path), std::strerror(e))));
  }
  auto text = readAll(fd);
  ::_close(fd);
  if (!text) return fail(wrap(fmt::format("cannot read {}", pathText(path)), text.error()));
  return text;
}

Status replaceFile(const std::filesystem::path& chosen, std::string_view data, unsigned mode,
                   ExistingMode existing) {
  if (chosen.empty()) return fail("empty file name", ErrorKind::InvalidInput);
  // Saving "through" a symbolic link must update the file it points at, not swap the link for a
  // plain file.
  std::filesystem::path path = chosen;
  std::error_code ec;
  if (std::filesystem::is_symlink(chosen, ec)) {
    auto target = std::filesystem::weakly_canonical(chosen, ec);
    if (ec) {
      return fail(ioError(fmt::format("cannot follow {}: {}", pathText(chosen), ec.message())));
    }
    path = target;
  }
  // Windows has no mode bits: a mode that gives group and others nothing means an owner-only
  // file; any other takes the folder's inherited access.
  const bool priv = (mode & 077) == 0;
  return writeThenRename(path, data, priv, existing == ExistingMode::Keep, "cannot ");
}

Status ensurePrivateDirectory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      return fail(ioError(fmt::format("directory {}: {}", pathText(dir), errorText(e))));
    }
    if (auto parent = dir.parent_path(); parent != dir && !parent.empty()) {
      if (auto st = ensurePrivateDirectory(parent); !st) return st;
    }
    PrivateSecurity priv(true);
    if (priv.attributes() == nullptr) {
      return fail(ioError(
          fmt::format("create directory {}: cannot make an owner-only folder", pathText(dir))));
    }
    if (!::CreateDirectoryW(dir.c_str(), priv.attributes()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(ioError(
          fmt::format("create directory {}: {}", pathText(dir), errorText(::GetLastError()))));
    }
  }
  Handle h(::CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    return fail(
        ioError(fmt::format("directory {}: {}", pathText(dir), errorText(::GetLastError()))));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(ioError(fmt::format("{} is not a directory", pathText(dir))));
  }
  auto id = currentIdentity();
  auto security = securityOf(h.get());
  if (!id || !security) {
    return fail(ioError(fmt::format("directory {}: cannot read its owner", pathText(dir))));
  }
  if (security->owner == nullptr || !isTrusted(security->owner, nullptr, *id)) {
    return fail(ioError(fmt::format("directory {} is owned by another user", pathText(dir))));
  }
  if (othersHold(security->dacl, security->owner, *id,
                 FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | kWriteRights)) {
    return fail(ioError(fmt::format("directory {} is writable by other users", pathText(dir))));
  }
  return {};
}

Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) return fail(ioError(fmt::format("read: {}", std::strerror(errno))));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void closeFile(int fd) {
  if (fd >= 0) ::_close(fd);
}

}  // namespace tesk
