/*
 * Pins down the rules for single values: what passes as an IPv4 address or a name, how a value is
 * quoted for a shell, and how text is trimmed and made valid UTF-8. The rules are plain functions
 * without shared state, so the cases are independent and mostly tables of input and expected
 * answer. The quoting is also run through a real shell, and the checks that return an error are
 * tested for the text they give the operator.
 */
#include "core/rules.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

// Leading zeros are accepted up to three digits a part, so "002" passes and "0004" does not.
// Nothing is trimmed: a space or newline at either end makes the address invalid.
TEST(Rules, IPv4) {
  for (const char* ok : {"0.0.0.0", "203.0.113.11", "255.255.255.255", "1.2.3.4", "01.002.3.4"}) {
    EXPECT_TRUE(tesk::isValidIPv4(ok)) << ok;
  }
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "1..3.4", "1.2.3.", ".1.2.3",
        "1.2.3.4;rm", "1.2.3.0004", "a.b.c.d", "1.2.3.4\n", "1,2,3,4", "-1.2.3.4"}) {
    EXPECT_FALSE(tesk::isValidIPv4(bad)) << bad;
  }
}

// The first character must be a letter or digit, which keeps out "-rf", which a command would read
// as an option, and hidden or parent paths. Dots, dashes and underscores are fine after it.
TEST(Rules, Name) {
  for (const char* ok : {"alpha", "cluster-01", "a_b.c", "X", "tesk-sbc-1.ini", "9lives"}) {
    EXPECT_TRUE(tesk::isValidName(ok)) << ok;
  }
  for (const char* bad :
       {"", "-rf", ".hidden", "a b", "a/b", "..", "a;b", "a$b", "名字", "a\nb", "a'b"}) {
    EXPECT_FALSE(tesk::isValidName(bad)) << bad;
  }
}

TEST(Rules, ShellQuoteSurvivesARealShell) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell and its tools (sh, printf), which Windows does not have";
#endif
  for (std::string value :
       {"plain", "it's", "''", "$(id) `id` $HOME", "a b\tc", "back\\slash", "\"dq\"", "!x&y|z;"}) {
    std::string quoted = tesk::shellQuote(value);
    // printf '%s' prints its argument without adding a newline or reading escapes, so the output
    // can be compared byte for byte with the value.
    std::string cmd = "printf '%s' " + quoted;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(got, value) << quoted;
  }
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added, and the quoting opened again.
  EXPECT_EQ(tesk::shellQuote("it's"), "'it'\\''s'");
}

// The set both the command outputs and the operator's pasted texts are trimmed of: the C
// locale's white space, at the ends only.
TEST(Rules, TrimSpace) {
  EXPECT_EQ(tesk::trimSpace(" \t\n\r\v\fSHA256:a b\tc\f\v\r\n\t "), "SHA256:a b\tc");
  EXPECT_EQ(tesk::trimSpace("0\n"), "0");
  EXPECT_EQ(tesk::trimSpace(" \t\n\r\v\f"), "");
  EXPECT_EQ(tesk::trimSpace(""), "");
  // Only those six bytes: a NUL or a UTF-8 non-breaking space is text.
  EXPECT_EQ(tesk::trimSpace(std::string_view("\0x\0", 3)), std::string_view("\0x\0", 3));
  EXPECT_EQ(tesk::trimSpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
}

// Each byte that is not part of a valid sequence becomes one replacement character: a three-byte
// surrogate gives three, a cut-off character of two bytes gives two. A NUL is valid and stays.
TEST(Rules, ToValidUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"中文 🌙", "中文 🌙"},
      {"caf\xe9", "caf" + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xc0\xaf", r + r},                  // overlong
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xe4\xb8", r + r},                  // truncated
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xff\xfe", r + r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tesk::toValidUtf8(in), want);
}

TEST(ValueChecks, NameTheFieldAndValue) {
  EXPECT_TRUE(tesk::checkIPv4("old CM IP", "198.51.100.11"));
  auto bad = tesk::checkIPv4("old CM IP", "198.51.100.11 ");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("old CM IP"), std::string::npos);
  // The value is shown in quotes, which makes the trailing space visible in the message.
  EXPECT_NE(bad.error().text().find("\"198.51.100.11 \""), std::string::npos);
  EXPECT_FALSE(tesk::checkName("cluster name", "-x"));
  EXPECT_TRUE(tesk::checkName("cluster name", "tesk01"));
}

}  // namespace
