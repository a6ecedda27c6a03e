/*
 * Merges the operator's engine flags with the program's own switches and puts the result in the
 * environment. addEngineSwitches drives it: operatorEngineFlags finds the existing text, and
 * withEngineSwitches splits it to compare names and appends what is absent. The environment
 * belongs to the whole process, so this must run before other threads may read it.
 */
#include "desktop/engine_flags.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tesk::desktop {

namespace {

constexpr char kFlagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";

// Chromium takes a switch with one dash or two; its value follows "=".
std::string_view switchName(std::string_view word) {
  if (word.starts_with("--")) {
    word.remove_prefix(2);
  } else if (word.starts_with("-")) {
    word.remove_prefix(1);
  } else {
    return {};
  }
  // Without "=", find returns npos and the whole word is the name.
  return word.substr(0, word.find('='));
}

}  // namespace

std::vector<std::string> splitEngineFlags(std::string_view flags) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (char c : flags) {
    if (c == '"') {
      // A quote may open mid-word: --a="x y" becomes the single word --a=x y. An unclosed quote
      // runs to the end of the text.
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord && !word.empty()) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string withEngineSwitches(std::string flags, std::span<const std::string_view> switches) {
  const std::vector<std::string> given = splitEngineFlags(flags);
  for (std::string_view added : switches) {
    const std::string_view name = switchName(added);
    bool present = false;
    // Values are not compared: if "--renderer-process-limit=4" is given, adding
    // "--renderer-process-limit=1" changes nothing.
    for (const std::string& word : given) present = present || switchName(word) == name;
    if (present) continue;
    if (!flags.empty() && flags.back() != ' ') flags += ' ';
    flags += added;
  }
  return flags;
}

std::string operatorEngineFlags(int argc, const char* const* argv) {
  if (const char* flags = std::getenv(kFlagsVariable); flags != nullptr) return flags;
  std::string flags;
  bool engines = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!engines) {
      // The marker itself is not copied; everything after it is.
      engines = arg == "--webEngineArgs";
      continue;
    }
    if (!flags.empty()) flags += ' ';
    if (arg.find(' ') != std::string_view::npos) {
      flags += '"';
      flags += arg;
      flags += '"';
    } else {
      flags += arg;
    }
  }
  return flags;
}

void addEngineSwitches(int argc, const char* const* argv,
                       std::span<const std::string_view> switches) {
  // Once set, the variable outranks the arguments, so their flags must be carried into it here or
  // they would be lost.
  const std::string flags = withEngineSwitches(operatorEngineFlags(argc, argv), switches);
  ::setenv(kFlagsVariable, flags.c_str(), 1);
}

}  // namespace tesk::desktop
