// The pre-check's mends: for each check whose finding is a setting of the server, a short,
// idempotent script run through sudo, formed only from one table here and the operator's own
// login name (never from what a server answered). A plan shows each fix before anything runs:
// its exact script, the files it changes with a diff of each and the path of the copy made
// first; applying runs the fixes the operator picked and then the check again, and records
// both statuses. Calls own their connections and threads and join them before they return;
// safe from several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "precheck/checker.h"
#include "precheck/multi_server.h"
#include "ssh/executor.h"

namespace tesk::precheck {

// One file a fix writes: read from standard input (empty when the file is missing), `filter`
// prints what it becomes.
struct FileEdit {
  std::string path;
  std::string filter;
  // For a file the fix creates: its mode; empty keeps an existing file's owner and mode.
  std::string mode = {};
  // A sudoers file: put in place only after `visudo -cf` accepted it.
  bool sudoers = false;
};

// One row of the table, with the login's name filled in.
struct FixDefinition {
  std::string check;                  // the name of the check's item
  std::string needs;                  // the message key of the finding that calls for the fix
  std::string title;                  // what the fix does, in a line
  std::vector<std::string> commands;  // run as root before the files are written
  std::vector<FileEdit> files;
  // Widens what the login may do: run only when the operator picks it by name, never with the
  // other fixes at once.
  bool byNameOnly = false;
};

// The table for a login (which the sudo fix grants); an invalid name leaves the sudo fix out.
std::vector<FixDefinition> fixTable(const std::string& user);
// The names of the checks that report facts and have no fix.
const std::vector<std::string>& checksWithoutFix();
// Whether an item's finding is the one its fix mends.
bool needsFix(const FixDefinition& fix, const PreCheckItem& item);

// Where the copies of one run's files go on each server: a folder per run (`stamp`, a
// YYYYMMDD-HHMMSS text) with each file under its own path.
std::string copyFolder(const std::string& stamp);
std::string copyPath(const std::string& stamp, const std::string& path);
// The script exactly as the fix sends it (`sudo sh -c SCRIPT`): fails at its first failing
// command; a sudoers file that visudo rejects is removed and nothing in /etc/sudoers.d changes.
std::string fixScript(const FixDefinition& fix, const std::string& stamp);
// The command that runs the script.
std::string fixCommand(const std::string& script);
// A stamp for copy folders from the local time now.
std::string newFixStamp();
// Whether a text may serve as a stamp (it becomes part of paths on the servers).
bool validFixStamp(std::string_view stamp);

struct FixFile {
  std::string path;
  bool exists = false;
  std::string copy;  // where the file is copied first; empty for a file the fix creates
  std::string diff;  // unified diff of the file now against what the fix makes of it
  std::string error;
};

// One fix of one server, as shown before it runs.
struct FixView {
  std::string server;  // the caller's label
  std::string serverName;
  std::string check;
  int checkId = 0;
  std::string status;  // the check's status now
  std::string message;
  std::string title;
  bool byNameOnly = false;
  std::string script;
  std::vector<FixFile> files;
};

struct FixPlan {
  std::string stamp;
  AllPreCheckResult precheck;
  std::vector<FixView> fixes;
  std::vector<std::string> withoutFix;
};

struct FixChoice {
  std::string server;
  std::string check;
};

struct FixRequest {
  std::string stamp;  // the plan's, so that the copies land where the plan showed
  std::vector<FixChoice> fixes;
};

// One fix run: the check before and after, and what the server said.
struct FixOutcome {
  std::string server;
  std::string serverName;
  std::string check;
  std::string title;
  // "fixed", or "failed" (the script failed, or the check again still finds what it mends).
  std::string state;
  PreCheckItem before;
  PreCheckItem after;
  std::string script;
  std::vector<FixFile> files;
  std::string output;  // the script's standard output
  std::string error;   // why it failed, with the server's output
  std::string startTime;
  std::string endTime;
};

// What was fixed, on which server, when, with the copies: the record the operator saves.
struct FixRecord {
  std::string stamp;
  bool success = false;
  std::string startTime;
  std::string endTime;
  std::vector<FixOutcome> fixes;
};

void to_json(nlohmann::ordered_json& j, const FixFile& v);
void from_json(const nlohmann::ordered_json& j, FixFile& v);
void to_json(nlohmann::ordered_json& j, const FixView& v);
void from_json(const nlohmann::ordered_json& j, FixView& v);
void to_json(nlohmann::ordered_json& j, const FixPlan& v);
void from_json(const nlohmann::ordered_json& j, FixPlan& v);
void to_json(nlohmann::ordered_json& j, const FixChoice& v);
void from_json(const nlohmann::ordered_json& j, FixChoice& v);
void to_json(nlohmann::ordered_json& j, const FixRequest& v);
void from_json(const nlohmann::ordered_json& j, FixRequest& v);
void to_json(nlohmann::ordered_json& j, const FixOutcome& v);
void from_json(const nlohmann::ordered_json& j, FixOutcome& v);
void to_json(nlohmann::ordered_json& j, const FixRecord& v);
void from_json(const nlohmann::ordered_json& j, FixRecord& v);

// The file as it is and as the fix would make it, read without changing anything.
FixFile previewFile(ssh::Executor& ex, const FileEdit& edit, const std::string& stamp);

// Runs the pre-check of every server and shows the fix of every finding that has one. Never
// fails as a call; a server not reached has no fixes.
FixPlan PlanPreCheckFixes(const ServerMap& servers,
                          const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Runs the fixes asked for (a server at a time on its own thread, its fixes in table order),
// each followed by its check. Fails only for a request it cannot take (a bad stamp, an unknown
// server or check); a fix that fails is an outcome.
Result<FixRecord> ApplyPreCheckFixes(const ServerMap& servers, const FixRequest& request,
                                     const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The record as text for a ticket: per fix its server, check, statuses, copies and script.
std::string fixRecordText(const FixRecord& r);

}  // namespace tesk::precheck
