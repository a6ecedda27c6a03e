// The DNS check through this machine's own resolver, with the cluster's hosts file (plus an
// IPv6-only name) bind-mounted in a child's own mount namespace and a resolver configuration
// that sends no query off the machine.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/cluster/workflow_support.h"
#include "ipchange/dns.h"

namespace tesk::cluster {
namespace {

using nlohmann::ordered_json;

// Each test gives hosts_ and a callable to withIsolatedResolver. The callable does the lookup and
// dumps its result, so only text has to come back, and the test parses or compares that text. The
// cases run from single names that match, differ or do not exist to a whole record with all, one
// or none of its domains set.
class DnsCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = simHostsText();
    ASSERT_FALSE(hosts_.empty());
    // The leading newline keeps the added entry on its own line even if the hosts text does not
    // end with one.
    hosts_ += "\n2001:db8::99 v6only.tesk.test\n";
  }

  // Runs the check in the isolated child and hands its answer back as JSON.
  ordered_json check(const std::string& domain, const std::string& expected) {
    auto text = withIsolatedResolver(hosts_, [&] {
      return ordered_json(ipchange::CheckDNSResolution(domain, expected)).dump();
    });
    // A reply that is not JSON is shown whole in the failure message, which the parser's exception
    // alone would not do.
    try {
      return ordered_json::parse(text);
    } catch (const std::exception&) {
      ADD_FAILURE() << "the child answered: " << text;
      return {};
    }
  }

  std::string hosts_;
};

TEST_F(DnsCheck, Answers) {
  struct Case {
    const char* domain;
    const char* expected;
    const char* resolved;
    bool match;
  } cases[] = {
      {"cm.tesk.test", "203.0.113.11", "203.0.113.11", true},
      {"stale.sbc.tesk.test", "203.0.113.12", "198.51.100.12", false},
      {"multi.tesk.test", "203.0.113.12", "203.0.113.12", true},
      {"multi.tesk.test", "203.0.113.13", "203.0.113.12", false},
      {"v6only.tesk.test", "203.0.113.11", "2001:db8::99", false},
      {"cm.tesk.test", "203.0.113.11 ", "203.0.113.11", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " expecting " + c.expected);
    auto j = check(c.domain, c.expected);
    EXPECT_EQ(j.value("resolvedIp", "?"), c.resolved);
    // The default is the opposite of the wanted value, so a missing "match" fails the case.
    EXPECT_EQ(j.value("match", !c.match), c.match);
    EXPECT_FALSE(j.contains("error")) << j.dump();
  }
}

TEST_F(DnsCheck, NameThatDoesNotExistIsAResult) {
  auto j = check("nothere.tesk.test", "203.0.113.11");
  EXPECT_EQ(j.value("resolvedIp", "?"), "");
  EXPECT_EQ(j.value("match", true), false);
  const std::string err = j.value("error", "");
  EXPECT_TRUE(err.starts_with("域名解析失败: lookup nothere.tesk.test: ")) << err;
}

TEST_F(DnsCheck, AllDomainsOfTheRecord) {
  auto record = simRecord();
  auto all = ordered_json::parse(withIsolatedResolver(
      hosts_, [&] { return ordered_json(ipchange::CheckAllDNS(record)).dump(); }));
  ASSERT_EQ(all.size(), 3u) << all.dump();
  for (const char* key : {"cm", "sbc", "proxy"}) {
    EXPECT_EQ(all[key].value("match", false), true) << all.dump();
  }
  // Only the stale name is left, and it resolves to the SBC's old address, so one entry comes back
  // without a match.
  record.domains = {};
  record.domains.sbc = "stale.sbc.tesk.test";
  auto one = ordered_json::parse(withIsolatedResolver(
      hosts_, [&] { return ordered_json(ipchange::CheckAllDNS(record)).dump(); }));
  ASSERT_EQ(one.size(), 1u) << one.dump();
  EXPECT_EQ(one["sbc"]["resolvedIp"], sim().server("sbc").oldPublicIP);
  EXPECT_EQ(one["sbc"]["match"], false);
  record.domains = {};
  // Compared as text, so that an empty result must be an object and not null.
  EXPECT_EQ(withIsolatedResolver(
                hosts_, [&] { return ordered_json(ipchange::CheckAllDNS(record)).dump(); }),
            "{}");
}

}  // namespace
}  // namespace tesk::cluster
