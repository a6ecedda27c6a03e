#include "cli/ticker.h"

namespace tesk::app {
namespace {

// The blocks of characters a terminal draws two columns wide (Unicode's East Asian Wide and
// Fullwidth), enough for the Chinese texts this program prints.
bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) ||
         (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
         (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
         (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) ||
         (c >= 0x20000 && c <= 0x3fffd);
}

}  // namespace

TickerStyle tickerStyle(bool json, bool terminal, bool escapes) {
  if (json || !terminal) return TickerStyle::None;
  return escapes ? TickerStyle::Escapes : TickerStyle::PlainText;
}

size_t terminalColumns(std::string_view text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    columns += wide(c) ? 2 : 1;
    i += length;
  }
  return columns;
}

std::string tickerDraw(TickerStyle style, std::string_view text, size_t& width) {
  std::string out;
  switch (style) {
    case TickerStyle::None:
      return out;
    case TickerStyle::Escapes:
      out.append("\r\033[K").append(text);
      break;
    case TickerStyle::PlainText: {
      out.push_back('\r');
      out.append(text);
      const size_t columns = terminalColumns(text);
      if (columns < width) {
        // Spaces over the rest of the longer line before, then back to the end of this one.
        out.append(width - columns, ' ');
        out.push_back('\r');
        out.append(text);
      }
      break;
    }
  }
  width = terminalColumns(text);
  return out;
}

std::string tickerClear(TickerStyle style, size_t& width) {
  std::string out;
  if (style == TickerStyle::Escapes) out.append("\r\033[K");
  if (style == TickerStyle::PlainText) {
    out.push_back('\r');
    out.append(width, ' ');
    out.push_back('\r');
  }
  width = 0;
  return out;
}

}  // namespace tesk::app
