// The program's name and version as every door shows them (--version, the page's header, the
// Windows version resource). The version is the project's one, set in CMakeLists.txt; constants,
// readable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tesk {

// "TESK Public IP Change".
inline constexpr std::string_view kProductName = "TESK Public IP Change";

// The project's version, such as "2.2.3".
std::string_view programVersion();

// "TESK Public IP Change 2.2.3": what --version prints, on one line without its newline.
std::string programVersionLine();

}  // namespace tesk
