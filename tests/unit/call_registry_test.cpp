// The dispatcher's record of the calls under way, by the identity the page gave each.
#include "app/call_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tesk::app;

namespace {

std::vector<std::string> ids(const CallRegistry& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls.underWay()) out.push_back(c.id);
  return out;
}

TEST(CallRegistry, CancelReachesTheTokenOfThatCallOnly) {
  CallRegistry calls;
  auto first = calls.open("a", "ExecuteRestartStep");
  auto second = calls.open("b", "Greet");
  EXPECT_TRUE(calls.cancel("a"));
  EXPECT_TRUE(first->cancelled());
  EXPECT_FALSE(second->cancelled());
  EXPECT_FALSE(calls.cancel("no-such-call"));
}

TEST(CallRegistry, ACallIsKnownUntilItIsClosed) {
  CallRegistry calls;
  auto token = calls.open("a", "Greet");
  ASSERT_EQ(calls.underWay().size(), 1u);
  EXPECT_EQ(calls.underWay()[0].operation, "Greet");
  calls.close("a");
  EXPECT_TRUE(calls.underWay().empty());
  EXPECT_FALSE(calls.cancel("a"));
  EXPECT_FALSE(token->cancelled());
  calls.close("a");  // closing again changes nothing
  EXPECT_TRUE(calls.underWay().empty());
}

// An identity opened twice shares one token and stays until both are closed.
TEST(CallRegistry, AnIdentityOpenedTwiceIsOneCall) {
  CallRegistry calls;
  auto one = calls.open("a", "Greet");
  auto two = calls.open("a", "Other");
  EXPECT_EQ(one, two);
  EXPECT_EQ(calls.underWay()[0].operation, "Greet");
  calls.close("a");
  EXPECT_EQ(ids(calls), std::vector<std::string>{"a"});
  calls.close("a");
  EXPECT_TRUE(calls.underWay().empty());
}

TEST(CallRegistry, CallsAreListedOldestFirstAndAllCancelledAtOnce) {
  CallRegistry calls;
  std::vector<std::shared_ptr<tesk::CancelToken>> tokens;
  for (const char* id : {"zeta", "alpha", "mid"}) tokens.push_back(calls.open(id, "Greet"));
  EXPECT_EQ(ids(calls), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(calls.cancelAll(), 3u);
  for (const auto& t : tokens) EXPECT_TRUE(t->cancelled());
  // Cancelled calls stay listed until they have answered.
  EXPECT_EQ(calls.underWay().size(), 3u);
  EXPECT_EQ(CallRegistry().cancelAll(), 0u);
}

}  // namespace
