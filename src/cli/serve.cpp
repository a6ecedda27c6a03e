// `tesk-ipchange serve`: the page served to a browser on this machine, from the program's own
// loopback server, until the operator ends it or, as an app window, closes the page.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/system_dialogs.h"
#include "cli/command_line.h"
#include "cli/subcommands.h"
#include "core/log.h"
#include "platform/browser.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "served/compiled_page.h"
#include "served/page_server.h"

namespace tesk::app {

namespace {

constexpr std::string_view kServeUsage =
    "  tesk-ipchange serve [--port N] [--app]\n"
    "      Serves the page to a browser on this machine, on 127.0.0.1 only (port N, or a\n"
    "      free one when N is 0 or not given), until interrupted (Ctrl-C or SIGTERM).\n"
    "      Prints one line,\n"
    "      \"page: http://127.0.0.1:PORT/#token=TOKEN\": that address opens the page; the\n"
    "      token, fresh each start, is what lets it in, so keep it to yourself. With --app\n"
    "      the page opens as a window of an installed Chromium-based browser (else the\n"
    "      default browser), and the program ends 5 s after the last page was closed;\n"
    "      on Windows a second start with --app shows the first one's window again and\n"
    "      ends.\n";

// Serves the compiled page until a request to end (or, with --app, until the page is gone).
// `withoutConsole`: nobody sees what the program prints, so a page that cannot be shown, or
// that no browser ever opens, ends the program instead of leaving it running unseen.
int serve(const std::vector<std::string>& args, bool withoutConsole) {
  unsigned port = 0;
  bool appWindow = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--app") {
      appWindow = true;
    } else if (args[i] == "--port") {
      if (i + 1 >= args.size()) return usage("--port needs a number");
      const std::string& v = args[++i];
      if (v.empty() || v.size() > 5 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return usage(fmt::format("--port: \"{}\" is not a port number", v));
      }
      port = static_cast<unsigned>(std::stoul(v));
      if (port > 65535) return usage("--port must be between 0 (a free port) and 65535");
    } else {
      return usage(fmt::format("serve: unexpected argument \"{}\"", args[i]));
    }
  }

  // A page window is given a moment to come back after its last connection closed: a reload
  // closes the old one before the new one opens.
  constexpr auto kGrace = std::chrono::seconds(5);
  constexpr auto kFirstPageWait = std::chrono::seconds(60);
  const auto started = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable changed;
  size_t openPages = 0;
  bool everOpened = false;
  auto lastClosed = std::chrono::steady_clock::now();
  bool windowAskedFor = false;

  // One page window's program at a time: a second start shows the first one's window instead
  // of serving a page of its own (on Windows; see single_instance.h).
  std::unique_ptr<InstanceClaim> instance;
  if (appWindow) {
    auto start = claimOrAskFirst("tesk-ipchange-serve", [&] {
      {
        std::lock_guard lock(mu);
        windowAskedFor = true;
      }
      changed.notify_all();
    });
    if (!start) {
      TESK_LOG("cannot reach the page's program already running: {}", start.error().text());
      return failed(start.error());
    }
    if (start->askedFirst) {
      TESK_LOG("the page's program already runs: asked it to show its window");
      fmt::print("the page's program already runs: it shows its window again\n");
      return kOk;
    }
    instance = std::move(start->claim);
  }

  if (auto caught = catchQuitRequests(); !caught) {
    fmt::print(stderr, "tesk-ipchange: warning: {}\n", caught.error().text());
  }
  PageServerOptions options;
  options.port = static_cast<uint16_t>(port);
  options.files = compiledPage();
  // The operator's own file dialogs, on the machine the program runs on: a key file is kept by
  // its path, which a browser's file picker never tells the page.
  SystemDialogs dialogs;
  options.dialogs = &dialogs;
  options.onPagesChanged = [&](size_t n) {
    {
      std::lock_guard lock(mu);
      openPages = n;
      if (n > 0) everOpened = true;
      if (n == 0) lastClosed = std::chrono::steady_clock::now();
    }
    changed.notify_all();
  };
  auto server = PageServer::Start(std::move(options));
  if (!server) {
    TESK_LOG("cannot serve the page: {}", server.error().text());
    return failed(server.error());
  }
  fmt::print("{}\n", (*server)->UrlLine());
  std::fflush(stdout);
  TESK_LOG("serving the page on 127.0.0.1:{}", (*server)->Port());

  if (appWindow) {
    if (auto opened = openPageWindow((*server)->Url()); !opened) {
      TESK_LOG("cannot open the page's window: {}", opened.error().text());
      fmt::print(stderr, "tesk-ipchange: {}\n", opened.error().text());
      if (withoutConsole) {
        // Without a console nobody sees the address: nothing would ever open the page.
        (*server)->Stop();
        return kFailed;
      }
      fmt::print(stderr, "tesk-ipchange: open the address above in a browser yourself\n");
    }
  }

  std::unique_lock lock(mu);
  for (;;) {
    // Requests to end are polled: on some systems they come with no descriptor to wait on.
    changed.wait_for(lock, std::chrono::milliseconds(200));
    if (takeQuitRequest()) break;
    if (windowAskedFor) {
      windowAskedFor = false;
      lock.unlock();
      TESK_LOG("a second start asked for the page's window: opening it again");
      fmt::print("a second start asked for the page's window: opening it again\n");
      std::fflush(stdout);
      if (auto opened = openPageWindow((*server)->Url()); !opened) {
        TESK_LOG("cannot open the page's window: {}", opened.error().text());
      }
      lock.lock();
      continue;
    }
    if (appWindow && everOpened && openPages == 0 &&
        std::chrono::steady_clock::now() - lastClosed >= kGrace) {
      break;
    }
    // Without a console, a browser that never opened the page would leave the program running
    // unseen for good.
    if (withoutConsole && !everOpened &&
        std::chrono::steady_clock::now() - started >= kFirstPageWait) {
      TESK_LOG("no page opened within {} s: ending", kFirstPageWait.count());
      lock.unlock();
      (*server)->Stop();
      return kFailed;
    }
  }
  lock.unlock();
  (*server)->Stop();
  TESK_LOG("stopped serving the page");
  return kOk;
}

int serveFromConsole(const std::vector<std::string>& args) { return serve(args, false); }

}  // namespace

const Subcommand kServeCommand{
    .name = "serve",
    .synopsis = "Serves the page to a browser on this machine",
    .usage = kServeUsage,
    .run = &serveFromConsole,
};

int servePageWindow(const std::vector<std::string>& args) { return serve(args, true); }

}  // namespace tesk::app
