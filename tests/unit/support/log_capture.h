// Points the process's log at a fresh day file in a scratch directory, so a test can read back
// exactly the lines written while it ran. The logger keeps writing to that file (unlinked once
// the scratch directory goes) until the next test sets the log up again.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "unit/support/env_guard.h"
#include "unit/support/scratch.h"

namespace tesk::testing {

class LogCapture {
 public:
  LogCapture() {
    {
      EnvGuard tmpdir("TMPDIR");  // the day file's folder, for this one start only
      tmpdir.set(scratch_.path());
      path_ = setupLogging();
    }
    EXPECT_FALSE(path_.empty()) << "the log did not open its file";
    start_ = slurp(path_).size();  // the banner
  }

  // Everything written since the capture began.
  std::string text() const { return slurp(path_).substr(start_); }

  // The message part of each line ("[备份] 开始执行步骤: 1.1"), without date, time and source.
  std::vector<std::string> messages() const {
    static const std::regex layout(R"(^\S+ \S+ [^ :]+:\d+: (.*)$)");
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      out.push_back(std::regex_match(l, m, layout) ? m[1].str() : l);
    }
    return out;
  }

 private:
  ScratchDir scratch_{"tesk-log-capture"};
  std::filesystem::path path_;
  size_t start_ = 0;
};

}  // namespace tesk::testing
