#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"

namespace tesk {

Result<int> openAppendOnlyLogFile(const std::filesystem::path& path) {
  // The day's log holds addresses, users and every command: only its owner may read it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    std::string why = e == ELOOP ? "it is a symbolic link" : std::strerror(e);
    return fail(fmt::format("open {}: {}", path.string(), why), ErrorKind::Io);
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  } else if (st.st_nlink > 1) {
    why = "it has more than one name (a hard link)";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    // A file an older version left readable by others is this user's own: it is made private.
    why = fmt::format("cannot make it private: {}", std::strerror(errno));
  }
  if (!why.empty()) {
    ::close(fd);
    return fail(fmt::format("open {}: {}", path.string(), why), ErrorKind::Io);
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

Error openError(const std::filesystem::path& path, int err) {
  std::string why = err == ELOOP ? "it is a symbolic link" : std::strerror(err);
  return Error(fmt::format("open {}: {}", path.string(), why), ErrorKind::Io);
}

// Why an opened file is not this user's own regular file, or empty when it is.
std::string notOwnRegularFile(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  return {};
}

// Why an opened file cannot be trusted as this user's own record, or nothing when it can.
std::optional<Error> untrusted(int fd, const std::filesystem::path& path) {
  struct stat st {};
  std::string why = notOwnRegularFile(fd, st);
  // No name at all is no danger: another process renamed a new file over this one after it
  // was opened, and what was opened is still a whole file.
  if (why.empty() && st.st_nlink > 1) why = "it has more than one name (a hard link)";
  if (why.empty() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) why = "writable by group or others";
  if (why.empty()) return std::nullopt;
  return Error(fmt::format("open {}: {}", path.string(), why), ErrorKind::Io);
}

}  // namespace

Result<int> openPrivateFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(openError(path, errno));
  if (auto why = untrusted(fd, path)) {
    ::close(fd);
    return fail(*why);
  }
  return fd;
}

Result<int> openLockedPrivateFile(const std::filesystem::path& path) {
  // A holder replaces the file by renaming a new one over it, so the lock this process waited
  // for may be on a file that no longer has the name; then it starts again on the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto fd = openPrivateFile(path);
    if (!fd) return fd;
    int rc;
    do {
      rc = ::flock(*fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      ::close(*fd);
      return fail(fmt::format("lock {}: {}", path.string(), std::strerror(e)), ErrorKind::Io);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(*fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(*fd);
  }
  return fail(fmt::format("lock {}: the file keeps being replaced", path.string()), ErrorKind::Io);
}

Result<std::optional<int>> tryLockPrivateFile(const std::filesystem::path& path) {
  auto fd = openPrivateFile(path);
  if (!fd) return fail(std::move(fd.error()));
  int rc;
  do {
    rc = ::flock(*fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<int>(*fd);
  int e = errno;
  ::close(*fd);
  if (e == EWOULDBLOCK) return std::optional<int>();
  return fail(fmt::format("lock {}: {}", path.string(), std::strerror(e)), ErrorKind::Io);
}

bool rewriteFile(int fd, std::string_view bytes) {
  // Appends go to the end whatever the offset, so the file is emptied first.
  return ::ftruncate(fd, 0) == 0 && writeAll(fd, bytes);
}

bool flushToDisk(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

Result<std::optional<std::string>> readPrivateFile(const std::filesystem::path& path) {
  // Non-blocking only so that a FIFO planted under the name cannot hang the open; it is refused
  // right after as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(openError(path, errno));
  }
  if (auto why = untrusted(fd, path)) {
    ::close(fd);
    return fail(*why);
  }
  auto text = readAll(fd);
  ::close(fd);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> readSecretFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)), ErrorKind::Io));
  }
  struct stat st {};
  std::string why = notOwnRegularFile(fd, st);
  if (why.empty() && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    why = fmt::format("group or others may use it (mode {:04o}; make it 0600)", st.st_mode & 07777);
  }
  if (!why.empty()) {
    ::close(fd);
    return fail(Error(fmt::format("open {}: {}", path.string(), why), ErrorKind::InvalidInput));
  }
  auto text = readAll(fd);
  ::close(fd);
  return text;
}

namespace {

// Closes the descriptor and removes the half-made file unless the write was committed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

// The one replacement both kinds of file share: the bytes go to a new file in the same directory
// (a rename is only atomic within one file system), are flushed to the disk, and only then take
// the name. The new file is created owner-only whatever the umask; `mode`, when given, is set on
// it before any byte is written. `failPrefix` starts every error text: the operator's saves say
// "cannot write ...", the private records "write ...".
Status writeThenRename(const std::filesystem::path& path, std::string_view bytes,
                       std::optional<unsigned> mode, std::string_view failPrefix) {
  const auto sysError = [&](std::string_view what, const std::filesystem::path& where, int err) {
    return fail(fmt::format("{}{} {}: {}", failPrefix, what, where.string(), std::strerror(err)),
                ErrorKind::Io);
  };
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates the file with owner read/write only, whatever the umask.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create a temporary file in", dir, errno);
  TempFile tmp(fd, name.data());

  if (mode && ::fchmod(tmp.fd(), static_cast<mode_t>(*mode)) != 0) {
    return sysError("set permissions of", tmp.path(), errno);
  }
  if (!writeAll(tmp.fd(), bytes)) return sysError("write", path, errno);
  if (::fsync(tmp.fd()) != 0) return sysError("flush", path, errno);
  if (tmp.close() != 0) return sysError("close", path, errno);
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return sysError("replace", path, errno);
  tmp.commit();
  // The new name must survive a crash too; the content already does, so a failure here is not
  // worth failing the write for.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Status replacePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  return writeThenRename(path, bytes, std::nullopt, "");
}

namespace {

std::filesystem::path absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  std::filesystem::path p(v);
  return p.is_absolute() ? p : std::filesystem::path();
}

}  // namespace

std::filesystem::path userConfigHome() {
  std::filesystem::path base = absoluteEnv("XDG_CONFIG_HOME");
  if (base.empty()) {
    if (auto home = absoluteEnv("HOME"); !home.empty()) base = home / ".config";
  }
  return base;
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string utf8Path(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path userDataHome() {
  std::filesystem::path base = absoluteEnv("XDG_DATA_HOME");
  if (base.empty()) {
    if (auto home = absoluteEnv("HOME"); !home.empty()) base = home / ".local" / "share";
  }
  return base;
}

std::string environmentText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::string userFolderAdvice(UserFolder) {
  // Both folders follow HOME when their XDG variable is not set.
  return "HOME to your home directory";
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(e)), ErrorKind::Io);
  }
  auto text = readAll(fd);
  ::close(fd);
  if (!text) return fail(wrap(fmt::format("cannot read {}", path.string()), text.error()));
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
    if (ec)
      return fail(
          Error(fmt::format("cannot follow {}: {}", chosen.string(), ec.message()), ErrorKind::Io));
    path = target;
  }
  if (existing == ExistingMode::Keep) {
    // Only the permission bits: set-user-ID and the like are not carried over to a new file.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  }
  return writeThenRename(path, data, mode, "cannot ");
}

Status ensurePrivateDirectory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return fail(fmt::format("directory {}: {}", dir.string(), std::strerror(errno)),
                  ErrorKind::Io);
    }
    if (auto parent = dir.parent_path(); parent != dir) {
      if (auto st2 = ensurePrivateDirectory(parent); !st2) return st2;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("create directory {}: {}", dir.string(), std::strerror(errno)),
                  ErrorKind::Io);
    }
    if (::stat(dir.c_str(), &st) != 0) {
      return fail(fmt::format("directory {}: {}", dir.string(), std::strerror(errno)),
                  ErrorKind::Io);
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not a directory", dir.string()), ErrorKind::Io);
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fail(fmt::format("directory {} is owned by another user", dir.string()), ErrorKind::Io);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fail(fmt::format("directory {} is writable by group or others", dir.string()),
                ErrorKind::Io);
  }
  return {};
}

Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read: {}", std::strerror(errno)), ErrorKind::Io);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void closeFile(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace tesk
