// Masking a password out of a text shown to the operator.
#include "ipchange/masking.h"

#include <gtest/gtest.h>

namespace tesk::ipchange {
namespace {

TEST(Masking, EveryOccurrence) {
  EXPECT_EQ(maskSecret("a -pX b -pX", "X"), "a -p****** b -p******");
  EXPECT_EQ(maskSecret("nothing", ""), "nothing");
  EXPECT_EQ(maskSecret("-p'Sim'\\''pass#42'", "Sim'\\''pass#42"), "-p'******'");
}

}  // namespace
}  // namespace tesk::ipchange
