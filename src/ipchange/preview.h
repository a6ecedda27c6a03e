// What phase 4 will change, and what it changed, shown before and after it runs. Read-only on
// every server: files are read with `cat` and the change's own substitutions are run with their
// output to standard output (never in place); the database is read with SELECT statements of the
// same conditions as the updates, and with a dump to standard output. Calls keep nothing and may
// run on any threads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ipchange/backup.h"
#include "ipchange/records.h"
#include "ssh/executor.h"

namespace tesk::ipchange {

// An address in a file that the rewrite leaves as it is.
struct UntouchedAddress {
  std::string address;
  // "longer" (an old address of this file's rewrite is part of it), "old" (an old address of
  // the change that no substitution of this file replaces), "internal" (a private address of
  // the record, which the change keeps) or "other".
  std::string why;
  // For "longer" and "old": the old address concerned.
  std::string old;
};

// One file: its lines as a unified diff, or why there is none.
struct FileView {
  std::string server;
  std::string path;
  // The sub-steps (preview) or the backup (what changed) it belongs to.
  std::vector<std::string> steps;
  // "changes", "unchanged", "refused" (the rewrite would refuse the file), "failed" (it could not
  // be read, or its copy is no longer the one phase 1 made).
  std::string state;
  std::string diff;
  std::string error;
  // Preview: the addresses left alone; what changed: the copy it was compared with.
  std::vector<UntouchedAddress> untouched;
  std::string copy;
};

// A value a statement of 4.5 will change.
struct RowChange {
  std::string row;  // the row as the statement's condition names it ("ip=192.0.2.12")
  std::string column;
  std::string before;
  std::string after;  // empty for a row the statement deletes
};

struct StatementView {
  std::string id;
  std::string table;
  std::string statement;
  // The read-only query the rows were found with.
  std::string query;
  int matched = 0;
  std::vector<RowChange> changes;
  std::string error;
};

// A table against its copy in the dump (what changed): a unified diff of its rows as the dump
// writes them.
struct TableView {
  std::string table;
  std::string state;  // "changes", "unchanged", "failed"
  std::string diff;
  std::string error;
};

struct ChangeView {
  std::vector<FileView> files;
  std::vector<StatementView> statements;  // preview
  std::vector<TableView> tables;          // what changed
  std::string dump;                       // what changed: the dump compared with
};

// The preview of phase 4 on the cluster as it is now.
ChangeView PreviewChanges(const IPChangeConfig& cfg,
                          const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// Each file phase 4 rewrites against its copy in `copies` (as phase 1 recorded them), and each
// table against the dump; a copy whose size or checksum is no longer the recorded one is not
// compared.
ChangeView ChangesMade(const IPChangeConfig& cfg, const std::vector<BackupCopy>& copies,
                       const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The rows of one table as a dump of it inserts them, one "(...)" per row, in the dump's order.
std::vector<std::string> dumpRows(std::string_view dump, std::string_view table);

// The dotted addresses (four or more groups of digits) in `text`, each once, in order.
std::vector<std::string> addressesIn(std::string_view text);

void to_json(nlohmann::ordered_json& j, const UntouchedAddress& v);
void to_json(nlohmann::ordered_json& j, const FileView& v);
void to_json(nlohmann::ordered_json& j, const RowChange& v);
void to_json(nlohmann::ordered_json& j, const StatementView& v);
void to_json(nlohmann::ordered_json& j, const TableView& v);
void to_json(nlohmann::ordered_json& j, const ChangeView& v);

// The view as plain text, for the command line.
std::string changeViewText(const ChangeView& v);

}  // namespace tesk::ipchange
