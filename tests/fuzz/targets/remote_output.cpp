// What the servers answer to discovery and to the checks: listings, log lines, version files,
// df and date output, all texts a server (or whoever controls it) chooses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipchange/discovery.h"
#include "precheck/checker.h"
#include "precheck/time_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tesk::ipchange::clusterNameFromListing(text);
  (void)tesk::ipchange::passwordFromLogLine(text);
  (void)tesk::ipchange::versionFromFile(text);
  if (auto name = tesk::ipchange::clusterNameFromListing(text)) {
    (void)tesk::ipchange::clusterFilesFromListing(text, *name);
  }
  (void)tesk::ipchange::clusterFilesFromListing(text, "cluster");
  const std::string owned(text);
  (void)tesk::precheck::diskEntries(owned);
  (void)tesk::precheck::diskSummary(owned);
  (void)tesk::precheck::parseUnixTime(owned);
  return 0;
}
