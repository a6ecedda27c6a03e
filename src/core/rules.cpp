/*
 * Checks and rewrites text byte by byte, without locale or shared state. The isValid functions
 * answer yes or no; checkIPv4 and checkName turn a no into an InvalidInput error that quotes the
 * value through toValidUtf8, so the error text stays valid UTF-8 whatever bytes came in. The
 * remaining functions mask, quote, trim, lower-case or vet a string on their own.
 */
#include "core/rules.h"

#include <cstdint>

#include <fmt/format.h>

namespace tesk {

bool isValidIPv4(std::string_view s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    // At most three digits are taken, so value stays below 1000 and cannot overflow; a fourth
    // digit then fails the '.' test below. Leading zeros pass and count as decimal: "010" is 10.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255) return false;
    ++groups;
    if (i == s.size()) return groups == 4;
    // A dot after the fourth group is refused here, so "1.2.3.4.5" fails; "1.2.3." fails on its
    // empty fourth group.
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

bool isValidName(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.front() == '.') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string maskSecret(std::string_view text, std::string_view secret) {
  // An empty secret would match at every position without moving pos forward, and the loop would
  // never end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit = text.find(secret); hit != std::string_view::npos;
       hit = text.find(secret, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(kMaskedSecret);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string toValidUtf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    uint8_t c = byte(i);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // len is still 0 for a byte that cannot start a sequence, such as 0x80 or 0xC0; a sequence cut
    // off by the end of the text fails too.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      uint8_t cc = byte(i + k);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8 either.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Only one byte is skipped, so valid text right after a broken sequence survives: E2 82 41
      // gives two replacements and then "A".
      ++i;
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status checkIPv4(std::string_view field, std::string_view value) {
  if (isValidIPv4(value)) return {};
  return fail(
      fmt::format("invalid {}: \"{}\" is not a dotted IPv4 address", field, toValidUtf8(value)),
      ErrorKind::InvalidInput);
}

Status checkName(std::string_view field, std::string_view value) {
  if (isValidName(value)) return {};
  return fail(fmt::format("invalid {}: \"{}\" (only letters, digits, '-', '_' and '.' are "
                          "allowed, not at the start '-' or '.')",
                          field, toValidUtf8(value)),
              ErrorKind::InvalidInput);
}

bool isSafeRemotePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  size_t start = 0;
  // Whole components are compared, so "/a/../b" is refused while "/a..b" passes. After the last
  // component start is size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace tesk
