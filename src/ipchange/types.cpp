/*
 * Converts the change's configuration to and from JSON and its step results to JSON, times steps,
 * masks secrets in text and checks addresses and names. Each from_json here resets its target
 * before it reads, takes null as an empty record and refuses other non-objects through
 * requireObject. maskPassword relies on the same escaping that mysqlOptionFile writes, so a change
 * to optionFileEscaped reaches both the file and the masking.
 */
#include "ipchange/types.h"

#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/rules.h"
#include "core/timefmt.h"

namespace tesk::ipchange {

// The two clocks are read one right after the other, so the pair stands for nearly the same
// moment. Complete depends on this when it adds steady elapsed time to the wall time.
StepClock StepClock::now() {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

StepResult StepResult::begin(std::string stepId, std::string name, std::string server) {
  StepResult r;
  r.stepId = std::move(stepId);
  r.name = std::move(name);
  r.server = std::move(server);
  r.start = StepClock::now();
  // A result that is never completed shows equal start and end times and a duration of 0.
  r.end = r.start;
  return r;
}

void StepResult::Complete(bool ok, std::string_view msg, std::string out,
                          const std::optional<Error>& err) {
  auto mono = std::chrono::steady_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - start.mono).count();
  if (ns < 0) ns = 0;
  // The end's wall time follows the monotonic reading, so a clock set back during the step
  // still gives an end at or after the start.
  end = {start.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::nanoseconds(ns)),
         mono};
  // The split keeps the fraction that an integer division alone would drop: 1250000000 ns gives 1
  // + 0.25 = 1.25 seconds.
  duration = double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
  success = ok;
  message = std::string(msg);
  output = std::move(out);
  if (err) error = err->text();
}

// Names match exactly, case included. Whatever is not "Hub", "SBC" or "Proxy" gets the CM's entry,
// an empty name too. The reference points into `cfg` and must not outlive it.
const ssh::ServerConfig& serverConfigFor(const IPChangeConfig& cfg, std::string_view server) {
  if (server == "Hub") return cfg.hubServer;
  if (server == "SBC") return cfg.sbcServer;
  if (server == "Proxy") return cfg.proxyServer;
  return cfg.cmServer;
}

// One pass from left to right: the text between hits is copied and each hit becomes
// kMaskedPassword. The search runs over the input and not over `out`, so an inserted mask is never
// searched again. With the secret "ab", "xabyab" gives x, mask, y, mask.
std::string maskSecret(std::string_view text, std::string_view secret) {
  // find matches an empty string at the current position, so without this return `pos` would never
  // advance and the loop would not end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kMaskedPassword);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Each input character is handled once, so the backslashes added here are not escaped again: a"b\c
// becomes a\"b\\c.
std::string optionFileEscaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The value stands in double quotes on one line, so a raw quote or line break in the password
// would end it early; the escaping prevents that.
std::string mysqlOptionFile(std::string_view password) {
  return fmt::format("[client]\npassword=\"{}\"\n", optionFileEscaped(password));
}

std::string maskPassword(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  // Longest forms first, so a shorter one never leaves part of a longer one behind.
  std::string out = maskSecret(text, shellQuote(password));
  // A password such as a"b stands as a\"b in the option file, and a search for the raw form would
  // miss it there.
  out = maskSecret(out, optionFileEscaped(password));
  return maskSecret(out, password);
}

Status checkIPv4(std::string_view field, std::string_view value) {
  if (isValidIPv4(value)) return {};
  return fail(fmt::format("invalid {}: \"{}\" is not a dotted IPv4 address", field,
                          toValidUtf8(value)),
              ErrorKind::InvalidInput);
}

Status checkName(std::string_view field, std::string_view value) {
  if (isValidName(value)) return {};
  return fail(fmt::format("invalid {}: \"{}\" (only letters, digits, '-', '_' and '.' are "
                          "allowed, not at the start '-' or '.')",
                          field, toValidUtf8(value)),
              ErrorKind::InvalidInput);
}

namespace {

using nlohmann::ordered_json;

// Throws the library's own type_error, so a wrong top-level type reaches the caller as the same
// kind of exception as other JSON type errors.
void requireObject(const ordered_json& j, const char* what) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, fmt::format("{} must be an object", what), &j);
  }
}

}  // namespace

void to_json(ordered_json& j, const IPSet& v) {
  j = ordered_json{{"cm", v.cm}, {"sbc", v.sbc}, {"proxy", v.proxy}};
}
void from_json(const ordered_json& j, IPSet& v) {
  // The reset comes before the null test, so null clears a reused object instead of leaving its
  // old values.
  v = IPSet{};
  if (j.is_null()) return;
  requireObject(j, "an address set");
  readField(j, "cm", v.cm);
  readField(j, "sbc", v.sbc);
  readField(j, "proxy", v.proxy);
}

void to_json(ordered_json& j, const DomainSet& v) {
  j = ordered_json{{"cm", v.cm}, {"sbc", v.sbc}, {"proxy", v.proxy}};
}
void from_json(const ordered_json& j, DomainSet& v) {
  v = DomainSet{};
  if (j.is_null()) return;
  requireObject(j, "a domain set");
  readField(j, "cm", v.cm);
  readField(j, "sbc", v.sbc);
  readField(j, "proxy", v.proxy);
}

void to_json(ordered_json& j, const InternalIPSet& v) {
  j = ordered_json{{"cm", v.cm}, {"sbc", v.sbc}, {"proxy", v.proxy}, {"hub", v.hub}};
}
void from_json(const ordered_json& j, InternalIPSet& v) {
  v = InternalIPSet{};
  if (j.is_null()) return;
  requireObject(j, "a private address set");
  readField(j, "cm", v.cm);
  readField(j, "sbc", v.sbc);
  readField(j, "proxy", v.proxy);
  readField(j, "hub", v.hub);
}

void to_json(ordered_json& j, const IPChangeConfig& v) {
  j = ordered_json::object();
  j["cmServer"] = v.cmServer;
  j["sbcServer"] = v.sbcServer;
  j["proxyServer"] = v.proxyServer;
  j["hubServer"] = v.hubServer;
  j["oldIPs"] = v.oldIPs;
  j["newIPs"] = v.newIPs;
  j["domains"] = v.domains;
  j["internalIPs"] = v.internalIPs;
  j["clusterName"] = v.clusterName;
  j["mysqlPassword"] = v.mysqlPassword;
  j["cmVersion"] = v.cmVersion;
  j["clusterSBCFile"] = v.clusterSBCFile;
  j["clusterProxyFile"] = v.clusterProxyFile;
}

void from_json(const ordered_json& j, IPChangeConfig& v) {
  v = IPChangeConfig{};
  if (j.is_null()) return;
  requireObject(j, "the IP change record");
  readField(j, "cmServer", v.cmServer);
  readField(j, "sbcServer", v.sbcServer);
  readField(j, "proxyServer", v.proxyServer);
  readField(j, "hubServer", v.hubServer);
  readField(j, "oldIPs", v.oldIPs);
  readField(j, "newIPs", v.newIPs);
  readField(j, "domains", v.domains);
  readField(j, "internalIPs", v.internalIPs);
  readField(j, "clusterName", v.clusterName);
  readField(j, "mysqlPassword", v.mysqlPassword);
  readField(j, "cmVersion", v.cmVersion);
  readField(j, "clusterSBCFile", v.clusterSBCFile);
  readField(j, "clusterProxyFile", v.clusterProxyFile);
}

void to_json(ordered_json& j, const StepResult& v) {
  j = ordered_json::object();
  j["stepId"] = v.stepId;
  j["name"] = v.name;
  j["server"] = v.server;
  j["command"] = v.command;
  j["success"] = v.success;
  j["message"] = v.message;
  j["output"] = v.output;
  j["error"] = v.error;
  // Complete derives the end's wall time from the start plus the measured nanoseconds, so the two
  // texts differ by `duration`, up to the system clock's tick.
  j["startTime"] = formatRfc3339Nano(v.start.wall);
  j["endTime"] = formatRfc3339Nano(v.end.wall);
  j["duration"] = v.duration;
}

}  // namespace tesk::ipchange
