// The step result every step of the change answers: what ran where, whether it worked, what it
// printed, and when it started and ended. The times come from a Clock (the system's unless a test
// hands in its own). A plain value type; one result is filled in by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/messages.h"
#include "platform/clock.h"
#include "workflow/outcome.h"

namespace tesk::workflow {

struct StepResult {
  std::string stepId;
  std::string name;
  std::string server;
  std::string command;
  bool success = false;
  std::string message;
  // The table's messages `message` was made from (see core/messages.h); none for a text of
  // elsewhere.
  std::vector<Message> messageParts = {};
  std::string output;
  std::string error;
  // Wall time for the texts, a steady reading for the duration, so a clock adjustment during a
  // step never yields a negative duration.
  ClockReading start;
  ClockReading end;
  double duration = 0;
  // Kept for the journal and the front doors, not in the page's JSON: the operator cancelled
  // the call (see markIfCancelled in workflow/step_course.h), and the copies a successful backup
  // made (its output shows them as lines).
  bool cancelled = false;
  std::vector<BackupCopy> copies;
  // A best-effort step whose command failed: it counts as done (`success` stays true) and its
  // error is kept; the change's record and the front doors show it as a warning. In the page's
  // JSON as "warning": true, only when set.
  bool warning = false;

  // A result whose start is now on `clock`; everything else empty and `success` false.
  static StepResult begin(std::string stepId, std::string name = {}, std::string server = {},
                          const Clock& clock = systemClock());

  // Fills in the end: end time, duration, success, message (with its parts) and output; the
  // error's text only when an error is given (otherwise `error` keeps what it held). `clock` is
  // the one begin read.
  void Complete(bool ok, const KeyedText& msg, std::string out,
                const std::optional<Error>& err = std::nullopt, const Clock& clock = systemClock());
};

// Keys in field order; times as RFC 3339 with up to nine fractional digits; "error" is always
// written; "messageParts" follows "message" when the message came from the table.
void to_json(nlohmann::ordered_json& j, const StepResult& v);

// What the step came to for the change's record.
Outcome outcomeOf(const StepResult& r);

}  // namespace tesk::workflow
