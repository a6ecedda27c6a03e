// Putting phase 1's copies back: one restore step per backup (the files it copied, or the
// database from its dump), and all of them in the order that undoes the change. A copy is used
// only while it is a regular file with the size and SHA-256 that its backup recorded; a file is
// written next to its place, given the owner and mode of the file it replaces, checked against
// the recorded checksum and only then moved into place, so a restore cut short never leaves half
// a file. The database is restored by the client reading the dump, the password on its standard
// input. Services are left as they are. Restoring twice gives the same files and rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ipchange/backup.h"
#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ssh/executor.h"

namespace tesk::ipchange {

// A restore step's ID for a backup ("1.2" -> "R1.2"), and back ("" for another ID).
std::string restoreId(std::string_view backupId);
std::string backupOfRestore(std::string_view restoreId);

struct RestoreOptions {
  // Put back a copy that already holds the new addresses (taken after the change rewrote its
  // file), which is otherwise refused.
  bool force = false;
};

// Puts back the copies of backup `backupId` among `copies` (phase 1's records). A backup without
// a recorded copy fails with "没有可用的备份记录"; a copy that holds the new addresses with
// "备份副本已含新地址" unless `options.force`.
StepResult RestoreBackup(const IPChangeConfig& cfg, std::string_view backupId,
                         const std::vector<BackupCopy>& copies, const RestoreOptions& options,
                         const ssh::ExecutorFactory& factory = ssh::NewExecutor);
StepResult RestoreBackup(const IPChangeConfig& cfg, std::string_view backupId,
                         const std::vector<BackupCopy>& copies,
                         const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Every backup that has a recorded copy, in undo order; one that fails does not stop the rest.
std::vector<StepResult> RestoreAll(const IPChangeConfig& cfg, const std::vector<BackupCopy>& copies,
                                   const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::ipchange
