/*
 * Closes a change or clears the mark it put on the CM, logging in to the CM alone. Both commands
 * need a settings record, taken from the change's journal or from a file, and reachCm completes it
 * with the address and the password before the CM is asked anything. Abandoning hands that record
 * to ChangeMarks before the journal is closed, then asks it what was left behind. Clearing reads
 * the mark, judges it against the journals on this machine, and removes it by the id of its
 * change.
 */
#include "cli/mark.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/change_marks.h"
#include "app/passwords.h"
#include "core/json.h"
#include "ipchange/catalogue.h"
#include "ipchange/cluster_mark.h"
#include "platform/console.h"
#include "platform/files.h"
#include "workflow/change_keeper.h"

namespace tesk::app {
namespace {

using ipchange::IPChangeConfig;
using nlohmann::ordered_json;

constexpr int kOk = 0;
constexpr int kFailed = 1;

// stdout is buffered in blocks when it goes to a pipe or a file, so the flush keeps these lines in
// order with what complain() writes to stderr.
void say(const std::string& text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

void complain(const std::string& text) { fmt::print(stderr, "tesk-ipchange run: {}\n", text); }

// Serves a journal's record and a settings file alike. The conversion throws on a missing or
// mistyped field, and the catch turns that into a Result, so callers have one way to fail.
Result<IPChangeConfig> recordOf(const ordered_json& j) {
  if (!j.is_object()) return fail("the settings are not a JSON object", ErrorKind::InvalidInput);
  try {
    return j.get<IPChangeConfig>();
  } catch (const std::exception& e) {
    return fail(fmt::format("the settings are not valid: {}", jsonErrorText(e)),
                ErrorKind::InvalidInput);
  }
}

Result<IPChangeConfig> readSettings(const std::string& file) {
  auto text = readWholeFile(pathFromUtf8(file));
  if (!text) return fail(std::move(text.error()));
  auto j = parseJson(*text);
  if (!j) return fail(wrap(fmt::format("settings {}", file), j.error()));
  return recordOf(*j);
}

// The CM as every step of the change reaches it, at its new public address, with the password
// that neither the record nor the settings hold taken as `run` takes it.
Status reachCm(IPChangeConfig& r, bool fromStdin) {
  // An empty new address means the CM keeps the one it has. This has to come before the login is
  // described below, since the prompt shows the address.
  if (!r.newIPs.cm.empty()) r.cmServer.publicIP = r.newIPs.cm;
  ordered_json given;
  if (fromStdin) {
    auto read = readGivenPasswords();
    if (!read) return fail(std::move(read.error()));
    given = std::move(*read);
  }
  const ssh::ServerConfig& s = r.cmServer;
  // The entry points into the caller's record, so the password lands in `r` itself, and `r` must
  // outlive the call.
  const std::vector<LoginToFill> logins = {
      {.server = &r.cmServer,
       .who = "the CM",
       .shown = "CM",
       .prompt = fmt::format("Password for the CM ({}@{}:{}): ", s.sshUser, s.publicIP, s.sshPort),
       .login = "",
       .given = "cm"}};
  return fillPasswords(logins, given,
                       PasswordSource(fromStdin, PasswordSource::WithoutTerminal::Refuse));
}

// Without a terminal the answer is no, so a script has to pass `yes`. End of input and any answer
// but the three listed, "Yes" included, count as no too.
bool confirm(const std::string& question) {
  if (!stdinIsTerminal()) return false;
  fmt::print(stderr, "{} [y/N] ", question);
  std::fflush(stderr);
  auto line = readLineFromStdin();
  return line && (*line == "y" || *line == "Y" || *line == "yes");
}

}  // namespace

// Bad settings return before the discard, so the change is still unfinished and the command can be
// run again. A CM login that cannot be completed does not stop the closing.
int abandonCommand(const std::string& id, const MarkCliOptions& o) {
  workflow::ChangeKeeper keeper("run", ipchange::changePlan());
  ChangeMarks marks(keeper, "run");
  // Why the mark is not removed, when the CM cannot be asked at all.
  std::optional<std::string> unreached;
  // Set once `marks` has the record. It tells "the mark is gone" from "no removal was tried",
  // which would otherwise both look like nothing left behind.
  bool asked = false;
  if (auto j = keeper.read(id); j && j->state == workflow::ChangeState::Unfinished) {
    auto r = recordOf(j->record);
    if (r && !o.settings.empty()) {
      // Only the settings of the change's own cluster lend it their CM's password.
      auto given = readSettings(o.settings);
      if (!given) {
        complain(given.error().text());
        return kFailed;
      }
      if (ipchange::clusterOf(*given) != ipchange::clusterOf(*r)) {
        complain(
            fmt::format("the settings file is of the cluster of CM {}, but change {} is of "
                        "the cluster of CM {}",
                        ipchange::clusterOf(*given), id, ipchange::clusterOf(*r)));
        return kFailed;
      }
      // A password in the journal's record wins; the settings only fill an empty one.
      if (r->cmServer.sshPassword.empty()) r->cmServer.sshPassword = given->cmServer.sshPassword;
    }
    // A record that does not convert is handled like a CM out of reach: its error becomes the
    // reason the mark stays, and the change is closed all the same.
    Status reached = r ? reachCm(*r, o.passwordsFromStdin) : Status(fail(r.error()));
    if (reached) {
      marks.remember(id, *r);
      asked = true;
    } else {
      unreached = reached.error().text();
    }
  }
  // Has to follow remember(): the question to leftBehind() further down is about this closing.
  if (auto st = keeper.discard(id); !st) {
    complain(st.error().text());
    return kFailed;
  }
  say(fmt::format("Change {} closed as discarded; its journal stays as its record.", id));
  const char* const elsewhere =
      "It no longer holds the cluster for a change begun from this machine; from elsewhere, "
      "remove it with tesk-ipchange run --clear-mark SETTINGS.";
  // With neither `unreached` nor `asked` set, the journal was not read as unfinished above, and
  // nothing is said about a mark.
  if (unreached) {
    say(fmt::format("Its mark on the CM was left there ({}). {}", *unreached, elsewhere));
  } else if (auto left = marks.leftBehind(); asked && left) {
    say(fmt::format("Its mark on the CM could not be removed: {}. {}", *left, elsewhere));
  } else if (asked) {
    say("The CM holds no mark of it any more.");
  }
  return kOk;
}

int clearMarkCommand(const MarkCliOptions& o) {
  auto r = readSettings(o.settings);
  // The comma runs complain() first and then yields kFailed as the value returned.
  if (!r) return complain(r.error().text()), kFailed;
  if (auto st = reachCm(*r, o.passwordsFromStdin); !st) return complain(st.error().text()), kFailed;
  const std::string cluster = ipchange::clusterOf(*r);
  auto found = ipchange::readMark(*r);
  if (!found) return complain(found.error().text()), kFailed;
  // The Result holds an optional: an error was dealt with above, and an empty optional is a CM
  // without a mark, which is already the state asked for.
  if (!*found) {
    say(fmt::format("The CM of the cluster of CM {} holds no change mark.", cluster));
    return kOk;
  }
  const ipchange::ClusterMark& mark = **found;
  say(fmt::format("The CM of the cluster of CM {} is marked by {}.", cluster,
                  ipchange::markHolder(mark)));
  workflow::ChangeKeeper keeper("run", ipchange::changePlan());
  // A journal that cannot be read here gives no state, the same as one that does not exist on this
  // machine.
  const auto stateHere = [&keeper](std::string_view id) -> std::optional<workflow::ChangeState> {
    auto j = keeper.read(id);
    if (!j) return std::nullopt;
    return j->state;
  };
  switch (ipchange::judgeMark(mark, "", stateHere)) {
    // Returns before the confirmation, so `yes` does not override it: the unfinished change still
    // needs its mark to keep a second change off the cluster.
    case ipchange::MarkFinding::UnfinishedHere:
      complain(
          fmt::format("change {} is unfinished on this machine: go on with it "
                      "(tesk-ipchange run --resume {}) or close it (tesk-ipchange run "
                      "--abandon {}), which removes its mark; the mark was left",
                      mark.change, mark.change, mark.change));
      return kFailed;
    case ipchange::MarkFinding::Stale:
      say("That change is closed on this machine: its mark was left behind.");
      break;
    case ipchange::MarkFinding::Elsewhere:
    case ipchange::MarkFinding::Absent:
    case ipchange::MarkFinding::Ours:
      say("That change was not made from this machine's journals: remove its mark only once it "
          "is over there, since the mark is what keeps a second change off the cluster.");
      break;
  }
  if (!o.yes && !confirm("Remove the change mark?")) {
    complain("not confirmed; the mark was left");
    return kFailed;
  }
  // Names the change whose mark was shown and confirmed, not just whatever mark the CM holds by
  // now.
  auto removed = ipchange::clearMark(*r, mark.change);
  if (!removed) return complain(removed.error().text()), kFailed;
  // An empty answer means the mark went away between the reading and the removal, which counts as
  // success.
  if (!*removed) {
    say("The mark was gone already.");
    return kOk;
  }
  say(fmt::format("Removed the change mark of {} from the CM.", ipchange::markHolder(**removed)));
  return kOk;
}

}  // namespace tesk::app
