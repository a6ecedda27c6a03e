#include "ipchange/dns.h"

#include <fmt/format.h>

#include "workflow/step_course.h"

namespace tesk::ipchange {

void to_json(nlohmann::ordered_json& j, const DNSCheckResult& v) {
  j = nlohmann::ordered_json{{"domain", v.domain},
                             {"expectedIp", v.expectedIp},
                             {"resolvedIp", v.resolvedIp},
                             {"match", v.match}};
  if (!v.error.empty()) j["error"] = v.error;
  putMessageParts(j, "error", v.errorParts);
}

DNSCheckResult CheckDNSResolution(const std::string& domain, const std::string& expectedIp,
                                  const HostLookup& lookup) {
  const workflow::PhaseLog log("[DNS检查]");
  log("开始检查域名: {} (期望IP: {})", domain, expectedIp);
  DNSCheckResult r{domain, expectedIp, {}, false, {}};
  auto failWith = [&r](Message m) {
    r.error = messageText(m);
    r.errorParts = {std::move(m)};
  };
  if (domain.empty()) {
    log.line("域名为空，跳过检查");
    failWith(Message::of("domainEmpty"));
    return r;
  }
  log("开始解析域名: {}", domain);
  auto addrs = lookup(domain);
  if (!addrs) {
    failWith(Message::of("dnsLookupFailed", {{"detail", addrs.error().text()}}));
    log("{}", r.error);
    return r;
  }
  if (addrs->empty()) {
    log.line("域名解析返回空结果");
    failWith(Message::of("dnsNoAddress"));
    return r;
  }
  r.resolvedIp = addrs->front();
  log("解析结果: {} (共 {} 个IP)", r.resolvedIp, addrs->size());
  if (addrs->size() > 1) log("域名解析返回多个IP: [{}]", fmt::join(*addrs, " "));
  // Only the first address counts: it is the one clients will use.
  r.match = r.resolvedIp == expectedIp;
  if (r.match) {
    log("✅ 域名 {} 解析正确: {} == {}", domain, r.resolvedIp, expectedIp);
  } else {
    log("❌ 域名 {} 解析不匹配: {} != {}", domain, r.resolvedIp, expectedIp);
  }
  return r;
}

std::map<std::string, DNSCheckResult> CheckAllDNS(const IPChangeConfig& cfg,
                                                  const HostLookup& lookup) {
  const workflow::PhaseLog log("[DNS检查]");
  log.line("开始检查所有域名解析");
  std::map<std::string, DNSCheckResult> out;
  struct Server {
    const char* key;
    const char* label;
    const std::string& domain;
    const std::string& expected;
  };
  const Server servers[] = {{"cm", "CM", cfg.domains.cm, cfg.newIPs.cm},
                            {"sbc", "SBC", cfg.domains.sbc, cfg.newIPs.sbc},
                            {"proxy", "Proxy", cfg.domains.proxy, cfg.newIPs.proxy}};
  for (const auto& s : servers) {
    if (s.domain.empty()) {
      log("{} 域名为空，跳过", s.label);
      continue;
    }
    log("检查 {} 域名...", s.label);
    out.emplace(s.key, CheckDNSResolution(s.domain, s.expected, lookup));
  }
  log.line("所有域名检查完成");
  return out;
}

workflow::Outcome outcomeOf(const std::map<std::string, DNSCheckResult>& checked) {
  if (checked.empty()) return workflow::failedCall("no domain was checked", false);
  workflow::Outcome out{workflow::ItemState::Success, {}, {}, {}, {}};
  for (const auto& [server, r] : checked) {
    if (!r.match) out.status = workflow::ItemState::Failed;
    if (!out.message.empty()) out.message += "; ";
    out.message += fmt::format("{} {} -> {} (expected {})", server, r.domain,
                               r.resolvedIp.empty() ? "?" : r.resolvedIp, r.expectedIp);
    if (!r.error.empty()) {
      if (!out.error.empty()) out.error += "; ";
      out.error += fmt::format("{}: {}", server, r.error);
    }
  }
  return out;
}

}  // namespace tesk::ipchange
