// The page's app window: the arguments a Chromium-based browser is started with, and the Windows
// command line that carries them. On Windows the line is also split back by the system's own
// CommandLineToArgvW, as Edge's run-time splits it.
#include "platform/browser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "platform/win32_text.h"
#endif

namespace tesk {
namespace {

const std::string kUrl = "http://127.0.0.1:49152/#token=" + std::string(64, 'f');

TEST(AppWindow, StartsWithAProfileOfItsOwnAndNoQuestions) {
  const std::string profile = R"(C:\Users\Ann Lee\AppData\Local\tesk-ipchange\browser)";
  EXPECT_EQ(appWindowArguments(kUrl, profile),
            (std::vector<std::string>{"--user-data-dir=" + profile, "--no-first-run",
                                      "--no-default-browser-check", "--app=" + kUrl}));
}

struct LineCase {
  std::vector<std::string> args;
  std::string line;  // after the program's own quoted name
};

TEST(AppWindow, TheCommandLineQuotesEachArgument) {
  const std::string edge = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  const std::vector<LineCase> cases = {
      {{}, ""},
      {{"--user-data-dir=C:\\Users\\Ann Lee\\AppData\\Local\\tesk-ipchange\\browser"},
       R"( "--user-data-dir=C:\Users\Ann Lee\AppData\Local\tesk-ipchange\browser")"},
      // A folder's trailing backslash must not escape the closing quote.
      {{"C:\\a b\\"}, R"( "C:\a b\\")"},
      {{"say \"hi\""}, R"( "say \"hi\"")"},
      {{"a\\\"b"}, R"( "a\\\"b")"},
      {{""}, R"( "")"},
      {{"Überprüfung", "x"}, R"( "Überprüfung" "x")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine(edge, c.args), "\"" + edge + "\"" + c.line)
        << ::testing::PrintToString(c.args);
  }
}

#ifdef _WIN32
TEST(AppWindow, WindowsSplitsTheLineBackIntoTheSameArguments) {
  const std::string edge = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  const std::vector<std::vector<std::string>> cases = {
      appWindowArguments(kUrl, R"(C:\Users\Ann Lee\AppData\Local\tesk-ipchange\browser)"),
      {"C:\\trailing\\", "two\\\\", "", "in \"quotes\"", "\\\\server\\share\\x y", "Überprüfung"},
  };
  for (const auto& args : cases) {
    int n = 0;
    LPWSTR* split = ::CommandLineToArgvW(win32::wide(windowsCommandLine(edge, args)).c_str(), &n);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(win32::utf8(split[i]));
    ::LocalFree(split);
    std::vector<std::string> want{edge};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(got, want);
  }
}
#endif

}  // namespace
}  // namespace tesk
