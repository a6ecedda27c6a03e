#include "workflow/plan.h"

namespace tesk::workflow {

const PlanItem* Plan::find(std::string_view id) const {
  for (const auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const RestoreItem* Plan::findRestore(std::string_view id) const {
  for (const auto& r : restores) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const RestoreItem* Plan::restoreOf(std::string_view undone) const {
  for (const auto& r : restores) {
    if (r.undoes == undone) return &r;
  }
  return nullptr;
}

const PlanItem* Plan::completing() const {
  for (const auto& item : items) {
    if (item.completes) return &item;
  }
  return nullptr;
}

std::string Plan::itemOf(std::string_view operation, std::string_view stepId) const {
  if (operation.empty()) return {};
  if (!stepId.empty()) {
    if (const PlanItem* item = find(stepId); item && item->operation == operation) return item->id;
    if (const RestoreItem* r = restoreOf(stepId); r && r->operation == operation) return r->id;
    return {};
  }
  const PlanItem* only = nullptr;
  for (const auto& item : items) {
    if (item.operation != operation) continue;
    if (only != nullptr) return {};
    only = &item;
  }
  return only != nullptr ? only->id : std::string();
}

void to_json(nlohmann::ordered_json& j, const PlanItem& item) {
  j = {{"id", item.id},
       {"phase", item.phase},
       {"server", item.server},
       {"operation", item.operation},
       {"pauseSeconds", item.pauseSeconds},
       {"runsWith", item.runsWith},
       {"askBefore", item.askBefore},
       {"makesCopies", item.makesCopies},
       {"completes", item.completes}};
}

void to_json(nlohmann::ordered_json& j, const RestoreItem& item) {
  j = {{"id", item.id},
       {"undoes", item.undoes},
       {"operation", item.operation},
       {"reverts", item.reverts}};
}

void to_json(nlohmann::ordered_json& j, const Plan& plan) {
  j = {{"items", plan.items}, {"restores", plan.restores}};
}

}  // namespace tesk::workflow
