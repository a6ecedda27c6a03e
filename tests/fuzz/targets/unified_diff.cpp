// The diff of a file before and after the change; a zero byte parts the two texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/line_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\0');
  const auto before = tesk::splitLines(text.substr(0, cut));
  const auto after = tesk::splitLines(cut == std::string_view::npos ? "" : text.substr(cut + 1));
  (void)tesk::unifiedDiff(before, after, "a", "b", size % 5);
  return 0;
}
