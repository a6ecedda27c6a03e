// A question asked in a copy of the process: its answer comes back, and a copy that hangs or
// crashes leaves the asker standing with a reason to report.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
TEST(CopyOfProcess, IsRefusedWhereTheSystemCannotCopyAProcess) {
  auto copy = askCopyOfProcess([] { return std::string("never"); }, 1s);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().kind(), ErrorKind::NotSupported);
}
#else
TEST(CopyOfProcess, AnswersWhatTheCopyReturnedAndKeepsNothingOfItsState) {
  int touched = 0;
  auto copy = askCopyOfProcess(
      [&] {
        touched = 1;  // the copy's own memory: the asker's stays as it was
        return std::string(70000, 'x') + "end";
      },
      10s);
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  EXPECT_EQ(copy->text.size(), 70003u);
  EXPECT_TRUE(copy->text.ends_with("end"));
  EXPECT_FALSE(copy->late);
  EXPECT_EQ(copy->signal, 0);
  EXPECT_EQ(touched, 0);
}

TEST(CopyOfProcess, AHangingCopyIsKilledAtTheLimitAndACrashingOneNamesItsSignal) {
  const auto started = std::chrono::steady_clock::now();
  auto hung = askCopyOfProcess(
      [] {
        std::this_thread::sleep_for(60s);
        return std::string("too late");
      },
      300ms);
  ASSERT_TRUE(hung.has_value()) << hung.error().text();
  EXPECT_TRUE(hung->late);
  EXPECT_EQ(hung->text, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  auto crashed = askCopyOfProcess(
      []() -> std::string {
        std::signal(SIGABRT, SIG_DFL);
        std::abort();
      },
      10s);
  ASSERT_TRUE(crashed.has_value()) << crashed.error().text();
  EXPECT_FALSE(crashed->late);
  EXPECT_EQ(crashed->signal, SIGABRT);
  EXPECT_EQ(crashed->text, "");
}

TEST(CopyOfProcess, ThreadsAreCounted) {
  const int before = threadCount();
  ASSERT_GE(before, 1);
  std::thread other([] { std::this_thread::sleep_for(200ms); });
  EXPECT_GE(threadCount(), before + 1);
  other.join();
}
#endif

}  // namespace
}  // namespace tesk
