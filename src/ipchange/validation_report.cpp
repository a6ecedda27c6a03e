/*
 * Writes the validation result as a plain text report, once in English and once in Chinese.
 * validationReportText sets the layout and takes its words from one of two label tables, so both
 * languages share the same lines in the same order. It counts passes again from the servers and
 * their items instead of using the stored summaries, and words failed checks by their message key.
 * The helpers above it measure, pad and fill in text, and keep no state.
 */
#include "ipchange/validation_report.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/messages.h"
#include "ipchange/validation.h"

namespace tesk::ipchange {
namespace {

// The number of servers a validation covers, whatever came back.
constexpr int kServerTotal = 4;

// The words of one language. The views point at string literals, so the tables own nothing. A new
// field needs a value in both tables: one left out compiles as an empty text and would print as a
// gap.
struct Labels {
  std::string_view title, generated, overallResult, passed, failed, summary, server, serverAddress,
      validationResult, duration, seconds, checkDetails, no, checkItem, process, ports, status,
      message, endOfReport;
  // A failed check's message by its older key, the words the report has always had.
  std::string_view checkPassed, processNotRunning, portNotListening, processCheckFailed,
      portCheckFailed;
};

// The marks {ports} and {process} are replaced by `filled`, not by fmt, so these texts must not be
// passed to fmt::format as format strings.
constexpr Labels kEnglish{
    .title = "TESK Cluster Validation Report",
    .generated = "Generated",
    .overallResult = "Overall Result",
    .passed = "Passed",
    .failed = "Failed",
    .summary = "Summary",
    .server = "Server",
    .serverAddress = "Server Address",
    .validationResult = "Validation Result",
    .duration = "Duration",
    .seconds = "s",
    .checkDetails = "Check Details",
    .no = "No.",
    .checkItem = "Check Item",
    .process = "Process",
    .ports = "Ports",
    .status = "Status",
    .message = "Message",
    .endOfReport = "End of Report",
    .checkPassed = "✅ Process running, port {ports} listening",
    .processNotRunning = "❌ Process {process} not running",
    .portNotListening = "⚠️ Process running, but port {ports} not listening",
    .processCheckFailed = "❌ Process check failed",
    .portCheckFailed = "❌ Port check failed",
};

constexpr Labels kChinese{
    .title = "TESK 集群服务验证报告",
    .generated = "生成时间",
    .overallResult = "总体结果",
    .passed = "通过",
    .failed = "未通过",
    .summary = "汇总",
    .server = "服务器",
    .serverAddress = "服务器地址",
    .validationResult = "验证结果",
    .duration = "执行时长",
    .seconds = "秒",
    .checkDetails = "检查项明细",
    .no = "序号",
    .checkItem = "检查项",
    .process = "进程",
    .ports = "端口",
    .status = "状态",
    .message = "消息",
    .endOfReport = "报告结束",
    .checkPassed = "✅ 进程运行正常，端口 {ports} 已监听",
    .processNotRunning = "❌ 进程 {process} 未运行",
    .portNotListening = "⚠️ 进程运行正常，但端口 {ports} 未监听",
    .processCheckFailed = "❌ 进程检查失败",
    .portCheckFailed = "❌ 端口检查失败",
};

// How many UTF-16 units the text takes: one for each character, one more for each above the
// basic plane (a four-byte sequence in UTF-8).
size_t utf16Length(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. "✅ 通过" takes 10 bytes but
  // gives 4: one for the sign, one for the blank, two for the characters. A four-byte character
  // passes both tests and gives 2.
  size_t n = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++n;
    if (b >= 0xF0) ++n;
  }
  return n;
}

// Adds blanks up to the width and never cuts; a longer text keeps its full length and pushes the
// rest of the row to the right. "序号" in a column of 6 gets 4 blanks, where a count of bytes,
// already 6, would give none.
std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = utf16Length(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Takes at most five cells, since each one uses up a width and the index is not checked. The
// widths add up to 71, which fits under the rule of 80 dashes.
std::string row(std::initializer_list<std::string_view> cells) {
  static constexpr size_t kWidths[] = {6, 25, 15, 15, 10};
  std::string out;
  size_t i = 0;
  for (const auto cell : cells) out += padded(cell, kWidths[i++]);
  return out;
}

// Replaces the first occurrence only, and a template without the mark comes back unchanged. In the
// format string the doubled braces stand for literal ones, so the name "ports" gives the mark
// "{ports}".
std::string filled(std::string_view tpl, std::string_view name, std::string_view value) {
  std::string out(tpl);
  const std::string mark = fmt::format("{{{}}}", name);
  if (auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), value);
  return out;
}

// A failed check's line; a key the report does not know gives the check's own text.
std::string checkMessage(const ValidationCheckItem& item, const Labels& L) {
  // These keys are the ones the checks store in messageKey, so the two sides must change together.
  // A container check shares them: a stopped MySQL container reads here as process mysql not
  // running.
  if (item.messageKey == "checkPassed") return filled(L.checkPassed, "ports", item.ports);
  if (item.messageKey == "processNotRunning") {
    return filled(L.processNotRunning, "process", item.process);
  }
  if (item.messageKey == "portNotListening") return filled(L.portNotListening, "ports", item.ports);
  // The fixed words leave out the error's detail, which stays in the item's own message.
  if (item.messageKey == "processCheckFailed") return std::string(L.processCheckFailed);
  if (item.messageKey == "portCheckFailed") return std::string(L.portCheckFailed);
  return item.message;
}

std::string overallSummary(int passed, ReportLanguage language) {
  // Chinese uses the same table entry as the summary of the result itself, so the two read alike;
  // the English sentence exists only here.
  if (language == ReportLanguage::Chinese) {
    return messageText(Message::of("validationSummary", {{"passed", std::to_string(passed)},
                                                         {"total", std::to_string(kServerTotal)}}));
  }
  return fmt::format("Validation completed: {}/{} servers passed", passed, kServerTotal);
}

// `total` is the number of items that came back. A server that could not be connected has none and
// reads 0/0, beside a failed mark.
std::string serverSummary(std::string_view label, int passed, size_t total,
                          ReportLanguage language) {
  if (language == ReportLanguage::Chinese) {
    return messageText(Message::of("serverValidated", {{"server", std::string(label)},
                                                       {"passed", std::to_string(passed)},
                                                       {"total", std::to_string(total)}}));
  }
  return fmt::format("{} validation completed: {}/{} checks passed", label, passed, total);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ValidationReport& r) {
  j = nlohmann::ordered_json{{"en", r.en}, {"zh", r.zh}};
}

void from_json(const nlohmann::ordered_json& j, ValidationReport& r) {
  // Clears what the record held before, so texts from an earlier report cannot remain beside the
  // new ones.
  r = ValidationReport{};
  readField(j, "en", r.en);
  readField(j, "zh", r.zh);
}

std::string reportDate(const LocalTime& t, ReportLanguage language) {
  if (language == ReportLanguage::English) {
    // Turns the 24-hour value into a 12-hour one: 0 becomes 12 AM, 12 stays 12 PM, 13 becomes 1
    // PM. The fields are printed as they stand, so month and year must already be calendar values.
    const int h = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return fmt::format("{}/{}/{}, {}:{:02}:{:02} {}", t.month, t.day, t.year, h, t.minute, t.second,
                       t.hour < 12 ? "AM" : "PM");
  }
  // The hour gets two digits here, 7 as 07, while month and day are not padded in either language.
  return fmt::format("{}/{}/{} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

std::string validationReportText(const AllValidationResult& result, ReportLanguage language,
                                 const LocalTime& generated) {
  // Anything but English gets the Chinese table; reportDate makes the same choice.
  const Labels& L = language == ReportLanguage::English ? kEnglish : kChinese;
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  auto mark = [&L](bool ok) {
    return ok ? fmt::format("✅ {}", L.passed) : fmt::format("❌ {}", L.failed);
  };
  // Round parentheses matter: with braces the string would hold the two characters given by 42 and
  // '=' instead of 42 equals signs.
  const std::string eq(42, '=');
  const std::string dash(80, '-');
  int passed = 0;
  // Only the summary line uses this count; the overall mark comes from result.success.
  for (const auto& [label, s] : result.servers) passed += s.success ? 1 : 0;

  line(eq);
  line(fmt::format("       {}", L.title));
  line(eq);
  line("");
  line(fmt::format("{}: {}", L.generated, reportDate(generated, language)));
  line("");
  line(fmt::format("{}: {}", L.overallResult, mark(result.success)));
  line(fmt::format("{}: {}", L.summary, overallSummary(passed, language)));
  line("");
  line(eq);
  line("");
  // The map keeps its labels in byte order: CM, Hub, Proxy, SBC.
  for (const auto& [label, s] : result.servers) {
    int ok = 0;
    for (const auto& i : s.items) ok += i.success ? 1 : 0;
    line("");
    line(fmt::format("### {} {} ###", label, L.server));
    line(fmt::format("{}: {}", L.serverAddress, s.serverName));
    line(fmt::format("{}: {}", L.validationResult, mark(s.success)));
    line(fmt::format("{}: {}{}", L.duration, s.duration, L.seconds));
    line(fmt::format("{}: {}", L.summary, serverSummary(label, ok, s.items.size(), language)));
    line("");
    line(fmt::format("{}:", L.checkDetails));
    line(dash);
    line(row({L.no, L.checkItem, L.process, L.ports, L.status}));
    line(dash);
    int n = 0;
    for (const auto& i : s.items) {
      line(row({std::to_string(++n), i.name, i.process, i.ports, mark(i.success)}));
      // The extra line appears under failed checks only, indented by six blanks, the width of the
      // number column, so that it starts below the item's name.
      if (!i.success) line(fmt::format("      {}: {}", L.message, checkMessage(i, L)));
    }
    line("");
  }
  line(eq);
  line(L.endOfReport);
  line(eq);
  return out;
}

// Both texts come from one result and one time, so they differ only in wording and in the form of
// the date.
ValidationReport validationReport(const AllValidationResult& result, const LocalTime& generated) {
  return {validationReportText(result, ReportLanguage::English, generated),
          validationReportText(result, ReportLanguage::Chinese, generated)};
}

}  // namespace tesk::ipchange
