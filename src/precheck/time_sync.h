// The clock-skew check: asks every given server for its clock at once and reports the largest
// difference between those that answered; more than 30 seconds is out of sync. Each call starts
// and joins its own threads, one per server, and shares nothing with other calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "precheck/checker.h"
#include "ssh/executor.h"
#include "workflow/outcome.h"

namespace tesk::precheck {

struct TimeSyncItem {
  std::string serverType;  // the caller's label
  std::string serverName;
  std::string time;  // the server's "YYYY-MM-DD hh:mm:ss", empty on failure
  std::string error;
};

struct TimeSyncResult {
  bool success = false;
  std::vector<TimeSyncItem> items;  // in the order the answers arrived
  int64_t maxDiff = 0;
  std::string message;
  // The table's message `message` was made from (core/messages.h); "messageParts" beside it.
  std::vector<Message> messageParts = {};
};

void to_json(nlohmann::ordered_json& j, const TimeSyncItem& v);
void from_json(const nlohmann::ordered_json& j, TimeSyncItem& v);
void to_json(nlohmann::ordered_json& j, const TimeSyncResult& v);
void from_json(const nlohmann::ordered_json& j, TimeSyncResult& v);

// The check as an item of the change: its verdict, with its message.
workflow::Outcome outcomeOf(const TimeSyncResult& checked);

inline constexpr int64_t kTimeSyncThresholdSeconds = 30;

// Never fails as a call; every failure is in its server's item. When two or more servers were
// asked but fewer than two answered, nothing was compared and the result says so as a failure.
TimeSyncResult checkTimeSync(const ServerMap& servers,
                             const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// "date +%s" as the check reads it: optional sign and digits after trimming, anything after the
// number ignored, 0 when the text does not begin with a number.
int64_t parseUnixTime(const std::string& text);

}  // namespace tesk::precheck
