/*
 * Loads and stores one JSON file of page preferences, and strips secrets from the form text inside
 * it. The form is itself JSON held as a string, so it is parsed, cleaned and dumped again on both
 * the read and the write path. Reading tells a file that isn't there, which gives defaults, from
 * one that can't be parsed, which is an error.
 */
#include "app/preferences.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "app/json_text.h"
#include "core/json.h"
#include "platform/files.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;

Result<std::filesystem::path> preferencesPath() {
  return settingOrUserPath("TESK_PREFERENCES_FILE", UserFolder::Config,
                           std::filesystem::path("tesk-ipchange") / "preferences.json",
                           "the preferences file");
}

// By name, since the form is the page's and gains fields: sshPassword, mysqlRootPassword,
// sshKeyPassphrase, a jump host's, and whatever is named so later.
bool namesASecret(const std::string& key) {
  // Lower case makes the match catch "sshPassword" and "KEYPASSPHRASE" alike. The cast to unsigned
  // char matters because tolower is undefined for negative values.
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("password") != std::string::npos ||
         lower.find("passphrase") != std::string::npos || lower.find("secret") != std::string::npos;
}

// Removes a matching key with its whole value, even an object, and descends into everything else:
// {"sshPassword":"x","jump":{"host":"h","secret":"y"}} becomes {"jump":{"host":"h"}}.
void dropSecrets(ordered_json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (namesASecret(it.key())) {
        // erase returns the next element, so the iterator advances only for a key that is kept.
        it = j.erase(it);
      } else {
        dropSecrets(it.value());
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) dropSecrets(v);
  }
}

}  // namespace

void to_json(ordered_json& j, const Preferences& p) {
  j = ordered_json{{"language", p.language}, {"theme", p.theme}, {"form", p.form}};
}

void from_json(const ordered_json& j, Preferences& p) {
  // A missing key gives an empty string. A key of another type throws, which readPreferences
  // catches and reports as a damaged file.
  p.language = j.value("language", "");
  p.theme = j.value("theme", "");
  p.form = j.value("form", "");
}

std::string formWithoutPasswords(std::string_view form) {
  auto parsed = parseJson(form);
  if (!parsed || !parsed->is_object()) return {};
  dropSecrets(*parsed);
  return parsed->dump();
}

Result<Preferences> readPreferences() {
  auto path = preferencesPath();
  if (!path) return fail(path.error());
  auto text = readPrivateFile(*path);
  if (!text) return fail(wrap("cannot read the preferences", text.error()));
  // An empty optional means there is no file yet, which is not an error.
  if (!*text) return Preferences{};
  auto parsed = parseJson(**text);
  if (!parsed || !parsed->is_object()) {
    return fail(fmt::format("the preferences file {} is damaged", utf8Path(*path)),
                ErrorKind::Parse);
  }
  try {
    Preferences p = parsed->get<Preferences>();
    // A file written by hand, or by an older program, gets the same rule as a write.
    p.form = p.form.empty() ? std::string() : formWithoutPasswords(p.form);
    return p;
  } catch (const std::exception& e) {
    return fail(
        fmt::format("the preferences file {} is damaged: {}", utf8Path(*path), jsonErrorText(e)),
        ErrorKind::Parse);
  }
}

Status writePreferences(const Preferences& preferences) {
  auto path = preferencesPath();
  if (!path) return fail(path.error());
  Preferences kept = preferences;
  kept.form = kept.form.empty() ? std::string() : formWithoutPasswords(kept.form);
  // The folder must exist before the file can be put in it, as on a first run.
  if (auto st = ensurePrivateDirectory(path->parent_path()); !st) {
    return fail(wrap("cannot keep the preferences", st.error()));
  }
  if (auto st = replacePrivateFile(*path, ordered_json(kept).dump(2) + "\n"); !st) {
    return fail(wrap("cannot write the preferences", st.error()));
  }
  return {};
}

}  // namespace tesk::app
