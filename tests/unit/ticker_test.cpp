// The running step's line of `run`: when it is drawn at all, and that a console without escape
// sequences gets none, only text that covers the line before.
#include "cli/ticker.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tesk::app {
namespace {

// JSON output overrides everything else, then a non-terminal does, and only after that does
// `escapes` choose between the two drawing styles. So a pipe gets None even with `escapes` true.
TEST(Ticker, StyleFollowsWhatStandardOutputIs) {
  struct Case {
    bool json, terminal, escapes;
    TickerStyle want;
  };
  const Case cases[] = {
      {false, true, true, TickerStyle::Escapes},
      // Windows' classic console, where turning on virtual terminal processing failed.
      {false, true, false, TickerStyle::PlainText},
      {false, false, false, TickerStyle::None},
      {false, false, true, TickerStyle::None},
      {true, true, true, TickerStyle::None},
      {true, true, false, TickerStyle::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tickerStyle(c.json, c.terminal, c.escapes), c.want)
        << "json " << c.json << " terminal " << c.terminal << " escapes " << c.escapes;
  }
}

// `parts` one after another.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// One `width` goes through all the calls because it carries state: a draw reads the columns of the
// line before and stores its own, and the clear sets it back to 0.
TEST(Ticker, PlainTextHasNoEscapeAndCoversTheLongerLineBefore) {
  size_t width = 0;
  const std::string lines[] = {"5.1 重启服务 12 s", "5.1 x 3 s", "5.1 重启服务 13 s"};
  std::string first = tickerDraw(TickerStyle::PlainText, lines[0], width);
  EXPECT_EQ(first, joined({"\r", lines[0]}));
  EXPECT_EQ(width, 17u) << "four wide characters count two columns each";
  std::string shorter = tickerDraw(TickerStyle::PlainText, lines[1], width);
  // Going from 17 columns to 9 leaves 8 to blank: the text is followed by 8 spaces, then written
  // again after a second \r so that the cursor stops right behind it.
  EXPECT_EQ(shorter, joined({"\r", lines[1], "        ", "\r", lines[1]}));
  EXPECT_EQ(width, 9u);
  std::string longer = tickerDraw(TickerStyle::PlainText, lines[2], width);
  // 17 columns already cover the 9 before, so no padding is added.
  EXPECT_EQ(longer, joined({"\r", lines[2]}));
  std::string cleared = tickerClear(TickerStyle::PlainText, width);
  EXPECT_EQ(cleared, joined({"\r", std::string(17, ' '), "\r"}));
  EXPECT_EQ(width, 0u);
  for (const auto& bytes : {first, shorter, longer, cleared}) {
    EXPECT_EQ(bytes.find('\x1b'), std::string::npos) << bytes;
  }
}

// \033[K erases to the end of the line, so these bytes don't depend on how wide the line before
// was.
TEST(Ticker, EscapesEraseTheLineAndNoneWritesNothing) {
  size_t width = 0;
  EXPECT_EQ(tickerDraw(TickerStyle::Escapes, "step 2 s", width), "\r\033[Kstep 2 s");
  EXPECT_EQ(tickerClear(TickerStyle::Escapes, width), "\r\033[K");
  EXPECT_EQ(tickerDraw(TickerStyle::None, "step 3 s", width), "");
  EXPECT_EQ(tickerClear(TickerStyle::None, width), "");
}

TEST(Ticker, ColumnsCountWideCharactersTwice) {
  EXPECT_EQ(terminalColumns(""), 0u);
  EXPECT_EQ(terminalColumns("abc"), 3u);
  // ü and ß take two bytes each in UTF-8, so seven bytes make five columns.
  EXPECT_EQ(terminalColumns("Grüße"), 5u);
  EXPECT_EQ(terminalColumns("配置 文件"), 9u);
  EXPECT_EQ(terminalColumns("\xff"), 1u) << "a stray byte still takes a column";
}

}  // namespace
}  // namespace tesk::app
