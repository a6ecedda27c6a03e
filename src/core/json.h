// Reading JSON that comes from outside the program (the page's calls, files the operator picks):
// a depth limit checked before the parser runs, and fault texts that say where and what went
// wrong without ever quoting the input, which may hold a password. Pure functions.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tesk {

// Deeper than any record of this program, shallow enough that nothing walking a document
// recursively can run out of stack.
inline constexpr int kMaxJsonDepth = 32;

// The document in `text`; an error (kind Parse) naming the position and the kind of fault.
Result<nlohmann::ordered_json> parseJson(std::string_view text);

// An exception's text without nlohmann's "[json.exception.parse_error.101] " prefix, which means
// nothing to an operator, and without any piece of the input that the library quotes in it.
std::string jsonErrorText(const std::exception& e);

}  // namespace tesk
