/*
 * Tests how tesk::parseJson refuses bad input and what its error text may reveal. One table of
 * malformed documents checks the error kind, the wording and the absence of input. The second test
 * feeds in very deep nesting, then probes the limit from the accepted side.
 */
#include "core/json.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The checks search for the prefix "Hunter" alone, so a message quoting just part of the value
// also fails.
constexpr const char* kSecret = "Hunter2-Secret";

// Malformed documents that carry a password where the parser stops: the fault's text must name
// the place and the kind of fault and never repeat any of the input.
TEST(ParseJson, FaultTextsNamePositionAndKindButNeverQuoteInput) {
  struct Case {
    const char* name;
    std::string text;
    std::string kind;
  };
  const std::string s = kSecret;
  const std::vector<Case> cases = {
      {"unquoted value", R"({"sshPassword": )" + s + "}", "invalid literal"},
      {"unterminated string", R"({"sshPassword": ")" + s, "missing closing quote"},
      {"control character in a string", "{\"sshPassword\": \"" + s + "\x01\"}",
       "control character"},
      {"bad escape", R"({"sshPassword": ")" + s + R"(\q"})", "forbidden character after backslash"},
      {"bad unicode escape", R"({"sshPassword": ")" + s + R"(\u12"})",
       "'\\u' must be followed by 4 hex digits"},
      {"invalid UTF-8", "{\"sshPassword\": \"" + s + "\xe9\"}", "ill-formed UTF-8 byte"},
      {"missing comma", R"({"sshPassword": ")" + s + R"(" "sshUser": "x"})",
       "unexpected string literal"},
      {"number too large", "[1" + std::string(400, '9') + "e99999]", "number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tesk::parseJson(c.text);
    ASSERT_FALSE(r);
    const std::string& text = r.error().text();
    EXPECT_EQ(r.error().kind(), tesk::ErrorKind::Parse);
    EXPECT_THAT(text, HasSubstr(c.kind));
    EXPECT_THAT(text, Not(HasSubstr("Hunter")));
    EXPECT_THAT(text, Not(HasSubstr("99999")));
    // nlohmann's own syntax errors echo the input after "last read", so that phrase would mean its
    // message was passed on unfiltered.
    EXPECT_THAT(text, Not(HasSubstr("last read")));
    // Number overflow is exempt because nlohmann reports it as out of range, without line and
    // column.
    if (c.kind != "number overflow") {
      EXPECT_THAT(text, HasSubstr("at line 1, column "));
    }
  }
}

TEST(ParseJson, DeepNestingIsRefusedBeforeParsing) {
  // Bytes count from 1: 32 brackets are allowed, so the 33rd is refused.
  EXPECT_EQ(tesk::parseJson(std::string(100000, '[')).error().text(),
            "parse error at byte 33: nested deeper than 32 levels");
  const std::vector<std::string> deep = {
      std::string(100000, '['),
      std::string(200000, '[') + std::string(200000, ']'),
      [] {
        std::string t;
        // Each level takes 12 bytes, so the 33rd brace is byte 32 * 12 + 1 = 385, not 33 as with
        // bare brackets.
        for (int i = 0; i < 50000; ++i) t += R"({"jumpHost":)";
        return t + "{}" + std::string(50000, '}');
      }(),
  };
  for (const auto& text : deep) {
    auto r = tesk::parseJson(text);
    ASSERT_FALSE(r);
    // Prefix and suffix rather than a regular expression: GoogleTest's own on Windows has no [].
    EXPECT_THAT(r.error().text(),
                ::testing::AllOf(::testing::StartsWith("parse error at byte "),
                                 ::testing::EndsWith(": nested deeper than 32 levels")));
  }
  // At the limit is fine, brackets inside strings do not count.
  auto atLimit = tesk::parseJson(std::string(32, '[') + std::string(32, ']'));
  EXPECT_TRUE(atLimit);
  // The escaped quote must not end the string, or the 1000 braces after it would count as nesting.
  auto inString =
      tesk::parseJson("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]");
  ASSERT_TRUE(inString) << inString.error().text();
  // 1000 brackets, one unescaped quote and 1000 braces.
  EXPECT_EQ(inString->at(0).get<std::string>().size(), 2001u);
}

}  // namespace
