/*
 * Splits a version at its dots and compares the parts as numbers with a fixed threshold, the first
 * difference deciding. readSigned turns one part into a number or nothing, and nothing ends the
 * comparison with false.
 */
#include "ipchange/version.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/rules.h"

namespace tesk::ipchange {
namespace {

// An optional sign, then decimal digits only, within the 64-bit range.
std::optional<int64_t> readSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign and an empty part, as in "87..0.46".
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude unsigned so that -9223372036854775808 still fits.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = uint64_t(INT64_MAX);
  if (negative) {
    if (mag > kMaxPositive + 1) return std::nullopt;
    // The lowest value is returned by name because its magnitude does not fit int64_t and could
    // not be negated there.
    return mag == kMaxPositive + 1 ? INT64_MIN : -int64_t(mag);
  }
  if (mag > kMaxPositive) return std::nullopt;
  return int64_t(mag);
}

}  // namespace

bool IsDockerDeployment(std::string_view version) {
  std::string_view v = trimSpace(version);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t dot = v.find('.', pos);
    parts.push_back(
        v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() < 4) return false;
  constexpr std::array<int64_t, 4> kThreshold = {87, 18, 0, 46};
  for (size_t i = 0; i < kThreshold.size(); ++i) {
    auto n = readSigned(parts[i]);
    if (!n) return false;
    if (*n > kThreshold[i]) return true;
    if (*n < kThreshold[i]) return false;
  }
  return true;
}

}  // namespace tesk::ipchange
