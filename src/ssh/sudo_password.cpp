// sudo on servers where it asks for the login user's password. Each step runs its commands with
// "sudo " in front and no terminal, so such a sudo would refuse every one ("a terminal is
// required"). The connection finds out once, at its first command that uses sudo, and then gives
// the login password to every sudo of every command on its standard input (`sudo -S`), never on
// a command line and never in a log: the shell of the command reads the password's line first
// and each `sudo` of the command is a function that passes it on. `-k` makes each sudo ask
// afresh (sudo's cached credentials are kept per terminal or parent process and cannot be relied
// on), so each reads exactly the one line and the command's own input follows untouched.
// A password that sudo refuses is tried once: the refusal is kept for the rest of the program's
// life, so that a run of many steps cannot lock the account with failed attempts.
// Thread-safety: sudoNeed is called from any run's thread; the first caller finds the answer
// under sudoMu_ while the others wait.
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/log.h"
#include "core/rules.h"
#include "ssh/connection.h"

namespace tesk::ssh {
namespace {

constexpr std::chrono::seconds kSudoCheckLimit{30};

// The passwords sudo refused, by user@host:port, each as its hash: a new password is tried
// again, the refused one is not.
std::mutex refusedMu;
std::map<std::string, std::size_t>& refused() {
  static std::map<std::string, std::size_t> m;
  return m;
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '/';
}

// The first lines of sudo's complaint, kept short and on one line.
std::string sudoText(const Error& e) {
  std::string t = e.text();
  const auto at = t.find("stderr: ");
  if (at != std::string::npos) t = t.substr(at + 8);
  for (char& c : t) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t.size() > 300) t = t.substr(0, 300) + "...";
  return t;
}

}  // namespace

bool usesSudo(std::string_view command) {
  for (size_t at = command.find("sudo"); at != std::string_view::npos;
       at = command.find("sudo", at + 4)) {
    const bool before = at == 0 || !isWordChar(command[at - 1]) || command[at - 1] == '/';
    const bool after = at + 4 >= command.size() || !isWordChar(command[at + 4]);
    if (before && after) return true;
  }
  return false;
}

std::string withSudoPassword(const std::string& command) {
  // printf is a built-in of every POSIX shell: the password stands in no process's arguments.
  // The variable is not exported, so no environment holds it either.
  return "IFS= read -r TESK_SUDO_PW; sudo() { { printf '%s\\n' \"$TESK_SUDO_PW\"; cat; } | "
         "command sudo -k -S -p '' \"$@\"; }; " +
         command;
}

Result<Connection::SudoNeed> Connection::sudoNeed(const std::optional<Error>& looked) {
  if (const SudoNeed known = sudo_.load();
      known == SudoNeed::Nothing || known == SudoNeed::Password)
    return known;
  std::lock_guard lock(sudoMu_);
  switch (sudo_.load()) {
    case SudoNeed::Nothing:
    case SudoNeed::Password:
      return sudo_.load();
    case SudoNeed::Refused:
      return fail(sudoRefusal_, ErrorKind::Authentication);
    case SudoNeed::Unknown:
      break;
  }
  const std::string prefix = "sudo check";
  Result<std::string> free =
      looked ? Result<std::string>(std::unexpected(*looked))
             : runSent("sudo -n true", CommandOptions::WithTimeout(kSudoCheckLimit), prefix);
  if (free) {
    sudo_ = SudoNeed::Nothing;
    return SudoNeed::Nothing;
  }
  // A check that could not run (cancelled, the connection lost, no answer in time) decides
  // nothing: the next command asks again.
  if (free.error().kind() != ErrorKind::CommandFailed) return fail(free.error());
  // No sudo at all (127, "command not found"): the commands fail by themselves, as they did.
  if (free.error().text().find("exited with status 127") != std::string::npos) {
    sudo_ = SudoNeed::Nothing;
    return SudoNeed::Nothing;
  }
  const std::string who = fmt::format("{}@{}", user_, address_);
  auto refuse = [&](std::string why) -> Result<SudoNeed> {
    sudoRefusal_ = std::move(why);
    sudo_ = SudoNeed::Refused;
    return fail(sudoRefusal_, ErrorKind::Authentication);
  };
  if (password_.empty()) {
    return refuse(fmt::format(
        "sudo on {} asks for a password ({}), and this login has none to give it: enter the "
        "server's password beside its key file",
        who, sudoText(free.error())));
  }
  const std::size_t hash = std::hash<std::string>{}(password_);
  {
    std::lock_guard r(refusedMu);
    auto it = refused().find(who);
    if (it != refused().end() && it->second == hash) {
      return refuse(fmt::format(
          "sudo on {} refused the login password earlier; it is not tried again, so that the "
          "account is not locked (correct the password, or the server's sudo rights)",
          who));
    }
  }
  CommandOptions o = CommandOptions::WithTimeout(kSudoCheckLimit);
  o.input = password_ + "\n";
  auto given = runSent("sudo -k -S -p '' true", o, prefix);
  if (given) {
    TESK_LOG(
        "SSH {}: sudo asks for a password; the commands give it the login password on "
        "standard input",
        who);
    sudo_ = SudoNeed::Password;
    return SudoNeed::Password;
  }
  if (given.error().kind() != ErrorKind::CommandFailed) return fail(given.error());
  {
    std::lock_guard r(refusedMu);
    refused()[who] = hash;
  }
  return refuse(maskSecret(
      fmt::format("sudo on {} asks for a password and refused the login password ({}); it is not "
                  "tried again, so that the account is not locked",
                  who, sudoText(given.error())),
      password_));
}

}  // namespace tesk::ssh
