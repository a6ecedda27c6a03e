// The backup phase (steps 1.1 to 1.8): time-stamped copies under /tmp, on the server that holds
// them, of every file the later phases rewrite and of the four database tables they change.
// Runs on the common step course; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ssh/executor.h"
#include "workflow/outcome.h"
#include "workflow/plan.h"
#include "workflow/step_row.h"

namespace tesk::ipchange {

// The local time as 14 digits: year, month, day, hour, minute, second.
std::string backupTimestamp(std::chrono::system_clock::time_point t);

// The eight steps, with the time stamp of `now`. No command carries a password: the database
// dump reads it from its `input`, the option file; in the container layout its copy out to the
// CM is its `followUp`. The command is shown as it is sent.
std::vector<workflow::StepRow> GetBackupSteps(
    const IPChangeConfig& cfg,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

StepResult ExecuteBackupStep(const IPChangeConfig& cfg, std::string_view id,
                             const ssh::ExecutorFactory& factory = ssh::NewExecutor);
// The eight steps as the console lists them.
std::vector<workflow::ListedStep> backupStepList();

std::vector<StepResult> ExecuteAllBackups(const IPChangeConfig& cfg,
                                          const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// A copy a backup made, as its step's result records it (see workflow/outcome.h); the dump's
// target is kDatabaseTarget.
inline constexpr std::string_view kDatabaseTarget = "database vl_dm";
// The backup that dumps the database.
inline constexpr std::string_view kDatabaseBackup = "1.8";
using workflow::BackupCopy;

// Where phase 1 keeps its copies on each server: a folder of root's own (mode 0700), and in it a
// fresh folder per backup made by `mktemp -d` ("<root>/<stamp>.XXXXXX"), so no other user of
// the server can foresee, make, read or swap a copy. The console shows the copies by the names
// the operator knows (in /tmp); the log and the record name the real paths.
inline constexpr std::string_view kBackupRoot = "/var/backups/tesk-ipchange";

// The copies backup `id` makes with time stamp `ts` in `folder` (size and checksum empty): 1.1
// the two cluster files the change rewrites, 1.2 to 1.7 their one file, 1.8 the dump on the CM.
// Without a folder, the names in /tmp the console shows (and copies made before the private
// folder had).
std::vector<BackupCopy> backupCopies(const IPChangeConfig& cfg, std::string_view id,
                                     const std::string& ts, const std::string& folder = {});

// Whether a record names a copy, and the place it is a copy of, that its backup makes of this
// cluster, on safe paths: only such copies are read back or put back, and only to the files the
// change rewrites.
bool isBackupsOwn(const IPChangeConfig& cfg, const BackupCopy& c);

// Why copy `c` can no longer be trusted (not a regular file, or not the size and checksum its
// backup recorded), read on the server; nothing when it still is the copy phase 1 made.
std::optional<Error> copyChanged(ssh::Executor& exec, const BackupCopy& c);

// The line a backup's output shows for a copy: "copy P of T: N bytes, sha256 H".
std::string copyLine(const BackupCopy& c);

// What a server says of a file now: whether it is a regular file, its size and checksum.
struct FileFacts {
  bool regular = false;
  std::string type;  // as stat names it ("regular file", "symbolic link", ...)
  std::uint64_t size = 0;
  std::string sha256;
  std::string owner;  // "user:group"
  std::string mode;   // octal, as stat's %a
};
// Reads the facts of `paths` with one command, as root; the error when any cannot be read. A
// symbolic link is not followed: it is not a regular file.
Result<std::vector<FileFacts>> readFileFacts(ssh::Executor& exec,
                                             const std::vector<std::string>& paths);
// The local SHA-256 of `data`, in lower-case hex.
std::string sha256Hex(std::string_view data);

// The backup steps in the order that undoes the change: the database, the Proxy's, the SBC's and
// the cluster's files, then the CM's in reverse.
const std::vector<std::string>& undoOrder();
// The backup's name as its table gives it ("备份 CM config.ini"), empty for an unknown ID.
std::string backupName(std::string_view id);

}  // namespace tesk::ipchange
