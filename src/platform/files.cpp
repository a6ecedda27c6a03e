// The parts of the files seam that need no system call, shared by every system.
#include <fmt/format.h>

#include "platform/files.h"

namespace tesk {

// A set variable decides alone: its path is returned whole, without `within` added, and a relative
// one fails here instead of falling back to the user's folder.
Result<std::filesystem::path> settingOrUserPath(std::string_view variable, UserFolder folder,
                                                const std::filesystem::path& within,
                                                std::string_view what) {
  if (const std::string value = environmentText(variable); !value.empty()) {
    std::filesystem::path path = pathFromUtf8(value);
    if (path.is_absolute()) return path;
    return fail(fmt::format("no private place for {}: {} must be an absolute path, not \"{}\"",
                            what, variable, value),
                ErrorKind::InvalidInput);
  }
  const std::filesystem::path base =
      folder == UserFolder::Config ? userConfigHome() : userDataHome();
  // Checked before the join, because an empty base joined with a relative `within` gives just
  // `within`, a path that follows the working directory.
  if (base.empty()) {
    return fail(fmt::format("no private place for {}: set {} (or {} to an absolute path)", what,
                            userFolderAdvice(folder), variable),
                ErrorKind::InvalidInput);
  }
  // `within` must be relative, since joining an absolute path discards `base`.
  return base / within;
}

}  // namespace tesk
