#include "core/log.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "unit/support/env_guard.h"
#include "unit/support/scratch.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { tmpdir_.set(dir_); }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);  // so the scratch directory can go
  }
  fs::path expectedPath() const {
    return dir_ /
           ("tesk-rovoruvodurodu-" + tesk::localDate(std::chrono::system_clock::now()) + ".log");
  }
  static std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  tesk::testing::ScratchDir scratch_{"tesk-log-test"};
  const fs::path& dir_ = scratch_.path();
  tesk::testing::EnvGuard tmpdir_{"TMPDIR"};
};

TEST_F(LogTest, DailyFileWithBannerLayoutAndAppend) {
  auto path = tesk::setupLogging();
  ASSERT_EQ(path, expectedPath());
  const int line = __LINE__ + 1;
  TESK_LOG("[备份] 开始执行步骤: {}", "1.3");
  TESK_LOG("ends in a line break\n");
  tesk::setupLogging();  // a second start the same day appends
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 6u);
  const std::regex layout(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (log\.cpp|log_test\.cpp):\d+: .*$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, layout)) << l;
  EXPECT_THAT(lines[0], HasSubstr(": === TESK Exchange Public IP Application Started ==="));
  EXPECT_THAT(lines[1], HasSubstr(": Log file: " + path.string()));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" log_test.cpp:" + std::to_string(line) +
                                            ": [备份] 开始执行步骤: 1.3"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(": ends in a line break"));
  EXPECT_THAT(lines[4], HasSubstr("Application Started"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "the log must not be writable by others";
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  auto path = tesk::setupLogging();
  ASSERT_FALSE(path.empty());
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) TESK_LOG("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u + 8 * 200);
  const std::regex whole(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: t\d i\d+ x{300}$)");
  for (size_t i = 2; i < lines.size(); ++i)
    ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST_F(LogTest, PlantedLinkIsNotFollowedAndLinesFallBackToStandardError) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious\n";
  fs::create_symlink(victim, expectedPath());
  ::testing::internal::CaptureStderr();
  auto path = tesk::setupLogging();
  TESK_LOG("after the fallback");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(path.empty());
  EXPECT_THAT(err, HasSubstr("Failed to open log file " + expectedPath().string() + ": "));
  const std::regex noSource(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} after the fallback\n)");
  EXPECT_TRUE(std::regex_search(err, noSource)) << err;
  EXPECT_EQ(Lines(victim), std::vector<std::string>{"precious"});
}

TEST_F(LogTest, UnwritableTemporaryDirectoryFallsBack) {
  if (::geteuid() == 0) {
    // root writes anywhere; a file standing where the directory should be stops it all the same.
    tmpdir_.set(dir_ / "not-a-dir");
    std::ofstream(dir_ / "not-a-dir") << "";
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ::testing::internal::CaptureStderr();
  auto path = tesk::setupLogging();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(path.empty());
  EXPECT_THAT(err, HasSubstr("Failed to open log file "));
}

}  // namespace
