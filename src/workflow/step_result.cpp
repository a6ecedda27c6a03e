/*
 * Opens a step's result, closes it, and turns it into the page's JSON or the record's outcome.
 * `begin` must come first, since `Complete` measures from the start stored there; both conversions
 * only read the result.
 */
#include "workflow/step_result.h"

#include <chrono>
#include <utility>

#include "core/timefmt.h"

namespace tesk::workflow {

StepResult StepResult::begin(std::string stepId, std::string name, std::string server,
                             const Clock& clock) {
  StepResult r;
  r.stepId = std::move(stepId);
  r.name = std::move(name);
  r.server = std::move(server);
  r.start = clock.now();
  r.end = r.start;
  return r;
}

void StepResult::Complete(bool ok, const KeyedText& msg, std::string out,
                          const std::optional<Error>& err, const Clock& clock) {
  auto mono = clock.steadyNow();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - start.mono).count();
  // A steady reading before the start counts as zero, so neither the duration nor the end's wall
  // time runs backwards.
  if (ns < 0) ns = 0;
  // The end's wall time follows the monotonic reading, so a clock set back during the step
  // still gives an end at or after the start.
  end = {start.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::nanoseconds(ns)),
         mono};
  // Whole seconds and the rest are converted apart: 2500000000 ns gives 2.0 + 0.5 = 2.5.
  duration = double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
  success = ok;
  message = msg.text;
  messageParts = msg.parts;
  output = std::move(out);
  if (err) error = err->text();
}

using nlohmann::ordered_json;

void to_json(ordered_json& j, const StepResult& v) {
  j = ordered_json::object();
  j["stepId"] = v.stepId;
  j["name"] = v.name;
  j["server"] = v.server;
  j["command"] = v.command;
  j["success"] = v.success;
  j["message"] = v.message;
  putMessageParts(j, "message", v.messageParts);
  j["output"] = v.output;
  j["error"] = v.error;
  j["startTime"] = formatRfc3339Nano(v.start.wall);
  j["endTime"] = formatRfc3339Nano(v.end.wall);
  j["duration"] = v.duration;
  if (v.warning) j["warning"] = true;
}

Outcome outcomeOf(const StepResult& r) {
  Outcome o;
  // The first match wins: a cancelled step is Cancelled even with `success` true, and `warning`
  // counts only on a success.
  o.status = r.cancelled  ? ItemState::Cancelled
             : !r.success ? ItemState::Failed
             : r.warning  ? ItemState::Warning
                          : ItemState::Success;
  o.message = r.message;
  o.messageParts = r.messageParts;
  o.error = r.error;
  o.command = r.command;
  // A Warning outcome carries no copies, although its `success` is true.
  if (o.status == ItemState::Success) o.copies = r.copies;
  return o;
}

}  // namespace tesk::workflow
