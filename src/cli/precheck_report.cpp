/*
 * Lays out check results, fix plans and fix outcomes as plain text, and reads a server file into a
 * map from label to login settings. The render functions append to one string: server text is cut
 * into clean lines by cellLines, and renderTable aligns the columns by displayWidth rather than by
 * bytes. Each report goes through toValidUtf8 as its last step, so text from a server may hold
 * stray bytes until then. Verdicts are taken from the results as given, not worked out again here.
 */
#include "cli/precheck_report.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/json_text.h"
#include "core/rules.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;

// Code points that a terminal draws two columns wide, mainly East Asian scripts, fullwidth forms
// and emoji. Everything else counts as one column in displayWidth.
bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Empty pieces are kept: "a\n" gives "a" and "", and an empty text gives one empty piece, so the
// result is never empty. `sep` must not be empty, or the loop would find it at 0 forever.
std::vector<std::string> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  while (true) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return out;
}

// A server's line as a cell: tabs expanded (fstab and lsblk use them), carriage returns dropped,
// so the columns after it stay aligned.
std::string cell(std::string_view line) {
  std::string out;
  size_t col = 0;
  for (char c : line) {
    if (c == '\r') continue;
    if (c == '\t') {
      // Goes to the next multiple of 8: after "ab" the column is 2, so 6 spaces are added, and a
      // tab already at column 8 adds a full 8.
      size_t pad = 8 - col % 8;
      out.append(pad, ' ');
      col += pad;
      continue;
    }
    out.push_back(c);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only its first byte moves the
    // column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;
  }
  return out;
}

// A multi-line text as cells, without the empty lines a trailing line break leaves.
std::vector<std::string> cellLines(std::string_view text, std::string_view firstPrefix = "") {
  std::vector<std::string> out;
  for (const auto& l : splitOn(text, "\n")) out.push_back(cell(l));
  while (!out.empty() && out.back().empty()) out.pop_back();
  // The prefix goes on the first line alone, and only when a line is left, so an empty error does
  // not show up as a bare "error: ".
  if (!out.empty()) out.front() = std::string(firstPrefix) + out.front();
  return out;
}

// Text already at or over the width comes back whole; the test also keeps the unsigned subtraction
// from wrapping round.
std::string padded(const std::string& text, size_t width) {
  size_t w = displayWidth(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

// One table row. It must not have more columns than the header, because the widths are indexed by
// column.
struct Row {
  std::vector<std::vector<std::string>> cells;  // per column, one or more lines
};

// Columns padded to their widest line; the last column is not padded.
void renderTable(std::string& out, const std::vector<std::string>& header,
                 const std::vector<Row>& rows) {
  // All rows are measured before the first line is written, since one wide cell at the end widens
  // its column from the header down.
  std::vector<size_t> width(header.size(), 0);
  for (size_t c = 0; c < header.size(); ++c) width[c] = displayWidth(header[c]);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.cells.size(); ++c) {
      for (const auto& l : r.cells[c]) width[c] = std::max(width[c], displayWidth(l));
    }
  }
  auto line = [&](const std::vector<std::string>& texts) {
    std::string s;
    for (size_t c = 0; c < texts.size(); ++c) {
      // In a column 5 wide, "ab" gets 3 spaces of padding and 2 more as the gap. The last text is
      // added as it is, and trailing spaces are then trimmed, so blank cells at the end of a line
      // leave none.
      s += c + 1 == texts.size() ? texts[c] : padded(texts[c], width[c]) + "  ";
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out += s + "\n";
  };
  line(header);
  std::vector<std::string> rule;
  for (size_t c = 0; c < header.size(); ++c) rule.emplace_back(width[c], '-');
  line(rule);
  for (const auto& r : rows) {
    // Starts at 1, so a row whose cells are all empty still takes a line.
    size_t height = 1;
    for (const auto& c : r.cells) height = std::max(height, c.size());
    for (size_t k = 0; k < height; ++k) {
      std::vector<std::string> texts;
      // Cells with fewer lines than the tallest one go blank: with a value of 3 lines, a one-line
      // status stands beside the first only.
      for (const auto& c : r.cells) texts.push_back(k < c.size() ? c[k] : "");
      line(texts);
    }
  }
}

// Matches the clock item's serverType against the server's label in the map; null when there is
// none.
const precheck::TimeSyncItem* clockItem(const precheck::AllPreCheckResult& r,
                                        const std::string& label) {
  for (const auto& it : r.timeSync.items) {
    if (it.serverType == label) return &it;
  }
  return nullptr;
}

void renderServer(std::string& out, const std::string& label, const precheck::PreCheckResult& s,
                  const precheck::AllPreCheckResult& all) {
  out += fmt::format("== {} ==\n", s.serverName);
  // No items means that no check ran on the server. The clock check's error, when there is one, is
  // the reason shown.
  if (s.items.empty()) {
    const auto* clock = clockItem(all, label);
    std::string why = clock && !clock->error.empty() ? ": " + clock->error : "";
    out += fmt::format("{}: FAILED, not reached{}\n\n", s.serverName, why);
    return;
  }
  std::vector<Row> rows;
  std::vector<std::string> failedRequired;
  int warnings = 0;
  for (const auto& it : s.items) {
    Row row;
    row.cells.push_back({fmt::format("{:>2}", it.id)});
    row.cells.push_back({it.name + (it.required ? "*" : "")});
    row.cells.push_back({it.status});
    // The disk check joins its disks with " | "; one per line reads better.
    row.cells.push_back(splitOn(it.message, " | "));
    // Output and error share the Value column, the error's lines below the output's.
    std::vector<std::string> value = cellLines(it.output);
    for (auto& l : cellLines(it.error, "error: ")) value.push_back(std::move(l));
    row.cells.push_back(std::move(value));
    rows.push_back(std::move(row));
    // Only the status "error" on a required check is named in the verdict; a required check with
    // "warning" is counted among the warnings instead.
    if (it.required && it.status == "error") failedRequired.push_back(it.name);
    if (it.status == "warning") ++warnings;
  }
  renderTable(out, {" #", "Check", "Status", "Message", "Value"}, rows);
  std::string verdict = fmt::format("{}: {}, {}/{} checks passed", s.serverName,
                                    s.success ? "PASSED" : "FAILED", s.passedItems, s.totalItems);
  if (!failedRequired.empty()) {
    std::string names;
    for (const auto& n : failedRequired) names += (names.empty() ? "" : ", ") + n;
    verdict += ", required check failed: " + names;
  }
  if (warnings > 0) verdict += fmt::format(", {} warning{}", warnings, warnings == 1 ? "" : "s");
  verdict += fmt::format(", {}s", s.duration);
  out += "(* required)\n" + verdict + "\n\n";
}

}  // namespace

// Walks the text as UTF-8, taking the length of each character from its first byte. A byte that
// cannot start a character counts as one column, so broken text is still measured to its end.
size_t displayWidth(std::string_view text) {
  size_t w = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 1;
    // A character cut off by the end of the text is taken as a single byte, which keeps the reads
    // below inside it.
    if (i + len > text.size()) len = 1;
    char32_t c = b;
    if (len > 1) {
      // Keeps the payload bits of the first byte, then each further byte adds 6. For E4 B8 AD:
      // 0xE4 & 0x0F is 4, then 0x138, then 0x4E2D, which is wide and counts 2.
      c = b & (0x7F >> len);
      for (size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    w += wide(c) ? 2 : 1;
    i += len;
  }
  return w;
}

// One bad record fails the whole file, with its label in the message, so the caller never gets
// part of a map.
Result<ServerMap> parseServerFile(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed) {
    return fail(Error(fmt::format("the server file is not JSON: {}", parsed.error().text()),
                      ErrorKind::Parse));
  }
  ordered_json j = std::move(*parsed);
  if (!j.is_object()) {
    return fail(Error(fmt::format("the server file must hold a JSON object, not {}", j.type_name()),
                      ErrorKind::InvalidInput));
  }
  // An exported file has "servers" beside nothing but its version and date; anything else is a
  // bare map, whose labels may be any text.
  bool exported = j.contains("servers") && j["servers"].is_object();
  // One other key is enough to make it a bare map: {"servers": {...}, "version": 1} is an export,
  // while {"servers": {...}, "cm": {...}} holds two servers, one of them labelled "servers".
  for (const auto& [key, value] : j.items()) {
    exported = exported && (key == "servers" || key == "version" || key == "exportDate");
  }
  const ordered_json& map = exported ? j["servers"] : j;
  ServerMap out;
  for (const auto& [label, value] : map.items()) {
    if (!value.is_object()) {
      return fail(Error(
          fmt::format("server \"{}\" must be a JSON object, not {}", label, value.type_name()),
          ErrorKind::InvalidInput));
    }
    try {
      out.emplace(label, value.get<ssh::ServerConfig>());
    } catch (const std::exception& e) {
      return fail(
          Error(fmt::format("server \"{}\" is not a valid record: {}", label, jsonErrorText(e)),
                ErrorKind::InvalidInput));
    }
  }
  return out;
}

// Shows what each fix would do, with the files it touches and its script, and runs nothing.
std::string renderFixPlan(const precheck::FixPlan& plan) {
  std::string out;
  if (plan.fixes.empty()) out += "No check that has a fix calls for it.\n";
  for (const auto& f : plan.fixes) {
    out += fmt::format("== Fix {} on {} ==\n", f.check, f.serverName);
    out += fmt::format("Now:    {} {}\n", f.status, f.message);
    out += fmt::format("Does:   {}\n", f.title);
    if (f.byNameOnly) {
      out += fmt::format("Runs only when named: --with {} (it widens what the login may do)\n",
                         f.check);
    }
    for (const auto& file : f.files) {
      out += fmt::format("File:   {}{}\n", file.path,
                         file.copy.empty() ? " (created)" : ", copied first to " + file.copy);
      if (!file.error.empty()) out += fmt::format("        cannot be read: {}\n", file.error);
      for (const auto& l : cellLines(file.diff)) out += "        " + l + "\n";
    }
    out += "Script (sent as sudo sh -c SCRIPT):\n";
    // The script is shown through cellLines, so tabs appear as spaces and trailing empty lines are
    // gone: this is text to read, not a byte-for-byte copy.
    for (const auto& l : cellLines(f.script)) out += "    " + l + "\n";
    out += "\n";
  }
  std::string facts;
  for (const auto& n : plan.withoutFix) facts += (facts.empty() ? "" : ", ") + n;
  out += fmt::format("No fix (these checks report facts): {}\n", facts);
  // Diffs, messages and paths may carry bytes that are not UTF-8; converting the finished string
  // once covers them all.
  return toValidUtf8(out);
}

std::string renderFixOutcomes(const precheck::FixRecord& record) {
  std::string out;
  std::vector<Row> rows;
  for (const auto& o : record.fixes) {
    std::vector<std::string> copies;
    for (const auto& f : o.files) {
      if (!f.copy.empty()) copies.push_back(f.path + " -> " + f.copy);
    }
    std::vector<std::string> why = cellLines(o.error);
    // The braces nest as row, then columns, then the lines of one column, so several copies stack
    // up inside the last cell.
    rows.push_back({{{o.serverName},
                     {o.check},
                     {o.state},
                     {o.before.status + " -> " + o.after.status},
                     copies.empty() ? std::vector<std::string>{"-"} : copies}});
    // The error gets a row of its own under the fix, with "error:" in the status column and its
    // text in the last one, where long lines widen nothing after them.
    if (!why.empty()) rows.push_back({{{""}, {""}, {""}, {"error:"}, why}});
  }
  renderTable(out, {"Server", "Check", "Fix", "Status before -> after", "Copies"}, rows);
  out += fmt::format("{}\n", record.success ? "Every fix took." : "A fix failed.");
  return toValidUtf8(out);
}

std::string renderPreCheckReport(const precheck::AllPreCheckResult& r) {
  std::string out;
  for (const auto& [label, s] : r.servers) renderServer(out, label, s, r);

  out += "== Clock check ==\n";
  // Without clock items the table is left out, but the check's message below still says how it
  // went.
  if (!r.timeSync.items.empty()) {
    std::vector<Row> rows;
    for (const auto& it : r.timeSync.items) {
      // An empty error gives a cell without lines, which renderTable prints as blank.
      rows.push_back({{{it.serverName}, {it.time}, cellLines(it.error)}});
    }
    renderTable(out, {"Server", "Time", "Error"}, rows);
  }
  out += r.timeSync.message + "\n\n";
  out += r.summary + "\n";
  out += fmt::format("Overall: {}\n", r.success ? "PASSED" : "FAILED");
  return toValidUtf8(out);
}

}  // namespace tesk::app
