#include "app/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/platform.h"

namespace tesk::app {
namespace {

Error sysError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), ErrorKind::Io);
}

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

}  // namespace

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("cannot open", path, errno));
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
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A hidden name in the same directory: rename() is only atomic within one file system.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("cannot create a temporary file in", dir, errno));
  TempFile tmp(fd, name.data());

  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode)) != 0) {
    return fail(sysError("cannot set permissions of", tmp.path(), errno));
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(tmp.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("cannot write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) return fail(sysError("cannot flush", path, errno));
  if (tmp.close() != 0) return fail(sysError("cannot close", path, errno));
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return fail(sysError("cannot replace", path, errno));
  }
  tmp.commit();
  // Make the rename itself durable; a failure here leaves the new file in place, so it is ignored.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tesk::app
