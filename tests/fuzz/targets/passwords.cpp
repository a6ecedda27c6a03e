// The passwords a script hands the command line on standard input (--passwords -).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/passwords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tesk::app::givenPasswordsFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
