// The settings the operator imports and the records the page sends: the server file (both forms)
// and the change's own record, each from JSON text of any shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/local_files.h"
#include "cli/precheck_report.h"
#include "core/json.h"
#include "ipchange/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tesk::app::parseServerFile(std::string(text));
  auto j = tesk::parseJson(text);
  if (!j) return 0;
  // The edges that read these catch nlohmann's exceptions; so does this.
  try {
    auto file = j->get<tesk::app::ServerConfigFile>();
    (void)tesk::app::encodeServerConfigFile(file);
  } catch (const nlohmann::json::exception&) {
  }
  try {
    auto config = j->get<tesk::ipchange::IPChangeConfig>();
    nlohmann::ordered_json back = config;
    (void)back.dump();
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
