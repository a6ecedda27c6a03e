/*
 * Compares two lists of lines and writes the differences as unified diff text. editScript turns
 * the pair into an ordered list of kept, removed and added lines, each with a position on both
 * sides. unifiedDiff then groups nearby changes of that list into hunks and copies the text from
 * its inputs by index. Positions count from zero until range writes them into a hunk header.
 */
#include "core/line_diff.h"

#include <algorithm>

#include <fmt/format.h>

namespace tesk {
namespace {

struct Edit {
  char op;        // ' ', '-', '+'
  std::size_t a;  // line of `before` (for ' ' and '-')
  std::size_t b;  // line of `after` (for ' ' and '+')
};

// The longest common subsequence's edit script, by a table of suffix lengths.
std::vector<Edit> editScript(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  const std::size_t n = x.size(), m = y.size();
  std::vector<Edit> edits;
  // One side over the limit is enough to skip the table, whose size grows with the product of both
  // line counts.
  if (n > kMaxDiffLines || m > kMaxDiffLines) {
    const std::size_t common = std::min(n, m);
    for (std::size_t i = 0; i < common; ++i) {
      if (x[i] == y[i]) {
        edits.push_back({' ', i, i});
      } else {
        edits.push_back({'-', i, i});
        edits.push_back({'+', i, i});
      }
    }
    for (std::size_t i = common; i < n; ++i) edits.push_back({'-', i, m});
    for (std::size_t j = common; j < m; ++j) edits.push_back({'+', n, j});
    return edits;
  }
  // Common prefix and suffix first: the table only covers what lies between.
  std::size_t lo = 0;
  while (lo < n && lo < m && x[lo] == y[lo]) ++lo;
  // Stopping at lo keeps the suffix from taking prefix lines again: for {a} against {a, a}, lo and
  // hx are both 1 and one insertion remains.
  std::size_t hx = n, hy = m;
  while (hx > lo && hy > lo && x[hx - 1] == y[hy - 1]) --hx, --hy;
  const std::size_t rows = hx - lo, cols = hy - lo;
  std::vector<std::uint32_t> len((rows + 1) * (cols + 1), 0);
  // The extra last row and column stay zero as the base case; filling runs backwards because a
  // cell reads those at i + 1 and j + 1.
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return len[i * (cols + 1) + j]; };
  for (std::size_t i = rows; i-- > 0;) {
    for (std::size_t j = cols; j-- > 0;) {
      at(i, j) =
          x[lo + i] == y[lo + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  for (std::size_t i = 0; i < lo; ++i) edits.push_back({' ', i, i});
  std::size_t i = 0, j = 0;
  // On a tie the removal goes first, so a replaced line reads '-' and then '+'.
  while (i < rows || j < cols) {
    if (i < rows && j < cols && x[lo + i] == y[lo + j]) {
      edits.push_back({' ', lo + i, lo + j});
      ++i, ++j;
    } else if (j < cols && (i == rows || at(i, j + 1) > at(i + 1, j))) {
      edits.push_back({'+', lo + i, lo + j});
      ++j;
    } else {
      edits.push_back({'-', lo + i, lo + j});
      ++i;
    }
  }
  for (std::size_t k = 0; hx + k < n; ++k) edits.push_back({' ', hx + k, hy + k});
  return edits;
}

// Turns a zero-based start into a header's one-based one: start 4 gives "5,3" for three lines, "5"
// for one and "4,0" for none.
std::string range(std::size_t start, std::size_t count) {
  // A hunk of no lines names the line before it.
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

}  // namespace

// "a\nb" and "a\nb\n" give the same two lines, so a diff doesn't show a missing final line break;
// empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string unifiedDiff(const std::vector<std::string>& before,
                        const std::vector<std::string>& after, std::string_view beforeLabel,
                        std::string_view afterLabel, std::size_t context) {
  const std::vector<Edit> edits = editScript(before, after);
  std::string out;
  std::size_t k = 0;
  while (k < edits.size()) {
    // The next change, and the hunk around it: changes closer than twice the context join.
    while (k < edits.size() && edits[k].op == ' ') ++k;
    if (k == edits.size()) break;
    std::size_t first = k >= context ? k - context : 0;
    std::size_t last = k;  // one past the hunk's last change
    std::size_t scan = k;
    while (scan < edits.size()) {
      if (edits[scan].op != ' ') {
        last = scan + 1;
        ++scan;
        continue;
      }
      std::size_t same = scan;
      while (same < edits.size() && edits[same].op == ' ') ++same;
      // With a context of 3, six unchanged lines between two changes keep them in one hunk and
      // seven split them, so hunks never overlap.
      if (same == edits.size() || same - scan > 2 * context) break;
      scan = same;
    }
    const std::size_t end = std::min(edits.size(), last + context);
    if (out.empty()) out = fmt::format("--- {}\n+++ {}\n", beforeLabel, afterLabel);
    // Both starts come from the hunk's first edit, so even an insertion needs a valid position in
    // `before`.
    std::size_t aStart = edits[first].a, bStart = edits[first].b, aCount = 0, bCount = 0;
    std::string body;
    for (std::size_t e = first; e < end; ++e) {
      const Edit& d = edits[e];
      const std::string& line = d.op == '+' ? after[d.b] : before[d.a];
      body += d.op;
      body += line;
      body += '\n';
      if (d.op != '+') ++aCount;
      if (d.op != '-') ++bCount;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(aStart, aCount), range(bStart, bCount));
    out += body;
    k = end;
  }
  return out;
}

}  // namespace tesk
