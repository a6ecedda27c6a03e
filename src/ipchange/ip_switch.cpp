#include "ipchange/ip_switch.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/rules.h"

namespace tesk::ipchange {

void to_json(nlohmann::ordered_json& j, const IPSwitchResult& v) {
  j = nlohmann::ordered_json{{"server", v.server},
                             {"oldIp", v.oldIP},
                             {"newIp", v.newIP},
                             {"success", v.success},
                             {"message", v.message}};
  putMessageParts(j, "message", v.messageParts);
  if (!v.error.empty()) j["error"] = v.error;
}

namespace {

void say(IPSwitchResult& r, Message m) {
  r.message = messageText(m);
  r.messageParts = {std::move(m)};
}

}  // namespace

IPSwitchResult testNewIPConnection(ssh::ServerConfig server, std::string_view newIP,
                                   std::string_view label, std::string_view oldIP,
                                   const ssh::ExecutorFactory& factory) {
  IPSwitchResult r;
  r.server = label;
  r.oldIP = oldIP;
  r.newIP = newIP;
  server.publicIP = newIP;
  auto exec = factory(server);
  if (!exec) {
    r.error = exec.error().text();
    say(r, Message::of("newIPUnreachable",
                       {{"server", std::string(label)}, {"ip", std::string(newIP)}}));
    return r;
  }
  auto out = (*exec)->Execute("whoami");
  (void)(*exec)->Close();
  if (!out) {
    r.error = out.error().text();
    say(r, Message::of("newIPTestFailed", {{"server", std::string(label)}}));
    return r;
  }
  r.success = true;
  say(r, Message::of("newIPConnected", {{"server", std::string(label)}, {"user", *out}}));
  return r;
}

IPSwitchOutcome switchToNewIP(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  struct Target {
    const ssh::ServerConfig& server;
    const std::string& newIP;
    std::string_view label;
    const std::string& oldIP;
  };
  const Target targets[] = {
      {cfg.cmServer, cfg.newIPs.cm, "CM", cfg.oldIPs.cm},
      {cfg.sbcServer, cfg.newIPs.sbc, "SBC", cfg.oldIPs.sbc},
      {cfg.proxyServer, cfg.newIPs.proxy, "Proxy", cfg.oldIPs.proxy},
  };
  IPSwitchOutcome out;
  for (const auto& t : targets) {
    out.results.push_back(testNewIPConnection(t.server, t.newIP, t.label, t.oldIP, factory));
    const auto& r = out.results.back();
    if (!r.success) {
      out.error = Error(messageText(
          Message::of("newIPFailed", {{"server", std::string(t.label)}, {"detail", r.error}})));
      return out;
    }
  }
  return out;
}

Result<std::vector<IPSwitchResult>> SwitchToNewIP(const IPChangeConfig& cfg,
                                                  const ssh::ExecutorFactory& factory) {
  auto out = switchToNewIP(cfg, factory);
  if (out.error) return fail(*out.error);
  return out.results;
}

workflow::Outcome outcomeOf(const std::vector<IPSwitchResult>& switched) {
  if (switched.empty()) return workflow::failedCall("no server was switched", false);
  workflow::Outcome out{workflow::ItemState::Success, {}, {}, {}, {}};
  for (const auto& r : switched) {
    if (!r.success) out.status = workflow::ItemState::Failed;
    if (!out.message.empty()) out.message += "; ";
    std::string said = r.message;
    std::replace(said.begin(), said.end(), '\n', ' ');
    out.message += fmt::format("{}: {}", r.server, trimSpace(said));
    if (!r.error.empty()) {
      if (!out.error.empty()) out.error += "; ";
      out.error += fmt::format("{}: {}", r.server, r.error);
    }
  }
  return out;
}

}  // namespace tesk::ipchange
