#include "ipchange/preview.h"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/line_diff.h"
#include "core/rules.h"
#include "ipchange/config_update.h"
#include "ipchange/database.h"
#include "ipchange/masking.h"
#include "ipchange/servers.h"
#include "ipchange/version.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {
namespace {

using workflow::PhaseLog;
using workflow::StepConnection;

constexpr std::string_view kTag = "[变更预览]";
constexpr std::string_view kMadeTag = "[变更对比]";
// One list for both the dump command and the table views, so a table added here is dumped and
// compared; its order is the order of the views.
constexpr std::string_view kTables[] = {"cluster", "cluster_server_node", "cluster_domain_setting",
                                        "server_info"};

bool container(const IPChangeConfig& cfg) { return IsDockerDeployment(cfg.cmVersion); }

// One step connection per server (the course's own), opened when first asked for and closed
// with this.
class Connections {
 public:
  Connections(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory)
      : cfg_(cfg), factory_(factory) {}
  Result<ssh::Executor*> of(const std::string& server) {
    auto& c = open_[server];
    if (!c) c = std::make_unique<StepConnection>(factory_, serversOf(cfg_));
    auto exec = c->open(server);
    if (!exec) return fail(wrap(messageText(Message::of("sshFailed")), exec.error()));
    return exec;
  }

 private:
  const IPChangeConfig& cfg_;
  const ssh::ExecutorFactory& factory_;
  std::map<std::string, std::unique_ptr<StepConnection>> open_;
};

std::string diffOf(std::string_view before, std::string_view after, std::string_view beforeLabel,
                   std::string_view afterLabel) {
  return unifiedDiff(splitLines(before), splitLines(after), beforeLabel, afterLabel);
}

// The addresses of `before` that the file's substitutions leave as they are.
std::vector<UntouchedAddress> untouchedIn(std::string_view after, const std::vector<StepRow>& subs,
                                          const IPChangeConfig& cfg) {
  std::vector<UntouchedAddress> out;
  for (const auto& a : addressesIn(after)) {
    bool isNew = false;
    for (const auto& s : subs) isNew = isNew || a == s.newValue;
    if (isNew) continue;
    UntouchedAddress u{a, "other", {}};
    for (const auto& s : subs) {
      if (a != s.oldValue && a.find(s.oldValue) != std::string::npos) {
        u.why = "longer";
        u.old = s.oldValue;
        break;
      }
    }
    if (u.why == "other") {
      for (const auto* old : {&cfg.oldIPs.cm, &cfg.oldIPs.sbc, &cfg.oldIPs.proxy}) {
        if (!old->empty() && a == *old) u.why = "old", u.old = *old;
      }
      const InternalIPSet& in = cfg.internalIPs;
      for (const auto* own : {&in.cm, &in.sbc, &in.proxy, &in.hub}) {
        if (u.why == "other" && !own->empty() && a == *own) u.why = "internal";
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

// The files of 4.1 to 4.4, each once, with the sub-steps that rewrite it in their order.
std::vector<std::pair<FileView, std::vector<StepRow>>> filesOfTheChange(const IPChangeConfig& cfg) {
  std::vector<std::pair<FileView, std::vector<StepRow>>> files;
  for (const auto& s : allConfigSteps(cfg)) {
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) {
      return f.first.server == s.server && f.first.path == s.target;
    });
    if (it == files.end()) {
      FileView v;
      v.server = s.server;
      v.path = s.target;
      files.emplace_back(std::move(v), std::vector<StepRow>{});
      it = std::prev(files.end());
    }
    it->first.steps.push_back(s.id);
    it->second.push_back(s);
  }
  return files;
}

void previewFile(FileView& v, const std::vector<StepRow>& subs, const IPChangeConfig& cfg,
                 Connections& connections, const PhaseLog& log) {
  std::string expression;
  for (const auto& s : subs) {
    auto cmd = substitutionCommand(s, cfg);
    if (!cmd) {
      v.state = "refused";
      v.error = cmd.error().text();
      log("{} ({}): {}", v.path, v.server, v.error);
      return;
    }
    if (s.oldValue == s.newValue) continue;
    if (!expression.empty()) expression += ';';
    expression += wholeAddressSedExpression(s.oldValue, s.newValue);
  }
  auto exec = connections.of(v.server);
  Result<std::string> before = exec ? readRegularFile(**exec, v.path) : fail(exec.error());
  Result<std::string> after = before;
  // The same substitutions as the rewrite, written to standard output only.
  if (before && !expression.empty()) {
    after = (*exec)->ExecuteWith(fmt::format("sudo sed -E '{}' -- {}", expression, v.path),
                                 ssh::CommandOptions::WithMaxOutput(kMaxViewedFile));
  }
  if (!before || !after) {
    v.state = "failed";
    v.error = (!before ? before : after).error().text();
    log("{} ({}): 读取失败: {}", v.path, v.server, v.error);
    return;
  }
  v.diff = diffOf(*before, *after, fmt::format("{}:{} (now)", v.server, v.path),
                  fmt::format("{}:{} (after phase 4)", v.server, v.path));
  v.state = v.diff.empty() ? "unchanged" : "changes";
  v.untouched = untouchedIn(*after, subs, cfg);
  log("{} ({}): {}", v.path, v.server, v.diff.empty() ? "不变" : "将被修改");
}

// The client's batch output as rows of tab-separated fields, the header line dropped.
std::vector<std::vector<std::string>> batchRows(std::string_view output) {
  std::vector<std::vector<std::string>> rows;
  auto lines = splitLines(output);
  // Starts at 1 to pass over the header; empty output has no line at index 1 and gives no rows.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    size_t start = 0;
    const std::string& l = lines[i];
    while (true) {
      size_t tab = l.find('\t', start);
      // Empty fields are kept, so columns do not shift: "7", tab, tab, "B" gives "7", "" and "B".
      fields.push_back(l.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

void previewStatement(StatementView& v, const StepRow& step, const IPChangeConfig& cfg,
                      Result<ssh::Executor*> exec, const PhaseLog& log) {
  v.statement = BuildSQL(step, cfg);
  const PreviewQuery q = previewQueryOf(step, cfg);
  v.query = q.sql;
  if (q.sql.empty()) {
    v.error = messageText(Message::of("sqlBuildFailed"));
    return;
  }
  if (!exec) {
    v.error = exec.error().text();
    return;
  }
  auto out = queryMySQL(**exec, q.sql, cfg);
  if (!out) {
    v.error = out.error().text();
    log("{}: 查询失败: {}", v.id, v.error);
    return;
  }
  for (const auto& row : batchRows(*out)) {
    ++v.matched;
    if (q.deletes) {
      std::string whole;
      for (const auto& f : row) whole += (whole.empty() ? "" : "\t") + f;
      v.changes.push_back({whole, "*", whole, ""});
    } else if (row.size() >= 3 && row[1] != row[2]) {
      v.changes.push_back({fmt::format("{}={}", q.keyColumn, row[0]), q.column, row[1], row[2]});
    }
  }
  log("{}: 匹配 {} 行, 将修改 {} 行", v.id, v.matched, v.changes.size());
}

// The client reads its option file from standard input, so whoever runs this command must send
// mysqlOptionFile's text along. In the container form, docker's -i passes that input through to
// mysqldump.
std::string dumpCommand(const IPChangeConfig& cfg) {
  std::string tables;
  // Each name brings its own leading space, so the list can follow "vl_dm" directly in the formats
  // below.
  for (auto t : kTables) tables += fmt::format(" {}", t);
  // To standard output, in one transaction: nothing is locked or written.
  return container(cfg)
             ? fmt::format(
                   "sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin "
                   "-u root --single-transaction vl_dm{}",
                   tables)
             : fmt::format(
                   "sudo /vldata/server/cmenv/mysql/bin/mysqldump "
                   "--defaults-extra-file=/dev/stdin -u root --single-transaction vl_dm{}",
                   tables);
}

// A copy's bytes, trusted only while they are what phase 1 recorded.
Result<std::string> readCopy(const IPChangeConfig& cfg, ssh::Executor& exec, const BackupCopy& c) {
  // Comes first because the path from the record goes unquoted into a shell command further down.
  if (!isBackupsOwn(cfg, c)) {
    return fail(fmt::format("the record names {} for {}, which is not a copy phase 1 makes of this "
                            "cluster: it was not used",
                            c.copy, c.target),
                ErrorKind::InvalidInput);
  }
  // A link or a pipe put in its place is not read at all; the bytes are checked again below.
  if (auto changed = copyChanged(exec, c)) return fail(std::move(*changed));
  // The limit is 256 shifted left by 20 bits, 268435456 bytes, far above what the viewer reads of
  // a configuration file or not, since a copy may be a database dump.
  auto bytes = exec.ExecuteWith(fmt::format("sudo cat -- {}", c.copy),
                                ssh::CommandOptions::WithMaxOutput(std::size_t{256} << 20));
  if (!bytes) return fail(bytes.error());
  // Checks the very bytes that are returned, so a copy replaced after the check above is caught as
  // well.
  if (bytes->size() != c.size || sha256Hex(*bytes) != c.sha256) {
    return fail(fmt::format("the copy {} is no longer the one phase 1 made ({} bytes, sha256 {}): "
                            "it was not used",
                            c.copy, c.size, c.sha256),
                ErrorKind::InvalidInput);
  }
  return bytes;
}

}  // namespace

// Collects runs of digits and dots with at least three dots, each once, in order of first
// appearance. "1.2.3" has two dots and is dropped. Numbers are not checked for range, and a run
// with more than three dots is kept whole.
std::vector<std::string> addressesIn(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    std::string run(text.substr(i, end - i));
    while (!run.empty() && run.back() == '.') run.pop_back();
    // A dot that ends a sentence has been cut off by now, so it does not count towards the three.
    if (std::count(run.begin(), run.end(), '.') >= 3 && run.find("..") == std::string::npos &&
        std::find(out.begin(), out.end(), run) == out.end()) {
      out.push_back(run);
    }
    // Goes on after the whole run, so the tail of a longer run is not read as an address of its
    // own.
    i = end;
  }
  return out;
}

std::vector<std::string> dumpRows(std::string_view dump, std::string_view table) {
  // Each INSERT of the table, its rows on its own line or (newer dump tools) one a line after
  // it, up to the semicolon that ends it outside a quoted value.
  std::vector<std::string> rows;
  const std::string head = fmt::format("INSERT INTO `{}` VALUES", table);
  size_t at = 0;
  while ((at = dump.find(head, at)) != std::string_view::npos) {
    // The text counts as a statement only at the start of a line; elsewhere it is taken for part
    // of something else, such as a stored value.
    if (at > 0 && dump[at - 1] != '\n') {
      at += head.size();
      continue;
    }
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    size_t i = at + head.size();
    for (; i < dump.size(); ++i) {
      const char c = dump[i];
      if (quoted) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. A doubled quote needs no case: it closes the value and opens it again at once.
        if (c == '\\') {
          ++i;
        } else if (c == '\'') {
          quoted = false;
        }
        continue;
      }
      if (c == '\'') {
        quoted = true;
      } else if (c == '(') {
        // Only the outermost bracket starts a row, so brackets nested inside it stay part of that
        // row.
        if (depth++ == 0) start = i;
      } else if (c == ')' && depth > 0 && --depth == 0) {
        // The row keeps its brackets: (1,'a;b'),(2,'c)'); gives (1,'a;b') and (2,'c)'), since the
        // semicolon and bracket inside quotes are passed over.
        rows.emplace_back(dump.substr(start, i - start + 1));
      } else if (c == ';' && depth == 0) {
        break;
      }
    }
    // The search resumes where this statement ended, so text inside its values is not searched for
    // another head.
    at = i;
  }
  return rows;
}

ChangeView PreviewChanges(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  const PhaseLog log(kTag);
  log.line("开始预览第 4 阶段的修改 (只读)");
  ChangeView view;
  Connections connections(cfg, factory);
  for (auto& [file, subs] : filesOfTheChange(cfg)) {
    previewFile(file, subs, cfg, connections, log);
    view.files.push_back(std::move(file));
  }
  // Unlike the updates, the home directory is not prepared: the preview writes nothing.
  Result<ssh::Executor*> cm = connections.of("CM");
  for (const auto& step : GetDatabaseUpdateSteps()) {
    StatementView v;
    v.id = step.id;
    v.table = step.target;
    previewStatement(v, step, cfg, cm, log);
    view.statements.push_back(std::move(v));
  }
  log.line("预览完成");
  return view;
}

ChangeView ChangesMade(const IPChangeConfig& cfg, const std::vector<BackupCopy>& copies,
                       const ssh::ExecutorFactory& factory) {
  const PhaseLog log(kMadeTag);
  log.line("开始对比第 4 阶段前后的内容 (只读)");
  ChangeView view;
  Connections connections(cfg, factory);
  for (const auto& c : copies) {
    // The database dump is among the copies too, but it is compared table by table after the
    // files.
    if (c.target == kDatabaseTarget) continue;
    FileView v;
    v.server = c.server;
    v.path = c.target;
    v.copy = c.copy;
    // Here the entry names the backup that made the copy, not the sub-steps as in the preview.
    v.steps = {c.backupId};
    auto exec = connections.of(c.server);
    Result<std::string> before = exec ? readCopy(cfg, **exec, c) : fail(exec.error());
    // The present file is read only once the copy has passed its checks; otherwise the copy's
    // error is carried on.
    Result<std::string> now = before ? readRegularFile(**exec, c.target) : before;
    if (!before || !now) {
      v.state = "failed";
      v.error = (!before ? before : now).error().text();
      log("{} ({}): {}", v.path, v.server, v.error);
    } else {
      v.diff = diffOf(*before, *now, fmt::format("{}:{} (copy of phase 1)", c.server, c.copy),
                      fmt::format("{}:{} (now)", c.server, c.target));
      v.state = v.diff.empty() ? "unchanged" : "changes";
      log("{} ({}): {}", v.path, v.server, v.diff.empty() ? "未改变" : "已改变");
    }
    view.files.push_back(std::move(v));
  }
  auto dump = std::find_if(copies.begin(), copies.end(),
                           [](const BackupCopy& c) { return c.target == kDatabaseTarget; });
  // Without a recorded dump the view has files only, and its `dump` and `tables` stay empty.
  if (dump == copies.end()) return view;
  view.dump = dump->copy;
  auto cm = connections.of("CM");
  Result<std::string> before = cm ? readCopy(cfg, **cm, *dump) : fail(cm.error());
  Result<std::string> now = before;
  if (before) {
    now = (*cm)->ExecuteWith(dumpCommand(cfg),
                             ssh::CommandOptions::WithInput(mysqlOptionFile(cfg.mysqlPassword)));
    // The password went along with this command, so it is masked in the error text before that
    // reaches the view and the log; the kind of error is kept.
    if (!now) now = fail(maskPassword(now.error().text(), cfg.mysqlPassword), now.error().kind());
  }
  // Both dumps are fetched once and serve all the tables, so one failure marks each of them as
  // failed with the same text.
  for (auto t : kTables) {
    TableView v;
    v.table = t;
    if (!before || !now) {
      v.state = "failed";
      v.error = (!before ? before : now).error().text();
    } else {
      // Compares row by row, not the dump's own lines: an INSERT may hold many rows on one line,
      // and text outside the INSERTs does not count as a change.
      v.diff = unifiedDiff(dumpRows(*before, t), dumpRows(*now, t),
                           fmt::format("vl_dm.{} (dump of phase 1)", t),
                           fmt::format("vl_dm.{} (now)", t));
      v.state = v.diff.empty() ? "unchanged" : "changes";
    }
    log("vl_dm.{}: {}", t, v.state == "failed" ? v.error : v.state);
    view.tables.push_back(std::move(v));
  }
  return view;
}

void to_json(nlohmann::ordered_json& j, const UntouchedAddress& v) {
  j = {{"address", v.address}, {"why", v.why}, {"old", v.old}};
}
// Text that comes from the servers passes through toValidUtf8, because the JSON library's dump
// throws on invalid UTF-8 by default. The same holds for the conversions below.
void to_json(nlohmann::ordered_json& j, const FileView& v) {
  j = {{"server", v.server},
       {"path", v.path},
       {"steps", v.steps},
       {"state", v.state},
       {"diff", toValidUtf8(v.diff)},
       {"error", toValidUtf8(v.error)},
       {"untouched", v.untouched},
       {"copy", v.copy}};
}
void to_json(nlohmann::ordered_json& j, const RowChange& v) {
  j = {{"row", toValidUtf8(v.row)},
       {"column", v.column},
       {"before", toValidUtf8(v.before)},
       {"after", toValidUtf8(v.after)}};
}
void to_json(nlohmann::ordered_json& j, const StatementView& v) {
  j = {{"id", v.id},
       {"table", v.table},
       {"statement", v.statement},
       {"query", v.query},
       {"matched", v.matched},
       {"changes", v.changes},
       {"error", toValidUtf8(v.error)}};
}
void to_json(nlohmann::ordered_json& j, const TableView& v) {
  j = {{"table", v.table},
       {"state", v.state},
       {"diff", toValidUtf8(v.diff)},
       {"error", toValidUtf8(v.error)}};
}
// The lists are converted element by element through the overloads above.
void to_json(nlohmann::ordered_json& j, const ChangeView& v) {
  j = {{"files", v.files}, {"statements", v.statements}, {"tables", v.tables}, {"dump", v.dump}};
}

// Writes files, then statements, then tables; a section whose list is empty leaves no trace, so
// one function serves both kinds of view.
std::string changeViewText(const ChangeView& v) {
  std::string out;
  for (const auto& f : v.files) {
    out += fmt::format("== {} {} [{}]: {}\n", f.server, f.path, fmt::join(f.steps, " "), f.state);
    if (!f.error.empty()) out += fmt::format("   {}\n", f.error);
    out += f.diff;
    for (const auto& u : f.untouched) {
      // The words tested here are those untouchedIn sets; a new reason needs a branch, or it is
      // shown as "not an address of the change".
      out += u.why == "longer"
                 ? fmt::format("   left as it is: {} (longer than {})\n", u.address, u.old)
             : u.why == "old"
                 ? fmt::format(
                       "   left as it is: {} (an old address no rewrite of this file replaces)\n",
                       u.address)
             : u.why == "internal"
                 ? fmt::format("   left as it is: {} (a private address, which the change keeps)\n",
                               u.address)
                 : fmt::format("   left as it is: {} (not an address of the change)\n", u.address);
    }
  }
  for (const auto& s : v.statements) {
    out += fmt::format("== {} vl_dm.{}: {} of {} matching rows change\n   {}\n", s.id, s.table,
                       s.changes.size(), s.matched, s.statement);
    if (!s.error.empty()) out += fmt::format("   {}\n", s.error);
    for (const auto& c : s.changes) {
      // Both tests are needed: an update that writes an empty value also has an empty `after`, but
      // it names a real column.
      out += c.after.empty() && c.column == "*"
                 ? fmt::format("   delete: {}\n", c.row)
                 : fmt::format("   {}: {}: {} -> {}\n", c.row, c.column, c.before, c.after);
    }
  }
  for (const auto& t : v.tables) {
    out += fmt::format("== vl_dm.{}: {}\n", t.table, t.state);
    if (!t.error.empty()) out += fmt::format("   {}\n", t.error);
    out += t.diff;
  }
  return out;
}

}  // namespace tesk::ipchange
