// The call token a thread works under, and how work a call hands to another thread keeps it.
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tesk;

namespace {

TEST(Cancel, AThreadWorksUnderNoCallUntilOneIsInstalled) {
  EXPECT_EQ(currentCancelToken(), nullptr);
  EXPECT_FALSE(cancelRequested());
  auto token = std::make_shared<CancelToken>();
  {
    ScopedCancel scope(token);
    EXPECT_EQ(currentCancelToken(), token);
    EXPECT_FALSE(cancelRequested());
    token->cancel();
    EXPECT_TRUE(cancelRequested());
  }
  EXPECT_EQ(currentCancelToken(), nullptr);
  EXPECT_FALSE(cancelRequested());
}

TEST(Cancel, ScopesNestAndRestoreTheOuterToken) {
  auto outer = std::make_shared<CancelToken>();
  auto inner = std::make_shared<CancelToken>();
  ScopedCancel a(outer);
  {
    ScopedCancel b(inner);
    EXPECT_EQ(currentCancelToken(), inner);
    {
      ScopedCancel none(nullptr);
      EXPECT_EQ(currentCancelToken(), nullptr);
    }
    EXPECT_EQ(currentCancelToken(), inner);
  }
  EXPECT_EQ(currentCancelToken(), outer);
}

TEST(Cancel, AnotherThreadSeesNothingOfThisThreadsCall) {
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  ScopedCancel scope(token);
  bool sawToken = true;
  std::thread([&] { sawToken = currentCancelToken() != nullptr || cancelRequested(); }).join();
  EXPECT_FALSE(sawToken) << "a bare thread has no call: the reason for startCallThread";
}

// The call's work moved to threads of its own still sees the call's cancel, however late it
// comes, and the threads end with the call's token gone from them.
TEST(Cancel, ThreadsStartedForACallCarryItsToken) {
  auto token = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> seen[3];
  bool cancelSeen[3] = {false, false, false};
  std::vector<std::thread> tasks;
  {
    ScopedCancel scope(token);
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(startCallThread([&, i] {
        seen[i] = currentCancelToken();
        // Waits for the cancel as a waiting loop of the ssh layer would.
        while (!cancelRequested()) std::this_thread::yield();
        cancelSeen[i] = true;
      }));
    }
  }
  // The starting thread's scope has ended; the threads keep the token they were given.
  EXPECT_EQ(currentCancelToken(), nullptr);
  token->cancel();
  for (auto& t : tasks) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i], token) << i;
    EXPECT_TRUE(cancelSeen[i]) << i;
  }
}

TEST(Cancel, AThreadStartedOutsideACallWorksUnderNone) {
  bool hadToken = true;
  startCallThread([&] { hadToken = currentCancelToken() != nullptr; }).join();
  EXPECT_FALSE(hadToken);
}

TEST(Cancel, TheWorkIsMovedIntoItsThread) {
  auto owned = std::make_unique<std::string>("moved");
  std::string got;
  startCallThread([p = std::move(owned), &got] { got = *p; }).join();
  EXPECT_EQ(got, "moved");
}

}  // namespace
