// The command line's shorter subcommands, each a row of its table beside its handler: `call`
// (one operation, as the window calls it), `precheck`, `account`, `known-hosts`, `catalogue`.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounts.h"
#include "app/contract_files.h"
#include "app/dispatcher.h"
#include "app/json_text.h"
#include "app/passwords.h"
#include "app/path_dialogs.h"
#include "cli/command_line.h"
#include "cli/first_use.h"
#include "cli/precheck_report.h"
#include "cli/subcommands.h"
#include "core/messages.h"
#include "core/rules.h"
#include "ipchange/catalogue.h"
#include "platform/console.h"
#include "platform/files.h"
#include "precheck/multi_server.h"
#include "ssh/known_hosts.h"
#include "ssh/server_config.h"

namespace tesk::app {

namespace {

// Each usage text is printed bare under "usage:\n" by `COMMAND --help`, and usageText joins all of
// them with nothing between. A text therefore has to end in a newline and keep the two-space
// indent, or the next command's lines would run into it.
constexpr std::string_view kCallUsage =
    "  tesk-ipchange [--dialog-path PATH] call [--failure-json] NAME [ARG_JSON ...]\n"
    "      Runs one operation; each ARG_JSON is one positional argument as a JSON text;\n"
    "      \"-\" reads that one from standard input (keeps passwords off the command line).\n"
    "      Prints the JSON answer on standard output (exit 0) or the error on standard\n"
    "      error (exit 1); progress lines go to standard error. With --failure-json a\n"
    "      failure is also printed on standard output as the window hands it to the page:\n"
    "      {\"kind\":KIND,\"text\":ERROR}, KIND one of cancelled, invalid_input, connect,\n"
    "      authentication, host_key, timeout, command_failed, other. File dialogs choose\n"
    "      PATH; without it they are cancelled.\n";

constexpr std::string_view kPreCheckUsage =
    "  tesk-ipchange precheck [--json] FILE\n"
    "      Pre-checks every server of FILE (\"-\": standard input) at once: a server file\n"
    "      as Export writes it, or a JSON object of label -> server record. Passwords the\n"
    "      file leaves empty are asked for on the terminal (or read one per line from\n"
    "      standard input when that is not a terminal). Prints a table per server, or\n"
    "      with --json the whole result; exit 0 only when every server passed and the\n"
    "      clocks agree, 1 otherwise.\n"
    "  tesk-ipchange precheck --fix [--with CHECK]... [--yes] [--record FILE] [--json] FILE\n"
    "      The pre-check, then for every finding that has a fix the exact script, the\n"
    "      files it changes with a diff of each and the copy made first; after a yes\n"
    "      (or --yes) the fixes run through sudo and each check runs again, its status\n"
    "      shown beside the old. The sudo fix runs only when named (--with sudo).\n"
    "      --record FILE saves what was fixed (JSON when FILE ends in .json, else text).\n"
    "      Exit 0 only when every fix that ran took.\n";

constexpr std::string_view kAccountUsage =
    "  tesk-ipchange account add NAME [--role Administrator|User]   (role defaults to User)\n"
    "  tesk-ipchange account passwd NAME\n"
    "  tesk-ipchange account remove NAME\n"
    "  tesk-ipchange account list\n"
    "      Passwords are read from the terminal without echo, or as one line from standard\n"
    "      input when it is not a terminal. The accounts file is $TESK_ACCOUNTS_FILE, or\n"
    "      tesk-ipchange/accounts.json in the user's configuration directory.\n";

constexpr std::string_view kKnownHostsUsage =
    "  tesk-ipchange known-hosts list\n"
    "      One line per recorded server: address, key type, SHA-256 fingerprint.\n"
    "  tesk-ipchange known-hosts forget ADDRESS[:PORT]   (port defaults to 22; the Hub behind\n"
    "      its jump host is JUMP[:PORT]/ADDRESS[:PORT], as known-hosts list prints it)\n"
    "      Removes that server's recorded host key; its next key is taken as a first use.\n"
    "      The store is $TESK_KNOWN_HOSTS, or tesk-ipchange/known_hosts in the user's\n"
    "      configuration directory.\n";

constexpr std::string_view kCatalogueUsage =
    "  tesk-ipchange catalogue [FILE | --write FOLDER]\n"
    "      The page's contract, generated from the program: catalogue.json (the\n"
    "      operation names; the console's step catalogue, each listed step's ID, text\n"
    "      key, server, operation and pause, by phase; the change's plan; the keys of\n"
    "      the backend's fixed texts with their Chinese templates) and contract.ts (the\n"
    "      TypeScript of every record, the failure kinds, each operation's arguments\n"
    "      and answer, the message keys). Prints catalogue.json, or FILE; --write puts\n"
    "      every file in FOLDER, as ./dev catalogue does for frontend/src/api/generated.\n";

// Every argument is parsed before anything is dispatched, so a malformed one ends in exit 2 with
// the operation never started. The parsed values go into one JSON array in command-line order,
// which is the form in which Dispatcher::Call receives them.
int runCall(const std::string& dialogPath, bool failureJsonOut, const std::string& name,
            const std::vector<std::string>& argTexts) {
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  bool stdinTaken = false;
  for (size_t i = 0; i < argTexts.size(); ++i) {
    std::string text = argTexts[i];
    // "-" takes the argument from standard input, so a record that carries a password need not
    // stand on the command line, where every local user can read it.
    if (text == "-") {
      // The first "-" reads standard input to its end, so a second would find nothing left and
      // pass an empty text. It is refused instead.
      if (stdinTaken) return usage("only one argument can come from standard input");
      stdinTaken = true;
      text.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    auto parsed = parseJson(text);
    if (!parsed) {
      // The number in the message counts from 1: for `call NAME 1 {bad`, the broken text is at i =
      // 1 and is reported as argument 2.
      return usage(fmt::format("argument {} is not a JSON text: {}", i + 1, parsed.error().text()));
    }
    args.push_back(std::move(*parsed));
  }
  // The dialogs object must outlive the temporary Dispatcher below, which is handed its address
  // and is gone at the end of that statement.
  PathDialogs dialogs(dialogPath);
  Answer answer;
  {
    // The guard lives only for this block, so what the operation prints on standard output while
    // it runs goes to standard error. The answer is declared outside and printed after the block
    // ends; printing it inside would send it to standard error too, and a script reading standard
    // output would get nothing.
    StdoutToStderr progressAside;
    answer = Dispatcher(&dialogs).Call(name, args.dump());
  }
  if (!answer.ok) {
    fmt::print(stderr, "{}\n", answer.payload);
    // For a program standing in for the window (the browser tests' bridge): the failure with
    // its kind, exactly as the page receives it from the window.
    if (failureJsonOut) fmt::print("{}\n", failureJson(answer));
    return kFailed;
  }
  fmt::print("{}\n", answer.payload);
  return kOk;
}

// The program's leading --dialog-path comes in front of the options here.
int callCommand(const std::vector<std::string>& args) {
  std::string dialogPath;
  bool failureJsonOut = false;
  size_t i = 0;
  // Options count only before the operation's name. The first other word is the name, and all that
  // follows is taken as JSON arguments, even a word that looks like an option. With `--dialog-path
  // P --failure-json NAME 1`, i goes 0, 2, 3; NAME is args[3] and the argument list starts at
  // index 4. A repeated --dialog-path replaces the earlier path.
  while (i < args.size() && (args[i] == "--dialog-path" || args[i] == "--failure-json")) {
    if (args[i] == "--failure-json") {
      failureJsonOut = true;
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) return usage("--dialog-path needs a path");
    dialogPath = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) return usage("call needs an operation name");
  const std::string name = args[i++];
  return runCall(
      dialogPath, failureJsonOut, name,
      std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()));
}

// On a terminal the password is typed twice, because a slip made without echo could not be seen.
// Piped input is one line and is taken as it stands. The account commands call this last, just
// before the store is changed, so a failed or mismatched entry leaves the store as it was.
Result<std::string> askNewPassword() {
  if (!stdinIsTerminal()) return readLineFromStdin();
  auto first = readPasswordFromTerminal("Password: ");
  if (!first) return first;
  auto second = readPasswordFromTerminal("Repeat password: ");
  if (!second) return second;
  if (*first != *second) return fail("the two passwords differ");
  return first;
}

// The first word picks the command and each branch checks its own argument count. Wrong wording
// answers through usage (exit 2), while an error from the store or from reading a password answers
// through failed (exit 1).
int runAccount(const std::vector<std::string>& args) {
  if (args.empty()) return usage("account: missing command");
  auto path = accountsFilePath();
  if (!path) return failed(path.error());
  AccountStore store(*path);
  const std::string& cmd = args[0];

  if (cmd == "list") {
    if (args.size() != 1) return usage("account list takes no arguments");
    auto accounts = store.list();
    if (!accounts) return failed(accounts.error());
    for (const auto& a : *accounts) fmt::print("{}\t{}\n", a.username, a.role);
    return kOk;
  }
  if (cmd == "add") {
    std::string name;
    std::string role = kRoleUser;
    bool haveName = false;
    // --role may stand before or after the name, and its last value wins. `add alice --role User`
    // and `add --role User alice` give the same result; a second bare word is refused.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--role") {
        if (i + 1 >= args.size()) return usage("--role needs a value");
        role = args[++i];
      } else if (!haveName) {
        name = args[i];
        haveName = true;
      } else {
        return usage(fmt::format("unexpected argument \"{}\"", args[i]));
      }
    }
    if (!haveName) return usage("account add needs a user name");
    // Checked before the password is asked for, so a mistyped role costs the user no typing. The
    // comparison is exact, so "user" in lower case is refused.
    if (role != kRoleAdministrator && role != kRoleUser) {
      return usage("the role must be Administrator or User");
    }
    auto password = askNewPassword();
    if (!password) return failed(password.error());
    if (auto st = store.add(name, role, *password); !st) return failed(st.error());
    fmt::print("account \"{}\" ({}) added to {}\n", name, role, utf8Path(store.path()));
    return kOk;
  }
  if (cmd == "passwd" || cmd == "remove") {
    if (args.size() != 2) return usage(fmt::format("account {} needs exactly one user name", cmd));
    const std::string& name = args[1];
    if (cmd == "remove") {
      if (auto st = store.remove(name); !st) return failed(st.error());
      fmt::print("account \"{}\" removed\n", name);
      return kOk;
    }
    // Refuse before asking, so nobody types a password for a name that is not there.
    auto accounts = store.list();
    if (!accounts) return failed(accounts.error());
    bool known = false;
    for (const auto& a : *accounts) known = known || a.username == name;
    if (!known) return failed(Error(fmt::format("no account named \"{}\"", name)));
    auto password = askNewPassword();
    if (!password) return failed(password.error());
    if (auto st = store.setPassword(name, *password); !st) return failed(st.error());
    fmt::print("password of \"{}\" changed\n", name);
    return kOk;
  }
  return usage(fmt::format("unknown account command \"{}\"", cmd));
}

// "host" or "host:port" as the store keys it ("host:22" when no port is given); a server behind
// a jump host as "jump[:port]/host[:port]", each half so.
Result<std::string> storeAddress(const std::string& text) {
  if (auto slash = text.find('/'); slash != std::string::npos) {
    auto jump = storeAddress(text.substr(0, slash));
    auto target = storeAddress(text.substr(slash + 1));
    if (!jump || !target || text.find('/', slash + 1) != std::string::npos) {
      return fail(fmt::format("\"{}\" is not ADDRESS[:PORT] or JUMP[:PORT]/ADDRESS[:PORT]", text),
                  ErrorKind::InvalidInput);
    }
    return *jump + "/" + *target;
  }
  std::string host = text;
  std::string port = "22";
  // The split is at the last colon, and a colon left in the host part is refused below. An address
  // with several colons, such as a bare IPv6 one, is therefore rejected and never cut into a wrong
  // host and port.
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits are let through, and this is tested before std::stoi runs in the condition
  // below. The conversion can then neither throw on a non-number nor overflow; 99999 still
  // converts and falls to the range check.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || host.find_first_of(": \t") != std::string::npos || !digits ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return fail(fmt::format("\"{}\" is not ADDRESS or ADDRESS:PORT", text),
                ErrorKind::InvalidInput);
  }
  // Going through the number drops leading zeros, so "host:0022" and "host" both give "host:22"
  // and find the same entry.
  return host + ":" + std::to_string(std::stoi(port));
}

int runKnownHosts(const std::vector<std::string>& args) {
  if (args.empty()) return usage("known-hosts needs list or forget");
  const std::string& cmd = args[0];
  if (cmd == "list") {
    if (args.size() != 1) return usage("known-hosts list takes no arguments");
    auto hosts = ssh::listKnownHosts();
    if (!hosts) return failed(hosts.error());
    for (const auto& h : *hosts) fmt::print("{} {} {}\n", h.address, h.keyType, h.fingerprint);
    return kOk;
  }
  if (cmd == "forget") {
    if (args.size() != 2) return usage("known-hosts forget needs exactly one ADDRESS[:PORT]");
    // The text must be brought to the store's own form first, because the entry is looked up by
    // that key. A malformed address is a usage error (exit 2), while a well-formed one with no
    // recorded key is reported as such and answers 1, so a script can tell the two apart.
    auto address = storeAddress(args[1]);
    if (!address) return usage(address.error().text());
    auto removed = ssh::forgetHostKey(*address);
    if (!removed) return failed(removed.error());
    if (!*removed) {
      fmt::print("no host key recorded for {}\n", *address);
      return kFailed;
    }
    fmt::print("host key of {} forgotten\n", *address);
    return kOk;
  }
  return usage(fmt::format("unknown known-hosts command \"{}\"", cmd));
}

// Who a password belongs to; one answer serves every record that logs in the same way (the SBC
// and the Hub's jump host are usually the same login).
std::string loginKey(const ssh::ServerConfig& s, bool viaJumpHost) {
  const std::string& host = s.publicIP.empty() || viaJumpHost ? s.privateIP : s.publicIP;
  int port = s.sshPort == 0 ? 22 : s.sshPort;
  return fmt::format("{}@{}:{}", s.sshUser, host, port);
}

// Every login of the server file, the Hub's jump host as one of its own.
Status fillPasswords(ServerMap& servers, bool stdinHoldsTheFile) {
  // The entries hold pointers into `servers`, so the map must stay alive and keep its elements
  // until the passwords are filled in. Filling writes to the caller's records through them.
  std::vector<LoginToFill> logins;
  auto add = [&](const std::string& label, std::string key, ssh::ServerConfig& record) {
    logins.push_back({.server = &record,
                      .who = label,
                      .shown = label,
                      .prompt = fmt::format("Password for {} ({}): ", key, label),
                      .login = key,
                      .given = ""});
  };
  for (auto& [label, server] : servers) {
    // A Hub without a jump host counts as an ordinary direct login, and a jump host on a record of
    // another type is ignored here.
    const bool viaJump = server.type == "hub" && server.jumpHost;
    std::string key = loginKey(server, viaJump);
    if (viaJump) key += " via " + loginKey(*server.jumpHost, false);
    add(label, key, server);
    if (viaJump) add("jump host of " + label, loginKey(*server.jumpHost, false), *server.jumpHost);
  }
  // The flag tells the password source that standard input was already read to its end as the
  // server file, so no password lines can be expected from it.
  return tesk::app::fillPasswords(
      logins, nullptr,
      PasswordSource(stdinHoldsTheFile, PasswordSource::WithoutTerminal::ReadLines));
}

// Asks on the terminal; without one the answer is no (scripts say --yes).
bool confirmFixes(const std::string& question) {
  if (!stdinIsTerminal()) return false;
  // The question goes to standard error so that standard output holds nothing but the report or
  // the JSON. It ends without a newline, hence the flush. Only "y", "Y" and "yes" agree; an empty
  // line, other text or a failed read means no.
  fmt::print(stderr, "{} [y/N] ", question);
  std::fflush(stderr);
  auto line = readLineFromStdin();
  return line && (*line == "y" || *line == "Y" || *line == "yes");
}

// What only `precheck --fix` accepts. `with` holds the check names given by --with, each already
// matched against the fix table by runPreCheck; an empty `record` means no file is written.
struct FixOptions {
  bool yes = false;
  std::vector<std::string> with;
  std::string record;
};

// The plan shown, the operator's yes, the fixes and each check again; the record saved.
int runPreCheckFixes(const ServerMap& servers, const FixOptions& o, bool json) {
  // The servers must already have their passwords and trusted host keys, which runPreCheck sees
  // to. Planning comes first, then consent, then the fixes; the request carries the plan's stamp,
  // so what is applied is tied to the plan that was shown.
  fmt::print(stderr, "Pre-checking {} server{} and forming the fixes ...\n", servers.size(),
             servers.size() == 1 ? "" : "s");
  precheck::FixPlan plan = precheck::PlanPreCheckFixes(servers);
  precheck::FixRequest request;
  request.stamp = plan.stamp;
  for (const auto& f : plan.fixes) {
    // A fix marked byNameOnly joins the request only when --with names its check; the others join
    // regardless. So --with adds and never narrows: a plan of one ordinary fix and one by-name fix
    // requests 1 without --with and 2 when the second is named.
    const bool named = std::find(o.with.begin(), o.with.end(), f.check) != o.with.end();
    if (!f.byNameOnly || named) request.fixes.push_back({f.server, f.check});
  }
  if (!json) {
    fmt::print("{}\n", renderPreCheckReport(plan.precheck));
    fmt::print("{}", renderFixPlan(plan));
  }
  // With --json each path that reaches this prints one object holding the plan and the record, the
  // record being null when no fix ran. Text from servers may hold invalid UTF-8, on which dump
  // would throw by default; it is cleaned first and the replace handler covers the rest.
  auto print = [&](const nlohmann::ordered_json& record) {
    if (!json) return;
    nlohmann::ordered_json j = {{"plan", plan}, {"record", record}};
    makeValidUtf8(j);
    fmt::print("{}\n", j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  if (request.fixes.empty()) {
    if (!json) fmt::print("\nNothing to fix.\n");
    print(nullptr);
    // With nothing to fix, the exit status is that of the pre-check itself: a finding that has no
    // requested fix still answers 1.
    return plan.precheck.success ? kOk : kFailed;
  }
  const std::string question =
      fmt::format("Run {} fix{} now?", request.fixes.size(), request.fixes.size() == 1 ? "" : "es");
  if (!o.yes && !confirmFixes(question)) {
    if (!json)
      fmt::print("\nNo fix was run{}.\n", stdinIsTerminal() ? "" : " (no terminal to ask: --yes)");
    print(nullptr);
    return kFailed;
  }
  // From here on servers may have been changed. The outcome is printed before the record file is
  // written, so a file that cannot be written does not hide what was done.
  auto record = precheck::ApplyPreCheckFixes(servers, request);
  if (!record) return failed(record.error());
  if (!json) fmt::print("\n{}", renderFixOutcomes(*record));
  print(*record);
  if (!o.record.empty()) {
    const bool asJson = o.record.ends_with(".json");
    std::ofstream f(pathFromUtf8(o.record), std::ios::binary | std::ios::trunc);
    f << (asJson ? nlohmann::ordered_json(*record).dump(2) + "\n"
                 : precheck::fixRecordText(*record));
    // One test covers opening, writing and flushing, since a stream that failed to open stays
    // failed. A lost record answers 1 even when the fixes themselves succeeded.
    if (!f.flush()) return failed(Error(fmt::format("cannot write {}", o.record)));
    fmt::print(stderr, "Record: {}\n", o.record);
  }
  return record->success ? kOk : kFailed;
}

// The steps go from cheap to costly: options, the file, its contents, passwords, host keys, and
// only then the checks. A mistake in the command line is thus reported before the user types a
// password or a server is contacted.
int runPreCheck(const std::vector<std::string>& args) {
  bool json = false;
  bool fix = false;
  FixOptions fixOptions;
  std::string file;
  bool haveFile = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--json") {
      json = true;
    } else if (a == "--fix") {
      fix = true;
    } else if (a == "--yes") {
      fixOptions.yes = true;
    } else if (a == "--with" || a == "--record") {
      // The value is taken from the next word whatever it looks like. --with may be repeated and
      // gathers names, while a second --record replaces the first. `a` refers to the option's own
      // element, so advancing k does not change which of the two is assigned.
      if (k + 1 >= args.size()) return usage(fmt::format("{} needs a value", a));
      (a == "--with" ? fixOptions.with.emplace_back() : fixOptions.record) = args[++k];
    } else if (!haveFile && (a == "-" || !a.starts_with("-"))) {
      // A lone "-" is the file name for standard input; other words starting with a dash that
      // matched no option are refused, as is a second file.
      file = a;
      haveFile = true;
    } else {
      return usage(fmt::format("precheck: unexpected argument \"{}\"", a));
    }
  }
  if (!haveFile) return usage("precheck needs a server file (or - for standard input)");
  if (!fix && (fixOptions.yes || !fixOptions.with.empty() || !fixOptions.record.empty())) {
    return usage("--yes, --with and --record belong to precheck --fix");
  }
  for (const auto& named : fixOptions.with) {
    // A misspelt check name is refused here; in the plan it would match nothing and the fix the
    // operator asked for would be left out silently.
    const auto table = precheck::fixTable("operator");
    if (std::none_of(table.begin(), table.end(), [&](const auto& d) { return d.check == named; })) {
      return usage(fmt::format("--with: the check \"{}\" has no fix", named));
    }
  }

  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    auto read = readWholeFile(pathFromUtf8(file));
    if (!read) return failed(Error(fmt::format("cannot read {}", file)));
    text = std::move(*read);
  }
  auto servers = parseServerFile(text);
  if (!servers) return failed(servers.error());
  // Nothing checked is no pass.
  if (servers->empty()) {
    return failed(
        Error(fmt::format("{} names no server to pre-check", file == "-" ? "standard input" : file),
              ErrorKind::InvalidInput));
  }
  if (auto st = fillPasswords(*servers, file == "-"); !st) return failed(st.error());
  {
    std::vector<std::pair<std::string, ssh::ServerConfig>> named(servers->begin(), servers->end());
    // This names what already gave consent to new host keys: the program-wide switch first, then
    // --yes in a --fix run. It is empty when neither was given. The switch is not among `args`,
    // because runCommandLine removes it and keeps the setting.
    const std::string by = cli::acceptNewHostKeysGiven() ? std::string(cli::kAcceptNewHostKeys)
                           : fix && fixOptions.yes       ? std::string("--yes")
                                                         : std::string();
    // This has to precede both paths below, since each logs in to the servers. If the keys are not
    // accepted, the command ends before any check runs.
    if (auto trusted = cli::trustFirstUseKeys(named, by); !trusted) return failed(trusted.error());
  }
  if (fix) return runPreCheckFixes(*servers, fixOptions, json);

  fmt::print(stderr, "Pre-checking {} server{} ...\n", servers->size(),
             servers->size() == 1 ? "" : "s");
  precheck::AllPreCheckResult result = precheck::RunPreCheckAll(*servers);
  if (json) {
    nlohmann::ordered_json j = result;
    makeValidUtf8(j);
    fmt::print("{}\n", j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    fmt::print("{}", renderPreCheckReport(result));
  }
  return result.success ? kOk : kFailed;
}

// The page's generated contract: one file printed, or all of them written to a folder.
int runCatalogue(const std::vector<std::string>& args) {
  const std::vector<ContractFile> files = contractFiles();
  // Only exactly two words select writing. The folder must exist, as opening a file does not
  // create it. Writing stops at the first failure, and files written before that stay in place.
  if (args.size() == 2 && args[0] == "--write") {
    for (const auto& f : files) {
      const std::string path = args[1] + "/" + f.name;
      std::ofstream out(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
      out << f.text;
      // Buffered text may reach the disk only on closing, so the stream is closed before it is
      // tested; testing earlier could miss a full disk.
      out.close();
      if (!out) {
        fmt::print(stderr, "tesk-ipchange catalogue: cannot write {}\n", path);
        return kFailed;
      }
    }
    return kOk;
  }
  if (args.size() > 1) return usage("catalogue takes a file name or --write FOLDER");
  const std::string name = args.empty() ? "catalogue.json" : args[0];
  for (const auto& f : files) {
    if (f.name == name) {
      // The text is printed without an added newline, so redirected output equals the file that
      // --write produces.
      fmt::print("{}", f.text);
      return kOk;
    }
  }
  return usage(fmt::format("catalogue: no generated file {}", name));
}

}  // namespace

// The rows stand outside the unnamed namespace because subcommands() in command_line.cpp refers to
// them by name. takesDialogPath makes runCommandLine accept a leading --dialog-path for this
// command and put it, with its path, in front of the arguments callCommand parses.
const Subcommand kCallCommand{
    .name = "call",
    .synopsis = "Runs one operation by name, as the window calls it, and prints its answer",
    .usage = kCallUsage,
    .run = &callCommand,
    .takesDialogPath = true,
};

const Subcommand kPreCheckCommand{
    .name = "precheck",
    .synopsis = "Pre-checks every server of a server file at once",
    .usage = kPreCheckUsage,
    .run = &runPreCheck,
};

const Subcommand kAccountCommand{
    .name = "account",
    .synopsis = "Adds, lists and removes the accounts accepted at login, or sets a password",
    .usage = kAccountUsage,
    .run = &runAccount,
};

const Subcommand kKnownHostsCommand{
    .name = "known-hosts",
    .synopsis = "Lists the servers' recorded host keys, or forgets one",
    .usage = kKnownHostsUsage,
    .run = &runKnownHosts,
};

const Subcommand kCatalogueCommand{
    .name = "catalogue",
    .synopsis = "Prints the operations, the console's steps and the fixed texts as JSON",
    .usage = kCatalogueUsage,
    .run = &runCatalogue,
};

}  // namespace tesk::app
