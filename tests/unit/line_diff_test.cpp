// The unified diff the preview and the "what changed" view show: hunks and their headers as GNU
// `diff -u` (and `diff -U0`, `diff -U1` for other contexts) prints them for the same inputs; the
// expected hunks below were taken from that program's output, its two label lines aside.
#include "core/line_diff.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesk {
namespace {

// "line FIRST" to "line LAST", one a line, each named in `replaced` written as given instead.
std::string numbered(int first, int last, const std::map<int, std::string>& replaced = {}) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    auto it = replaced.find(i);
    out += (it == replaced.end() ? "line " + std::to_string(i) : it->second) + "\n";
  }
  return out;
}

struct DiffCase {
  const char* name;
  std::string before;
  std::string after;
  std::size_t context;
  std::string hunks;  // GNU diff's output without its "---" and "+++" lines; "" for no difference
};

TEST(LineDiff, HunksAsGnuDiffPrintsThem) {
  const DiffCase cases[] = {
      {"identical texts", numbered(1, 10), numbered(1, 10), 3, ""},
      {"one changed line, three lines of context each side", numbered(1, 10),
       numbered(1, 10, {{5, "line five"}}), 3,
       "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line five\n line 6\n line 7\n"
       " line 8\n"},
      {"changes six lines apart join into one hunk", numbered(1, 20),
       numbered(1, 20, {{5, "line five"}, {12, "line twelve"}}), 3,
       "@@ -2,14 +2,14 @@\n line 2\n line 3\n line 4\n-line 5\n+line five\n line 6\n line 7\n"
       " line 8\n line 9\n line 10\n line 11\n-line 12\n+line twelve\n line 13\n line 14\n"
       " line 15\n"},
      {"changes seven lines apart make two hunks", numbered(1, 20),
       numbered(1, 20, {{5, "line five"}, {13, "line thirteen"}}), 3,
       "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line five\n line 6\n line 7\n"
       " line 8\n"
       "@@ -10,7 +10,7 @@\n line 10\n line 11\n line 12\n-line 13\n+line thirteen\n line 14\n"
       " line 15\n line 16\n"},
      {"lines added at the end", numbered(1, 6), numbered(1, 6) + "extra 1\nextra 2\n", 3,
       "@@ -4,3 +4,5 @@\n line 4\n line 5\n line 6\n+extra 1\n+extra 2\n"},
      {"lines removed at the start", numbered(1, 6), numbered(3, 6), 3,
       "@@ -1,5 +1,3 @@\n-line 1\n-line 2\n line 3\n line 4\n line 5\n"},
      {"a line added at the start", numbered(1, 6), "new 1\n" + numbered(1, 6), 3,
       "@@ -1,3 +1,4 @@\n+new 1\n line 1\n line 2\n line 3\n"},
      {"from nothing", "", numbered(1, 3), 3, "@@ -0,0 +1,3 @@\n+line 1\n+line 2\n+line 3\n"},
      {"to nothing", numbered(1, 3), "", 3, "@@ -1,3 +0,0 @@\n-line 1\n-line 2\n-line 3\n"},
      {"first and last lines, context cut at both ends", numbered(1, 12),
       numbered(1, 12, {{1, "first"}, {12, "last"}}), 3,
       "@@ -1,4 +1,4 @@\n-line 1\n+first\n line 2\n line 3\n line 4\n"
       "@@ -9,4 +9,4 @@\n line 9\n line 10\n line 11\n-line 12\n+last\n"},
      {"a file of one line", "a\n", "b\n", 3, "@@ -1 +1 @@\n-a\n+b\n"},
      {"three lines become two, the last removed", numbered(1, 9),
       numbered(1, 3) + "x\ny\n" + numbered(7, 8), 3,
       "@@ -1,9 +1,7 @@\n line 1\n line 2\n line 3\n-line 4\n-line 5\n-line 6\n+x\n+y\n line 7\n"
       " line 8\n-line 9\n"},
      {"an insertion without context names the line before it", numbered(1, 6),
       numbered(1, 3) + "inserted\n" + numbered(4, 6), 0, "@@ -3,0 +4 @@\n+inserted\n"},
      {"a removal without context names the line before it", numbered(1, 6),
       numbered(1, 3) + numbered(5, 6), 0, "@@ -4 +3,0 @@\n-line 4\n"},
      {"two adjacent lines with one line of context", numbered(1, 10),
       numbered(1, 10, {{5, "five"}, {6, "six"}}), 1,
       "@@ -4,4 +4,4 @@\n line 4\n-line 5\n-line 6\n+five\n+six\n line 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        unifiedDiff(splitLines(c.before), splitLines(c.after), "before", "after", c.context);
    EXPECT_EQ(got, c.hunks.empty() ? "" : "--- before\n+++ after\n" + c.hunks);
  }
}

TEST(LineDiff, LongTextsAreComparedLineByLine) {
  // Past kMaxDiffLines the lines are compared at the same positions; the hunk is the one GNU
  // diff prints for the same change.
  const int n = static_cast<int>(kMaxDiffLines) + 5;
  const std::string before = numbered(1, n);
  const std::string after = numbered(1, n, {{10000, "changed"}});
  EXPECT_EQ(unifiedDiff(splitLines(before), splitLines(after), "a", "b"),
            "--- a\n+++ b\n@@ -9997,7 +9997,7 @@\n line 9997\n line 9998\n line 9999\n"
            "-line 10000\n+changed\n line 10001\n line 10002\n line 10003\n");
}

TEST(LineDiff, SplitLines) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\n", {"a\r", "b"}},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(splitLines(text), lines) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace tesk
