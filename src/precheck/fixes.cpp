/*
 * Turns settings that the pre-check reports as wrong into small shell scripts run through sudo,
 * formed from one table of rows. Planning runs the pre-check, matches its items against the rows
 * by message key, and shows the script and file diffs without changing a server. Applying tests
 * the request against the same table and builds the scripts from it again, then goes through
 * check, preview, script and check on one connection per server. The plan's stamp ties the two
 * halves together: handed back in the request, it puts the copies at the paths the plan showed.
 * Servers are worked on in parallel, and their results meet in a mutex-guarded map sorted by
 * label, so the output order does not depend on which thread ends first.
 */
#include "precheck/fixes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/json.h"
#include "core/line_diff.h"
#include "core/log.h"
#include "core/rules.h"
#include "core/timefmt.h"
#include "platform/clock.h"
#include "ssh/executor_pool.h"

namespace tesk::precheck {
namespace {

using nlohmann::ordered_json;

// A fix edits a few small files; a server that takes longer is stuck, not busy.
constexpr auto kFixLimit = std::chrono::minutes(2);

// The stamp is appended straight to this text, so the trailing hyphen belongs to the folder's name
// and no slash is missing.
const char* const kCopyRoot = "/var/backups/tesk-precheck-";

std::string nowText() { return formatRfc3339(systemClock().wallNow()); }

// The folder part of an absolute path: "/etc/fstab" gives "/etc". A slash at position 0, or none
// at all, gives "/", so the result is not empty and can go to mkdir -p.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Runs `fn(label, server)` for every server on a thread of its own, under the caller's cancel,
// and joins them all.
template <typename F>
void onEachServer(const ServerMap& servers, F fn) {
  // `fn` is one object shared by all the threads, so whatever it writes outside its own locals
  // needs a lock.
  std::vector<std::thread> tasks;
  // With the room reserved, push_back cannot fail for memory once a thread has started; destroying
  // a joinable std::thread would end the process.
  tasks.reserve(servers.size());
  for (const auto& [label, server] : servers) {
    try {
      // The references point at the map's own elements, not at loop variables, so they stay valid
      // after this turn of the loop as long as the map is not changed.
      tasks.push_back(startCallThread([&fn, &l = label, &s = server] { fn(l, s); }));
    } catch (const std::system_error&) {
      fn(label, server);  // no thread to spare: this server here
    }
  }
  // The threads hold references to `fn` and `servers`, so this function must not return before
  // they have all ended.
  for (auto& t : tasks) t.join();
}

// The pointer leads into r.items and is good only while that vector stays alive and unchanged.
// Null means the result has no item of that name.
const PreCheckItem* itemNamed(const PreCheckResult& r, const std::string& name) {
  for (const auto& i : r.items) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// The label with the public address, or with the private one when no public address is configured.
std::string serverNameOf(const std::string& label, const ssh::ServerConfig& s) {
  return fmt::format("{} ({})", label, s.publicIP.empty() ? s.privateIP : s.publicIP);
}

}  // namespace

// The order of the rows is the order in which a server's fixes are shown and run. Paths, filters
// and commands go into root shell scripts as they stand, so a new row must hold only text that is
// valid shell, and anything variable in it has to be checked first, as the login name is.
std::vector<FixDefinition> fixTable(const std::string& user) {
  std::vector<FixDefinition> t;
  // The filter comments out lines whose third field is swap and passes lines that are already
  // comments. "/swap.img none swap sw 0 0" becomes "#/swap.img none swap sw 0 0", which a second
  // run leaves alone, so the fix can be repeated.
  t.push_back({.check = "swap",
               .needs = "swapOn",
               .title = "turn swap off now, and at boot by commenting the swap lines of /etc/fstab",
               .commands = {"swapoff -a"},
               .files = {{.path = "/etc/fstab",
                          .filter = "awk '!/^[[:space:]]*#/ && $3 == \"swap\" { print \"#\" $0; "
                                    "next } { print }'"}},
               .byNameOnly = false});
  // Existing lines are printed unchanged and the new ones come last, at END. An uncommented line
  // with nofile 65535 sets `found`, so a second run adds nothing; a lower limit such as "* soft
  // nofile 1024" stays in place above the added lines.
  t.push_back({.check = "ulimit",
               .needs = "ulimitOff",
               .title = "raise the open-file limit to 65535 in /etc/security/limits.conf",
               .commands = {},
               .files = {{.path = "/etc/security/limits.conf",
                          .filter = "awk '{ print } /^[^#]*nofile[[:space:]]+65535/ { found = 1 } "
                                    "END { if (!found) { print \"* soft nofile 65535\"; "
                                    "print \"* hard nofile 65535\" } }'"}},
               .byNameOnly = false});
  // Through the C++ and awk escapes, the appended line comes out as export HISTTIMEFORMAT="%F %T "
  // with its quotes and the trailing space. awk's print takes the percent signs literally, which
  // printf would not. A commented-out setting does not count as found.
  t.push_back({.check = "history",
               .needs = "historyOff",
               .title = "give the command history its times (HISTTIMEFORMAT in /etc/profile)",
               .commands = {},
               .files = {{.path = "/etc/profile",
                          .filter = "awk '{ print } /^[^#]*HISTTIMEFORMAT/ { found = 1 } "
                                    "END { if (!found) print \"export HISTTIMEFORMAT=\\\"%F %T "
                                    "\\\"\" }'"}},
               .byNameOnly = false});
  // The name goes into a path and a sudoers line: only a plain login name does.
  if (isValidName(user)) {
    // sudo reads /etc/sudoers.d in name order and the last matching line wins: "zz-" puts this
    // file after an account's own file (often named after it) that asks for the password.
    t.push_back(
        {.check = "sudo",
         .needs = "sudoOff",
         .title = fmt::format("let {} use sudo without a password", user),
         .commands = {},
         .files = {{.path = "/etc/sudoers.d/zz-tesk-" + user,
                    .filter = fmt::format("printf '%s\\n' '{} ALL=(ALL) NOPASSWD:ALL'", user),
                    .mode = "0440",
                    .sudoers = true}},
         .byNameOnly = true});
  }
  // For a login name that isValidName refuses, the table ends after the history row, and a request
  // for the sudo fix is then turned down as a check without a fix.
  return t;
}

// These 15 names and the 4 rows of fixTable make up the 19 checks. A check that gains a row there
// has to leave this list, or a plan would name it on both sides.
const std::vector<std::string>& checksWithoutFix() {
  static const std::vector<std::string> names = {
      "kernel", "ubuntu", "network", "cpu",       "memory",     "ram",   "disk",    "block",
      "locale", "sse42",  "gui",     "bandwidth", "secureboot", "fstab", "firewall"};
  return names;
}

// The finding is recognised by its message key, not by status or wording, so a reworded message
// does not break the match. An item that failed before it reached a finding has no such key and
// gets no fix here; runFix therefore looks at the "error" status separately.
bool needsFix(const FixDefinition& fix, const PreCheckItem& item) {
  if (item.name != fix.check) return false;
  for (const auto& m : item.messageParts) {
    if (m.key == fix.needs) return true;
  }
  return false;
}

std::string copyFolder(const std::string& stamp) { return kCopyRoot + stamp; }

// `path` must be absolute, since its leading slash is the separator: "/etc/fstab" lands in the
// stamp's folder as etc/fstab.
std::string copyPath(const std::string& stamp, const std::string& path) {
  return copyFolder(stamp) + path;
}

// For a file the script goes through four steps: copy the present one, form the new content beside
// it, compare, and put the new content in place only if it differs.
std::string fixScript(const FixDefinition& fix, const std::string& stamp) {
  // With this, a failing command such as swapoff ends the script before the first file is touched.
  std::string s = "set -e\n";
  for (const auto& c : fix.commands) s += c + "\n";
  for (const auto& f : fix.files) {
    const std::string copy = copyPath(stamp, f.path);
    // A sudoers file is formed outside /etc/sudoers.d and renamed in only once visudo took it,
    // so a rejected one leaves that folder as it was.
    const std::string made =
        f.sudoers ? "/etc/.tesk-new-" + f.path.substr(f.path.rfind('/') + 1) : f.path + ".tesk-new";
    // For /etc/fstab, `n` is /etc/fstab.tesk-new. Both paths are written without quotes, so a path
    // in the table must hold no spaces or shell characters.
    s += fmt::format("f={}; n={}\n", f.path, made);
    // A missing file is skipped, as there is nothing to keep. cp -p carries owner, mode and times
    // over to the copy. The table's rows edit four different files, so within one run no copy
    // lands on another; two rows for the same path would share one copy.
    s += fmt::format(
        "if [ -e \"$f\" ]; then mkdir -p {} && cp -p \"$f\" {} && echo \"copied $f to {}\"; fi\n",
        dirOf(copy), copy, copy);
    // The result goes to `n` because redirecting to `f` itself would empty it before cat had read
    // it. A missing file gives the filter empty input. The pipeline has the filter's exit status,
    // so a failing filter stops the script before `f` is written. Doubled braces are fmt's way to
    // print a single one.
    s += fmt::format("{{ if [ -e \"$f\" ]; then cat \"$f\"; fi; }} | {} > \"$n\"\n", f.filter);
    // As the condition of an if, a difference reported by cmp does not trigger set -e. A missing
    // `f` also makes cmp fail and so leads to the writing branch. Equal content leaves the file
    // untouched, its modification time included.
    s += "if cmp -s \"$n\" \"$f\"; then rm -f \"$n\"; echo \"$f unchanged\"\n";
    // The visudo test sits in the other branch, so a row with `sudoers` set must have a mode too;
    // without one its content would be written through unchecked.
    if (f.mode.empty()) {
      // Written through, so the file keeps its owner, mode and links.
      s += "else cat \"$n\" > \"$f\"; rm -f \"$n\"; echo \"wrote $f\"; fi\n";
    } else {
      // The mode is set before the rename, so the file appears under its final name with the right
      // permissions already.
      s += fmt::format("else chmod {} \"$n\"\n", f.mode);
      if (f.sudoers) {
        // set -e does not act on a command tested by if, so the explicit exit 1 is what makes a
        // rejected file count as a failed script.
        s += "  if ! visudo -cf \"$n\"; then rm -f \"$n\"; echo \"visudo rejected the new $f; "
             "nothing changed\" >&2; exit 1; fi\n";
      }
      s += "  mv -f \"$n\" \"$f\"; echo \"wrote $f\"\nfi\n";
    }
  }
  return s;
}

// sudo is put before the shell and not before single commands, so that the redirections in the
// script are opened as root as well. The quoting passes the script as one argument although the
// awk filters hold single quotes themselves.
std::string fixCommand(const std::string& script) { return "sudo sh -c " + shellQuote(script); }

// Zero padding keeps the length at 8 + 1 + 6 = 15 characters, the shape validFixStamp asks for.
std::string newFixStamp() {
  const LocalTime t = toLocalTime(std::chrono::system_clock::to_time_t(systemClock().wallNow()));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

// The stamp comes back from the caller and goes unquoted into root scripts, so nothing but digits
// and the one hyphen may pass. Only the shape is tested, not the calendar: 99999999-999999 is
// accepted.
bool validFixStamp(std::string_view stamp) {
  // The length is tested first, which keeps the access to position 8 in range.
  if (stamp.size() != 15 || stamp[8] != '-') return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return true;
}

// Two commands are run, one for the present content and one for the filtered content, and neither
// writes a file. A failure of either ends the preview with `error` set and the diff empty.
FixFile previewFile(ssh::Executor& ex, const FileEdit& edit, const std::string& stamp) {
  FixFile f;
  f.path = edit.path;
  // The first line of the output tells whether the file exists, so an existing empty file can be
  // told from a missing one; the content follows from the second line on.
  const std::string read = fmt::format(
      "f={}; if [ -e \"$f\" ]; then echo present; cat \"$f\"; else echo absent; fi", edit.path);
  auto now =
      ex.ExecuteWith("sudo sh -c " + shellQuote(read), ssh::CommandOptions::WithTimeout(kFixLimit));
  if (!now) {
    f.error = now.error().text();
    return f;
  }
  // For "present\na\nb" the marker is "present" and the content "a\nb". Output without a newline
  // is all marker, and the content is then empty.
  const auto nl = now->find('\n');
  f.exists = now->substr(0, nl) == "present";
  const std::string before = nl == std::string::npos ? "" : now->substr(nl + 1);
  if (f.exists) f.copy = copyPath(stamp, edit.path);
  // This has to stay the same pipeline as in fixScript, or the diff would show something other
  // than what the fix writes.
  const std::string make = fmt::format("f={}; {{ if [ -e \"$f\" ]; then cat \"$f\"; fi; }} | {}",
                                       edit.path, edit.filter);
  auto after =
      ex.ExecuteWith("sudo sh -c " + shellQuote(make), ssh::CommandOptions::WithTimeout(kFixLimit));
  if (!after) {
    f.error = after.error().text();
    return f;
  }
  f.diff = unifiedDiff(splitLines(before), splitLines(*after), edit.path, edit.path + " (fixed)");
  return f;
}

// --- JSON ----------------------------------------------------------------------------------

void to_json(ordered_json& j, const FixFile& v) {
  j = ordered_json{{"path", v.path},
                   {"exists", v.exists},
                   {"copy", v.copy},
                   {"diff", v.diff},
                   {"error", v.error}};
}
void from_json(const ordered_json& j, FixFile& v) {
  // Starting from a fresh value keeps anything `v` held before from surviving where the JSON lacks
  // a key. The other decoders below do the same.
  v = FixFile{};
  readField(j, "path", v.path);
  readField(j, "exists", v.exists);
  readField(j, "copy", v.copy);
  readField(j, "diff", v.diff);
  readField(j, "error", v.error);
}

void to_json(ordered_json& j, const FixView& v) {
  // Built as an array from the start, so a fix without files encodes as [] and not as null.
  ordered_json files = ordered_json::array();
  for (const auto& f : v.files) files.push_back(f);
  // "command" is derived from the script for display. FixView has no such field, so the decoder
  // ignores it.
  j = ordered_json{{"server", v.server},       {"serverName", v.serverName},
                   {"check", v.check},         {"checkId", v.checkId},
                   {"status", v.status},       {"message", v.message},
                   {"title", v.title},         {"byNameOnly", v.byNameOnly},
                   {"script", v.script},       {"command", fixCommand(v.script)},
                   {"files", std::move(files)}};
}
void from_json(const ordered_json& j, FixView& v) {
  v = FixView{};
  readField(j, "server", v.server);
  readField(j, "serverName", v.serverName);
  readField(j, "check", v.check);
  readField(j, "checkId", v.checkId);
  readField(j, "status", v.status);
  readField(j, "message", v.message);
  readField(j, "title", v.title);
  readField(j, "byNameOnly", v.byNameOnly);
  readField(j, "script", v.script);
  readField(j, "files", v.files);
}

void to_json(ordered_json& j, const FixPlan& v) {
  ordered_json fixes = ordered_json::array();
  for (const auto& f : v.fixes) fixes.push_back(f);
  j = ordered_json{{"stamp", v.stamp},
                   {"precheck", v.precheck},
                   {"fixes", std::move(fixes)},
                   {"withoutFix", v.withoutFix}};
}
void from_json(const ordered_json& j, FixPlan& v) {
  v = FixPlan{};
  readField(j, "stamp", v.stamp);
  // The nested result is decoded only from an object; a missing or null "precheck" leaves the
  // empty default.
  if (auto it = j.find("precheck"); it != j.end() && it->is_object()) it->get_to(v.precheck);
  readField(j, "fixes", v.fixes);
  readField(j, "withoutFix", v.withoutFix);
}

void to_json(ordered_json& j, const FixChoice& v) {
  j = ordered_json{{"server", v.server}, {"check", v.check}};
}
void from_json(const ordered_json& j, FixChoice& v) {
  v = FixChoice{};
  readField(j, "server", v.server);
  readField(j, "check", v.check);
}

void to_json(ordered_json& j, const FixRequest& v) {
  ordered_json fixes = ordered_json::array();
  for (const auto& f : v.fixes) fixes.push_back(f);
  j = ordered_json{{"stamp", v.stamp}, {"fixes", std::move(fixes)}};
}
void from_json(const ordered_json& j, FixRequest& v) {
  v = FixRequest{};
  readField(j, "stamp", v.stamp);
  readField(j, "fixes", v.fixes);
}

void to_json(ordered_json& j, const FixOutcome& v) {
  ordered_json files = ordered_json::array();
  for (const auto& f : v.files) files.push_back(f);
  j = ordered_json{{"server", v.server},  {"serverName", v.serverName}, {"check", v.check},
                   {"title", v.title},    {"state", v.state},           {"before", v.before},
                   {"after", v.after},    {"script", v.script},         {"files", std::move(files)},
                   {"output", v.output},  {"error", v.error},           {"startTime", v.startTime},
                   {"endTime", v.endTime}};
}
void from_json(const ordered_json& j, FixOutcome& v) {
  v = FixOutcome{};
  readField(j, "server", v.server);
  readField(j, "serverName", v.serverName);
  readField(j, "check", v.check);
  readField(j, "title", v.title);
  readField(j, "state", v.state);
  // As with the plan's pre-check, anything but an object leaves `before` and `after` as default
  // items.
  if (auto it = j.find("before"); it != j.end() && it->is_object()) it->get_to(v.before);
  if (auto it = j.find("after"); it != j.end() && it->is_object()) it->get_to(v.after);
  readField(j, "script", v.script);
  readField(j, "files", v.files);
  readField(j, "output", v.output);
  readField(j, "error", v.error);
  readField(j, "startTime", v.startTime);
  readField(j, "endTime", v.endTime);
}

void to_json(ordered_json& j, const FixRecord& v) {
  ordered_json fixes = ordered_json::array();
  for (const auto& f : v.fixes) fixes.push_back(f);
  j = ordered_json{{"stamp", v.stamp},
                   {"success", v.success},
                   {"startTime", v.startTime},
                   {"endTime", v.endTime},
                   {"fixes", std::move(fixes)}};
}
void from_json(const ordered_json& j, FixRecord& v) {
  v = FixRecord{};
  readField(j, "stamp", v.stamp);
  readField(j, "success", v.success);
  readField(j, "startTime", v.startTime);
  readField(j, "endTime", v.endTime);
  readField(j, "fixes", v.fixes);
}

// --- Plan and apply ------------------------------------------------------------------------

FixPlan PlanPreCheckFixes(const ServerMap& servers, const ssh::ExecutorFactory& factory) {
  FixPlan plan;
  // One stamp, taken before the threads start, serves all the servers, so a run has the same
  // folder name everywhere.
  plan.stamp = newFixStamp();
  plan.withoutFix = checksWithoutFix();
  // This pass is complete before the second one starts, so the threads below only read
  // plan.precheck and need no lock for it.
  plan.precheck = RunPreCheckAll(servers, factory);

  std::mutex mu;
  std::map<std::string, std::vector<FixView>> byServer;
  onEachServer(servers, [&](const std::string& label, const ssh::ServerConfig& server) {
    // Looked up with find because operator[] could insert into a map that other threads are
    // reading.
    auto found = plan.precheck.servers.find(label);
    if (found == plan.precheck.servers.end() || found->second.items.empty()) return;
    const PreCheckResult& result = found->second;
    std::vector<FixView> views;
    // Opened at the first finding that has a fix, so a server with nothing to mend costs no second
    // connection.
    std::unique_ptr<ssh::Executor> ex;
    for (const auto& def : fixTable(server.sshUser)) {
      const PreCheckItem* item = itemNamed(result, def.check);
      if (!item || !needsFix(def, *item)) continue;
      if (!ex) {
        auto opened = factory(server);
        if (!opened) return;  // the pre-check reached it a moment ago; nothing to show now
        ex = std::move(*opened);
      }
      FixView v;
      v.server = label;
      v.serverName = result.serverName;
      v.check = def.check;
      v.checkId = item->id;
      v.status = item->status;
      v.message = item->message;
      v.title = def.title;
      v.byNameOnly = def.byNameOnly;
      v.script = fixScript(def, plan.stamp);
      // A preview that failed carries its error in its FixFile, and the fix is still shown with
      // its script.
      for (const auto& edit : def.files) v.files.push_back(previewFile(*ex, edit, plan.stamp));
      views.push_back(std::move(v));
    }
    // Closed before the lock is taken, so a slow close does not hold up the other servers.
    if (ex) (void)ex->Close();
    std::lock_guard lock(mu);
    byServer[label] = std::move(views);
  });
  for (auto& [label, views] : byServer) {
    for (auto& v : views) plan.fixes.push_back(std::move(v));
  }
  return plan;
}

namespace {

// The caller lends a checker of its own thread, and all commands go through that one connection
// one after another. Failures end up in the outcome's state and error.
FixOutcome runFix(Checker& checker, const std::string& label, const ssh::ServerConfig& server,
                  const FixDefinition& def, const std::string& stamp) {
  FixOutcome o;
  o.server = label;
  o.serverName = serverNameOf(label, server);
  o.check = def.check;
  o.title = def.title;
  o.script = fixScript(def, stamp);
  o.startTime = nowText();
  o.before = checker.RunCheck(def.check);
  // Previews have to come before the script: afterwards the diff would compare the mended file
  // with itself, and a file the fix created would pass for one that had been there before.
  for (const auto& edit : def.files)
    o.files.push_back(previewFile(checker.executor(), edit, stamp));
  auto ran = checker.executor().ExecuteWith(fixCommand(o.script),
                                            ssh::CommandOptions::WithTimeout(kFixLimit));
  if (ran) o.output = std::string(trimSpace(*ran));
  // The check is repeated even when the script failed, so the record tells in what state the
  // server was left.
  o.after = checker.RunCheck(def.check);
  o.endTime = nowText();
  // A failed script decides first. Otherwise the fix counts as failed if the same finding is still
  // there, say swapOn after the swap fix, or if the check itself ended in an error and so proves
  // nothing. Any other status counts as fixed, a warning for a different reason included.
  if (!ran) {
    o.state = "failed";
    o.error = ran.error().text();
  } else if (needsFix(def, o.after) || o.after.status == "error") {
    o.state = "failed";
    o.error = fmt::format("the fix did not take: the check again says \"{}\"{}{}", o.after.message,
                          o.after.output.empty() ? "" : ", server output: " + o.after.output,
                          o.after.error.empty() ? "" : ", error: " + o.after.error);
  } else {
    o.state = "fixed";
  }
  // Pairs such as "/etc/fstab -> copy path", joined by commas, for the log line; files without a
  // copy are left out.
  std::string copies;
  for (const auto& f : o.files) {
    if (!f.copy.empty()) copies += (copies.empty() ? "" : ", ") + f.path + " -> " + f.copy;
  }
  // One line per fix, whatever the server's output holds.
  std::string why = o.error;
  std::replace(why.begin(), why.end(), '\n', ' ');
  TESK_LOG("pre-check fix \"{}\" on {}: {} (check {} -> {}){}{}", def.check, o.serverName, o.state,
           o.before.status, o.after.status, copies.empty() ? "" : "; copies: " + copies,
           why.empty() ? "" : "; " + why);
  return o;
}

}  // namespace

Result<FixRecord> ApplyPreCheckFixes(const ServerMap& servers, const FixRequest& request,
                                     const ssh::ExecutorFactory& factory) {
  // The whole request is tested before a connection is opened, so one bad choice refuses all of it
  // and leaves the servers untouched.
  if (!validFixStamp(request.stamp)) {
    return fail(fmt::format("\"{}\" is no stamp of a fix plan (YYYYMMDD-HHMMSS)", request.stamp),
                ErrorKind::InvalidInput);
  }
  // Choices are gathered per server in a set, so a fix named twice runs once.
  std::map<std::string, std::set<std::string>> wanted;
  for (const auto& c : request.fixes) {
    auto s = servers.find(c.server);
    if (s == servers.end()) {
      return fail(fmt::format("no server \"{}\" to fix", c.server), ErrorKind::InvalidInput);
    }
    // The table is formed for this server's login, because whether the sudo row exists depends on
    // the name.
    const auto table = fixTable(s->second.sshUser);
    if (std::none_of(table.begin(), table.end(),
                     [&](const auto& d) { return d.check == c.check; })) {
      return fail(fmt::format("the check \"{}\" has no fix", c.check), ErrorKind::InvalidInput);
    }
    wanted[c.server].insert(c.check);
  }

  FixRecord record;
  record.stamp = request.stamp;
  record.startTime = nowText();
  std::mutex mu;
  std::map<std::string, std::vector<FixOutcome>> byServer;
  onEachServer(servers, [&](const std::string& label, const ssh::ServerConfig& server) {
    auto w = wanted.find(label);
    // A server without a choice gets a thread too, but leaves here before a connection is opened.
    if (w == wanted.end()) return;
    std::vector<FixOutcome> outcomes;
    // One connection serves all the fixes of a server. If it cannot be opened, the loop still
    // writes a failed outcome for each fix asked for, so none is missing from the record.
    auto checker = NewChecker(server, factory);
    // The loop goes by the table and not by the order of the request. The sudo row comes last, so
    // no other fix follows it on this connection.
    for (const auto& def : fixTable(server.sshUser)) {
      if (!w->second.contains(def.check)) continue;
      if (!checker) {
        FixOutcome o;
        o.server = label;
        o.serverName = serverNameOf(label, server);
        o.check = def.check;
        o.title = def.title;
        o.state = "failed";
        o.script = fixScript(def, request.stamp);
        o.error = checker.error().text();
        o.startTime = o.endTime = nowText();
        TESK_LOG("pre-check fix \"{}\" on {}: failed; {}", def.check, o.serverName, o.error);
        outcomes.push_back(std::move(o));
        continue;
      }
      outcomes.push_back(runFix(*checker, label, server, def, request.stamp));
    }
    if (checker) checker->Close();
    // A kept connection remembers that sudo asked for the password and would go on handing it
    // to every sudo, which no longer reads it: the password line would become the next
    // command's input. A fresh login takes the kept one's place and asks sudo again.
    if (w->second.contains("sudo") && ssh::connectionReuse()) {
      // Opened only to take the old login's place and closed at once. If it fails, the outcomes
      // stay as they are.
      if (auto fresh = ssh::NewFreshExecutor(server)) (void)(*fresh)->Close();
    }
    std::lock_guard lock(mu);
    byServer[label] = std::move(outcomes);
  });
  // One outcome that is not "fixed" turns this to false; a request without any choices ends as a
  // success with an empty list.
  record.success = true;
  for (auto& [label, outcomes] : byServer) {
    for (auto& o : outcomes) {
      if (o.state != "fixed") record.success = false;
      record.fixes.push_back(std::move(o));
    }
  }
  record.endTime = nowText();
  return record;
}

// Header first, then one block per fix in the record's order. Error and server output appear only
// when there is some, and the script is printed readable, without the shell quoting it was sent
// with.
std::string fixRecordText(const FixRecord& r) {
  std::string out =
      fmt::format("Pre-check fixes {}\nStarted: {}\nEnded:   {}\nResult:  {}\n\n", r.stamp,
                  r.startTime, r.endTime, r.success ? "every fix took" : "a fix failed");
  for (const auto& o : r.fixes) {
    out += fmt::format("== {} on {}: {} ==\n", o.check, o.serverName, o.state);
    out += fmt::format("{}\n", o.title);
    out += fmt::format("Time:   {} .. {}\n", o.startTime, o.endTime);
    out += fmt::format("Before: {} {}\n", o.before.status, o.before.message);
    out += fmt::format("After:  {} {}\n", o.after.status, o.after.message);
    for (const auto& f : o.files) {
      out += fmt::format("File:   {}{}\n", f.path,
                         f.copy.empty() ? " (new, no copy)" : ", copied first to " + f.copy);
    }
    if (!o.error.empty()) out += fmt::format("Error:  {}\n", o.error);
    if (!o.output.empty()) out += fmt::format("Server output:\n{}\n", o.output);
    out += fmt::format("Script (run as {}):\n{}\n", "sudo sh -c SCRIPT", o.script);
  }
  // Done last and over the whole text, since server output can carry bytes that are not valid
  // UTF-8.
  return toValidUtf8(out);
}

}  // namespace tesk::precheck
