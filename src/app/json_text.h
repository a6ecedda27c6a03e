// Small helpers for JSON at the edge where texts leave the backend. Pure functions.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace tesk::app {

// jsonErrorText and parseJson come from core/json.h.

// Replaces invalid UTF-8 in every string and object key of `j`, in place.
void makeValidUtf8(nlohmann::ordered_json& j);

}  // namespace tesk::app
