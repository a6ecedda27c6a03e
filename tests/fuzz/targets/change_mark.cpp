// The change's mark as read back from the CM: whatever another program or a person left there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipchange/cluster_mark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto mark = tesk::ipchange::parseMark(text)) {
    (void)tesk::ipchange::markHolder(*mark);
    (void)tesk::ipchange::markText(*mark);
  }
  return 0;
}
