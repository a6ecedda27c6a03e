/*
 * Walks a table's top-level rows in order, never a group row's members.
 */
#include "workflow/step_row.h"

namespace tesk::workflow {

const StepRow* findRow(const std::vector<StepRow>& rows, std::string_view id) {
  for (const auto& r : rows) {
    // With duplicate IDs the first row wins.
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::vector<ListedStep> listed(const std::vector<StepRow>& rows) {
  std::vector<ListedStep> out;
  for (const auto& r : rows) out.push_back({r.id, r.key, r.server, r.waitSec, "", false});
  return out;
}

}  // namespace tesk::workflow
