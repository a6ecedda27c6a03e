// Small helpers for JSON at the edge where texts leave the backend. Pure functions.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::app {

// An exception's text without nlohmann's "[json.exception.parse_error.101] " prefix, which means
// nothing to an operator.
std::string jsonErrorText(const std::exception& e);

// Replaces invalid UTF-8 in every string and object key of `j`, in place.
void makeValidUtf8(nlohmann::ordered_json& j);

}  // namespace tesk::app
