// What `run`, `preview` and `restore` share: the settings record with the passwords it leaves
// empty, the servers as the change reaches them and the facts discovery reads, and calls through
// the dispatcher that the operator's Ctrl-C cancels. Each Caller waits on the thread that calls
// it; the stop it sees is the whole process's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "base/error.h"
#include "ipchange/records.h"
#include "platform/process.h"
#include "ssh/server_config.h"

namespace tesk::app::cli {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A duration as the command line prints it ("12.3s").
std::string seconds(Clock::duration d);

// Calls through the dispatcher, cancellable with Ctrl-C.
class Caller {
 public:
  explicit Caller(Dispatcher& d) : d_(d) {}

  // Runs `name` and waits for its answer; `tick` is called about once a second meanwhile.
  // A request to end the process (Ctrl-C) cancels the call and sets `stopped`.
  Answer call(const std::string& name, const ordered_json& args,
              const std::function<void(Clock::duration)>& tick = {}) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    const std::string id = fmt::format("run-{}", ++counter_);
    const auto started = Clock::now();
    d_.Dispatch(
        name, args.dump(),
        [slot](Answer a) {
          std::lock_guard lock(slot->mu);
          slot->answer = std::move(a);
          slot->cv.notify_all();
        },
        id);
    auto nextTick = started + std::chrono::seconds(1);
    bool cancelled = false;
    std::unique_lock lock(slot->mu);
    while (!slot->answer) {
      slot->cv.wait_for(lock, std::chrono::milliseconds(200));
      if (slot->answer) break;
      lock.unlock();
      if (takeQuitRequest()) stopRequested().store(true);
      if (stopRequested().load() && !cancelled) {
        cancelled = true;
        d_.Call("CancelCall", ordered_json::array({id}).dump());
      }
      if (tick && Clock::now() >= nextTick) {
        tick(Clock::now() - started);
        nextTick += std::chrono::seconds(1);
      }
      lock.lock();
    }
    return *slot->answer;
  }

  // The operator asked the run to stop (Ctrl-C), seen by every caller of the run.
  static std::atomic<bool>& stopRequested() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool stopped() const { return stopRequested().load(); }

 private:
  Dispatcher& d_;
  static inline std::atomic<int> counter_{0};
};

// The record's servers: each one's key in `--passwords -` and its name in prompts.
struct Member {
  const char* key;
  const char* label;
  ssh::ServerConfig ipchange::IPChangeConfig::*server;
};

inline constexpr Member kMembers[] = {
    {"cm", "CM", &ipchange::IPChangeConfig::cmServer},
    {"sbc", "SBC", &ipchange::IPChangeConfig::sbcServer},
    {"proxy", "Proxy", &ipchange::IPChangeConfig::proxyServer},
    {"hub", "Hub", &ipchange::IPChangeConfig::hubServer},
};

// Every server at its new public address, the Hub through a copy of the SBC as it now stands:
// what the page hands on to its console.
void handOn(ipchange::IPChangeConfig& r);
// The SSH passwords the record leaves empty: asked without echo, or with `fromStdin` taken from
// one JSON object on standard input.
Status fillPasswords(ipchange::IPChangeConfig& r, bool fromStdin);
Result<ipchange::IPChangeConfig> recordFrom(const ordered_json& j);
Result<ordered_json> readSettings(const std::string& file);
// Asks on the terminal; without one the answer is no.
bool confirm(const std::string& question);
// Discovery's facts read into `r` through the page's operations: the cluster's name, the
// database password, the CM's version and the cluster's two files. Empty, or what failed.
std::string discoverFacts(Caller& caller, ipchange::IPChangeConfig& r);

// --- `preview` and `restore`. -------------------------------------------------------------------

struct UndoOptions {
  std::string settings;
  std::string stamp;
  bool json = false;
  bool yes = false;
  bool fromStdin = false;
  bool force = false;
  bool stopServices = false;
};

// The options of `preview` (--json) and `restore` (--yes, --stamp): what is wrong, if anything.
std::optional<std::string> parseUndo(std::string_view what, const std::vector<std::string>& args,
                                     UndoOptions& o);

// The record of SETTINGS with its passwords, its servers at their new addresses, and the facts
// discovery reads, for `preview` and `restore`; `what` names the command in messages. Host keys
// met for the first time are trusted before discovery logs in (first_use.h): without asking when
// `acceptedBy` names why ("--yes"), or when --accept-new-host-keys was given.
std::optional<ipchange::IPChangeConfig> undoRecord(const std::string& what,
                                                   const std::string& settings,
                                                   bool passwordsFromStdin, Caller& caller,
                                                   std::string_view acceptedBy = {});

// Prints WHY and the usage of both `preview` and `restore` on standard error; answers 2.
int undoUsage(const std::string& why);

}  // namespace tesk::app::cli
