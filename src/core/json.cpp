#include "core/json.h"

#include <fmt/format.h>

namespace tesk {
namespace {

// Scans brackets outside strings; the parser itself is never handed a deeper document.
Status checkDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return fail(fmt::format("parse error at byte {}: nested deeper than {} levels", i + 1,
                                kMaxJsonDepth),
                    ErrorKind::Parse);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

}  // namespace

std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // The parser appends the token it was reading ("; last read: '...'") and a number that does
  // not fit is quoted whole ("number overflow parsing '...'"): everything from there on goes.
  for (std::string_view quoting :
       {std::string_view("; last read: "), std::string_view(" parsing '")}) {
    if (auto at = text.find(quoting); at != std::string_view::npos) text = text.substr(0, at);
  }
  return std::string(text);
}

Result<nlohmann::ordered_json> parseJson(std::string_view text) {
  if (auto st = checkDepth(text); !st) return fail(st.error());
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return fail(jsonErrorText(e), ErrorKind::Parse);
  }
}

}  // namespace tesk
