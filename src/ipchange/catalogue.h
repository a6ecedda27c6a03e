// The change's plan and the console's step catalogue, from one source: every step the page
// lists, in page order, as the phases' own step tables give it (ID, server, pause, what runs
// beside it, whether the operator confirms it) with the key the page names its texts by, and the
// operation that runs it; the plan adds the items that are not numbered steps and the restores.
// The page's copy of the catalogue and of the plan (frontend/src/api/generated/catalogue.json)
// is generated from it by `tesk-ipchange catalogue`. The catalogue is built anew on each call, the
// plan once; both from constant tables, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "workflow/plan.h"

namespace tesk::ipchange {

using workflow::ListedStep;

struct CatalogueStep {
  std::string id;
  std::string key;
  // As the page shows it: "CM", "SBC", "Proxy", "Hub", or "-" for a step without a server.
  std::string server;
  // The operation that runs the step alone.
  std::string operation;
  int pauseSeconds = 0;
  // The next step, started beside this one in a run of the phase (empty: none).
  std::string runsWith;
  // The operator confirms before it runs.
  bool askBefore = false;
};

struct CataloguePhase {
  // The page's phase number.
  int number = 0;
  // The operation that runs every listed step of the phase, when one does.
  std::optional<std::string> runAll;
  std::vector<CatalogueStep> steps;
};

// The page's step phases in page order: 1 (backups), 3 (service stop), 4 (configuration and
// database), 5 (restarts), 6 (watchdogs).
std::vector<CataloguePhase> consoleCatalogue();

// The items of the change that are not numbered steps.
inline constexpr std::string_view kDiscoveryItem = "discovery";
inline constexpr std::string_view kDnsItem = "dns";
inline constexpr std::string_view kTimeSyncItem = "timesync";
inline constexpr std::string_view kSwitchItem = "switch";
inline constexpr std::string_view kValidationItem = "validation";

// The whole change in the console's order: discovery, the backups of phase 1, the DNS and clock
// checks of phase 2, phases 3 and 4, the switch to the new addresses, phases 5 and 6, and
// validation; then the restore of each backup, in the order that undoes the change.
const workflow::Plan& changePlan();

void to_json(nlohmann::ordered_json& j, const CatalogueStep& s);
void to_json(nlohmann::ordered_json& j, const CataloguePhase& p);

}  // namespace tesk::ipchange
