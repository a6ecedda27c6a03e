// File dialogs on Linux (and other POSIX systems) through zenity, the GTK dialog program most
// desktops have. It runs without a shell: each argument reaches it as one argv entry, whatever
// quotes, blanks or "$(...)" a title or a file name holds. Its answer is its exit status: 0 with
// the chosen path on standard output, 1 for a dialog closed without choosing, anything else an
// error.
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/child_posix.h"
#include "platform/file_dialog.h"

namespace tesk {
namespace {

// "NAME | PATTERN PATTERN": zenity splits the name off at '|' and the patterns at blanks.
// "*.*" is the Windows way of saying every file; for zenity it would leave out names without a
// dot.
std::string zenityFilter(const FileDialogFilter& filter) {
  std::string name = filter.name;
  for (char& c : name) {
    if (c == '|') c = '/';
  }
  std::string patterns;
  size_t start = 0;
  while (start <= filter.pattern.size()) {
    size_t end = filter.pattern.find(';', start);
    if (end == std::string::npos) end = filter.pattern.size();
    std::string one = filter.pattern.substr(start, end - start);
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    if (one == "*.*") one = "*";
    if (!one.empty()) {
      if (!patterns.empty()) patterns += ' ';
      patterns += one;
    }
    start = end + 1;
  }
  if (patterns.empty()) patterns = "*";
  return name.empty() ? patterns : name + " | " + patterns;
}

std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

Result<std::optional<std::string>> runZenity(bool save, const std::string& title,
                                             const std::string& defaultName,
                                             const std::vector<FileDialogFilter>& filters) {
  auto zenity = posix::findProgram("zenity");
  if (!zenity) {
    return fail("no file dialog program: install zenity", ErrorKind::NotSupported);
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    // zenity would fail to open a display with the status of a cancelled dialog.
    return fail("no display to show a file dialog on (neither DISPLAY nor WAYLAND_DISPLAY is set)",
                ErrorKind::NotSupported);
  }
  std::vector<std::string> args = {"zenity", "--file-selection"};
  if (save) {
    args.emplace_back("--save");
    args.emplace_back("--confirm-overwrite");
  }
  args.push_back("--title=" + title);
  if (save && !defaultName.empty()) args.push_back("--filename=" + defaultName);
  for (const auto& filter : filters) args.push_back("--file-filter=" + zenityFilter(filter));

  auto ran = posix::runAndCollect(*zenity, args);
  if (!ran) return fail(wrap("cannot show the file dialog", ran.error()));
  if (ran->exitCode == 1) return std::optional<std::string>();
  if (ran->exitCode != 0) {
    std::string why = ran->exitCode < 0 ? fmt::format("ended by signal {}", ran->signal)
                                        : fmt::format("exit status {}", ran->exitCode);
    if (std::string line = lastLine(ran->err); !line.empty()) why += ": " + line;
    return fail(fmt::format("the file dialog (zenity) failed: {}", why));
  }
  std::string path = ran->out;
  if (!path.empty() && path.back() == '\n') path.pop_back();
  if (path.empty()) return fail("the file dialog (zenity) gave no path");
  return std::optional<std::string>(std::move(path));
}

}  // namespace

Result<std::optional<std::string>> openFileDialog(const std::string& title,
                                                  const std::vector<FileDialogFilter>& filters) {
  return runZenity(false, title, "", filters);
}

Result<std::optional<std::string>> saveFileDialog(const std::string& title,
                                                  const std::string& defaultName,
                                                  const std::vector<FileDialogFilter>& filters) {
  return runZenity(true, title, defaultName, filters);
}

}  // namespace tesk
