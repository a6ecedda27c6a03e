// A table's rows as a database dump inserts them; the first line names the table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipchange/preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t br = text.find('\n');
  const std::string_view table = br == std::string_view::npos ? "servers" : text.substr(0, br);
  if (br != std::string_view::npos) text.remove_prefix(br + 1);
  (void)tesk::ipchange::dumpRows(text, table);
  (void)tesk::ipchange::addressesIn(text);
  return 0;
}
