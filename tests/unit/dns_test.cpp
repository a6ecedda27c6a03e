// The DNS check with a scripted lookup (every answer shape the resolver can give), and the real
// lookup on numeric addresses, which never leave the machine.
#include "ipchange/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/support/log_capture.h"

namespace tesk::ipchange {
namespace {

using Addrs = std::vector<std::string>;

// Builds a lookup that ignores the name it is asked for and gives the same answer every time. The
// answer is captured by value, so a temporary can be passed in, but `calls` is kept as a bare
// pointer: the counter has to outlive the returned function. Null means nobody is counting.
HostLookup answering(Result<Addrs> answer, int* calls = nullptr) {
  return [answer, calls](const std::string&) {
    if (calls) ++*calls;
    return answer;
  };
}

TEST(DnsCheck, ResultsByAnswer) {
  // One scripted answer and the result it must lead to. Only the first address is compared: with
  // .12 and .13 returned and .13 expected, the result reports .12 and no match. The comparison is
  // exact too, so a trailing blank in the expected address is enough to fail it.
  struct Case {
    const char* label;
    const char* expected;
    Result<Addrs> answer;
    const char* resolved;
    bool match;
    const char* error;
  } cases[] = {
      {"match", "203.0.113.11", Addrs{"203.0.113.11"}, "203.0.113.11", true, ""},
      {"still the old address", "203.0.113.12", Addrs{"198.51.100.12"}, "198.51.100.12", false, ""},
      {"expected first of two", "203.0.113.12", Addrs{"203.0.113.12", "203.0.113.13"},
       "203.0.113.12", true, ""},
      {"expected second of two", "203.0.113.13", Addrs{"203.0.113.12", "203.0.113.13"},
       "203.0.113.12", false, ""},
      {"IPv6 only", "203.0.113.11", Addrs{"2001:db8::11"}, "2001:db8::11", false, ""},
      {"expected with a trailing blank", "203.0.113.11 ", Addrs{"203.0.113.11"}, "203.0.113.11",
       false, ""},
      {"lookup fails", "203.0.113.11",
       std::unexpected(Error("lookup nope.tesk.test: Name or service not known")), "", false,
       "域名解析失败: lookup nope.tesk.test: Name or service not known"},
      {"no address", "203.0.113.11", Addrs{}, "", false, "无法解析域名"},
  };
  for (const auto& c : cases) {
    // The rows share the same expectations, so the label is what tells which one failed.
    SCOPED_TRACE(c.label);
    auto r = CheckDNSResolution("cm.tesk.test", c.expected, answering(c.answer));
    EXPECT_EQ(r.domain, "cm.tesk.test");
    // The expected address comes back exactly as given, with its trailing blank in the row that
    // has one.
    EXPECT_EQ(r.expectedIp, c.expected);
    EXPECT_EQ(r.resolvedIp, c.resolved);
    EXPECT_EQ(r.match, c.match);
    EXPECT_EQ(r.error, c.error);
    // A failure's text by its key, for the page; none without a failure.
    EXPECT_EQ(messageText(r.errorParts), c.error);
    EXPECT_EQ(r.errorParts.empty(), std::string_view(c.error).empty());
  }
}

// The scripted answer equals the expected address, so a check that did look up the empty name
// would report a match as well as raise the counter.
TEST(DnsCheck, EmptyDomainIsNotLookedUp) {
  int calls = 0;
  auto r = CheckDNSResolution("", "203.0.113.11", answering(Addrs{"203.0.113.11"}, &calls));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(r.match);
  EXPECT_EQ(r.error, "域名为空");
  EXPECT_EQ(r.errorParts, std::vector<Message>{Message::of("domainEmpty")});
}

TEST(DnsCheck, LogLines) {
  // Has to exist before the first check, since the list below starts with that check's opening
  // line.
  testing::LogCapture log;
  // Expecting the second of two addresses brings out both the line listing several addresses and
  // the mismatch line in one call.
  CheckDNSResolution("multi.tesk.test", "203.0.113.13",
                     answering(Addrs{"203.0.113.12", "203.0.113.13"}));
  CheckDNSResolution("cm.tesk.test", "203.0.113.11", answering(Addrs{"203.0.113.11"}));
  CheckDNSResolution("x.tesk.test", "203.0.113.11", answering(std::unexpected(Error("boom"))));
  CheckDNSResolution("y.tesk.test", "203.0.113.11", answering(Addrs{}));
  CheckDNSResolution("", "1.2.3.4", answering(Addrs{}));
  // Pins the number and order of lines over all five calls. The empty domain logs its start line
  // and the skip, with no line about resolving in between.
  EXPECT_THAT(
      log.messages(),
      ::testing::ElementsAre(
          "[DNS检查] 开始检查域名: multi.tesk.test (期望IP: 203.0.113.13)",
          "[DNS检查] 开始解析域名: multi.tesk.test", "[DNS检查] 解析结果: 203.0.113.12 (共 2 个IP)",
          "[DNS检查] 域名解析返回多个IP: [203.0.113.12 203.0.113.13]",
          "[DNS检查] ❌ 域名 multi.tesk.test 解析不匹配: 203.0.113.12 != 203.0.113.13",
          "[DNS检查] 开始检查域名: cm.tesk.test (期望IP: 203.0.113.11)",
          "[DNS检查] 开始解析域名: cm.tesk.test", "[DNS检查] 解析结果: 203.0.113.11 (共 1 个IP)",
          "[DNS检查] ✅ 域名 cm.tesk.test 解析正确: 203.0.113.11 == 203.0.113.11",
          "[DNS检查] 开始检查域名: x.tesk.test (期望IP: 203.0.113.11)",
          "[DNS检查] 开始解析域名: x.tesk.test", "[DNS检查] 域名解析失败: boom",
          "[DNS检查] 开始检查域名: y.tesk.test (期望IP: 203.0.113.11)",
          "[DNS检查] 开始解析域名: y.tesk.test", "[DNS检查] 域名解析返回空结果",
          "[DNS检查] 开始检查域名:  (期望IP: 1.2.3.4)", "[DNS检查] 域名为空，跳过检查"));
}

TEST(DnsCheck, AllDomainsOnlyTheFilledOnesAgainstTheNewIPs) {
  IPChangeConfig cfg;
  cfg.newIPs = {"203.0.113.11", "203.0.113.12", "203.0.113.13"};
  cfg.oldIPs = {"198.51.100.11", "198.51.100.12", "198.51.100.13"};
  std::vector<std::string> asked;
  // Notes each name in the order asked and answers with the old SBC address whatever the name, so
  // no domain can match its new address here.
  HostLookup lookup = [&asked](const std::string& name) -> Result<Addrs> {
    asked.push_back(name);
    return Addrs{"198.51.100.12"};
  };
  {
    // The inner scope ends this capture before the later one begins, so the two sets of lines stay
    // apart.
    testing::LogCapture log;
    auto none = CheckAllDNS(cfg, lookup);
    EXPECT_TRUE(none.empty());
    // With nothing checked the JSON is an empty object, not null.
    EXPECT_EQ(nlohmann::ordered_json(none).dump(), "{}");
    EXPECT_THAT(
        log.messages(),
        ::testing::ElementsAre("[DNS检查] 开始检查所有域名解析", "[DNS检查] CM 域名为空，跳过",
                               "[DNS检查] SBC 域名为空，跳过", "[DNS检查] Proxy 域名为空，跳过",
                               "[DNS检查] 所有域名检查完成"));
  }
  cfg.domains.sbc = "11.sbc.tesk.test";
  auto one = CheckAllDNS(cfg, lookup);
  ASSERT_EQ(one.size(), 1u);
  // New addresses are paired with domains by position: CM takes the first, SBC the second, Proxy
  // the third. A lone SBC domain is therefore still held against .12, not .11.
  EXPECT_EQ(one.at("sbc").expectedIp, "203.0.113.12");
  EXPECT_FALSE(one.at("sbc").match);  // still at the old address
  cfg.domains = {"cm.tesk.test", "11.sbc.tesk.test", "11.proxy.tesk.test"};
  // Drops the name left by the SBC-only call, so the list below holds just this run's lookups.
  asked.clear();
  testing::LogCapture log;
  auto all = CheckAllDNS(cfg, lookup);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"cm.tesk.test", "11.sbc.tesk.test", "11.proxy.tesk.test"}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at("proxy").expectedIp, "203.0.113.13");
  auto msgs = log.messages();
  EXPECT_EQ(msgs.front(), "[DNS检查] 开始检查所有域名解析");
  EXPECT_EQ(msgs[1], "[DNS检查] 检查 CM 域名...");
  EXPECT_THAT(msgs, ::testing::Contains("[DNS检查] 检查 SBC 域名..."));
  EXPECT_THAT(msgs, ::testing::Contains("[DNS检查] 检查 Proxy 域名..."));
  EXPECT_EQ(msgs.back(), "[DNS检查] 所有域名检查完成");
}

TEST(DnsCheck, JsonLeavesAnEmptyErrorOut) {
  // The key parts are left out of the initialiser and stay empty, and then neither they nor the
  // empty error appear in the JSON.
  DNSCheckResult ok{"cm.tesk.test", "203.0.113.11", "203.0.113.11", true, ""};
  EXPECT_EQ(
      nlohmann::ordered_json(ok).dump(),
      R"({"domain":"cm.tesk.test","expectedIp":"203.0.113.11","resolvedIp":"203.0.113.11","match":true})");
  // An error without parts is written alone: `errorParts` is left out on its own account, not
  // together with `error`.
  DNSCheckResult bad{"x", "1.2.3.4", "", false, "无法解析域名"};
  EXPECT_EQ(
      nlohmann::ordered_json(bad).dump(),
      R"({"domain":"x","expectedIp":"1.2.3.4","resolvedIp":"","match":false,"error":"无法解析域名"})");
  // As the check gives it: the error's key and values beside the error.
  const auto failed = CheckDNSResolution(
      "x", "1.2.3.4", answering(std::unexpected(Error("lookup x: no such host"))));
  EXPECT_EQ(
      nlohmann::ordered_json(failed).dump(),
      R"({"domain":"x","expectedIp":"1.2.3.4","resolvedIp":"","match":false,)"
      R"("error":"域名解析失败: lookup x: no such host","errorParts":[{"key":"dnsLookupFailed",)"
      R"("values":{"detail":"lookup x: no such host"}}]})");
}

TEST(DnsCheck, RealLookupOfNumericAddresses) {
  // Numeric names are answered by the resolver itself, without any query.
  for (const char* addr : {"203.0.113.11", "2001:db8::11"}) {
    auto got = net::lookupHost(addr);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Compares the whole list: one entry, spelled as it was asked for. A repeated address or a
    // longer IPv6 spelling would fail.
    EXPECT_EQ(*got, Addrs{addr});
  }
}

}  // namespace
}  // namespace tesk::ipchange
