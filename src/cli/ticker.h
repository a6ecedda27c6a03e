// The running step's line of `run` on a terminal: how it is kept current, and the bytes that
// draw it. Plain functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesk::app {

enum class TickerStyle {
  None,       // nobody watches (a file, a pipe, JSON events): whole lines only, no ticker
  Escapes,    // a terminal that acts on escape sequences: the line is erased and drawn again
  PlainText,  // a console that shows them as text (Windows' classic console without virtual
              // terminal processing): a carriage return, the text, spaces over what is left
};

// `terminal`: standard output is a terminal or console; `escapes`: it acts on escape sequences.
TickerStyle tickerStyle(bool json, bool terminal, bool escapes);

// The columns `text` takes on a terminal: East Asian wide characters count two.
size_t terminalColumns(std::string_view text);

// The bytes that put `text` in place of the ticker line drawn before, `width` columns wide;
// `width` becomes the new line's. Empty for TickerStyle::None.
std::string tickerDraw(TickerStyle style, std::string_view text, size_t& width);
// The bytes that take the ticker line away, leaving the cursor at the start of an empty line.
std::string tickerClear(TickerStyle style, size_t& width);

}  // namespace tesk::app
