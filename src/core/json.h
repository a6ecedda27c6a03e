// Reading JSON that comes from outside the program (the page's calls, files the operator picks):
// a depth limit checked before the parser runs, and fault texts that say where and what went
// wrong without ever quoting the input, which may hold a password. Pure functions.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tesk {

// Deeper than any record of this program, shallow enough that nothing walking a document
// recursively can run out of stack.
inline constexpr int kMaxJsonDepth = 32;

// The document in `text`; an error (kind Parse) naming the position and the kind of fault.
Result<nlohmann::ordered_json> parseJson(std::string_view text);

// An exception's text without nlohmann's "[json.exception.parse_error.101] " prefix, which means
// nothing to an operator, and without any piece of the input that the library quotes in it.
std::string jsonErrorText(const std::exception& e);

// Reads member `key` of object `j` into `out` when it is present and not null; otherwise `out`
// keeps its value. A value of the wrong type throws nlohmann's type_error.
template <typename J, typename T>
void readField(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace tesk
