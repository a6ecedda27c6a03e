#include "core/program_version.h"

#include <fmt/format.h>

// Given to this unit alone by CMakeLists.txt, so a new version recompiles one file.
#ifndef TESK_VERSION
#error "TESK_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace tesk {

std::string_view programVersion() { return TESK_VERSION; }

std::string programVersionLine() { return fmt::format("{} {}", kProductName, programVersion()); }

}  // namespace tesk
