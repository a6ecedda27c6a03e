// What an item of a change came to, as a typed value handed up from the step that ran it: its
// status, the texts the operator reads, the command sent and the copies it made. The journal
// stores it and the front doors show it; nobody learns any of it back from a text. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/messages.h"

namespace tesk::workflow {

// `Running`: started, no outcome yet. `Warning`: a best-effort item whose command failed; the
// change goes on past it, and its error is shown. `Interrupted`: it started and its record ended
// before its outcome, so nobody knows whether its command ran; the operator checks the server.
// `Undone`: it succeeded, and a restore put back since what it had changed; it is to run again
// (never stored: read from the restore after it).
enum class ItemState { Running, Success, Warning, Failed, Cancelled, Interrupted, Undone };

// "running", "success", "warning", "failed", "cancelled", "interrupted": the names journals
// store; "undone" for a view of a change.
std::string_view statusName(ItemState s);
std::optional<ItemState> statusNamed(std::string_view name);

// Whether the change goes on past an item that ended so: it succeeded, or it warned.
inline bool goesOn(ItemState s) { return s == ItemState::Success || s == ItemState::Warning; }

// One copy a step made of a file or of the database, as its result records it: where the copy
// lies, what it is a copy of, its size and SHA-256 when it was made. A restore and a comparison
// trust a copy only while it still has both.
struct BackupCopy {
  std::string backupId;  // the step that made it
  std::string server;
  std::string copy;
  std::string target;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  // The copy's owner ("user:group") and mode (octal, as stat gives it) when it was made: a copy
  // another user could have written is not put back. Empty in a journal written before they
  // were kept.
  std::string owner = {};
  std::string mode = {};
};

// {"backupId", "server", "copy", "target", "size", "sha256", "owner", "mode"}.
void to_json(nlohmann::ordered_json& j, const BackupCopy& c);

// What the item that completes a change found, for the report a door keeps of it: its verdict,
// its summary, and the report's text (in English, the command line's language).
struct ItemReport {
  bool passed = false;
  std::string summary;
  std::string text;
};

struct Outcome {
  ItemState status = ItemState::Failed;
  std::string message;
  std::string error;
  // As the operator is shown it: any secret masked.
  std::string command;
  // The copies a successful step made.
  std::vector<BackupCopy> copies;
  // The table's messages `message` was made from (core/messages.h), for a door that shows it in
  // another language; none for a text of elsewhere.
  std::vector<Message> messageParts = {};
  // Only from the item that completes the change, when it answered.
  std::optional<ItemReport> report = {};
};

// The outcome of a call that gave no answer: cancelled by the operator, or failed with `error`.
Outcome failedCall(std::string_view error, bool cancelled);

}  // namespace tesk::workflow
