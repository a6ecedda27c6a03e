/*
 * Checks where the day's log ends up and what its lines look like. Each test gives TMPDIR and
 * TESK_DATA_DIR places under a scratch directory, plants the obstacle it needs, if any, calls
 * setupLogging, writes with TESK_LOG and reads the result back. Three outcomes are covered: the
 * dated file in the temporary directory, the same name under the data folder's logs with a notice,
 * and standard error with an empty path returned. The environment and the obstacles must be in
 * place before setupLogging, since that call chooses the place.
 */
#include "core/log.h"

#include <filesystem>
#include <fstream>
#include <functional>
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
  void SetUp() override {
    tmpdir_.set(dir_);
    dataDir_.set(dir_ / "data");
  }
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
  tesk::testing::EnvGuard dataDir_{"TESK_DATA_DIR"};
  fs::path privatePath() const { return dir_ / "data" / "logs" / expectedPath().filename(); }
};

// lstat looks at the name itself, so a symbolic link would give its own mode and not its target's.
// The mask drops the file type: 0100600 becomes 0600. When the call fails the test is marked
// failed and the zeroed struct gives 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(LogTest, DailyFileWithBannerLayoutAndAppend) {
  auto path = tesk::setupLogging();
  ASSERT_EQ(path, expectedPath());
  // The next statement must stay on the line right below, because its line number is what lines[2]
  // has to show.
  const int line = __LINE__ + 1;
  TESK_LOG("[备份] 开始执行步骤: {}", "1.3");
  TESK_LOG("ends in a line break\n");
  tesk::setupLogging();  // a second start the same day appends
  auto lines = Lines(path);
  // Two banner lines, two logged lines and the second start's two banner lines; an extra break
  // after the text that already ends in one would make seven.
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
  EXPECT_EQ(modeOf(path), 0600u) << "the log holds every command: its owner's alone";
  EXPECT_EQ(tesk::logPlaceNotice(), "");
}

TEST_F(LogTest, AnOwnLogOthersMayReadIsMadePrivate) {
  std::ofstream(expectedPath()) << "an older start's line\n";
  fs::permissions(expectedPath(), static_cast<fs::perms>(0644));
  auto path = tesk::setupLogging();
  ASSERT_EQ(path, expectedPath());
  EXPECT_EQ(modeOf(path), 0600u);
  // Still the first line, so the file was kept and appended to, not started anew.
  EXPECT_EQ(Lines(path).front(), "an older start's line");
  EXPECT_EQ(tesk::logPlaceNotice(), "");
}

// Whatever stands under the day's name that this user did not make is left alone: the log goes
// to the private folder and the notice says why and where.
TEST_F(LogTest, AFileThisUserDidNotMakeSendsTheLogToThePrivateFolder) {
  const fs::path victim = dir_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&] { fs::create_symlink(victim, expectedPath()); },
       "it is a symbolic link"},
      {"hard link", [&] { fs::create_hard_link(victim, expectedPath()); },
       "it has more than one name (a hard link)"},
      {"another user's file",
       [&] {
         std::ofstream(expectedPath()) << "theirs\n";
         ASSERT_EQ(::chown(expectedPath().c_str(), 65534, 65534), 0);
       },
       "owned by another user"},
      {"a directory", [&] { fs::create_directory(expectedPath()); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;
    // Drops the last case's obstacle and its private log, which would otherwise be appended to:
    // the second case would find 8 lines and not 4. remove_all takes away a link, not the file it
    // points to.
    fs::remove_all(expectedPath());
    fs::remove_all(dir_ / "data");
    std::ofstream(victim) << "precious\n";
    c.plant();
    auto path = tesk::setupLogging();
    TESK_LOG("after the fallback");
    ASSERT_EQ(path, privatePath());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    const std::string notice = tesk::logPlaceNotice();
    EXPECT_EQ(notice, "The day's log cannot be kept at " + expectedPath().string() + " (open " +
                          expectedPath().string() + ": " + c.why + "); it is kept at " +
                          privatePath().string() + " instead.");
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[2], HasSubstr(notice));
    EXPECT_THAT(lines[3], HasSubstr("after the fallback"));
    EXPECT_EQ(Lines(victim), std::vector<std::string>{"precious"});
    fs::remove(victim);
  }
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  auto path = tesk::setupLogging();
  ASSERT_FALSE(path.empty());
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the rest may be taken by reference, as the
    // threads are joined before it goes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) TESK_LOG("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(path);
  // 2 banner lines and 1600 from the threads; torn or joined lines would change the count or fail
  // the pattern, which wants all 300 x's up to the line's end.
  ASSERT_EQ(lines.size(), 2u + 8 * 200);
  const std::regex whole(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: t\d i\d+ x{300}$)");
  for (size_t i = 2; i < lines.size(); ++i)
    ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST_F(LogTest, APlantedLinkWithNoPrivateFolderEitherFallsBackToStandardError) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious\n";
  fs::create_symlink(victim, expectedPath());
  dataDir_.set("relative/data");  // refused: the private folder is no place either
  ::testing::internal::CaptureStderr();
  auto path = tesk::setupLogging();
  TESK_LOG("after the fallback");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(path.empty());
  EXPECT_THAT(err, HasSubstr("Failed to open log file " + expectedPath().string() + ": "));
  // On standard error a line has its date and time but no source file and line; the leading group
  // lets the match start at any line of the capture.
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
  // Under root not-a-dir is a file, so nothing can be made below it; otherwise the read-only
  // directory keeps it from being created. Either way the private folder fails too.
  dataDir_.set(dir_ / "not-a-dir" / "data");
  ::testing::internal::CaptureStderr();
  auto path = tesk::setupLogging();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(path.empty());
  EXPECT_THAT(err, HasSubstr("Failed to open log file "));
}

}  // namespace
