// A message of the served page as it comes off the WebSocket, before anything runs it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "served/page_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tesk::app::readPageMessage(text);
  // A call's arguments are handed on as text: it must read back as the array it came from.
  if (m.refusal.empty() && !tesk::parseJson(m.argsJson)) __builtin_trap();
  return 0;
}
