// `tesk-ipchange preview`: what phase 4 would change on the cluster of a settings file, through
// the operation the page's preview calls, without writing anything.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/change_inputs.h"
#include "cli/command_line.h"
#include "cli/subcommands.h"
#include "ipchange/preview.h"
#include "platform/process.h"

namespace tesk::app {

namespace {

using namespace cli;

const char* const kPreviewUsage =
    "  tesk-ipchange preview [--json] [--passwords -] SETTINGS\n"
    "      Shows what phase 4 would change on the cluster of SETTINGS, without writing\n"
    "      anything: each configuration file's lines as a unified diff, the addresses it\n"
    "      leaves as they are, and the rows each database statement changes. Exit 0 when\n"
    "      every file and statement could be read.\n";

// The record that undoRecord builds is the sole argument of the operation. The answer is used
// twice: its text goes out unchanged with --json, or is rebuilt as a ChangeView for
// changeViewText. The exit code follows the content and not just the call, so a preview with one
// refused file is still printed in full and returns kFailed.
int previewCommand(const std::vector<std::string>& args) {
  UndoOptions o;
  if (auto bad = parseUndo("preview", args, o)) return undoUsage(*bad);
  const bool json = o.json;
  (void)catchQuitRequests();
  Dispatcher d(nullptr, Dispatcher::kWorkers, "preview");
  Caller caller(d);
  auto r = undoRecord("preview", o.settings, o.fromStdin, caller);
  if (!r) return kFailed;
  Answer a = caller.call("PreviewChanges", ordered_json::array({*r}));
  if (!a.ok) {
    fmt::print(stderr, "tesk-ipchange preview: {}\n", a.payload);
    return kFailed;
  }
  ipchange::ChangeView view;
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
  // is_object() is then false, the view stays empty and the command ends with kFailed.
  auto j = ordered_json::parse(a.payload, nullptr, false);
  bool complete = j.is_object();
  if (complete) {
    // j is not const, so a missing key reads as null here, and a null has no elements: an answer
    // without files passes the loop by.
    for (const auto& f : j["files"]) {
      ipchange::FileView v;
      v.server = f.value("server", ""), v.path = f.value("path", ""),
      v.state = f.value("state", "");
      v.diff = f.value("diff", ""), v.error = f.value("error", "");
      v.steps = f.value("steps", std::vector<std::string>{});
      for (const auto& u : f["untouched"]) {
        v.untouched.push_back({u.value("address", ""), u.value("why", ""), u.value("old", "")});
      }
      // Once false, complete stays false. With three files whose middle one is refused, the third
      // is still added to the view but cannot restore the exit code.
      complete = complete && v.state != "failed" && v.state != "refused";
      view.files.push_back(std::move(v));
    }
    for (const auto& s : j["statements"]) {
      ipchange::StatementView v;
      v.id = s.value("id", ""), v.table = s.value("table", ""), v.error = s.value("error", "");
      v.statement = s.value("statement", ""), v.matched = s.value("matched", 0);
      for (const auto& c : s["changes"]) {
        v.changes.push_back({c.value("row", ""), c.value("column", ""), c.value("before", ""),
                             c.value("after", "")});
      }
      // A statement has no state to look at, unlike a file; a non-empty error is what marks it as
      // unread.
      complete = complete && v.error.empty();
      view.statements.push_back(std::move(v));
    }
  }
  if (json) {
    fmt::print("{}\n", a.payload);
  } else {
    fmt::print("Preview of phase 4 on the cluster of CM {} (nothing was written):\n{}",
               r->oldIPs.cm, ipchange::changeViewText(view));
  }
  return complete ? kOk : kFailed;
}

}  // namespace

const Subcommand kPreviewCommand{
    .name = "preview",
    .synopsis = "Shows what phase 4 would change on a cluster, without writing anything",
    .usage = kPreviewUsage,
    .run = &previewCommand,
};

}  // namespace tesk::app
