/*
 * Walks a JSON value recursively and leaves numbers, booleans and null untouched.
 */
#include "app/json_text.h"

#include <string_view>
#include <utility>

#include "core/rules.h"

namespace tesk::app {

void makeValidUtf8(nlohmann::ordered_json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    s = toValidUtf8(s);
  } else if (j.is_array()) {
    for (auto& v : j) makeValidUtf8(v);
  } else if (j.is_object()) {
    // Keys are const, so the object is rebuilt in order; keys that become equal keep the last
    // value.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto& [key, value] : j.items()) {
      makeValidUtf8(value);
      out[toValidUtf8(key)] = std::move(value);
    }
    j = std::move(out);
  }
}

}  // namespace tesk::app
