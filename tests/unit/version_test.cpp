// Telling a container deployment from the CM's version text.
#include "ipchange/version.h"

#include <gtest/gtest.h>

namespace tesk::ipchange {
namespace {

TEST(IsDockerDeployment, Table) {
  struct Case {
    const char* v;
    bool want;
  } cases[] = {
      {"87.18.0.46", true},
      {"87.18.1.0", true},
      {"88.0.0.0", true},
      {"87.18.0.46.1", true},
      {"87.19.0.x", true},
      {" 87.18.0.46\n", true},
      {"+87.18.0.46", true},
      {"87.18.0.47.junk", true},
      {"87.18.0.45", false},
      {"86.99.99.99", false},
      {"87.19", false},
      {"88.0.0", false},
      {"87.18.0.x", false},
      {"", false},
      {"87.18.-0.46", true},
      {"87.18.0.+46", true},
      {"9223372036854775808.0.0.0", false},
      {"9223372036854775807.0.0.0", true},
      {"-9223372036854775808.0.0.0", false},
      {"87. 18.0.46", false},
      {"87..0.46", false},
      {"0x57.18.0.46", false},
  };
  // Quoting the input keeps the empty and whitespace-padded rows readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(IsDockerDeployment(c.v), c.want) << '"' << c.v << '"';
}

}  // namespace
}  // namespace tesk::ipchange
