/*
 * Widens a session's algorithm lists for older servers, and turns two kinds of connection failure
 * into text for the operator. Errors travel as plain text, so keyedConnectionError finds the kind
 * again by searching for the same wording that built it.
 */
#include "ssh/compat.h"

#include <fmt/format.h>

namespace tesk::ssh {

Status allowOlderAlgorithms(ssh_session s) {
  for (const auto& list : kOlderAlgorithmLists) {
    const std::string all = fmt::format("{},{}", list.defaults, list.older);
    // The first list refused ends the loop, and lists set before it stay changed on the session.
    if (ssh_options_set(s, list.option, all.c_str()) != SSH_OK) {
      return fail(fmt::format("cannot allow the older {}: {}", list.name, ssh_get_error(s)));
    }
  }
  return {};
}

bool noAlgorithmInCommon(std::string_view libsshError) {
  return libsshError.find("no match for method") != std::string_view::npos;
}

bool isPuttyKey(std::string_view keyText) {
  // PuTTYgen starts every key file with this line, whatever the key's type and version.
  const size_t start = keyText.find_first_not_of(" \t\r\n");
  // The npos test must come first: substr would throw on empty or blank text.
  return start != std::string_view::npos &&
         keyText.substr(start).starts_with("PuTTY-User-Key-File-");
}

namespace {
// Shared by the writer and the parser of this error, so their wording cannot drift apart.
constexpr std::string_view kPuttyKeyLead = "is a PuTTY key (.ppk), which the tool cannot read";
}  // namespace

Error puttyKeyError(const std::string& file) {
  return Error(fmt::format("cannot use the key file {}: it {}; export it in OpenSSH format "
                           "(PuTTYgen: Conversions > Export OpenSSH key, or puttygen {} -O "
                           "private-openssh -o NEW_KEY_FILE) and give that file instead",
                           file, kPuttyKeyLead, file),
               ErrorKind::InvalidInput);
}

std::optional<Message> keyedConnectionError(const std::string& errorText) {
  if (const size_t hint = errorText.find(kOlderAlgorithmsHint); hint != std::string::npos) {
    std::string detail = errorText;
    detail.erase(hint, kOlderAlgorithmsHint.size());
    return Message::of("sshOlderAlgorithms", {{"detail", detail}});
  }
  // Must match the opening words of puttyKeyError.
  constexpr std::string_view kLead = "cannot use the key file ";
  // Searched for anywhere, since callers put text in front: "failed to dial: cannot use the key
  // file /k/a.ppk: it is a PuTTY key..." yields /k/a.ppk.
  if (const size_t lead = errorText.find(kLead); lead != std::string::npos) {
    const size_t fileAt = lead + kLead.size();
    // Matching the whole phrase, not just a colon, keeps a path that contains colons in one piece.
    const size_t end = errorText.find(fmt::format(": it {}", kPuttyKeyLead), fileAt);
    if (end != std::string::npos) {
      return Message::of("sshPuttyKey", {{"file", errorText.substr(fileAt, end - fileAt)}});
    }
  }
  return std::nullopt;
}

}  // namespace tesk::ssh
