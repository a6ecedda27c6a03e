// The console's step catalogue, from one source: every step the page lists, in page order, as
// the phases' own step tables give it (ID, server, pause) with the key the page names its texts
// by, and the operation that runs it. The page's copy (frontend/src/api/catalogue.json) is
// generated from it by `tesk-ipchange catalogue`. Built anew on each call from constant tables:
// the caller owns what it gets; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk::ipchange {

// One console step as its phase lists it.
struct ListedStep {
  std::string id;
  // The key the page names the step's texts by.
  std::string key;
  // The server it runs on; empty for a step that needs none.
  std::string server;
  // The pause the backend makes after the step (for a wait, the wait itself).
  int pauseSeconds = 0;
};

struct CatalogueStep {
  std::string id;
  std::string key;
  // As the page shows it: "CM", "SBC", "Proxy", "Hub", or "-" for a step without a server.
  std::string server;
  // The operation that runs the step alone.
  std::string operation;
  int pauseSeconds = 0;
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

void to_json(nlohmann::ordered_json& j, const CatalogueStep& s);
void to_json(nlohmann::ordered_json& j, const CataloguePhase& p);

}  // namespace tesk::ipchange
