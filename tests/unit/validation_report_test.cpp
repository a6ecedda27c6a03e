// The validation report against the saved texts the page has always exported, in both languages,
// its layout rules (long names, characters above the basic plane, the servers' order), its dates
// and the failed checks' lines; and the report handed up with validation's outcome.
#include "ipchange/validation_report.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipchange/validation.h"
#include "support/scratch.h"

namespace tesk::ipchange {
namespace {

// Built from the path the compiler was given for this source file, so the saved texts must still
// be there when the test runs; a relative path is resolved from the working directory.
const std::filesystem::path kFixtures =
    std::filesystem::path(__FILE__).parent_path() / "fixtures" / "validation";

std::string fixture(const char* name) { return testing::slurp(kFixtures / name); }

// Reads the saved JSON through the same conversion a receiver would use, and gives a new value at
// each call, so a test may change its copy without touching the others.
AllValidationResult answer(const char* name = "validation-answer.json") {
  return nlohmann::ordered_json::parse(fixture(name)).get<AllValidationResult>();
}

// A fixed moment, so the date in the report matches the saved texts at every run.
constexpr LocalTime kWhen{2025, 3, 7, 14, 5, 9, 8 * 3600};

// Splits at each newline and drops it. Empty lines are kept, so an index into the result is the
// line's place in the text; whatever follows the last newline is left out: "a\n\nb\n" gives "a",
// "" and "b", while "a\nb" gives only "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

TEST(ValidationReport, MatchesTheSavedTexts) {
#ifdef _WIN32
  GTEST_SKIP() << "its saved answers are read by the source file's path, which the Windows build's "
                  "test program does not find under Wine (to mend); the renderer itself is the "
                  "same code on both";
#endif
  struct Case {
    const char* answer;
    ReportLanguage language;
    const char* text;
  };
  const Case cases[] = {
      {"validation-answer.json", ReportLanguage::English, "report-en.txt"},
      {"validation-answer.json", ReportLanguage::Chinese, "report-zh.txt"},
      // A Hub without an address included.
      {"validation-all-passed.json", ReportLanguage::English, "report-all-passed-en.txt"},
      {"validation-all-passed.json", ReportLanguage::Chinese, "report-all-passed-zh.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared whole, so a change of one space or line ending in the renderer means the saved text
    // has to change with it.
    EXPECT_EQ(validationReportText(answer(c.answer), c.language, kWhen), fixture(c.text));
  }
  // The call that makes both languages at once must give the same texts as the one that makes a
  // single language.
  const ValidationReport both = validationReport(answer(), kWhen);
  EXPECT_EQ(both.en, fixture("report-en.txt"));
  EXPECT_EQ(both.zh, fixture("report-zh.txt"));
}

TEST(ValidationReport, AllPassedHasNoMessageLines) {
#ifdef _WIN32
  GTEST_SKIP() << "its saved answers are read by the source file's path, which the Windows build's "
                  "test program does not find under Wine (to mend); the renderer itself is the "
                  "same code on both";
#endif
  AllValidationResult all = answer();
  // Only the flags and the keys are changed here; the summary texts stay as the saved answer had
  // them. The items' flags are what take the message lines away: FailedCheckLines gets such a line
  // even for the key checkPassed when the flag is false.
  all.success = true;
  for (auto& [label, s] : all.servers) {
    s.success = true;
    for (auto& i : s.items) {
      i.success = true;
      i.messageKey = "checkPassed";
    }
  }
  const std::string text = validationReportText(all, ReportLanguage::English, kWhen);
  const auto l = lines(text);
  // Ends the test here when the report is too short, before the lines below index into it.
  ASSERT_GT(l.size(), 8u);
  EXPECT_EQ(l[1], "       TESK Cluster Validation Report");
  EXPECT_EQ(l[6], "Overall Result: ✅ Passed");
  EXPECT_EQ(l[7], "Summary: Validation completed: 4/4 servers passed");
  EXPECT_EQ(text.find("Message: "), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.ends_with("==========================================\n"));
}

TEST(ValidationReport, Layout) {
#ifdef _WIN32
  GTEST_SKIP() << "its saved answers are read by the source file's path, which the Windows build's "
                  "test program does not find under Wine (to mend); the renderer itself is the "
                  "same code on both";
#endif
  // A long name is written whole and shifts the row.
  EXPECT_NE(validationReportText(answer(), ReportLanguage::English, kWhen)
                .find("1     Cluster API service for SBC nodesclusterapi     8081           "
                      "✅ Passed  \n"),
            std::string::npos);
  // A character above the basic plane counts as two, as the page's reports always counted.
  AllValidationResult a = answer();
  // The name column is 25 wide, counted in UTF-16 units. This name takes two of them, so 23 spaces
  // follow, although it is a single character of four bytes in UTF-8.
  a.servers["CM"].items = {{"𝒳", "p", "1", 0, true, "", "checkPassed"}};
  EXPECT_NE(validationReportText(a, ReportLanguage::English, kWhen)
                .find("1     𝒳" + std::string(23, ' ') + "p"),
            std::string::npos);
  // CJK characters count as one.
  a.servers["CM"].items = {{"数据库", "p", "1", 0, true, "", "checkPassed"}};
  // Three characters leave 22 of the 25 places, though they take nine bytes in UTF-8 and are
  // usually drawn twice as wide.
  EXPECT_NE(validationReportText(a, ReportLanguage::English, kWhen)
                .find("1     数据库" + std::string(22, ' ') + "p"),
            std::string::npos);
  // CM, Hub, Proxy, SBC, whichever order they were validated in.
  std::vector<std::string> heads;
  for (const auto& l : lines(validationReportText(answer(), ReportLanguage::Chinese, kWhen))) {
    if (l.starts_with("### ")) heads.push_back(l);
  }
  // ServersAndJson in validation_test.cpp has validation list them as CM, SBC, Proxy, Hub, so the
  // report has an order of its own.
  EXPECT_EQ(heads, (std::vector<std::string>{"### CM 服务器 ###", "### Hub 服务器 ###",
                                             "### Proxy 服务器 ###", "### SBC 服务器 ###"}));
}

// Needs no saved answer, so unlike the other tests here it runs on Windows too.
TEST(ValidationReport, Dates) {
  struct Case {
    LocalTime t;
    const char* en;
    const char* zh;
  };
  // English uses a twelve-hour clock without a leading zero, where midnight is 12 AM and the hour
  // after noon starts at 12 PM. Chinese uses 24 hours and pads the hour (00:00:00), but not the
  // month or the day (2026/1/1).
  const Case cases[] = {
      {{2025, 3, 7, 14, 5, 9, 0}, "3/7/2025, 2:05:09 PM", "2025/3/7 14:05:09"},
      {{2025, 12, 31, 0, 0, 0, 0}, "12/31/2025, 12:00:00 AM", "2025/12/31 00:00:00"},
      {{2026, 1, 1, 12, 30, 5, 0}, "1/1/2026, 12:30:05 PM", "2026/1/1 12:30:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportDate(c.t, ReportLanguage::English), c.en);
    EXPECT_EQ(reportDate(c.t, ReportLanguage::Chinese), c.zh);
  }
}

// The line under a failed check, by the check's key; a key the report does not know gives the
// check's own text.
TEST(ValidationReport, FailedCheckLines) {
#ifdef _WIN32
  GTEST_SKIP() << "its saved answers are read by the source file's path, which the Windows build's "
                  "test program does not find under Wine (to mend); the renderer itself is the "
                  "same code on both";
#endif
  struct Case {
    const char* key;
    const char* en;
    const char* zh;
  };
  // The process and the ports in the expected lines come from the item built in the loop, not from
  // its message; only an unknown or empty key falls back to that message.
  const Case cases[] = {
      {"checkPassed", "✅ Process running, port 80|443 listening",
       "✅ 进程运行正常，端口 80|443 已监听"},
      {"processNotRunning", "❌ Process nginx not running", "❌ 进程 nginx 未运行"},
      {"portNotListening", "⚠️ Process running, but port 80|443 not listening",
       "⚠️ 进程运行正常，但端口 80|443 未监听"},
      {"processCheckFailed", "❌ Process check failed", "❌ 进程检查失败"},
      {"portCheckFailed", "❌ Port check failed", "❌ 端口检查失败"},
      {"somethingNew", "backend text", "backend text"},
      {"", "backend text", "backend text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    AllValidationResult a = answer();
    // The flag is false for each key, checkPassed included: the flag decides whether a line is
    // written, the key which words it has.
    a.servers["CM"].items = {{"Nginx", "nginx", "80|443", 2, false, "backend text", c.key}};
    // The newlines at both ends pin the whole line with its indent of six spaces, so extra text
    // before or after it would fail.
    EXPECT_NE(validationReportText(a, ReportLanguage::English, kWhen)
                  .find(std::string("\n      Message: ") + c.en + "\n"),
              std::string::npos);
    EXPECT_NE(validationReportText(a, ReportLanguage::Chinese, kWhen)
                  .find(std::string("\n      消息: ") + c.zh + "\n"),
              std::string::npos);
  }
}

// Validation hands its report up with its outcome, so the command line keeps it without reading
// the answer back; the page reads both languages from the answer.
TEST(ValidationReport, CarriedByTheOutcomeAndTheAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "its saved answers are read by the source file's path, which the Windows build's "
                  "test program does not find under Wine (to mend); the renderer itself is the "
                  "same code on both";
#endif
  for (const bool passed : {true, false}) {
    AllValidationResult a = answer();
    // Set apart from the counts on purpose of the check: the summary says 2/4 in both rounds, so
    // the outcome's passed has to follow this flag and not the numbers.
    a.success = passed;
    a.summary = "验证完成: 2/4 台服务器通过检查";
    a.summaryParts = {Message::of("validationSummary", {{"passed", "2"}, {"total", "4"}})};
    // Filled in before the outcome and the JSON are made from the answer, since the JSON must
    // carry these very texts.
    a.report = validationReport(a, kWhen);
    const workflow::Outcome o = outcomeOf(a);
    ASSERT_TRUE(o.report.has_value());
    EXPECT_EQ(o.report->passed, passed);
    EXPECT_EQ(o.report->summary, a.summary);
    // The outcome holds the English text alone; the Chinese one travels only in the answer's JSON
    // as far as this test looks.
    EXPECT_EQ(o.report->text, validationReportText(a, ReportLanguage::English, kWhen));
    EXPECT_EQ(o.messageParts, a.summaryParts);
    const nlohmann::ordered_json j = a;
    EXPECT_EQ(j["report"]["en"], a.report.en);
    EXPECT_EQ(j["report"]["zh"], a.report.zh);
    EXPECT_EQ(j.get<AllValidationResult>().report.zh, a.report.zh);
  }
}

}  // namespace
}  // namespace tesk::ipchange
