/*
 * Prepares what the undo commands work on: parses their arguments and turns a settings file into a
 * complete IP change record. undoRecord drives the sequence of reading, decoding, spreading
 * addresses, filling passwords, accepting host keys and asking the CM for the remaining facts.
 * Each step relies on what the earlier ones put in the record, so their order matters. Failures
 * there are printed to standard error and end the sequence.
 */
#include "cli/change_inputs.h"

#include "cli/first_use.h"

#include <algorithm>
#include <cstdio>

#include "app/json_text.h"
#include "app/passwords.h"
#include "cli/command_line.h"
#include "cli/first_use.h"
#include "cli/subcommands.h"
#include "core/json.h"
#include "platform/console.h"
#include "platform/files.h"

namespace tesk::app::cli {

std::string seconds(Clock::duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

// Points the servers at their new addresses, overwriting any publicIP from the settings. The hub's
// jump host is a copy of the SBC's login, not a reference to it, so this must run again whenever
// sbcServer changes.
void handOn(ipchange::IPChangeConfig& r) {
  r.cmServer.publicIP = r.newIPs.cm;
  r.sbcServer.publicIP = r.newIPs.sbc;
  r.proxyServer.publicIP = r.newIPs.proxy;
  r.hubServer.jumpHost = std::make_shared<ssh::ServerConfig>(r.sbcServer);
  r.hubServer.privateIP = r.internalIPs.hub;
}

// Gives every member's login to app::fillPasswords, which writes straight into `r`. Without
// `fromStdin`, `given` stays null and whatever is missing is asked for.
Status fillPasswords(ipchange::IPChangeConfig& r, bool fromStdin) {
  ordered_json given;
  if (fromStdin) {
    auto read = readGivenPasswords();
    if (!read) return fail(std::move(read.error()));
    given = std::move(*read);
  }
  std::vector<LoginToFill> logins;
  for (const auto& m : kMembers) {
    ssh::ServerConfig& s = r.*(m.server);
    // The hub is reached by its internal address, so that is the one its question shows.
    const std::string& host =
        m.server == &ipchange::IPChangeConfig::hubServer ? r.internalIPs.hub : s.publicIP;
    logins.push_back({.server = &s,
                      .who = fmt::format("the {}", m.label),
                      .shown = m.label,
                      .prompt = fmt::format("Password for the {} ({}@{}:{}): ", m.label, s.sshUser,
                                            host, s.sshPort),
                      .login = "",
                      .given = m.key});
  }
  return app::fillPasswords(logins, given,
                            PasswordSource(fromStdin, PasswordSource::WithoutTerminal::Refuse));
}

Result<ipchange::IPChangeConfig> recordFrom(const ordered_json& j) {
  if (!j.is_object()) return fail("the settings are not a JSON object", ErrorKind::InvalidInput);
  try {
    return j.get<ipchange::IPChangeConfig>();
  } catch (const std::exception& e) {
    return fail(fmt::format("the settings are not valid: {}", jsonErrorText(e)),
                ErrorKind::InvalidInput);
  }
}

Result<ordered_json> readSettings(const std::string& file) {
  auto text = readWholeFile(pathFromUtf8(file));
  if (!text) return fail(std::move(text.error()));
  auto j = parseJson(*text);
  if (!j) return fail(wrap(fmt::format("settings {}", file), j.error()));
  return j;
}

// Only "y", "Y" and "yes" agree. An empty line, "YES", a failed read or the lack of a terminal all
// count as no.
bool confirm(const std::string& question) {
  if (!stdinIsTerminal()) return false;
  fmt::print(stderr, "{} [y/N] ", question);
  std::fflush(stderr);
  auto line = readLineFromStdin();
  return line && (*line == "y" || *line == "Y" || *line == "yes");
}

// Fills the cluster's name, MySQL password, version and file names by calling operations with the
// CM's login. Returns an empty string on success, else the first error, in which case the record
// may be partly filled.
std::string discoverFacts(Caller& caller, ipchange::IPChangeConfig& r) {
  std::string error;
  auto text = [&](const char* op, const ordered_json& args, std::string& into) {
    // Once one call has failed the later ones do nothing, so the first error is the one reported.
    if (!error.empty()) return;
    Answer a = caller.call(op, args);
    if (!a.ok) {
      error = fmt::format("{}: {}", op, a.payload);
      return;
    }
    // Parsing with exceptions off yields a discarded value for bad JSON, which the string test
    // below then rejects.
    auto j = ordered_json::parse(a.payload, nullptr, false);
    if (!j.is_string()) {
      error = fmt::format("unexpected answer to {}", op);
      return;
    }
    into = j.get<std::string>();
  };
  text("GetClusterName", ordered_json::array({r.cmServer}), r.clusterName);
  text("GetMySQLPassword", ordered_json::array({r.cmServer}), r.mysqlPassword);
  text("GetCMVersion", ordered_json::array({r.cmServer}), r.cmVersion);
  if (error.empty()) {
    // Needs the cluster name found by the first call, so it can't move ahead of it.
    Answer a = caller.call("ResolveClusterFiles", ordered_json::array({r.cmServer, r.clusterName}));
    auto j = a.ok ? ordered_json::parse(a.payload, nullptr, false) : ordered_json();
    if (!a.ok) {
      error = fmt::format("ResolveClusterFiles: {}", a.payload);
    } else if (!j.is_object() || !j["sbcFile"].is_string() || !j["proxyFile"].is_string()) {
      error = "unexpected answer to ResolveClusterFiles";
    } else {
      r.clusterSBCFile = j["sbcFile"].get<std::string>();
      r.clusterProxyFile = j["proxyFile"].get<std::string>();
    }
  }
  return error;
}

// Returns nothing when the arguments are good, else the reason they are refused. Any `what` other
// than "restore" accepts just --json, --passwords - and the settings file.
std::optional<std::string> parseUndo(std::string_view what, const std::vector<std::string>& args,
                                     UndoOptions& o) {
  const bool restore = what == "restore";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!restore && a == "--json") {
      o.json = true;
    } else if (restore && (a == "--yes" || a == "-y")) {
      o.yes = true;
    } else if (restore && a == "--force") {
      o.force = true;
    } else if (restore && a == "--stop-services") {
      // Matches only when the next argument is "-". Any other value leaves --passwords to the last
      // branch, which refuses it as unexpected.
      o.stopServices = true;
    } else if (a == "--passwords" && i + 1 < args.size() && args[i + 1] == "-") {
      o.fromStdin = true;
      ++i;
    } else if (restore && a == "--stamp" && i + 1 < args.size()) {
      o.stamp = args[++i];
      // A shorter run of digits such as 20261218 passes, but 2026-12-18 is refused for its dashes.
      if (o.stamp.empty() || o.stamp.size() > 14 ||
          !std::all_of(o.stamp.begin(), o.stamp.end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        return "--stamp takes the copies' time stamp: up to 14 digits, as in 20261218013005";
      }
    } else if (!a.starts_with("-") && o.settings.empty()) {
      o.settings = a;
    } else {
      return fmt::format("{}: unexpected argument \"{}\"", what, a);
    }
  }
  if (o.settings.empty()) return fmt::format("{} needs a settings file", what);
  if (restore && !o.yes && !stdinIsTerminal()) {
    return "without a terminal to confirm on, restore needs --yes";
  }
  // Reading the passwords consumes standard input to its end, so no answer to a confirmation could
  // follow.
  if (restore && !o.yes && o.fromStdin) {
    return "--passwords - takes standard input, which confirming needs: add --yes";
  }
  return std::nullopt;
}

// Returns nothing after printing the reason, so a caller needs no message of its own.
std::optional<ipchange::IPChangeConfig> undoRecord(const std::string& what,
                                                   const std::string& settings,
                                                   bool passwordsFromStdin, Caller& caller,
                                                   std::string_view acceptedBy) {
  auto j = readSettings(settings);
  if (!j) return fmt::print(stderr, "tesk-ipchange {}: {}\n", what, j.error().text()), std::nullopt;
  auto record = recordFrom(*j);
  if (!record) {
    return fmt::print(stderr, "tesk-ipchange {}: {}\n", what, record.error().text()), std::nullopt;
  }
  // Before the passwords, because their questions show the addresses set here.
  handOn(*record);
  if (auto st = fillPasswords(*record, passwordsFromStdin); !st) {
    return fmt::print(stderr, "tesk-ipchange {}: {}\n", what, st.error().text()), std::nullopt;
  }
  // Again, because the hub's jump host was copied before the SBC's password and passphrase were
  // filled in. Without this the jump host would still lack them.
  handOn(*record);
  std::vector<std::pair<std::string, ssh::ServerConfig>> servers;
  for (const auto& m : kMembers) servers.emplace_back(m.label, (*record).*(m.server));
  // An `acceptedBy` from the caller wins over the command line's option; with neither, `by` is
  // empty.
  const std::string by = acceptedBy.empty() && acceptNewHostKeysGiven()
                             ? std::string(kAcceptNewHostKeys)
                             : std::string(acceptedBy);
  if (auto trusted = trustFirstUseKeys(servers, by); !trusted) {
    fmt::print(stderr, "tesk-ipchange {}: {}\n", what, trusted.error().text());
    return std::nullopt;
  }
  // Last, since its calls log in to the CM with the address and password settled above.
  if (auto error = discoverFacts(caller, *record); !error.empty()) {
    fmt::print(stderr, "tesk-ipchange {}: discovery failed: {}\n", what, error);
    return std::nullopt;
  }
  return std::move(*record);
}

// Shows the usage of both undo commands, whichever was mistyped, and returns kUsage for the caller
// to pass on.
int undoUsage(const std::string& why) {
  fmt::print(stderr, "tesk-ipchange: {}\nusage:\n{}{}", why, kPreviewCommand.usage,
             kRestoreCommand.usage);
  return kUsage;
}

}  // namespace tesk::app::cli
