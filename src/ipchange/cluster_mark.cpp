#include "ipchange/cluster_mark.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/rules.h"

namespace tesk::ipchange {

using nlohmann::ordered_json;

namespace {

// A journal's id: what a command may hold unquoted.
bool isChangeId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// Each script runs in one root shell, so that no other user of the CM can come between its
// check and its write. The folder is made root's own (0700) before anything is written in it; a
// folder of that name that is a link or someone else's is refused rather than taken over. The
// lock (where the CM has flock) keeps two programs that take the mark at once from both passing
// the check; without it, creating the mark by a hard link still lets only one of them create it.
constexpr std::string_view kPrelude =
    "D={folder}; F={file}; umask 077; "
    "if [ ! -e \"$D\" ]; then mkdir -m 0700 \"$D\" || exit 3; fi; "
    "if [ -L \"$D\" ] || [ ! -d \"$D\" ] || [ \"$(stat -c %u \"$D\")\" != 0 ]; then "
    "echo \"$D is not a folder of root\" >&2; exit 3; fi; "
    "chmod 0700 \"$D\" || exit 3; "
    "if command -v flock >/dev/null 2>&1; then exec 9>\"$D/lock\" && flock -w 30 9 || exit 3; fi; ";

// The case pattern that matches a mark naming change `id`: the text begins with its id.
std::string namesChange(std::string_view id) {
  return fmt::format("\"{{\\\"change\\\":\\\"{}\\\",\"*", id);
}

std::string rootShell(std::string_view body) {
  const std::string prelude = fmt::format(fmt::runtime(kPrelude), fmt::arg("folder", kMarkFolder),
                                          fmt::arg("file", kMarkFile));
  return fmt::format("sudo sh -c '{}{}'", prelude, body);
}

std::string readCommand() {
  return fmt::format(
      "sudo sh -c 'F={}; if [ -f \"$F\" ]; then echo mark; cat \"$F\"; elif [ -e \"$F\" ]; then "
      "echo \"$F is not a regular file\" >&2; exit 3; else echo absent; fi'",
      kMarkFile);
}

// The mark's text arrives on standard input and is written whole beside the mark, then put in
// its place: by a hard link where there is no mark (which fails if one appeared meanwhile), by a
// rename over the one the caller judged.
std::string takeCommand(std::string_view replacing) {
  std::string body =
      "T=$(mktemp \"$D/.change.XXXXXX\") || exit 3; "
      "if ! cat > \"$T\" || ! chmod 0600 \"$T\"; then rm -f \"$T\"; exit 3; fi; "
      "if [ ! -e \"$F\" ] && ln \"$T\" \"$F\" 2>/dev/null; then rm -f \"$T\"; echo taken; ";
  if (!replacing.empty()) {
    body += fmt::format(
        "elif [ -f \"$F\" ] && case \"$(cat \"$F\")\" in {}) true;; *) false;; esac; then "
        "mv -f \"$T\" \"$F\" || {{ rm -f \"$T\"; exit 3; }}; echo taken; ",
        namesChange(replacing));
  }
  body += "else rm -f \"$T\"; echo held; cat \"$F\" 2>/dev/null; fi";
  return rootShell(body);
}

std::string clearCommand(std::string_view change) {
  std::string body =
      "if [ ! -e \"$F\" ]; then echo absent; exit 0; fi; M=$(cat \"$F\") || exit 3; ";
  const std::string remove = "rm -f \"$F\" || exit 3; echo cleared; printf \"%s\\n\" \"$M\"";
  if (change.empty()) {
    body += remove;
  } else {
    body += fmt::format("case \"$M\" in {}) {};; *) echo other; printf \"%s\\n\" \"$M\";; esac",
                        namesChange(change), remove);
  }
  return rootShell(body);
}

// The first line of a script's answer, and what follows it.
std::pair<std::string, std::string> splitAnswer(std::string_view out) {
  const size_t nl = out.find('\n');
  std::string word(trimSpace(out.substr(0, nl)));
  std::string rest = nl == std::string_view::npos ? std::string() : std::string(out.substr(nl + 1));
  return {std::move(word), std::move(rest)};
}

Result<std::string> onCm(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory,
                         const std::string& command, const std::string& input,
                         std::string_view what) {
  auto exec = factory(cfg.cmServer);
  if (!exec) return fail(wrap(fmt::format("{} the change mark on the CM", what), exec.error()));
  auto out = (*exec)->ExecuteWith(command, ssh::CommandOptions::WithInput(input));
  (void)(*exec)->Close();
  if (!out) return fail(wrap(fmt::format("{} the change mark on the CM", what), out.error()));
  return out;
}

Error unexpected(std::string_view what, std::string_view word) {
  return Error(fmt::format("{} the change mark on the CM: unexpected answer \"{}\"", what,
                           toValidUtf8(word.substr(0, 80))),
               ErrorKind::CommandFailed);
}

// The holder a script printed after its first line; a text that is no mark still says something.
std::string holderIn(const std::string& text) {
  auto m = parseMark(text);
  if (m) return markHolder(*m);
  return "a mark this program cannot read";
}

}  // namespace

void to_json(ordered_json& j, const ClusterMark& m) {
  j = {{"change", m.change},   {"machine", m.machine}, {"user", m.user},
       {"program", m.program}, {"since", m.since},     {"cluster", m.cluster}};
}

void from_json(const ordered_json& j, ClusterMark& m) {
  readField(j, "change", m.change);
  readField(j, "machine", m.machine);
  readField(j, "user", m.user);
  readField(j, "program", m.program);
  readField(j, "since", m.since);
  readField(j, "cluster", m.cluster);
}

std::string markText(const ClusterMark& m) {
  return ordered_json(m).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Result<ClusterMark> parseMark(std::string_view text) {
  auto j = parseJson(trimSpace(text));
  if (!j) return fail(wrap("the change mark", j.error()));
  if (!j->is_object()) return fail("the change mark is not a JSON object", ErrorKind::Parse);
  ClusterMark m;
  try {
    m = j->get<ClusterMark>();
  } catch (const std::exception& e) {
    return fail(fmt::format("the change mark is not valid: {}", jsonErrorText(e)),
                ErrorKind::Parse);
  }
  if (m.change.empty()) return fail("the change mark names no change", ErrorKind::Parse);
  return m;
}

std::string markHolder(const ClusterMark& m) {
  auto or_ = [](const std::string& s, const char* none) { return s.empty() ? none : s; };
  return fmt::format("change {} of {} on {} ({}) since {}", toValidUtf8(m.change),
                     toValidUtf8(or_(m.user, "an unknown user")),
                     toValidUtf8(or_(m.machine, "an unknown machine")),
                     toValidUtf8(or_(m.program, "an unknown program")),
                     toValidUtf8(or_(m.since, "an unknown time")));
}

MarkFinding judgeMark(
    const std::optional<ClusterMark>& found, std::string_view change,
    const std::function<std::optional<workflow::ChangeState>(std::string_view)>& stateHere) {
  if (!found) return MarkFinding::Absent;
  if (!change.empty() && found->change == change) return MarkFinding::Ours;
  const std::optional<workflow::ChangeState> here =
      stateHere ? stateHere(found->change) : std::nullopt;
  if (!here) return MarkFinding::Elsewhere;
  return *here == workflow::ChangeState::Unfinished ? MarkFinding::UnfinishedHere
                                                    : MarkFinding::Stale;
}

Result<std::optional<ClusterMark>> readMark(const IPChangeConfig& cfg,
                                            const ssh::ExecutorFactory& factory) {
  auto out = onCm(cfg, factory, readCommand(), "", "cannot read");
  if (!out) return fail(std::move(out.error()));
  auto [word, rest] = splitAnswer(*out);
  if (word == "absent") return std::optional<ClusterMark>();
  if (word != "mark") return fail(unexpected("cannot read", word));
  auto m = parseMark(rest);
  if (!m) {
    return fail(Error(fmt::format("{} holds no mark this program can read ({}): remove it with "
                                  "tesk-ipchange run --clear-mark SETTINGS",
                                  kMarkFile, m.error().text()),
                      ErrorKind::InvalidInput));
  }
  return std::optional<ClusterMark>(std::move(*m));
}

Status takeMark(const IPChangeConfig& cfg, const ClusterMark& mark, std::string_view replacing,
                const ssh::ExecutorFactory& factory) {
  if (!isChangeId(mark.change) || (!replacing.empty() && !isChangeId(replacing))) {
    return fail("a change mark names a change by its journal's id", ErrorKind::InvalidInput);
  }
  auto out = onCm(cfg, factory, takeCommand(replacing), markText(mark), "cannot write");
  if (!out) return fail(std::move(out.error()));
  auto [word, rest] = splitAnswer(*out);
  if (word == "taken") return {};
  if (word == "held") {
    // Two steps of one change that both found the mark missing: the second finds the first's.
    if (auto held = parseMark(rest); held && held->change == mark.change) return {};
    return fail(fmt::format("the cluster of CM {} was marked meanwhile by {}",
                            cfg.cmServer.publicIP, holderIn(rest)),
                ErrorKind::InvalidInput);
  }
  return fail(unexpected("cannot write", word));
}

Result<std::optional<ClusterMark>> clearMark(const IPChangeConfig& cfg, std::string_view change,
                                             const ssh::ExecutorFactory& factory) {
  if (!change.empty() && !isChangeId(change)) {
    return fail("a change mark names a change by its journal's id", ErrorKind::InvalidInput);
  }
  auto out = onCm(cfg, factory, clearCommand(change), "", "cannot remove");
  if (!out) return fail(std::move(out.error()));
  auto [word, rest] = splitAnswer(*out);
  if (word == "absent") return std::optional<ClusterMark>();
  if (word == "other") {
    return fail(fmt::format("the change mark on the CM names {}, not change {}: it was left as "
                            "it is",
                            holderIn(rest), change),
                ErrorKind::InvalidInput);
  }
  if (word != "cleared") return fail(unexpected("cannot remove", word));
  auto m = parseMark(rest);
  if (!m) {
    // Removed all the same: a text that is no mark holds nobody's change.
    ClusterMark unreadable;
    unreadable.change = "(unreadable)";
    return std::optional<ClusterMark>(std::move(unreadable));
  }
  return std::optional<ClusterMark>(std::move(*m));
}

}  // namespace tesk::ipchange
