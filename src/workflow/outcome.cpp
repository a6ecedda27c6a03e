#include "workflow/outcome.h"

namespace tesk::workflow {

std::string_view statusName(ItemState s) {
  switch (s) {
    case ItemState::Running:
      return "running";
    case ItemState::Success:
      return "success";
    case ItemState::Warning:
      return "warning";
    case ItemState::Failed:
      return "failed";
    case ItemState::Cancelled:
      return "cancelled";
    case ItemState::Interrupted:
      return "interrupted";
    case ItemState::Undone:
      return "undone";
  }
  return "failed";
}

std::optional<ItemState> statusNamed(std::string_view name) {
  for (auto s : {ItemState::Running, ItemState::Success, ItemState::Warning, ItemState::Failed,
                 ItemState::Cancelled, ItemState::Interrupted}) {
    if (statusName(s) == name) return s;
  }
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, const BackupCopy& c) {
  j = {{"backupId", c.backupId}, {"server", c.server}, {"copy", c.copy},   {"target", c.target},
       {"size", c.size},         {"sha256", c.sha256}, {"owner", c.owner}, {"mode", c.mode}};
}

Outcome failedCall(std::string_view error, bool cancelled) {
  return {cancelled ? ItemState::Cancelled : ItemState::Failed, "", std::string(error), "", {}};
}

}  // namespace tesk::workflow
