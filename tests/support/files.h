// Whole-file reads and writes, for the tests of every program (plain C++, so the Windows unit
// build takes it as it is).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tesk::testing {

// The file's bytes as they are; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content with `bytes`.
inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace tesk::testing
