// Step 4.5 of the change: the public addresses in the CM's management database `vl_dm`, eight
// fixed statements run through the MySQL client on the CM (inside the "mysql" container, or the
// client on the host), singly or as one group whose tables are written side by side; and the
// read-only view of the four tables behind the console's database viewer. Calls keep nothing and
// may run on any threads.
//
// The password goes to the client on its standard input, as an option file, and nowhere else:
// no command line carries it, and logs and results show the SQL statement only. The `domains`
// column is rewritten with whole addresses only (a regular-expression replacement, so
// 198.51.100.115 survives a change of 198.51.100.11); a server without REGEXP_REPLACE (MySQL
// before 8.0) rejects the statement itself, which leaves the column as it was, and the step says
// so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipchange/records.h"
#include "ipchange/step_result.h"
#include "ssh/executor.h"
#include "workflow/plan.h"
#include "workflow/step_row.h"

namespace tesk::ipchange {

using workflow::StepRow;

// The eight statements, 4.5.1 to 4.5.8, on the CM: each row's `command` is its statement's
// template, its `target` the table it writes.
std::vector<StepRow> GetDatabaseUpdateSteps();

// The tables the viewer may read, in order: the one list, which the page's table list and the
// viewer's check both read.
const std::vector<std::string>& viewableTables();

// The filled statement, or an empty text for an unknown ID or a value that is not a dotted IPv4
// address.
std::string BuildSQL(const StepRow& step, const IPChangeConfig& cfg);

// The shell command that runs one statement. It carries no password: the client reads it from
// the option file `mysqlOptionFile` gives, sent on its standard input.
std::string buildMySQLCmd(std::string_view sql, bool container);

// The read-only query that finds the rows statement `step` changes, with the statement's own
// condition: its columns are the row's key, the value now and the value the statement writes
// (for 4.5.8, which deletes, every column of the row). Empty for an unknown ID or a bad value.
struct PreviewQuery {
  std::string sql;
  std::string keyColumn;
  std::string column;
  bool deletes = false;
};
PreviewQuery previewQueryOf(const StepRow& step, const IPChangeConfig& cfg);

// One read-only statement through the client on the CM, its output as the client prints it in
// batch mode (a header line, then a line per row, tab-separated); an error's text is masked.
Result<std::string> queryMySQL(ssh::Executor& exec, std::string_view sql,
                               const IPChangeConfig& cfg);

// Prepares the service account's home directory on the CM; only logs its outcome.
void ensureHomeDirectory(ssh::Executor& exec);

// The group step 4.5 as the console lists it.
std::vector<workflow::ListedStep> databaseStepList();

// "4.5" runs the group, any of "4.5.1" to "4.5.8" that statement alone.
StepResult ExecuteDatabaseUpdate(const IPChangeConfig& cfg, std::string_view id,
                                 const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The eight statements singly, one connection each.
std::vector<StepResult> UpdateDatabase(const IPChangeConfig& cfg,
                                       const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The whole table in the client's vertical layout; only the four viewable tables.
Result<std::string> QueryDatabaseTable(const IPChangeConfig& cfg, std::string_view table,
                                       const ssh::ExecutorFactory& factory = ssh::NewExecutor);

}  // namespace tesk::ipchange
