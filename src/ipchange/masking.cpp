#include "ipchange/masking.h"

#include <fmt/format.h>

#include "core/rules.h"

namespace tesk::ipchange {

namespace {

// For example a"b\c becomes a\"b\\c, and a newline becomes a backslash and an n, which keeps the
// value on one line.
std::string optionFileEscaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string mysqlOptionFile(std::string_view password) {
  return fmt::format("[client]\npassword=\"{}\"\n", optionFileEscaped(password));
}

std::string maskPassword(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  // Longest forms first, so a shorter one never leaves part of a longer one behind.
  std::string out = maskSecret(text, shellQuote(password));
  out = maskSecret(out, optionFileEscaped(password));
  return maskSecret(out, password);
}

std::function<std::string(std::string_view)> passwordMask(std::string password) {
  if (password.empty()) return {};
  return [password = std::move(password)](std::string_view text) {
    return maskPassword(text, password);
  };
}

}  // namespace tesk::ipchange
