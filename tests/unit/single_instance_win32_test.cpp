// One page window's program per user on Windows, through the real mutex and named pipe: a second
// claim of the same name asks the first, which is told on its own thread; a name let go is free.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/single_instance.h"

namespace tesk {
namespace {

std::string uniqueName(const char* what) {
  return std::string("tesk-test-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

TEST(SingleInstance, ALaterStartAsksTheFirstOnItsOwnThread) {
  const std::string name = uniqueName("ask");
  std::atomic<int> asked{0};
  std::atomic<DWORD> askedOn{0};
  auto first = claimOrAskFirst(name, [&] {
    askedOn = ::GetCurrentThreadId();
    ++asked;
  });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(first->claim, nullptr);
  EXPECT_FALSE(first->askedFirst);

  for (int i = 1; i <= 3; ++i) {
    bool laterAsked = false;
    auto later = claimOrAskFirst(name, [&] { laterAsked = true; });
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(later->claim, nullptr);
    EXPECT_TRUE(later->askedFirst);
    EXPECT_EQ(asked.load(), i);
    EXPECT_FALSE(laterAsked);
  }
  EXPECT_NE(askedOn.load(), ::GetCurrentThreadId());

  // Another name is another program's.
  auto other = claimOrAskFirst(uniqueName("other"), [] {});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(other->claim, nullptr);
}

TEST(SingleInstance, ANameLetGoIsTheNextStartsToClaim) {
  const std::string name = uniqueName("release");
  for (int round = 0; round < 3; ++round) {
    auto first = claimOrAskFirst(name, [] {});
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_NE(first->claim, nullptr) << "round " << round;
    const auto t0 = std::chrono::steady_clock::now();
    first->claim.reset();
    // Letting go ends the listener promptly, whatever state it waited in.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
}

TEST(SingleInstance, ManyLaterStartsAtOnceAreEachAnswered) {
  const std::string name = uniqueName("many");
  std::atomic<int> asked{0};
  auto first = claimOrAskFirst(name, [&] { ++asked; });
  ASSERT_TRUE(first) << first.error().text();
  std::atomic<int> answered{0};
  std::vector<std::thread> later;
  for (int i = 0; i < 6; ++i) {
    later.emplace_back([&] {
      auto start = claimOrAskFirst(name, [] {});
      if (start && start->askedFirst) ++answered;
    });
  }
  for (auto& t : later) t.join();
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(asked.load(), 6);
}

}  // namespace
}  // namespace tesk
