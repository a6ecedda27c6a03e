// The page's window on Linux (and other POSIX systems): the first Chromium-based browser found on
// PATH, started with --app=URL, else xdg-open, which hands the address to the desktop's default
// browser.
//
// The token is on the browser's command line, and on Linux /proc/PID/cmdline is readable by every
// local user (unless /proc is mounted with hidepid), so another user of this machine can read it
// while the browser runs and, with it, open the page's WebSocket. What then still stands between
// that user and the servers is the program's own login: each connection must pass Login before any
// other operation runs. The server listens on 127.0.0.1 only, so no other machine gets that far.
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/browser.h"
#include "platform/child_posix.h"

namespace tesk {

Status openPageWindow(const std::string& url) {
  // Only a web address: xdg-open would open a file or run a handler for anything else.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail("the page's address is not an http address", ErrorKind::InvalidInput);
  }
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (auto path = posix::findProgram(name)) {
      auto started = posix::startDetached(*path, {name, "--app=" + url});
      if (!started) return fail(wrap("cannot open the page's window", started.error()));
      return {};
    }
  }
  if (auto path = posix::findProgram("xdg-open")) {
    auto started = posix::startDetached(*path, {"xdg-open", url});
    if (!started) return fail(wrap("cannot open the page in a browser", started.error()));
    return {};
  }
  return fail(
      "no browser to open the page in: none of chromium, chromium-browser, google-chrome, "
      "google-chrome-stable or xdg-open is on PATH; install Chromium (or Google Chrome), or "
      "xdg-utils with a default browser, or open the printed address yourself",
      ErrorKind::NotSupported);
}

void tellOperator(const std::string& text) { fmt::print(stderr, "tesk-ipchange: {}\n", text); }

}  // namespace tesk
