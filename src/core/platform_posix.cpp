/*
 * Wraps the POSIX calls for local time, files and directories, and turns failures to open, create
 * or read into error values carrying the reason. Both open functions examine the descriptor they
 * just opened, not the path, so the checks hold for the very file later written even if the path
 * is renamed meanwhile. A returned descriptor belongs to the caller, who hands it to writeAll or
 * readAll and finally to closeFile.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/platform.h"

namespace tesk {

LocalTime toLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so 125 and 2 become 2025 and 3.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     tm.tm_gmtoff};
}

Result<int> openAppendOnlyLogFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Copied at once, because building the message may itself change errno.
    int e = errno;
    return fail(fmt::format("open {}: {}", path.string(), std::strerror(e)), ErrorKind::Io);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(fmt::format("open {}: not a regular file owned by this user", path.string()),
                ErrorKind::Io);
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes: if 4 of 6 go out, the loop goes on with the last 2.
    // After a false return, some bytes may already be written.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<int> openPrivateFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    std::string why = e == ELOOP ? "it is a symbolic link" : std::strerror(e);
    return fail(fmt::format("open {}: {}", path.string(), why), ErrorKind::Io);
  }
  struct stat st {};
  std::string why;
  // The mode given to open counts only when the file is created, so an existing file's owner,
  // links and permissions are checked here; the first failed check supplies the reason.
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  } else if (st.st_nlink != 1) {
    why = "it has more than one name (a hard link)";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "writable by group or others";
  }
  if (!why.empty()) {
    ::close(fd);
    return fail(fmt::format("open {}: {}", path.string(), why), ErrorKind::Io);
  }
  return fd;
}

Status ensurePrivateDirectory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return fail(fmt::format("directory {}: {}", dir.string(), std::strerror(errno)), ErrorKind::Io);
    }
    // Missing ancestors are made first, and the recursion ends at the nearest existing one, which
    // must pass the checks below too. A relative "x" has an empty parent, accepted at the top.
    if (auto parent = dir.parent_path(); parent != dir) {
      if (auto st2 = ensurePrivateDirectory(parent); !st2) return st2;
    }
    // EEXIST means someone else created it since the stat; the second stat lets the checks below
    // judge whatever is there now.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("create directory {}: {}", dir.string(), std::strerror(errno)),
                  ErrorKind::Io);
    }
    if (::stat(dir.c_str(), &st) != 0) {
      return fail(fmt::format("directory {}: {}", dir.string(), std::strerror(errno)), ErrorKind::Io);
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not a directory", dir.string()), ErrorKind::Io);
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fail(fmt::format("directory {} is owned by another user", dir.string()), ErrorKind::Io);
  }
  // The sticky bit stops users from removing each other's entries, so mode 1777 passes while 0777
  // is refused.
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
