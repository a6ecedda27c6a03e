// Rules a value must pass before it goes into a shell command or an SQL statement,
// and the quoting that makes a password one shell word. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tesk {

// Exactly four dot-separated groups of 1-3 decimal digits, each at most 255, nothing else.
bool isValidIPv4(std::string_view s);

// Not empty; ASCII letters, digits, '-', '_' and '.'; not beginning with '-' or '.'.
bool isValidName(std::string_view s);

// An absolute path of letters, digits, "/", "-", "_" and "." only, without a ".." segment: safe as
// one shell word.
bool isSafeRemotePath(std::string_view path);

// What a secret is shown as wherever it would stand: in a logged or returned command, an error.
inline constexpr std::string_view kMaskedSecret = "******";

// `text` with every occurrence of `secret` (when not empty) replaced by kMaskedSecret.
std::string maskSecret(std::string_view text, std::string_view secret);

// 'it'\''s' style single quoting: the remote shell passes the value through unchanged.
std::string shellQuote(std::string_view s);

// `s` without the white space at both ends: blanks, tabs, line feeds, carriage returns,
// vertical tabs and form feeds (what isspace takes in the C locale), and nothing else.
std::string_view trimSpace(std::string_view s);

// `s` with ASCII letters in lower case; other bytes unchanged.
std::string toLowerAscii(std::string_view s);

// Replaces each byte sequence that is not valid UTF-8 with U+FFFD, so the text can travel as JSON.
std::string toValidUtf8(std::string_view s);

// The same rules as checks before a value enters a command: the error (invalid input) names the
// field and the value.
Status checkIPv4(std::string_view field, std::string_view value);
Status checkName(std::string_view field, std::string_view value);

}  // namespace tesk
