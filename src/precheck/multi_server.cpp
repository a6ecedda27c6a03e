/*
 * Runs the pre-check on one server, or on many side by side. For many, a task per server builds
 * its own Checker and puts its record into a shared Collected under a lock. Once the tasks are
 * joined the clock check runs over the same servers, and its verdict is folded into the overall
 * one before the summary is counted. The JSON functions turn the combined result into an object
 * and back.
 */
#include "precheck/multi_server.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/cancel.h"

namespace tesk::precheck {
namespace {

using nlohmann::ordered_json;

// The name has the same "label (publicIP)" form that the clock check gives its items, so the two
// can be matched.
PreCheckResult unreachable(const std::string& label, const ssh::ServerConfig& server) {
  PreCheckResult r;
  r.serverType = label;
  r.serverName = fmt::format("{} ({})", label, server.publicIP);
  r.success = false;
  return r;
}

// The shared part of one RunPreCheckAll call: the records and the verdict, under one lock.
struct Collected {
  std::mutex mu;
  AllPreCheckResult result;

  // The verdict only ever goes from true to false here, so the order in which servers finish does
  // not matter.
  void store(const std::string& label, PreCheckResult r) {
    std::lock_guard lock(mu);
    if (!r.success) result.success = false;
    result.servers.insert_or_assign(label, std::move(r));
  }
};

void checkOne(const std::string& label, const ssh::ServerConfig& server,
              const ssh::ExecutorFactory& factory, Collected& collected) {
  auto checker = NewChecker(server, factory);
  if (!checker) {
    collected.store(label, unreachable(label, server));
    return;
  }
  // The checks run before store takes the lock, so a slow server does not hold up the others'
  // records.
  collected.store(label, checker->RunAllChecks());
  checker->Close();
}

}  // namespace

void to_json(ordered_json& j, const AllPreCheckResult& v) {
  ordered_json servers = ordered_json::object();
  for (const auto& [label, r] : v.servers) servers[label] = r;
  j = ordered_json{{"success", v.success},
                   {"servers", std::move(servers)},
                   {"summary", v.summary},
                   {"timeSync", v.timeSync}};
}

// Missing or null keys keep their defaults, but a value of the wrong type makes the JSON library
// throw.
void from_json(const ordered_json& j, AllPreCheckResult& v) {
  v = AllPreCheckResult{};
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) it->get_to(v.success);
  if (auto it = j.find("servers"); it != j.end() && it->is_object()) {
    for (const auto& [label, r] : it->items()) v.servers.emplace(label, r.get<PreCheckResult>());
  }
  if (auto it = j.find("summary"); it != j.end() && !it->is_null()) it->get_to(v.summary);
  if (auto it = j.find("timeSync"); it != j.end() && !it->is_null()) it->get_to(v.timeSync);
}

Result<PreCheckResult> RunPreCheck(const ssh::ServerConfig& server,
                                   const ssh::ExecutorFactory& factory) {
  auto checker = NewChecker(server, factory);
  if (!checker) return fail(wrap("failed to create pre-check checker", checker.error()));
  PreCheckResult r = checker->RunAllChecks();
  checker->Close();
  return r;
}

AllPreCheckResult RunPreCheckAll(const ServerMap& servers, const ssh::ExecutorFactory& factory) {
  Collected collected;
  // The field defaults to false and store never raises it, so it must start true. With no servers
  // it stays true and the summary reads "0/0 servers passed pre-check".
  collected.result.success = true;

  // Each task works under the caller's cancel, so that a cancelled call stops on every server.
  std::vector<std::thread> tasks;
  tasks.reserve(servers.size());
  for (const auto& [label, server] : servers) {
    try {
      // The task holds references into the caller's map and this frame, which is sound because the
      // joins below come before the return.
      tasks.push_back(startCallThread(
          [&l = label, &s = server, &factory, &collected] { checkOne(l, s, factory, collected); }));
    } catch (const std::system_error&) {
      // No thread to spare: check this server here rather than leave it out of the result.
      checkOne(label, server, factory, collected);
    }
  }
  for (auto& t : tasks) t.join();

  // Every task has stored its record before the clock check opens connections of its own.
  AllPreCheckResult result = std::move(collected.result);
  result.timeSync = checkTimeSync(servers, factory);
  // Out-of-step clocks spoil the verdict but not the count: two passing servers 45 s apart give
  // "2/2 servers passed pre-check" with success false.
  if (!result.timeSync.success) result.success = false;
  int passed = 0;
  for (const auto& [label, r] : result.servers) passed += r.success ? 1 : 0;
  result.summary = fmt::format("{}/{} servers passed pre-check", passed, result.servers.size());
  return result;
}

}  // namespace tesk::precheck
