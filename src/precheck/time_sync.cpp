#include "precheck/time_sync.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/json.h"
#include "core/rules.h"

namespace tesk::precheck {
namespace {

using nlohmann::ordered_json;

// One server task's report to the collector.
struct tsResult {
  std::string serverType;
  std::string serverName;
  int64_t unixTime = 0;
  std::string timeStr;
  std::string err;
};

// Has a place for every report, so a sender never waits for the collector: a task can always
// finish and close its connection, however slowly the others answer.
class Mailbox {
 public:
  void send(tsResult r) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  tsResult receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty(); });
    tsResult r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<tsResult> queue_;
};

void readClock(const std::string& label, const ssh::ServerConfig& server,
               const ssh::ExecutorFactory& factory, Mailbox& mailbox) {
  tsResult r;
  r.serverType = label;
  r.serverName = fmt::format("{} ({})", label, server.publicIP);
  auto executor = factory(server);
  if (!executor) {
    r.err = executor.error().text();
    mailbox.send(std::move(r));
    return;
  }
  auto& ex = **executor;
  auto seconds = ex.Execute("date +%s");
  if (!seconds) {
    r.err = seconds.error().text();
    mailbox.send(std::move(r));
    (void)ex.Close();
    return;
  }
  r.unixTime = parseUnixTime(*seconds);
  // The readable time is only shown; the comparison needs the number alone.
  if (auto text = ex.Execute("date '+%Y-%m-%d %H:%M:%S'"))
    r.timeStr = std::string(trimSpace(*text));
  mailbox.send(std::move(r));
  (void)ex.Close();
}

}  // namespace

int64_t parseUnixTime(const std::string& text) {
  std::string t = std::string(trimSpace(text));
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end == s.data()) return 0;
  if (negative) {
    if (magnitude > uint64_t(INT64_MAX) + 1) return 0;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > uint64_t(INT64_MAX)) return 0;
  return static_cast<int64_t>(magnitude);
}

void to_json(ordered_json& j, const TimeSyncItem& v) {
  j = ordered_json{{"serverType", v.serverType},
                   {"serverName", v.serverName},
                   {"time", v.time},
                   {"error", v.error}};
}

void from_json(const ordered_json& j, TimeSyncItem& v) {
  v = TimeSyncItem{};
  readField(j, "serverType", v.serverType);
  readField(j, "serverName", v.serverName);
  readField(j, "time", v.time);
  readField(j, "error", v.error);
}

void to_json(ordered_json& j, const TimeSyncResult& v) {
  ordered_json items = ordered_json::array();
  for (const auto& i : v.items) items.push_back(i);
  j = ordered_json{{"success", v.success},
                   {"items", std::move(items)},
                   {"maxDiff", v.maxDiff},
                   {"message", v.message}};
  putMessageParts(j, "message", v.messageParts);
}

void from_json(const ordered_json& j, TimeSyncResult& v) {
  v = TimeSyncResult{};
  readField(j, "success", v.success);
  readField(j, "items", v.items);
  readField(j, "maxDiff", v.maxDiff);
  readField(j, "message", v.message);
  v.messageParts = messagePartsOf(j, "message");
}

TimeSyncResult checkTimeSync(const ServerMap& servers, const ssh::ExecutorFactory& factory) {
  const size_t n = servers.size();
  TimeSyncResult result;
  result.items.reserve(n);
  Mailbox mailbox;

  // Each task reads its clock under the caller's cancel, so that a cancelled call stops waiting
  // on every server.
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (const auto& [label, server] : servers) {
    try {
      tasks.push_back(startCallThread(
          [&l = label, &s = server, &factory, &mailbox] { readClock(l, s, factory, mailbox); }));
    } catch (const std::system_error& e) {
      // Every server must still report once, or the collector below would wait for ever.
      mailbox.send({label, fmt::format("{} ({})", label, server.publicIP), 0, "",
                    fmt::format("cannot start a task: {}", e.what())});
    }
  }

  std::vector<int64_t> readings;
  for (size_t i = 0; i < n; ++i) {
    tsResult r = mailbox.receive();
    if (r.err.empty()) readings.push_back(r.unixTime);
    result.items.push_back(
        {std::move(r.serverType), std::move(r.serverName), std::move(r.timeStr), std::move(r.err)});
  }
  // The tasks close their connections after reporting; wait so none outlives the call.
  for (auto& t : tasks) t.join();

  if (readings.size() >= 2) {
    auto [lo, hi] = std::minmax_element(readings.begin(), readings.end());
    result.maxDiff = *hi - *lo;
  }
  Message said;
  if (n >= 2 && readings.size() < 2) {
    // With fewer than two clocks read nothing was compared; calling that "in sync" would let a
    // cluster whose servers are all unreachable pass the check.
    result.success = false;
    said = Message::of("timeNotChecked", {{"answered", std::to_string(readings.size())},
                                          {"total", std::to_string(n)}});
  } else if (result.maxDiff > kTimeSyncThresholdSeconds) {
    result.success = false;
    said = Message::of("timeOutOfSync", {{"maxDiff", std::to_string(result.maxDiff)},
                                         {"threshold", std::to_string(kTimeSyncThresholdSeconds)}});
  } else {
    result.success = true;
    said = Message::of("timeSyncOk", {{"maxDiff", std::to_string(result.maxDiff)}});
  }
  result.message = messageText(said);
  result.messageParts = {std::move(said)};
  return result;
}

workflow::Outcome outcomeOf(const TimeSyncResult& checked) {
  return {checked.success ? workflow::ItemState::Success : workflow::ItemState::Failed,
          checked.message,
          {},
          {},
          {},
          checked.messageParts};
}

}  // namespace tesk::precheck
