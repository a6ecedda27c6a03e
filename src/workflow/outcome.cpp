#include "workflow/outcome.h"

namespace tesk::workflow {

std::string_view statusName(Status s) {
  switch (s) {
    case Status::Running:
      return "running";
    case Status::Success:
      return "success";
    case Status::Failed:
      return "failed";
    case Status::Cancelled:
      return "cancelled";
    case Status::Interrupted:
      return "interrupted";
  }
  return "failed";
}

std::optional<Status> statusNamed(std::string_view name) {
  for (auto s :
       {Status::Running, Status::Success, Status::Failed, Status::Cancelled, Status::Interrupted}) {
    if (statusName(s) == name) return s;
  }
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, const BackupCopy& c) {
  j = {{"backupId", c.backupId}, {"server", c.server}, {"copy", c.copy},
       {"target", c.target},     {"size", c.size},     {"sha256", c.sha256}};
}

Outcome failedCall(std::string_view error, bool cancelled) {
  return {cancelled ? Status::Cancelled : Status::Failed, "", std::string(error), "", {}};
}

}  // namespace tesk::workflow
