// What opening the page window means on every system: the app window's arguments, and how a
// Windows command line carries them (kept here, without Windows, so that it is tested everywhere).
#include "platform/browser.h"

namespace tesk {

std::vector<std::string> appWindowArguments(const std::string& url, const std::string& profile) {
  return {
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--app=" + url,
  };
}

namespace {

void appendQuoted(std::string& out, const std::string& arg) {
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote each backslash is doubled and the quote escaped; elsewhere they stay as
    // they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows them.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out;
  appendQuoted(out, program);
  for (const auto& arg : args) {
    out += ' ';
    appendQuoted(out, arg);
  }
  return out;
}

}  // namespace tesk
