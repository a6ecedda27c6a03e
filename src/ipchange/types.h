// The IP-change workflow's shared records: the input record the page sends with every call, the
// step result every step answers, the rule that picks a step's server, and the checks a value
// passes before it goes into a command. Plain value types and pure functions; safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ssh/server_config.h"

namespace tesk::ipchange {

struct IPSet {
  std::string cm;
  std::string sbc;
  std::string proxy;
};

struct DomainSet {
  std::string cm;
  std::string sbc;
  std::string proxy;
};

struct InternalIPSet {
  std::string cm;
  std::string sbc;
  std::string proxy;
  std::string hub;
};

struct IPChangeConfig {
  ssh::ServerConfig cmServer;
  ssh::ServerConfig sbcServer;
  ssh::ServerConfig proxyServer;
  ssh::ServerConfig hubServer;
  IPSet oldIPs;
  IPSet newIPs;
  DomainSet domains;
  InternalIPSet internalIPs;
  std::string clusterName;
  std::string mysqlPassword;
  std::string cmVersion;
  std::string clusterSBCFile;
  std::string clusterProxyFile;
};

// The clock a step result reads. Wall time for the texts, a monotonic reading for the duration,
// so a clock adjustment during a step never yields a negative duration.
struct StepClock {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
  static StepClock now();
};

struct StepResult {
  std::string stepId;
  std::string name;
  std::string server;
  std::string command;
  bool success = false;
  std::string message;
  std::string output;
  std::string error;
  StepClock start;
  StepClock end;
  double duration = 0;

  // A result whose start is now; everything else empty and `success` false.
  static StepResult begin(std::string stepId, std::string name = {}, std::string server = {});

  // Fills in the end: end time, duration, success, message and output; the error's text only
  // when an error is given (otherwise `error` keeps what it held).
  void Complete(bool ok, std::string_view msg, std::string out,
                const std::optional<Error>& err = std::nullopt);
};

// The server rule: "Hub", "SBC" and "Proxy" (exactly so) name their records; anything else,
// including an empty name or a lower-case spelling, is the CM.
const ssh::ServerConfig& serverConfigFor(const IPChangeConfig& cfg, std::string_view server);

// The password shown wherever a command that carries it is logged or returned.
inline constexpr std::string_view kMaskedPassword = "******";

// `text` with every occurrence of `secret` (when not empty) replaced by six asterisks.
std::string maskSecret(std::string_view text, std::string_view secret);

// The MySQL client's option file that carries the root password. It goes to the client on its
// standard input (`--defaults-extra-file=/dev/stdin`, the first option), so the password stands
// on no command line: not in the argv of the shell, of sudo or of the client, which every user
// of the server may list, nor in sudo's log. The value is quoted and escaped as the client's
// option-file reader expects, so any password reads back byte for byte.
std::string mysqlOptionFile(std::string_view password);

// `text` with the password masked in each form a command or an option file gave it: as it is,
// as one quoted shell word, and as escaped in the option file.
std::string maskPassword(std::string_view text, std::string_view password);

// Value checks before a value enters a command. The error names the field and the value.
Status checkIPv4(std::string_view field, std::string_view value);
Status checkName(std::string_view field, std::string_view value);

// JSON forms, keys in field order. Decoding: missing keys give zero values, unknown keys are
// ignored, a value of the wrong type throws nlohmann's type_error (turned into an Error at the
// edge that decodes).
void to_json(nlohmann::ordered_json& j, const IPSet& v);
void from_json(const nlohmann::ordered_json& j, IPSet& v);
void to_json(nlohmann::ordered_json& j, const DomainSet& v);
void from_json(const nlohmann::ordered_json& j, DomainSet& v);
void to_json(nlohmann::ordered_json& j, const InternalIPSet& v);
void from_json(const nlohmann::ordered_json& j, InternalIPSet& v);
void to_json(nlohmann::ordered_json& j, const IPChangeConfig& v);
void from_json(const nlohmann::ordered_json& j, IPChangeConfig& v);
// Times as RFC 3339 with up to nine fractional digits; "error" is always written.
void to_json(nlohmann::ordered_json& j, const StepResult& v);

}  // namespace tesk::ipchange
