// The installation pre-check of one server: 19 read-only operating-system checks, run one after
// another over one executor, gathered into a PreCheckResult with a pass count and a verdict that
// only the required checks can spoil. A Checker owns its executor and is used by one thread;
// several checkers on different servers may run at once, since they share nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/messages.h"
#include "ssh/executor.h"
#include "ssh/server_config.h"

namespace tesk::precheck {

using ssh::ServerMap;

struct PreCheckItem {
  int id = 0;
  std::string name;
  std::string status;  // "success", "warning", "error" or "info"
  std::string message;
  // The table's messages `message` was made from (core/messages.h): one, or the disk check's
  // entries, which the message joins with " | ".
  std::vector<Message> messageParts = {};
  std::string output;
  bool required = false;
  bool autoFix = false;
  std::string fixMessage;
  std::string error;
};

struct PreCheckResult {
  std::string serverType;
  std::string serverName;
  bool success = false;
  int totalItems = 0;
  int passedItems = 0;
  std::vector<PreCheckItem> items;
  std::string startTime;
  std::string endTime;
  int duration = 0;
};

// Every key always present, in field order, but "messageParts", which follows "message" only when
// the message came from the table; decoding leaves missing keys at their zero values.
void to_json(nlohmann::ordered_json& j, const PreCheckItem& v);
void from_json(const nlohmann::ordered_json& j, PreCheckItem& v);
void to_json(nlohmann::ordered_json& j, const PreCheckResult& v);
void from_json(const nlohmann::ordered_json& j, PreCheckResult& v);

inline constexpr int kCheckCount = 19;

class Checker {
 public:
  Checker(std::unique_ptr<ssh::Executor> executor, ssh::ServerConfig config);
  Checker(Checker&&) noexcept = default;
  Checker& operator=(Checker&&) noexcept = default;

  // Never fails as a call: a failing command only marks its own item.
  PreCheckResult RunAllChecks();
  // The one check of that name (PreCheckItem::name), as RunAllChecks runs it: what a fix is
  // judged by. A name that is no check gives an item with status "error" saying so.
  PreCheckItem RunCheck(std::string_view name);
  // The connection the checks run on, lent for commands of the caller's between checks.
  ssh::Executor& executor() { return *executor_; }
  // Closes the executor; a failed close changes nothing for the caller, so its error is dropped.
  void Close();

 private:
  struct NamedCheck {
    std::string_view name;
    PreCheckItem (Checker::*run)();
  };
  // The kCheckCount checks in the order of the record's items, each under its item's name.
  static const NamedCheck* catalogue();

  PreCheckItem checkSwap();
  PreCheckItem checkKernelVersion();
  PreCheckItem checkUbuntuVersion();
  PreCheckItem checkNetwork();
  PreCheckItem checkCPU();
  PreCheckItem checkMemory();
  PreCheckItem checkRAMCount();
  PreCheckItem checkDiskSpace();
  PreCheckItem checkBlockDevices();
  PreCheckItem checkLanguage();
  PreCheckItem checkSSE42();
  PreCheckItem checkUserPermissions();
  PreCheckItem checkHistoryTimestamp();
  PreCheckItem checkFileLimit();
  PreCheckItem checkGUI();
  PreCheckItem checkBandwidth();
  PreCheckItem checkSecureBoot();
  PreCheckItem checkFstab();
  PreCheckItem checkFirewall();

  std::unique_ptr<ssh::Executor> executor_;
  ssh::ServerConfig config_;
};

// Opens the executor; on failure "failed to create SSH executor: <cause>".
Result<Checker> NewChecker(const ssh::ServerConfig& server,
                           const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The message of the disk check for a `df -h` output (exposed for its table of cases): its
// entries, and their texts joined with " | ".
std::vector<Message> diskEntries(const std::string& dfOutput);
std::string diskSummary(const std::string& dfOutput);

}  // namespace tesk::precheck
