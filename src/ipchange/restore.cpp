/*
 * Turns one backup's recorded copies into a restore step and runs it. RestoreBackup builds a Phase
 * whose `find` checks the records and composes the command, and whose `run` takes the file or the
 * database route. Files are all checked first, then installed one at a time and read back; a dump
 * is loaded into a scratch database, counted and swapped into vl_dm. The Phase holds references to
 * the caller's config and copies, so it must be used while both live, as RestoreBackup does.
 */
#include "ipchange/restore.h"

#include <algorithm>
#include <array>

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

constexpr std::string_view kTag = "[恢复]";

std::vector<BackupCopy> copiesOf(std::string_view backupId, const std::vector<BackupCopy>& all) {
  std::vector<BackupCopy> out;
  for (const auto& c : all) {
    if (c.backupId == backupId) out.push_back(c);
  }
  return out;
}

// A database backup is a single record whose target is kDatabaseTarget. `find` and `run` both ask
// this, so the command shown and the route taken agree.
bool isDatabase(const std::vector<BackupCopy>& copies) {
  return copies.size() == 1 && copies[0].target == kDatabaseTarget;
}

// The file is written beside its place, given the replaced file's owner and mode, its checksum
// checked against the recorded one and moved into place in one rename, all in one root shell:
// nothing can change the file between the check and the rename, and a file that is not the copy
// phase 1 made leaves the target untouched. The beside-file is removed when anything fails.
std::string installCommand(const BackupCopy& c) {
  // The beside-file shares the target's directory, so `mv` can replace the target by a rename:
  // `/etc/x.conf` is prepared as `/etc/x.conf.tesk-restore`. When the target does not exist, the
  // owner and mode steps are skipped and the rest goes on.
  const std::string next = c.target + ".tesk-restore";
  return fmt::format(
      "sudo bash -c 'cp -f -- {0} {1} && {{ ! test -e {2} || {{ chown --reference={2} -- {1} && "
      "chmod --reference={2} -- {1}; }}; }} && echo \"{3}  {1}\" | sha256sum -c --status - && "
      "mv -f -- {1} {2} || {{ rm -f -- {1}; false; }}'",
      c.copy, next, c.target, c.sha256);
}

// Takes the text between the last underscore and the last dot: `/tmp/backdb_0815.sql` gives
// `0815`. A name without that shape gives `copy`, so a container path can still be built from it.
std::string stampOf(const BackupCopy& c) {
  // "/tmp/backdb_STAMP.sql"
  const size_t us = c.copy.rfind('_');
  const size_t dot = c.copy.rfind('.');
  return us == std::string::npos || dot == std::string::npos || dot < us
             ? std::string("copy")
             : c.copy.substr(us + 1, dot - us - 1);
}

std::string inContainer(const BackupCopy& c) {
  return fmt::format("/tmp/tesk_restore_{}.sql", stampOf(c));
}

// The dump is loaded into a database of its own and its tables swapped into vl_dm in one
// RENAME TABLE, which the server does all or not at all: a load cut short (a cancel, a lost link,
// a dump the server rejects half-way) leaves vl_dm's tables as they were, never dropped or
// half-filled. The tables the change writes, as phase 1 dumps them.
constexpr std::string_view kScratch = "vl_dm_tesk_restore";
constexpr std::string_view kOld = "vl_dm_tesk_old";
// The load check counts these names and the swap moves each one, so the list must match the tables
// in the dump. RENAME TABLE also needs each of them to exist in vl_dm.
constexpr std::array<std::string_view, 4> kTables = {"cluster", "cluster_server_node",
                                                     "cluster_domain_setting", "server_info"};

// The MySQL client, its password read from the option file on standard input.
std::string mysqlClient(const IPChangeConfig& cfg) {
  // Standard input is taken by the option file, which is why the dump is read with `source` and
  // not piped in. `docker exec` needs `-i` to pass that input on, and the client wants
  // `--defaults-extra-file` ahead of its other options.
  return IsDockerDeployment(cfg.cmVersion)
             ? "sudo docker exec -i mysql mysql --defaults-extra-file=/dev/stdin -u root"
             : "sudo /vldata/server/cmenv/mysql/bin/mysql --defaults-extra-file=/dev/stdin -u root";
}

std::string sourceCommand(const IPChangeConfig& cfg, const BackupCopy& c) {
  return fmt::format("{} -N {} -e \"source {}\"", mysqlClient(cfg), kScratch,
                     IsDockerDeployment(cfg.cmVersion) ? inContainer(c) : c.copy);
}

// The SQL sits inside double quotes on the shell's command line, so it must hold no double quote,
// dollar sign or backtick; the texts built below use single quotes. `-N` leaves out column names,
// so a count comes back as a bare number.
std::string sqlCommand(const IPChangeConfig& cfg, std::string_view sql) {
  return fmt::format("{} -N -e \"{}\"", mysqlClient(cfg), sql);
}

// Drops before creating, so that leftovers of an interrupted restore cannot mix with this load or
// block the swap: RENAME TABLE fails when a target name is taken.
std::string prepareSql() {
  return fmt::format(
      "DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0}; DROP DATABASE IF EXISTS {1}; CREATE "
      "DATABASE {1};",
      kScratch, kOld);
}

std::string dropSql() {
  return fmt::format("DROP DATABASE IF EXISTS {}; DROP DATABASE IF EXISTS {};", kScratch, kOld);
}

// How many of the four tables the load made.
std::string loadedSql() {
  std::string names;
  for (auto t : kTables) names += fmt::format("{}'{}'", names.empty() ? "" : ",", t);
  return fmt::format(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='{}' AND table_name IN "
      "({});",
      kScratch, names);
}

// For the first table this gives `vl_dm.cluster TO vl_dm_tesk_old.cluster,
// vl_dm_tesk_restore.cluster TO vl_dm.cluster`. Renames apply from left to right, so the live
// table must leave its name before the loaded one takes it. The drop is a separate statement,
// reached once the new tables are in place.
std::string swapSql() {
  std::string renames;
  for (auto t : kTables) {
    renames += fmt::format("{0}vl_dm.{1} TO {2}.{1}, {3}.{1} TO vl_dm.{1}",
                           renames.empty() ? "" : ", ", t, kOld, kScratch);
  }
  return fmt::format("RENAME TABLE {}; {}", renames, dropSql());
}

// A copy taken once phase 4 had rewritten its file (phase 1 run again later) holds the new
// addresses: putting it back would leave the change half done while saying it was undone. Such a
// copy is used only when the operator says so. Whole words, so 192.0.2.1 is not found in
// 192.0.2.10.
std::optional<Error> holdsNewAddresses(ssh::Executor& exec, const IPChangeConfig& cfg,
                                       const BackupCopy& c) {
  std::string patterns;
  for (const std::string* ip : {&cfg.newIPs.cm, &cfg.newIPs.sbc, &cfg.newIPs.proxy}) {
    if (!isValidIPv4(*ip)) continue;
    patterns += fmt::format(" -e {}", shellQuote(*ip));
  }
  if (patterns.empty()) return std::nullopt;
  // `grep -c` prints 0 and exits with 1 when nothing matches; `|| true` keeps that ordinary answer
  // from looking like a failed command. `-F` makes the dots literal. The count is of lines, not of
  // addresses.
  auto count =
      exec.Execute(fmt::format("sudo grep -c -w -F{} -- {} || true", patterns, shellQuote(c.copy)));
  if (!count) return wrap(fmt::format("could not read the copy {}", c.copy), count.error());
  const std::string_view n = trimSpace(*count);
  if (n.empty() || n == "0") return std::nullopt;
  return Error(fmt::format("the copy {} of {} already holds the new addresses ({} line(s)): it was "
                           "taken after the change rewrote the file, so it cannot undo the change; "
                           "it was not used (restore --force uses it all the same)",
                           c.copy, c.target, n),
               ErrorKind::InvalidInput);
}

Ran failed(const PhaseLog& log, MessageKey key, const Error& e, std::string output = {}) {
  KeyedText message = Message::of(key);
  log("{}: {}", message.text, e.text());
  return Ran{false, std::move(output), e, std::move(message), {}};
}

Ran restoreFiles(ssh::Executor& exec, const CourseStep& step, const IPChangeConfig& cfg,
                 const std::vector<BackupCopy>& copies, const RestoreOptions& options,
                 const PhaseLog& log) {
  std::string output;
  // Every copy is looked at before any is put back: a backup is put back whole or not at all.
  for (const auto& c : copies) {
    if (auto changed = copyChanged(exec, c)) return failed(log, "copyCheckFailed", *changed);
    // `force` skips the address check alone: a copy that differs from its record is refused either
    // way.
    if (options.force) continue;
    if (auto newer = holdsNewAddresses(exec, cfg, c)) {
      return failed(log, "copyHoldsNewAddresses", *newer);
    }
  }
  for (const auto& c : copies) {
    // The first failure ends the loop. Files already put back stay so, and `output` names them:
    // when the second of three fails, the result lists the first.
    auto r = sendCommand(exec, step, installCommand(c));
    if (!r) {
      log("执行失败: {}, 输出: {}", r.error().text(), "");
      return Ran{false, output, r.error(), {}, {}};
    }
    auto after = readFileFacts(exec, {c.target});
    if (!after || (*after)[0].sha256 != c.sha256) {
      const Error e = after ? Error(fmt::format("{} does not have the copy's checksum after the "
                                                "restore",
                                                c.target),
                                    ErrorKind::CommandFailed)
                            : after.error();
      return failed(log, "checkAfterRestoreFailed", e, output);
    }
    output += fmt::format("{} <- {} (sha256 {})\n", c.target, c.copy, c.sha256);
    log("已恢复 {} <- {}", c.target, c.copy);
  }
  if (!output.empty()) output.pop_back();
  log("执行成功: {}", step.id);
  return Ran{true, std::move(output), std::nullopt, {}, {}};
}

// Leaves vl_dm alone until the last batch: the side databases are made, the dump is loaded, its
// tables are counted, and then the swap runs. Each failure from the preparation on goes through
// `given`, which clears the side databases.
Ran restoreDatabase(ssh::Executor& exec, const CourseStep& step, const IPChangeConfig& cfg,
                    const BackupCopy& c, const RestoreOptions& options, const PhaseLog& log) {
  if (auto changed = copyChanged(exec, c)) return failed(log, "copyCheckFailed", *changed);
  if (!options.force) {
    if (auto newer = holdsNewAddresses(exec, cfg, c)) {
      return failed(log, "copyHoldsNewAddresses", *newer);
    }
  }
  const bool container = IsDockerDeployment(cfg.cmVersion);
  if (container) {
    // The CM's copy, checked above, goes into the container and is checked there again.
    const std::string inside = inContainer(c);
    auto copied = exec.Execute(fmt::format("sudo docker cp {} mysql:{}", c.copy, inside));
    Result<std::string> sum = copied;
    if (copied) sum = exec.Execute(fmt::format("sudo docker exec mysql sha256sum {}", inside));
    // `sha256sum` prints the digest before the file name, so a prefix match is enough. When the
    // copy into the container failed, `sum` holds that error and no digest is asked for.
    if (!sum || !sum->starts_with(c.sha256)) {
      const Error e = sum ? Error(fmt::format("the dump copied into the container does not have "
                                              "the recorded checksum"),
                                  ErrorKind::CommandFailed)
                          : sum.error();
      (void)exec.Execute(fmt::format("sudo docker exec mysql rm -f {}", inside));
      return failed(log, "dockerCopyFailed", e);
    }
  }
  // One statement batch; a text the client answers with an error in it fails it too.
  const auto run = [&](const std::string& command) -> Result<std::string> {
    // The reply is searched in any letter case, so `ERROR 1064` fails the batch even when the
    // command itself reported success.
    auto out = sendCommand(exec, step, command);
    if (out && toLowerAscii(*out).find("error") != std::string::npos) {
      return fail(fmt::format("SQL execution error: {}", *out), ErrorKind::CommandFailed);
    }
    return out;
  };
  // Clears both side databases and ignores how that went, so the error returned is the one that
  // stopped the restore. After a refused RENAME TABLE the old tables are still in vl_dm, so this
  // drop loses none of them.
  const auto given = [&](const Error& e) {
    (void)sendCommand(exec, step, sqlCommand(cfg, dropSql()));
    log("执行失败: {}, 输出: {}", e.text(), "");
    return Ran{false, std::string(), e, {}, {}};
  };
  if (auto ready = run(sqlCommand(cfg, prepareSql())); !ready) {
    if (container) {
      (void)exec.Execute(fmt::format("sudo docker exec mysql rm -f {}", inContainer(c)));
    }
    return given(ready.error());
  }
  auto loaded = run(step.command);
  if (container) (void)exec.Execute(fmt::format("sudo docker exec mysql rm -f {}", inContainer(c)));
  if (loaded) loaded = run(sqlCommand(cfg, loadedSql()));
  // A dump that loads without complaint can still lack a table; a reply of `3` becomes an error
  // here, before vl_dm is touched.
  if (loaded && trimSpace(*loaded) != std::to_string(kTables.size())) {
    loaded = fail(fmt::format("the dump {} gave {} of the {} tables: vl_dm was left as it was",
                              c.copy, trimSpace(*loaded), kTables.size()),
                  ErrorKind::CommandFailed);
  }
  if (!loaded) return given(loaded.error());
  if (auto swapped = run(sqlCommand(cfg, swapSql())); !swapped) return given(swapped.error());
  log("执行成功: {}", step.id);
  return Ran{true, fmt::format("vl_dm <- {} (sha256 {})", c.copy, c.sha256), std::nullopt, {}, {}};
}

Phase restorePhase(const IPChangeConfig& cfg, const std::vector<BackupCopy>& all,
                   const RestoreOptions& options, const ssh::ExecutorFactory& factory) {
  Phase p;
  p.tag = kTag;
  p.successMessage = Message::of("restoreSucceeded");
  p.failureMessage = Message::of("restoreFailed");
  p.storeCommandBeforeConnect = true;
  p.factory = factory;
  p.servers = serversOf(cfg);
  p.find = [&c = cfg, &all](std::string_view id) -> Found {
    const std::string backup = backupOfRestore(id);
    const std::string name = backupName(backup);
    if (name.empty()) {
      return std::unexpected(
          Error(fmt::format("invalid step ID: {}", id), ErrorKind::InvalidInput));
    }
    CourseStep step;
    step.id = std::string(id);
    step.name =
        name.starts_with("备份") ? "恢复" + name.substr(std::string_view("备份").size()) : name;
    const auto copies = copiesOf(backup, all);
    step.server = copies.empty() ? std::string() : copies[0].server;
    // A known backup without copies still yields a step, marked as rejected, so the refusal keeps
    // its name and ID; `unexpected` above is for IDs that name no backup.
    if (copies.empty()) {
      step.rejected = Error(fmt::format("no copy of backup {} is recorded: run phase 1 first, or "
                                        "name the change whose copies to use",
                                        backup),
                            ErrorKind::InvalidInput);
      return step;
    }
    for (const auto& cp : copies) {
      // The recorded paths go into commands run as root, so each record is compared with what the
      // backup makes of this cluster before a command is composed. One mismatch rejects the whole
      // step.
      if (!isBackupsOwn(c, cp)) {
        step.rejected = Error(fmt::format("the record of backup {} names {} for {}, which is not a "
                                          "copy that backup makes of this cluster",
                                          backup, cp.copy, cp.target),
                              ErrorKind::InvalidInput);
        return step;
      }
    }
    if (isDatabase(copies)) {
      step.command = sourceCommand(c, copies[0]);
      step.input = mysqlOptionFile(c.mysqlPassword);
      step.hide = passwordMask(c.mysqlPassword);
    } else {
      for (const auto& cp : copies) {
        step.command += (step.command.empty() ? "" : "; ") + installCommand(cp);
      }
    }
    step.shown = step.command;
    return step;
  };
  p.refuse = [](const CourseStep& step, StepResult& result, const PhaseLog& log) {
    const Message noRecord = Message::of("noBackupRecord");
    // Serves both kinds of rejection under one message, with the detail in the error. It
    // dereferences `rejected`, so it may be called for a rejected step and no other.
    log("{}: {}", messageText(noRecord), step.rejected->text());
    result.Complete(false, noRecord, std::string(), step.rejected);
  };
  p.run = [&cfg, &all, options](ssh::Executor& exec, const CourseStep& step, const PhaseLog& log) {
    const auto copies = copiesOf(backupOfRestore(step.id), all);
    if (isDatabase(copies)) return restoreDatabase(exec, step, cfg, copies[0], options, log);
    return restoreFiles(exec, step, cfg, copies, options, log);
  };
  return p;
}

}  // namespace

std::string restoreId(std::string_view backupId) { return fmt::format("R{}", backupId); }

std::string backupOfRestore(std::string_view id) {
  return id.starts_with('R') ? std::string(id.substr(1)) : std::string();
}

StepResult RestoreBackup(const IPChangeConfig& cfg, std::string_view backupId,
                         const std::vector<BackupCopy>& copies, const RestoreOptions& options,
                         const ssh::ExecutorFactory& factory) {
  return workflow::runStep(restorePhase(cfg, copies, options, factory), restoreId(backupId));
}

// Uses the default options, so copies that hold the new addresses are refused; RestoreAll goes
// through here and has no way to force them.
StepResult RestoreBackup(const IPChangeConfig& cfg, std::string_view backupId,
                         const std::vector<BackupCopy>& copies,
                         const ssh::ExecutorFactory& factory) {
  return RestoreBackup(cfg, backupId, copies, RestoreOptions{}, factory);
}

std::vector<StepResult> RestoreAll(const IPChangeConfig& cfg, const std::vector<BackupCopy>& copies,
                                   const ssh::ExecutorFactory& factory) {
  std::vector<std::string> ids;
  // Backups without a copy are left out, since their restore step would be rejected and appear as
  // a failure.
  for (const auto& id : undoOrder()) {
    if (!copiesOf(id, copies).empty()) ids.push_back(id);
  }
  return workflow::runAll(ids, cfg, [&](IPChangeConfig c, std::string id) {
    return RestoreBackup(c, id, copies, factory);
  });
}

}  // namespace tesk::ipchange
