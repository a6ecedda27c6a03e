#include "cli/command_line.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/first_use.h"
#include "cli/subcommands.h"
#include "core/log.h"
#include "core/program_version.h"
#include "core/rules.h"
#include "ssh/known_hosts.h"

namespace tesk::app {

namespace {

const Subcommand* find(std::span<const Subcommand> table, std::string_view name) {
  auto it = std::find_if(table.begin(), table.end(),
                         [name](const Subcommand& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

bool asksForHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// A help switch anywhere among a subcommand's arguments (`account add NAME --help`, `run --yes
// --help`) asks for its usage: nothing is run with the rest, which the user was still writing.
bool anyAsksForHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return asksForHelp(a); });
}

// The subcommands the leading --dialog-path is for, as a refusal names them.
std::string dialogPathOwners(std::span<const Subcommand> table) {
  std::string names;
  for (const auto& c : table) {
    if (!c.takesDialogPath) continue;
    if (!names.empty()) names += " and ";
    names += c.name;
  }
  return names;
}

int usageOf(std::span<const Subcommand> table, std::string_view problem) {
  if (!problem.empty()) fmt::print(stderr, "tesk-ipchange: {}\n", problem);
  fmt::print(stderr, "{}", usageText(table));
  return kUsage;
}

// `help`: the subcommands with their synopses; `help COMMAND`: that one's usage.
int help(std::span<const Subcommand> table, std::vector<std::string> args) {
  std::erase_if(args, [](const std::string& a) { return asksForHelp(a); });
  if (args.size() > 1) return usageOf(table, "help takes at most one command");
  if (args.size() == 1) {
    const Subcommand* c = find(table, args[0]);
    if (!c) return usageOf(table, fmt::format("unknown command \"{}\"", args[0]));
    fmt::print("usage:\n{}", c->usage);
    return kOk;
  }
  size_t width = 0;
  for (const auto& c : table) width = std::max(width, c.name.size());
  fmt::print("usage: tesk-ipchange COMMAND [ARGS ...]\n\ncommands:\n");
  for (const auto& c : table) fmt::print("  {:<{}}  {}\n", c.name, width, c.synopsis);
  fmt::print(
      "\n\"tesk-ipchange help COMMAND\" or \"tesk-ipchange COMMAND --help\" shows how to use "
      "one;\n\"tesk-ipchange --help\" shows them all, \"tesk-ipchange --version\" the "
      "version.\n\n"
      "--accept-new-host-keys, anywhere on the line, trusts the host keys met for the first time\n"
      "as ssh's accept-new does (run --yes does so too). Without it, a key the known hosts do\n"
      "not hold yet is shown with its fingerprint, and trusted on the terminal, before any\n"
      "password goes out to it.\n");
  return kOk;
}

}  // namespace

std::span<const Subcommand> subcommands() {
  // Copied on the first call, when every row (each in its own unit) has been initialised.
  static const std::vector<Subcommand> table = {
      kCallCommand,  kPreCheckCommand, kAccountCommand, kKnownHostsCommand, kCatalogueCommand,
      kServeCommand, kRunCommand,      kPreviewCommand, kRestoreCommand,
  };
  return table;
}

std::string usageText(std::span<const Subcommand> table) {
  std::string text = "usage:\n";
  for (const auto& c : table) text += c.usage;
  return text;
}

int usage(std::string_view problem) { return usageOf(subcommands(), problem); }

int failed(const Error& e) {
  fmt::print(stderr, "{}\n", toValidUtf8(e.text()));
  return kFailed;
}

int runCommandLine(const std::vector<std::string>& args, std::span<const Subcommand> table) {
  if (args.empty()) return usageOf(table, "");
  if (asksForHelp(args[0])) {
    fmt::print("{}", usageText(table));
    return kOk;
  }
  if (args[0] == "--version") {
    fmt::print("{}\n", programVersionLine());
    return kOk;
  }

  std::string dialogPath;
  size_t i = 0;
  while (i < args.size() && args[i] == "--dialog-path") {
    if (i + 1 >= args.size()) return usageOf(table, "--dialog-path needs a path");
    dialogPath = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) return usageOf(table, "missing command");
  const std::string name = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  tesk::setupLogging();
  // The day's log went elsewhere than its usual place (a name there that is not this user's own
  // file): the operator is told where.
  if (const std::string notice = tesk::logPlaceNotice(); !notice.empty()) {
    fmt::print(stderr, "tesk-ipchange: warning: {}\n", notice);
  }
  const Subcommand* c = find(table, name);
  if (!c && name != "help") return usageOf(table, fmt::format("unknown command \"{}\"", name));
  if (!dialogPath.empty() && !(c && c->takesDialogPath)) {
    return usageOf(table, fmt::format("--dialog-path belongs to {}", dialogPathOwners(table)));
  }
  if (!c) return help(table, rest);
  if (anyAsksForHelp(rest)) {
    fmt::print("usage:\n{}", c->usage);
    return kOk;
  }
  // Wherever it stands, --accept-new-host-keys is the whole command line's: keys met for the
  // first time are trusted as ssh's accept-new does. Without it the connection test, the page's
  // included, shows a new key's fingerprint before any password goes out.
  const auto accept = std::remove(rest.begin(), rest.end(), std::string(cli::kAcceptNewHostKeys));
  const bool acceptNew = accept != rest.end();
  rest.erase(accept, rest.end());
  cli::setAcceptNewHostKeysGiven(acceptNew);
  ssh::setFirstUse(acceptNew ? ssh::FirstUse::Record : ssh::FirstUse::Confirm);
  if (!dialogPath.empty()) rest.insert(rest.begin(), {"--dialog-path", dialogPath});
  return c->run(rest);
}

}  // namespace tesk::app
