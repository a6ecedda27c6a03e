// tesk-ipchange: the window's operations without the window, for scripts and tests, and the
// management of the accounts accepted at login.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounts.h"
#include "app/compiled_page.h"
#include "app/dispatcher.h"
#include "app/json_text.h"
#include "app/page_server.h"
#include "app/passwords.h"
#include "app/path_dialogs.h"
#include "app/precheck_report.h"
#include "app/run_cli.h"
#include "app/system_dialogs.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/rules.h"
#include "ipchange/catalogue.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "precheck/multi_server.h"
#include "ssh/executor_pool.h"
#include "ssh/known_hosts.h"
#include "ssh/server_config.h"

namespace {

using namespace tesk;
using namespace tesk::app;

// kFailed means the command was understood but did not succeed, a pre-check with a failing server
// included; kUsage means its arguments were not accepted.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Printed as an argument of a "{}" format, never as the format itself, because the braces of the
// JSON sample would otherwise be read as fields.
constexpr std::string_view kUsageText =
    "usage:\n"
    "  tesk-ipchange [--dialog-path PATH] call [--failure-json] NAME [ARG_JSON ...]\n"
    "      Runs one operation; each ARG_JSON is one positional argument as a JSON text;\n"
    "      \"-\" reads that one from standard input (keeps passwords off the command line).\n"
    "      Prints the JSON answer on standard output (exit 0) or the error on standard\n"
    "      error (exit 1); progress lines go to standard error. With --failure-json a\n"
    "      failure is also printed on standard output as the window hands it to the page:\n"
    "      {\"kind\":KIND,\"text\":ERROR}, KIND one of cancelled, invalid_input, connect,\n"
    "      authentication, host_key, timeout, command_failed, other. File dialogs choose\n"
    "      PATH; without it they are cancelled.\n"
    "  tesk-ipchange precheck [--json] FILE\n"
    "      Pre-checks every server of FILE (\"-\": standard input) at once: a server file\n"
    "      as Export writes it, or a JSON object of label -> server record. Passwords the\n"
    "      file leaves empty are asked for on the terminal (or read one per line from\n"
    "      standard input when that is not a terminal). Prints a table per server, or\n"
    "      with --json the whole result; exit 0 only when every server passed and the\n"
    "      clocks agree, 1 otherwise.\n"
    "  tesk-ipchange account add NAME [--role Administrator|User]   (role defaults to User)\n"
    "  tesk-ipchange account passwd NAME\n"
    "  tesk-ipchange account remove NAME\n"
    "  tesk-ipchange account list\n"
    "      Passwords are read from the terminal without echo, or as one line from standard\n"
    "      input when it is not a terminal. The accounts file is $TESK_ACCOUNTS_FILE, or\n"
    "      tesk-ipchange/accounts.json in the user's configuration directory.\n"
    "  tesk-ipchange known-hosts list\n"
    "      One line per recorded server: address, key type, SHA-256 fingerprint.\n"
    "  tesk-ipchange known-hosts forget ADDRESS[:PORT]   (port defaults to 22; the Hub behind\n"
    "      its jump host is JUMP[:PORT]/ADDRESS[:PORT], as known-hosts list prints it)\n"
    "      Removes that server's recorded host key; its next key is taken as a first use.\n"
    "      The store is $TESK_KNOWN_HOSTS, or tesk-ipchange/known_hosts in the user's\n"
    "      configuration directory.\n"
    "  tesk-ipchange catalogue\n"
    "      Prints as JSON the operation names and the console's step catalogue: each\n"
    "      listed step's ID, text key, server, operation and pause, by phase; and the\n"
    "      keys of the backend's fixed texts with their Chinese templates. The page's\n"
    "      frontend/src/api/catalogue.json is this output (./dev catalogue writes it).\n"
    "  tesk-ipchange serve [--port N] [--app]\n"
    "      Serves the page to a browser on this machine, on 127.0.0.1 only (port N, or a\n"
    "      free one when N is 0 or not given), until interrupted (Ctrl-C or SIGTERM).\n"
    "      Prints one line,\n"
    "      \"page: http://127.0.0.1:PORT/#token=TOKEN\": that address opens the page; the\n"
    "      token, fresh each start, is what lets it in, so keep it to yourself. With --app\n"
    "      the page opens as a window of an installed Chromium-based browser (else the\n"
    "      default browser), and the program ends 5 s after the last page was closed.\n";

// Returns the exit status so that a caller can report and leave in one statement. An empty problem
// prints the usage text alone.
int usage(std::string_view problem) {
  if (!problem.empty()) fmt::print(stderr, "tesk-ipchange: {}\n", problem);
  fmt::print(stderr, "{}{}{}", kUsageText, tesk::app::kRunUsage, tesk::app::kUndoUsage);
  return kUsage;
}

// The text is made valid UTF-8 first, since an error may quote bytes that came from elsewhere.
int failed(const Error& e) {
  fmt::print(stderr, "{}\n", toValidUtf8(e.text()));
  return kFailed;
}

// Parses every argument before anything runs, so a malformed one ends with kUsage and no operation
// started. The parsed values travel to the Dispatcher as one JSON array text.
int runCall(const std::string& dialogPath, bool failureJsonOut, const std::string& name,
            const std::vector<std::string>& argTexts) {
  // The ordered type keeps the keys of an object argument in the order they were typed.
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  bool stdinTaken = false;
  for (size_t i = 0; i < argTexts.size(); ++i) {
    std::string text = argTexts[i];
    // "-" takes the argument from standard input, so a record that carries a password need not
    // stand on the command line, where every local user can read it.
    if (text == "-") {
      // The first "-" reads standard input to its end, so a second one would find nothing left.
      if (stdinTaken) return usage("only one argument can come from standard input");
      stdinTaken = true;
      text.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    auto parsed = parseJson(text);
    if (!parsed) {
      // Counted from 1 for the reader: a bad second argument has i = 1 and is reported as argument
      // 2.
      return usage(fmt::format("argument {} is not a JSON text: {}", i + 1, parsed.error().text()));
    }
    args.push_back(std::move(*parsed));
  }
  // Declared before the Dispatcher that points to it, so it is still there when the temporary
  // Dispatcher is destroyed.
  PathDialogs dialogs(dialogPath);
  Answer answer;
  {
    // Holds standard output aside only for this block. The answer is printed after the block ends,
    // so a script reading standard output gets the JSON without progress lines in it.
    StdoutToStderr progressAside;
    answer = Dispatcher(&dialogs).Call(name, args.dump());
  }
  if (!answer.ok) {
    // The readable error goes to standard error in either mode; --failure-json adds the structured
    // form on standard output and does not change the exit status.
    fmt::print(stderr, "{}\n", answer.payload);
    // For a program standing in for the window (the browser tests' bridge): the failure with
    // its kind, exactly as the page receives it from the window.
    if (failureJsonOut) fmt::print("{}\n", failureJson(answer));
    return kFailed;
  }
  fmt::print("{}\n", answer.payload);
  return kOk;
}

// Without a terminal one line is taken as it is, with no repeat, so a script supplies the password
// once. On a terminal it is typed twice, because without echo a slip would go unseen.
Result<std::string> askNewPassword() {
  if (!stdinIsTerminal()) return readLineFromStdin();
  auto first = readPasswordFromTerminal("Password: ");
  if (!first) return first;
  auto second = readPasswordFromTerminal("Repeat password: ");
  if (!second) return second;
  if (*first != *second) return fail("the two passwords differ");
  return first;
}

// Each subcommand checks its own argument count before it touches the store, so a mistyped command
// changes no account.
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
    // One account a line with a tab between name and role, which a script can split even when a
    // name holds spaces.
    for (const auto& a : *accounts) fmt::print("{}\t{}\n", a.username, a.role);
    return kOk;
  }
  if (cmd == "add") {
    std::string name;
    std::string role = kRoleUser;
    bool haveName = false;
    // Name and --role may come in either order: `add ann --role User` and `add --role User ann`
    // are the same. A repeated --role takes the last value, while a second bare word is refused.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--role") {
        if (i + 1 >= args.size()) return usage("--role needs a value");
        // The increment also steps over the value, so the loop does not take it for the user name.
        role = args[++i];
      } else if (!haveName) {
        name = args[i];
        haveName = true;
      } else {
        return usage(fmt::format("unexpected argument \"{}\"", args[i]));
      }
    }
    if (!haveName) return usage("account add needs a user name");
    // Checked before the password is asked for, so a wrong role costs no typing.
    if (role != kRoleAdministrator && role != kRoleUser) {
      return usage("the role must be Administrator or User");
    }
    auto password = askNewPassword();
    if (!password) return failed(password.error());
    if (auto st = store.add(name, role, *password); !st) return failed(st.error());
    fmt::print("account \"{}\" ({}) added to {}\n", name, role, store.path().string());
    return kOk;
  }
  if (cmd == "passwd" || cmd == "remove") {
    if (args.size() != 2) return usage(fmt::format("account {} needs exactly one user name", cmd));
    const std::string& name = args[1];
    // remove asks for no password and leaves the question of an unknown name to the store; passwd
    // looks the name up itself first.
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
  // Each half goes through this same function and gets its own default port: "sbc/hub:2222"
  // becomes "sbc:22/hub:2222". The result has to match the store's key exactly, or forget would
  // not find the entry.
  if (auto slash = text.find('/'); slash != std::string::npos) {
    auto jump = storeAddress(text.substr(0, slash));
    auto target = storeAddress(text.substr(slash + 1));
    // The search for a further slash is needed because the recursion alone would accept one: in
    // "a/b/c" the target "b/c" is a valid pair by itself.
    if (!jump || !target || text.find('/', slash + 1) != std::string::npos) {
      return fail(fmt::format("\"{}\" is not ADDRESS[:PORT] or JUMP[:PORT]/ADDRESS[:PORT]", text),
                  ErrorKind::InvalidInput);
    }
    return *jump + "/" + *target;
  }
  std::string host = text;
  std::string port = "22";
  // Splits at the last colon; a host part that still holds a colon is refused below, so a bare
  // IPv6 address is not accepted.
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the number within what std::stoi can hold. An empty port, as in
  // "cm:", fails here too.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  // The order matters: !digits is tested before std::stoi, which throws on text that is not a
  // number.
  if (host.empty() || host.find_first_of(": \t") != std::string::npos || !digits ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return fail(fmt::format("\"{}\" is not ADDRESS or ADDRESS:PORT", text),
                ErrorKind::InvalidInput);
  }
  // Going through a number drops leading zeros, so "cm:0022" and "cm" both give "cm:22".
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
    auto address = storeAddress(args[1]);
    // A malformed address is a usage error with status 2; a well-formed one that has no recorded
    // key ends below with status 1.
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
  // Behind a jump host the private address is used even when a public one is given; otherwise the
  // private one only fills in for a missing public one.
  const std::string& host = s.publicIP.empty() || viaJumpHost ? s.privateIP : s.publicIP;
  // Port 0 counts as 22, so a record without a port and one that names 22 share one key and one
  // answer.
  int port = s.sshPort == 0 ? 22 : s.sshPort;
  return fmt::format("{}@{}:{}", s.sshUser, host, port);
}

// Every login of the server file, the Hub's jump host as one of its own.
Status fillPasswords(ServerMap& servers, bool stdinHoldsTheFile) {
  // The entries hold pointers into `servers`, so the map must not lose or replace a record until
  // the filling is done.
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
    // Only a server of type "hub" is reached through its jump host here; on another type a
    // jumpHost record is left out of both the key and the list.
    const bool viaJump = server.type == "hub" && server.jumpHost;
    std::string key = loginKey(server, viaJump);
    // The same private address behind two jump hosts may be two machines. The suffix keeps them
    // apart, as in "ops@hub:22 via ops@sbc:22", so one password is not reused for the other.
    if (viaJump) key += " via " + loginKey(*server.jumpHost, false);
    add(label, key, server);
    // The jump host's key is built like that of a directly reached server, so when it equals the
    // SBC's the two share one password.
    if (viaJump) add("jump host of " + label, loginKey(*server.jumpHost, false), *server.jumpHost);
  }
  // Qualified to name the shared function rather than this file's own of the same name. The flag
  // tells the source that standard input was used up by the server file and cannot also supply
  // passwords.
  return tesk::app::fillPasswords(
      logins, nullptr,
      PasswordSource(stdinHoldsTheFile, PasswordSource::WithoutTerminal::ReadLines));
}

// Reads and parses the file, fills in the missing passwords, and only then connects, so a bad file
// or a missing password ends the command before any server is contacted.
int runPreCheck(const std::vector<std::string>& args) {
  bool json = false;
  std::string file;
  bool haveFile = false;
  for (const auto& a : args) {
    if (a == "--json") {
      // A lone "-" is accepted as the file, but other words with a leading dash are refused, so a
      // mistyped option is not taken for a file name.
      json = true;
    } else if (!haveFile && (a == "-" || !a.starts_with("-"))) {
      file = a;
      haveFile = true;
    } else {
      return usage(fmt::format("precheck: unexpected argument \"{}\"", a));
    }
  }
  if (!haveFile) return usage("precheck needs a server file (or - for standard input)");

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

  // Goes to standard error so that standard output holds nothing but the table or the JSON.
  fmt::print(stderr, "Pre-checking {} server{} ...\n", servers->size(),
             servers->size() == 1 ? "" : "s");
  precheck::AllPreCheckResult result = precheck::RunPreCheckAll(*servers);
  if (json) {
    nlohmann::ordered_json j = result;
    // Text gathered from servers need not be valid UTF-8, and dump throws on such bytes by
    // default; the replace handler below covers whatever is left.
    makeValidUtf8(j);
    fmt::print("{}\n", j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    fmt::print("{}", renderPreCheckReport(result));
  }
  // The status is decided after the report is printed, so a failed pre-check still shows its
  // results.
  return result.success ? kOk : kFailed;
}

// The page's generated copy of the catalogue: operation names sorted, phases in page order.
int runCatalogue(const std::vector<std::string>& args) {
  if (!args.empty()) return usage("catalogue takes no arguments");
  // No dialogs are passed because only the names are asked for and no operation runs. Sorting
  // makes the output independent of the Dispatcher's own order, so a regenerated file differs only
  // where the catalogue does.
  std::vector<std::string> names = Dispatcher(nullptr).OperationNames();
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["operations"] = names;
  j["phases"] = ipchange::consoleCatalogue();
  j["messages"] = messageCatalogue();
  fmt::print("{}\n", j.dump(2));
  return kOk;
}

// Serves the compiled page until a request to end (or, with --app, until the page is gone).
int runServe(const std::vector<std::string>& args) {
  // Port 0 asks for a free port; the one really in use is read back from the server after it has
  // started.
  unsigned port = 0;
  bool appWindow = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--app") {
      appWindow = true;
    } else if (args[i] == "--port") {
      if (i + 1 >= args.size()) return usage("--port needs a number");
      const std::string& v = args[++i];
      // The empty test is needed because all_of is true for no characters, and the length limit
      // keeps std::stoul from overflowing. "70000" passes here and is refused by the range check
      // below.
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
#ifdef TESK_PAGE_WINDOW_PROGRAM
  constexpr auto kFirstPageWait = std::chrono::seconds(60);
  const auto started = std::chrono::steady_clock::now();
#endif
  // mu guards the three values below, which the server's callback writes and the loop at the end
  // reads. They are declared before the server, so they are destroyed after it and the callback's
  // references stay valid.
  std::mutex mu;
  std::condition_variable changed;
  size_t openPages = 0;
  bool everOpened = false;
  auto lastClosed = std::chrono::steady_clock::now();

  // Not fatal: the page can still be served, so the operator is only warned.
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
      // The lock covers just the update and is released before notify_all, so the woken loop does
      // not run straight into a held mutex.
      std::lock_guard lock(mu);
      openPages = n;
      // Never set back to false: it tells "no page yet" from "the last page was closed", which end
      // the program by different rules.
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
  // Standard output is usually buffered when it is a pipe, so a program waiting there for the
  // address would not see it without the flush.
  std::fflush(stdout);
  // The log gets the port only; the full address carries the token that lets a browser in.
  TESK_LOG("serving the page on 127.0.0.1:{}", (*server)->Port());

  if (appWindow) {
    // Not being able to open a window does not end an ordinary console run, because the printed
    // address can still be opened by hand.
    if (auto opened = openPageWindow((*server)->Url()); !opened) {
      TESK_LOG("cannot open the page's window: {}", opened.error().text());
      fmt::print(stderr, "tesk-ipchange: {}\n", opened.error().text());
#ifdef TESK_PAGE_WINDOW_PROGRAM
      // Without a console nobody sees the address: nothing would ever open the page.
      (*server)->Stop();
      return kFailed;
#endif
      fmt::print(stderr, "tesk-ipchange: open the address above in a browser yourself\n");
    }
  }

  // Held through the loop's tests and given up only inside wait_for, so the callback can update
  // the page count while the loop sleeps.
  std::unique_lock lock(mu);
  for (;;) {
    // Requests to end are polled: on some systems they come with no descriptor to wait on.
    changed.wait_for(lock, std::chrono::milliseconds(200));
    if (takeQuitRequest()) break;
    // With the last page closed at second 10, a reload that connects at second 11 makes openPages
    // 1 and the program goes on; with no new page it ends at the first wake from second 15.
    // Without everOpened it could end before the browser had started.
    if (appWindow && everOpened && openPages == 0 &&
        std::chrono::steady_clock::now() - lastClosed >= kGrace) {
      break;
    }
#ifdef TESK_PAGE_WINDOW_PROGRAM
    // Without a console, a browser that never opened the page would leave the program running
    // unseen for good.
    if (!everOpened && std::chrono::steady_clock::now() - started >= kFirstPageWait) {
      TESK_LOG("no page opened within {} s: ending", kFirstPageWait.count());
      // Unlocked before Stop for the same reason as at the normal end below.
      lock.unlock();
      (*server)->Stop();
      return kFailed;
    }
#endif
  }
  // Closing the pages can run onPagesChanged, which locks mu; holding it across Stop could leave
  // both sides waiting for each other.
  lock.unlock();
  (*server)->Stop();
  TESK_LOG("stopped serving the page");
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Passwords pass through this process's memory: no core file, no debugger of the same user.
  if (auto kept = tesk::keepMemoryPrivate(); !kept) {
    fmt::print(stderr, "tesk-ipchange: warning: {}\n", kept.error().text());
  }
  std::vector<std::string> args = tesk::programArguments(argc, argv);
  // Operations reuse the servers' connections for a short idle time; whatever is open is closed
  // (and the servers told so) when the program ends by returning from here.
  tesk::ssh::setConnectionReuse(true);
  // A local of main, so its destructor runs on every return below, early usage errors included; a
  // call to std::exit would skip it.
  struct CloseConnectionsAtEnd {
    ~CloseConnectionsAtEnd() { tesk::ssh::closeAllConnections(); }
  } closeConnectionsAtEnd;
#ifdef TESK_PAGE_WINDOW_PROGRAM
  // The page's program for Windows, started from a shortcut without a console: it shows the page
  // in an app window, and a message box when it cannot.
  if (args.empty()) {
    // This path returns before the general setup further down, so it has to start the log itself;
    // the message below sends the operator there.
    tesk::setupLogging();
    const int status = runServe({"--app"});
    if (status != kOk) {
      tesk::tellOperator(
          "The page could not be shown. The day's log in %TEMP% (tesk-rovoruvodurodu-DATE.log) "
          "says why; `tesk-ipchange.exe serve` in a Command Prompt prints the page's address.");
    }
    return status;
  }
#endif
  if (args.empty()) return usage("");
  // Help that was asked for goes to standard output with status 0, while the same text after a
  // mistake goes to standard error with status 2.
  if (args[0] == "--help" || args[0] == "-h") {
    fmt::print("{}{}{}", kUsageText, tesk::app::kRunUsage, tesk::app::kUndoUsage);
    return kOk;
  }

  std::string dialogPath;
  size_t i = 0;
  // Only options before the command word are taken here. A repeated --dialog-path keeps the last
  // path, and one given after `call` replaces it in turn.
  while (i < args.size() && args[i] == "--dialog-path") {
    if (i + 1 >= args.size()) return usage("--dialog-path needs a path");
    dialogPath = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) return usage("missing command");
  const std::string cmd = args[i++];

  // Comes after the help and missing-command exits, so those start no log.
  tesk::setupLogging();
  if (const std::string notice = tesk::logPlaceNotice(); !notice.empty()) {
    fmt::print(stderr, "tesk-ipchange: warning: {}\n", notice);
  }
  if (cmd == "call") {
    bool failureJsonOut = false;
    // Options of `call` count only before NAME. Everything after the name is passed on as an
    // argument, so a --failure-json placed there would be parsed as JSON and refused.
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
    // i already stands past the name, so the range holds just the operation's arguments and may be
    // empty.
    return runCall(dialogPath, failureJsonOut, name,
                   std::vector<std::string>(args.begin() + i, args.end()));
  }
  if (cmd == "run")
    return tesk::app::runCommand(std::vector<std::string>(args.begin() + i, args.end()));
  if (cmd == "preview")
    return tesk::app::previewCommand(std::vector<std::string>(args.begin() + i, args.end()));
  if (cmd == "restore")
    return tesk::app::restoreCommand(std::vector<std::string>(args.begin() + i, args.end()));
  if (cmd == "precheck") {
    // Refused rather than ignored, so nobody believes a path took effect; the commands below do
    // the same.
    if (!dialogPath.empty()) return usage("--dialog-path belongs to call");
    return runPreCheck(std::vector<std::string>(args.begin() + i, args.end()));
  }
  if (cmd == "account") {
    if (!dialogPath.empty()) return usage("--dialog-path belongs to call");
    return runAccount(std::vector<std::string>(args.begin() + i, args.end()));
  }
  if (cmd == "known-hosts") {
    if (!dialogPath.empty()) return usage("--dialog-path belongs to call");
    return runKnownHosts(std::vector<std::string>(args.begin() + i, args.end()));
  }
  if (cmd == "serve") {
    if (!dialogPath.empty()) return usage("--dialog-path belongs to call");
    return runServe(std::vector<std::string>(args.begin() + i, args.end()));
  }
  if (cmd == "catalogue") {
    if (!dialogPath.empty()) return usage("--dialog-path belongs to call");
    return runCatalogue(std::vector<std::string>(args.begin() + i, args.end()));
  }
  return usage(fmt::format("unknown command \"{}\"", cmd));
}
