#include "ipchange/database.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/rules.h"
#include "ipchange/masking.h"
#include "ipchange/servers.h"
#include "ipchange/version.h"
#include "workflow/step_course.h"

namespace tesk::ipchange {
namespace {

using workflow::CourseStep;
using workflow::Found;
using workflow::Phase;
using workflow::PhaseLog;
using workflow::Ran;

constexpr std::string_view kTag = "[数据库更新]";
constexpr std::string_view kQueryTag = "[数据库查询]";

// How many tables of the group are written at once, each statement over a channel of its own.
constexpr size_t kTablesAtOnce = 4;

constexpr std::string_view kDomainsTemplate =
    "UPDATE vl_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, '%s', '%s') "
    "WHERE ip='%s';";

// The whole-address pattern for REGEXP_REPLACE (PCRE on MariaDB, ICU on MySQL 8): no digit or
// dot before the address, no digit after it (past any dots ending a sentence). Dots are written
// as [.] so the statement needs no backslash, which the shell and the SQL literal would each
// take one of.
std::string wholeAddressPattern(std::string_view ip) {
  std::string escaped;
  for (char c : ip) {
    if (c == '.') {
      escaped += "[.]";
    } else {
      escaped += c;
    }
  }
  return fmt::format("(?<![0-9.]){}(?![.]*[0-9])", escaped);
}

// The placeholder values of a statement, in order; empty for an unknown ID.
std::optional<std::vector<std::string>> valuesOf(std::string_view id, const IPChangeConfig& c) {
  const IPSet& o = c.oldIPs;
  const IPSet& n = c.newIPs;
  const InternalIPSet& i = c.internalIPs;
  if (id == "4.5.1") return std::vector<std::string>{n.sbc, i.sbc};
  if (id == "4.5.2") return std::vector<std::string>{o.sbc, n.sbc, i.sbc};
  if (id == "4.5.3") return std::vector<std::string>{o.proxy, n.proxy, i.proxy};
  if (id == "4.5.4") return std::vector<std::string>{o.sbc, n.sbc, i.hub};
  if (id == "4.5.5") return std::vector<std::string>{n.sbc};
  if (id == "4.5.6") return std::vector<std::string>{n.proxy};
  if (id == "4.5.7") return std::vector<std::string>{n.cm};
  if (id == "4.5.8") return std::vector<std::string>{};
  return std::nullopt;
}

bool rewritesDomains(std::string_view id) {
  return id == "4.5.2" || id == "4.5.3" || id == "4.5.4";
}

// The outcome of one client run: the run's failure, output mentioning "error" in any case, or
// success. A failure's text is masked, so a shell or client that echoes its command line in an
// error cannot leak the password; the output is the data itself and is kept as it came.
struct Judged {
  enum Kind { RunFailed, SqlError, Ok } kind = Ok;
  std::string output;
  std::optional<Error> error;
};

Judged judge(const Result<std::string>& run, std::string_view password, std::string_view id) {
  Judged j;
  if (!run) {
    j.kind = Judged::RunFailed;
    Error e(maskPassword(run.error().text(), password), run.error().kind());
    // MySQL before 8.0 names the missing function, or, without a default database (the
    // statements name their tables in full), says only "No database selected" for it.
    const std::string lower = toLowerAscii(e.text());
    if (rewritesDomains(id) && (lower.find("regexp_replace") != std::string::npos ||
                                lower.find("no database selected") != std::string::npos)) {
      e = wrap(
          "the database server has no REGEXP_REPLACE (MySQL before 8.0): the statement was "
          "refused and the domains column left unchanged, since a plain REPLACE would also "
          "rewrite longer addresses that begin with the old one; update it by hand",
          e);
    }
    j.error = e;
    return j;
  }
  j.output = *run;
  if (toLowerAscii(j.output).find("error") != std::string::npos) {
    j.kind = Judged::SqlError;
    j.error = Error("SQL execution error", ErrorKind::CommandFailed);
  }
  return j;
}

// "a, b, c and d".
std::string inWords(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

bool container(const IPChangeConfig& cfg) { return IsDockerDeployment(cfg.cmVersion); }

// One statement through the client, the password on its standard input.
Result<std::string> runMySQL(ssh::Executor& exec, std::string_view sql, const IPChangeConfig& cfg) {
  return exec.ExecuteWith(buildMySQLCmd(sql, container(cfg)),
                          ssh::CommandOptions::WithInput(mysqlOptionFile(cfg.mysqlPassword)));
}

// The group step the console runs: the eight statements, the tables side by side.
StepRow databaseGroup() {
  return {.id = "4.5",
          .name = "更新数据库",
          .server = "CM",
          .key = "updateDatabase",
          .members = GetDatabaseUpdateSteps()};
}

// The statement as the course runs it; a statement that cannot be built is refused.
CourseStep courseStep(const StepRow& s, const IPChangeConfig& cfg) {
  CourseStep c;
  c.id = s.id;
  c.name = s.name;
  c.server = s.server;
  const std::string sql = BuildSQL(s, cfg);
  if (sql.empty()) {
    c.rejected = Error();  // no error text: the statement simply cannot be built
  } else {
    c.command = buildMySQLCmd(sql, container(cfg));
    c.input = mysqlOptionFile(cfg.mysqlPassword);
    c.hide = passwordMask(cfg.mysqlPassword);
    c.shown = sql;
  }
  return c;
}

// The statement's outcome logged and turned into the course's terms.
Ran ranOf(Judged j, const CourseStep& step, const PhaseLog& log) {
  switch (j.kind) {
    case Judged::RunFailed:
      log("执行失败: {}, 输出: {}", j.error->text(), j.output);
      return Ran{false, std::move(j.output), j.error, {}, {}};
    case Judged::SqlError: {
      log("SQL 执行出错: {}", j.output);
      std::string entry = fmt::format("SQL 错误: {}", j.output);
      return Ran{false, std::move(j.output), j.error, {}, {}, std::move(entry)};
    }
    case Judged::Ok:
      break;
  }
  log("执行成功: {}", step.id);
  return Ran{true, std::move(j.output), std::nullopt, {}, {}};
}

// A statement run alone: the home directory is prepared on its own connection first.
Phase databasePhase(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = kTag;
  p.servers = serversOf(cfg);
  p.successMessage = Message::of("databaseUpdated");
  p.failureMessage = Message::of("databaseUpdateFailed");
  p.commandLabel = "SQL 语句";
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.find = [&cfg](std::string_view id) -> Found {
    const auto rows = GetDatabaseUpdateSteps();
    if (const StepRow* row = workflow::findRow(rows, id)) return courseStep(*row, cfg);
    return std::unexpected(std::nullopt);
  };
  p.introduce = [](const CourseStep& step, const PhaseLog& log) {
    const auto rows = GetDatabaseUpdateSteps();
    log("{} - {} (表: {})", step.id, step.name, workflow::findRow(rows, step.id)->target);
  };
  p.refuse = [](const CourseStep& step, StepResult& result, const PhaseLog& log) {
    const Message buildFailed = Message::of("sqlBuildFailed");
    log("{}: {}", messageText(buildFailed), step.id);
    result.Complete(false, buildFailed, std::string(), step.rejected);
  };
  p.run = [&cfg](ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
    ensureHomeDirectory(exec);
    log.line("执行 MySQL 命令");
    return ranOf(judge(sendCommand(exec, step, step.command), cfg.mysqlPassword, step.id), step,
                 log);
  };
  return p;
}

// The group: one connection per table (a channel of the same one where connections are shared),
// the first opened before any statement, so that a server out of reach fails the group once,
// and the home directory prepared on it once; each statement is logged as "SQL".
Phase memberPhase(const IPChangeConfig& cfg, const ssh::ExecutorFactory& factory) {
  Phase p = databasePhase(cfg, factory);
  p.commandLabel = "SQL";
  p.run = [&cfg](ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
    return ranOf(judge(exec.ExecuteWith(step.command, ssh::CommandOptions::WithInput(step.input)),
                       cfg.mysqlPassword, step.id),
                 step, log);
  };
  return p;
}

workflow::GroupCourse groupCourse(const IPChangeConfig& cfg) {
  workflow::GroupCourse how;
  how.form = [&cfg](const StepRow& member) { return courseStep(member, cfg); };
  how.atOnce = kTablesAtOnce;
  how.membersAre = "个 SQL";
  how.title = "批量数据库更新";
  how.titleCounts = "个 SQL";
  how.doneCounts = "个 SQL";
  how.message = [](std::size_t done, std::size_t total) -> KeyedText {
    return Message::of("databaseUpdatesDone",
                       {{"done", std::to_string(done)}, {"total", std::to_string(total)}});
  };
  how.prepare = [](ssh::Executor& exec) { ensureHomeDirectory(exec); };
  return how;
}

}  // namespace

std::vector<StepRow> GetDatabaseUpdateSteps() {
  const auto statement = [](const char* id, const char* name, const char* table,
                            std::string_view sql) {
    return StepRow{
        .id = id, .name = name, .server = "CM", .command = std::string(sql), .target = table};
  };
  return {
      statement("4.5.1", "更新 cluster 表 - public_ip", "cluster",
                "UPDATE vl_dm.cluster SET public_ip='%s' WHERE intranet_ip='%s';"),
      statement("4.5.2", "更新 cluster_server_node 表 - domains (SBC)", "cluster_server_node",
                kDomainsTemplate),
      statement("4.5.3", "更新 cluster_server_node 表 - domains (Proxy)", "cluster_server_node",
                kDomainsTemplate),
      statement("4.5.4", "更新 cluster_server_node 表 - domains (Hub)", "cluster_server_node",
                kDomainsTemplate),
      statement("4.5.5", "更新 cluster_domain_setting 表 - ip (SBC)", "cluster_domain_setting",
                "UPDATE vl_dm.cluster_domain_setting SET ip='%s' WHERE domain_mark='sbc';"),
      statement("4.5.6", "更新 cluster_domain_setting 表 - ip (Proxy)", "cluster_domain_setting",
                "UPDATE vl_dm.cluster_domain_setting SET ip='%s' WHERE domain_mark='proxy';"),
      statement("4.5.7", "更新 cluster_domain_setting 表 - ip (CM)", "cluster_domain_setting",
                "UPDATE vl_dm.cluster_domain_setting SET ip='%s' WHERE domain_mark='vcm';"),
      statement("4.5.8", "清空 server_info 表", "server_info", "DELETE FROM vl_dm.server_info;"),
  };
}

const std::vector<std::string>& viewableTables() {
  static const std::vector<std::string> tables = {"cluster", "cluster_server_node",
                                                  "cluster_domain_setting", "server_info"};
  return tables;
}

std::string BuildSQL(const StepRow& step, const IPChangeConfig& cfg) {
  auto values = valuesOf(step.id, cfg);
  if (!values) return {};
  for (const auto& v : *values) {
    if (!isValidIPv4(v)) return {};
  }
  // The domains statements search for the old address as a whole address, not as text.
  if (rewritesDomains(step.id)) (*values)[0] = wholeAddressPattern((*values)[0]);
  std::string out;
  size_t next = 0;
  std::string_view t = step.command;
  for (size_t pos = 0; pos < t.size();) {
    if (t.compare(pos, 2, "%s") == 0 && next < values->size()) {
      out += (*values)[next++];
      pos += 2;
    } else {
      out += t[pos++];
    }
  }
  return out;
}

PreviewQuery previewQueryOf(const StepRow& step, const IPChangeConfig& cfg) {
  auto values = valuesOf(step.id, cfg);
  if (!values) return {};
  for (const auto& v : *values) {
    if (!isValidIPv4(v)) return {};
  }
  const auto& v = *values;
  if (step.id == "4.5.1") {
    return {fmt::format("SELECT intranet_ip, public_ip, '{}' FROM vl_dm.cluster WHERE "
                        "intranet_ip='{}';",
                        v[0], v[1]),
            "intranet_ip", "public_ip", false};
  }
  if (rewritesDomains(step.id)) {
    return {fmt::format("SELECT ip, domains, REGEXP_REPLACE(domains, '{}', '{}') FROM "
                        "vl_dm.cluster_server_node WHERE ip='{}';",
                        wholeAddressPattern(v[0]), v[1], v[2]),
            "ip", "domains", false};
  }
  static const std::pair<std::string_view, std::string_view> marks[] = {
      {"4.5.5", "sbc"}, {"4.5.6", "proxy"}, {"4.5.7", "vcm"}};
  for (const auto& [id, mark] : marks) {
    if (step.id == id) {
      return {fmt::format("SELECT domain_mark, ip, '{}' FROM vl_dm.cluster_domain_setting WHERE "
                          "domain_mark='{}';",
                          v[0], mark),
              "domain_mark", "ip", false};
    }
  }
  if (step.id == "4.5.8") return {"SELECT * FROM vl_dm.server_info;", "", "", true};
  return {};
}

Result<std::string> queryMySQL(ssh::Executor& exec, std::string_view sql,
                               const IPChangeConfig& cfg) {
  Judged j = judge(runMySQL(exec, sql, cfg), cfg.mysqlPassword, "");
  if (j.kind == Judged::RunFailed) return fail(*j.error);
  if (j.kind == Judged::SqlError) {
    return fail(fmt::format("SQL 执行错误: {}", j.output), ErrorKind::CommandFailed);
  }
  return std::move(j.output);
}

std::string buildMySQLCmd(std::string_view sql, bool container) {
  if (container) {
    return fmt::format(
        "sudo docker exec -i mysql mysql --defaults-extra-file=/dev/stdin -u root -e \"{}\"", sql);
  }
  return fmt::format(
      "sudo /vldata/server/cmenv/mysql/bin/mysql --defaults-extra-file=/dev/stdin -u root -e "
      "\"{}\"",
      sql);
}

void ensureHomeDirectory(ssh::Executor& exec) {
  const PhaseLog log(kTag);
  log.line("检查并创建家目录");
  auto r =
      exec.Execute("sudo mkdir -p /home/velmora && sudo chown -R velmora:velmora /home/velmora");
  if (!r) {
    log("创建家目录失败: {}, 输出: {}", r.error().text(), "");
  } else {
    log.line("家目录准备完成");
  }
}

StepResult ExecuteDatabaseUpdate(const IPChangeConfig& cfg, std::string_view id,
                                 const ssh::ExecutorFactory& factory) {
  if (const StepRow group = databaseGroup(); id == group.id) {
    return workflow::runGroup(memberPhase(cfg, factory), group, groupCourse(cfg));
  }
  return workflow::runStep(databasePhase(cfg, factory), id);
}

std::vector<workflow::ListedStep> databaseStepList() { return workflow::listed({databaseGroup()}); }

std::vector<StepResult> UpdateDatabase(const IPChangeConfig& cfg,
                                       const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& s : GetDatabaseUpdateSteps()) ids.push_back(s.id);
  return workflow::runAll(ids, cfg, [&](IPChangeConfig copy, std::string id) {
    return ExecuteDatabaseUpdate(copy, id, factory);
  });
}

Result<std::string> QueryDatabaseTable(const IPChangeConfig& cfg, std::string_view table,
                                       const ssh::ExecutorFactory& factory) {
  const PhaseLog log(kQueryTag);
  log("查询表: {}", table);
  const auto& tables = viewableTables();
  if (std::find(tables.begin(), tables.end(), table) == tables.end()) {
    return fail(fmt::format("table \"{}\" cannot be viewed: only {} can", toValidUtf8(table),
                            inWords(tables)),
                ErrorKind::InvalidInput);
  }
  auto exec = factory(cfg.cmServer);
  if (!exec) {
    log("{}", messageText(Message::of("sshFailedWith", {{"detail", exec.error().text()}})));
    return fail(wrap(messageText(Message::of("sshFailed")), exec.error()));
  }
  ensureHomeDirectory(**exec);
  const std::string sql = fmt::format("SELECT * FROM vl_dm.{}\\G", table);
  log("SQL: {}", sql);
  Judged j = judge(runMySQL(**exec, sql, cfg), cfg.mysqlPassword, "");
  (void)(*exec)->Close();
  switch (j.kind) {
    case Judged::RunFailed:
      log("查询失败: {}, 输出: {}", j.error->text(), j.output);
      return fail(wrap("查询失败", *j.error));
    case Judged::SqlError:
      log("SQL 执行出错: {}", j.output);
      return fail(fmt::format("SQL 执行错误: {}", j.output), ErrorKind::CommandFailed);
    case Judged::Ok:
      break;
  }
  log("查询成功，返回 {} 字节数据", j.output.size());
  return std::move(j.output);
}

}  // namespace tesk::ipchange
