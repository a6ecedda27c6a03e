// The page's preferences, kept by the program in the user's configuration folder
// (tesk-ipchange/preferences.json, or where TESK_PREFERENCES_FILE says), so that the served page,
// whose browser storage belongs to an address with a new port each start, and the Qt window keep
// the same ones: the language, the theme and the form as the operator left it. Never a password:
// whatever in the form is named like one is dropped before the file is written.
//
// Reads and writes the file on each call; calls from several threads are safe, the last write
// wins whole.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tesk::app {

struct Preferences {
  std::string language;  // "en", "zh"; empty: the page's default
  std::string theme;     // "light", "dark"; empty: the system's
  std::string form;      // the form's JSON text as the page keeps it, without passwords; or empty
};

void to_json(nlohmann::ordered_json& j, const Preferences& p);
void from_json(const nlohmann::ordered_json& j, Preferences& p);

// The form's JSON text with every key that names a password or a passphrase removed, at any
// depth. Empty when the text is not a JSON object (nothing of it is kept then).
std::string formWithoutPasswords(std::string_view form);

// What the file holds; empty preferences when there is none yet. Refused when it is damaged or
// not the user's own.
Result<Preferences> readPreferences();
// Replaces the file whole (the old one stays until the new one is on the disk), the form without
// its passwords.
Status writePreferences(const Preferences& preferences);

}  // namespace tesk::app
