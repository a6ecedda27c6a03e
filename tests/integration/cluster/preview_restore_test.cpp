// The preview of phase 4, the "what changed" view and the restore of phase 1's copies against the
// simulated cluster, in both CM layouts. The files and rows are read from outside the tool (over
// connections of the test's own) before anything runs and after each run:
// - the preview writes nothing and names exactly the lines and rows phase 4 then changes;
// - the "what changed" view shows the same lines against the copies, and the rows against the dump;
// - restoring everything after a whole phase 4, and again, gives back every file byte for byte
//   with its owner and mode, and every row;
// - so does restoring after a phase 4 that stopped half-way (the SBC unreachable in 4.3);
// - a copy changed since phase 1 made it is refused and its target left as it is.
// One suite per layout; its tests share one backup and go on from each other's end state.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/line_diff.h"
#include "integration/cluster/change_support.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"
#include "ipchange/backup.h"
#include "ipchange/config_update.h"
#include "ipchange/database.h"
#include "ipchange/preview.h"
#include "ipchange/restore.h"

namespace tesk::cluster {
namespace {

const char* const kTables[] = {"cluster", "cluster_server_node", "cluster_domain_setting",
                               "server_info"};

std::string key(const std::string& server, const std::string& path) {
  std::string s = server;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s + ":" + path;
}

struct FileState {
  std::string bytes;
  std::string owner;  // "user:group mode"
  std::string times;  // modification and change times, to the nanosecond
};

// A table as the client prints it in batch mode: the header, then a row of fields per line.
using Table = std::vector<std::vector<std::string>>;

Table parseTable(const std::string& listing) {
  Table t;
  for (const auto& line : splitLines(listing)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    t.push_back(std::move(fields));
  }
  return t;
}

// What the cluster holds now: every file the change concerns, and the four tables.
struct Snapshot {
  std::map<std::string, FileState> files;  // by key(server, path)
  std::map<std::string, std::string> tables;
};

Snapshot snapshot(const std::vector<ChangedFile>& files, bool container,
                  const std::string& password) {
  Snapshot s;
  std::map<std::string, std::unique_ptr<ssh::Executor>> open;
  auto on = [&](const std::string& server) -> ssh::Executor* {
    if (auto it = open.find(server); it != open.end()) return it->second.get();
    auto e = connect(server);
    if (!e) {
      ADD_FAILURE() << "cannot reach " << server << ": " << e.error().text();
      return nullptr;
    }
    return open.emplace(server, std::move(*e)).first->second.get();
  };
  for (const auto& f : files) {
    ssh::Executor* exec = on(f.server);
    if (exec == nullptr) continue;
    // Its owner, mode and times on the first line, then its bytes.
    auto out = exec->Execute(
        fmt::format("sudo stat -c '%U:%G %a|%.9Y %.9Z' -- {0} && sudo cat -- {0}", f.path));
    if (!out) {
      ADD_FAILURE() << "cannot read " << f.path << " on " << f.server << ": " << out.error().text();
      continue;
    }
    const size_t eol = out->find('\n');
    const std::string line = out->substr(0, eol);
    const size_t bar = line.find('|');
    s.files[key(f.server, f.path)] = {out->substr(eol + 1), line.substr(0, bar),
                                      line.substr(bar + 1)};
  }
  if (ssh::Executor* cm = on("cm")) {
    for (const char* t : kTables) {
      auto rows =
          runMysql(*cm, container, fmt::format("SELECT * FROM vl_dm.{} ORDER BY id;", t), password);
      if (!rows) {
        ADD_FAILURE() << "cannot read vl_dm." << t << ": " << rows.error().text();
        continue;
      }
      s.tables[t] = *rows;
    }
  }
  for (auto& [name, exec] : open) (void)exec->Close();
  return s;
}

// The files byte for byte with their owners and modes, and the tables row for row.
void expectSameContent(const Snapshot& now, const Snapshot& before, const std::string& when) {
  SCOPED_TRACE(when);
  ASSERT_EQ(now.files.size(), before.files.size());
  for (const auto& [k, was] : before.files) {
    auto it = now.files.find(k);
    ASSERT_NE(it, now.files.end()) << k;
    EXPECT_EQ(it->second.bytes, was.bytes) << k;
    EXPECT_EQ(it->second.owner, was.owner) << k;
  }
  EXPECT_EQ(now.tables, before.tables);
}

// The removed and added lines of a unified diff, its two label lines aside.
struct DiffLines {
  std::vector<std::string> minus, plus;
};
DiffLines diffLines(const std::string& diff) {
  DiffLines d;
  const auto lines = splitLines(diff);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < 2 && (lines[i].starts_with("--- ") || lines[i].starts_with("+++ "))) continue;
    if (lines[i].starts_with('-')) d.minus.push_back(lines[i].substr(1));
    if (lines[i].starts_with('+')) d.plus.push_back(lines[i].substr(1));
  }
  return d;
}
// The lines that differ between two texts of the same number of lines, position by position.
DiffLines changedLines(const std::string& before, const std::string& after) {
  DiffLines d;
  const auto a = splitLines(before), b = splitLines(after);
  EXPECT_EQ(a.size(), b.size()) << "the rewrite changed the number of lines";
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    d.minus.push_back(a[i]);
    d.plus.push_back(b[i]);
  }
  return d;
}
// The diff from its first hunk on: what two diffs of the same texts with other labels share.
std::string hunks(const std::string& diff) {
  const size_t at = diff.find("\n@@ ");
  return at == std::string::npos ? diff : diff.substr(at + 1);
}

std::vector<std::string> described(const ipchange::StatementView& s) {
  std::vector<std::string> out;
  for (const auto& c : s.changes) {
    out.push_back(fmt::format("{}|{}|{}|{}", c.row, c.column, c.before, c.after));
  }
  return out;
}

std::string describe(const std::vector<ipchange::StepResult>& results) {
  std::string out;
  for (const auto& r : results) {
    out += fmt::format("{} {} {}: {} | {}\n", r.stepId, r.success ? "ok" : "FAILED", r.message,
                       r.error, r.output);
  }
  return out;
}

template <typename Layout>
class PreviewAndRestore : public InLayout<Layout> {
 public:
  static void SetUpTestSuite() {
    InLayout<Layout>::SetUpTestSuite();
    shared_ = std::make_unique<Shared>();
  }
  static void TearDownTestSuite() {
    shared_.reset();
    InLayout<Layout>::TearDownTestSuite();
  }

 protected:
  // What the first test found before anything ran, and the copies its backup made.
  struct Shared {
    ipchange::IPChangeConfig cfg;
    std::vector<ChangedFile> files;
    Snapshot before;
    std::vector<ipchange::BackupCopy> copies;
  };
  static inline std::unique_ptr<Shared> shared_;

  Snapshot now() const {
    return snapshot(shared_->files, this->container(), shared_->cfg.mysqlPassword);
  }
  // Later tests go on from the first test's backup.
  void needBackup() const {
    ASSERT_TRUE(shared_ != nullptr);
    ASSERT_FALSE(shared_->copies.empty()) << "the first test of the suite made no backup";
  }
  void expectAllRestored(const std::vector<ipchange::StepResult>& results) const {
    const std::vector<std::string> order = {"R1.8", "R1.4", "R1.3", "R1.1",
                                            "R1.7", "R1.6", "R1.5", "R1.2"};
    ASSERT_EQ(results.size(), order.size()) << describe(results);
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      SCOPED_TRACE(r.stepId);
      EXPECT_EQ(r.stepId, order[i]);
      EXPECT_TRUE(r.success) << describe(results);
      EXPECT_EQ(r.message, "恢复成功");
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(holdsNoPassword("the restore's result", r.command + r.output + r.error));
    }
  }
};

TYPED_TEST_SUITE(PreviewAndRestore, CmLayouts, CmLayoutNames);

TYPED_TEST(PreviewAndRestore, PreviewWritesNothingAndNamesWhatPhaseFourChanges) {
  auto& shared = *this->shared_;
  shared.cfg = simRecord();
  const auto& cfg = shared.cfg;
  ASSERT_EQ(cfg.cmVersion, this->version_);
  shared.files = changedFiles(cfg, statusJson().value("decoyIniFile", ""));
  shared.before = this->now();
  const Snapshot& before = shared.before;
  ASSERT_EQ(before.files.size(), shared.files.size());
  ASSERT_EQ(before.tables.size(), 4u);

  const ipchange::ChangeView preview = ipchange::PreviewChanges(cfg);
  const Snapshot afterPreview = this->now();
  expectSameContent(afterPreview, before, "after the preview");
  for (const auto& [k, state] : afterPreview.files) {
    EXPECT_EQ(state.times, before.files.at(k).times) << k << " was written by the preview";
  }

  // Every file a substitution reaches, once, with its diff: the lines that the reference rewrite
  // changes, before and after.
  std::map<std::string, std::string> previewed;  // hunks by key
  std::set<std::string> rewritten;
  for (const auto& f : shared.files) {
    if (!f.pairs.empty()) rewritten.insert(key(f.server, f.path));
  }
  std::set<std::string> listed;
  size_t subSteps = 0;
  for (const auto& v : preview.files) {
    const std::string k = key(v.server, v.path);
    SCOPED_TRACE(k);
    EXPECT_TRUE(listed.insert(k).second) << "listed twice";
    subSteps += v.steps.size();
    auto f = std::find_if(shared.files.begin(), shared.files.end(),
                          [&](const ChangedFile& c) { return key(c.server, c.path) == k; });
    ASSERT_NE(f, shared.files.end()) << "a file the change does not rewrite";
    const std::string& was = before.files.at(k).bytes;
    EXPECT_EQ(v.state, "changes") << v.error;
    EXPECT_EQ(v.error, "");
    const DiffLines want = changedLines(was, wholeAddressRewrite(was, f->pairs));
    const DiffLines got = diffLines(v.diff);
    EXPECT_FALSE(want.plus.empty());
    EXPECT_EQ(got.minus, want.minus) << v.diff;
    EXPECT_EQ(got.plus, want.plus) << v.diff;
    previewed[k] = hunks(v.diff);
    // A longer address beginning with an old one is named as left alone, and no old address of
    // the file's rewrite is among the addresses left.
    for (const auto& [from, to] : f->pairs) {
      for (const auto& u : v.untouched) EXPECT_NE(u.address, from);
      if (was.find(from + "5") == std::string::npos) continue;
      auto u = std::find_if(v.untouched.begin(), v.untouched.end(),
                            [&](const auto& a) { return a.address == from + "5"; });
      ASSERT_NE(u, v.untouched.end()) << from << "5 is not named";
      EXPECT_EQ(u->why, "longer");
      EXPECT_EQ(u->old, from);
    }
  }
  // The private addresses standing in the files are named as the record's own.
  size_t privateNamed = 0;
  for (const auto& v : preview.files) {
    for (const auto& u : v.untouched) {
      const auto& in = cfg.internalIPs;
      if (u.address != in.cm && u.address != in.sbc && u.address != in.proxy &&
          u.address != in.hub) {
        continue;
      }
      ++privateNamed;
      EXPECT_EQ(u.why, "internal") << v.path << ": " << u.address;
    }
  }
  EXPECT_GT(privateNamed, 0u);
  EXPECT_EQ(listed, rewritten);
  EXPECT_EQ(subSteps, 15u);

  // The statements: the rows their conditions find, and the values they will write.
  const auto& o = cfg.oldIPs;
  const auto& n = cfg.newIPs;
  const auto& in = cfg.internalIPs;
  const auto& d = cfg.domains;
  const std::map<std::string, std::vector<std::string>> wantRows = {
      {"4.5.1", {fmt::format("intranet_ip={}|public_ip|{}|{}", in.sbc, o.sbc, n.sbc)}},
      {"4.5.2",
       {fmt::format("ip={0}|domains|{1},{2},{2}:5060,{2}5|{1},{3},{3}:5060,{2}5", in.sbc, d.sbc,
                    o.sbc, n.sbc)}},
      {"4.5.3",
       {fmt::format("ip={0}|domains|{1},{2},{2}:5060,{2}5|{1},{3},{3}:5060,{2}5", in.proxy, d.proxy,
                    o.proxy, n.proxy)}},
      {"4.5.4",
       {fmt::format("ip={}|domains|hub.tesk.test,{}:1022|hub.tesk.test,{}:1022", in.hub, o.sbc,
                    n.sbc)}},
      {"4.5.5", {fmt::format("domain_mark=sbc|ip|{}|{}", o.sbc, n.sbc)}},
      {"4.5.6", {fmt::format("domain_mark=proxy|ip|{}|{}", o.proxy, n.proxy)}},
      {"4.5.7", {fmt::format("domain_mark=vcm|ip|{}|{}", o.cm, n.cm)}},
  };
  ASSERT_EQ(preview.statements.size(), 8u);
  for (const auto& s : preview.statements) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(s.error, "");
    if (s.id == "4.5.8") {
      // Every row of server_info, each as a whole, to be deleted.
      const Table info = parseTable(before.tables.at("server_info"));
      ASSERT_EQ(info.size(), 5u);
      std::vector<std::string> rows;
      for (size_t r = 1; r < info.size(); ++r) {
        std::string whole;
        for (const auto& field : info[r]) whole += (whole.empty() ? "" : "\t") + field;
        rows.push_back(fmt::format("{0}|*|{0}|", whole));
      }
      EXPECT_EQ(s.matched, 4);
      EXPECT_EQ(described(s), rows);
      continue;
    }
    EXPECT_EQ(s.matched, 1);
    EXPECT_EQ(described(s), wantRows.at(s.id));
  }

  // Phase 1, then the whole of phase 4.
  const auto backups = ipchange::ExecuteAllBackups(cfg);
  ASSERT_EQ(backups.size(), 8u);
  for (const auto& b : backups) {
    ASSERT_TRUE(b.success) << b.stepId << ": " << b.error;
    const auto& copies = b.copies;
    EXPECT_EQ(copies.size(), b.stepId == "1.1" ? 2u : 1u) << b.output;
    for (const auto& c : copies) {
      // The recorded checksum is the one of the file as it was.
      if (c.target != ipchange::kDatabaseTarget) {
        const std::string& was = before.files.at(key(c.server, c.target)).bytes;
        EXPECT_EQ(c.size, was.size()) << c.target;
        EXPECT_EQ(c.sha256, ipchange::sha256Hex(was)) << c.target;
      }
      shared.copies.push_back(c);
    }
  }
  ASSERT_EQ(shared.copies.size(), 9u);
  for (const char* group : {"4.1", "4.2", "4.3", "4.4"}) {
    auto r = ipchange::ExecuteConfigUpdate(cfg, group);
    ASSERT_TRUE(r.success) << group << ": " << r.error << "\n" << r.output;
  }
  auto db = ipchange::ExecuteDatabaseUpdate(cfg, "4.5");
  ASSERT_TRUE(db.success) << db.error << "\n" << db.output;

  // The files hold what the preview showed, and nothing else changed in them.
  const Snapshot after = this->now();
  for (const auto& f : shared.files) {
    const std::string k = key(f.server, f.path);
    SCOPED_TRACE(k);
    const std::string& was = before.files.at(k).bytes;
    const std::string& is = after.files.at(k).bytes;
    EXPECT_EQ(is, wholeAddressRewrite(was, f.pairs));
    EXPECT_EQ(after.files.at(k).owner, before.files.at(k).owner);
    if (f.pairs.empty()) continue;
    const DiffLines made = changedLines(was, is);
    const DiffLines said = diffLines(previewed.at(k));
    EXPECT_EQ(made.minus, said.minus);
    EXPECT_EQ(made.plus, said.plus);
  }

  // The rows: each value the preview named is now its "after", each row it named for deletion
  // is gone, and every other value of the four tables is as it was.
  std::map<std::string, std::map<std::pair<size_t, std::string>, std::string>> predicted;
  for (const auto& s : preview.statements) {
    if (s.id == "4.5.8") continue;
    const Table was = parseTable(before.tables.at(s.table));
    for (const auto& c : s.changes) {
      const std::string keyColumn = c.row.substr(0, c.row.find('='));
      const std::string keyValue = c.row.substr(c.row.find('=') + 1);
      const auto& head = was.at(0);
      const size_t kc = std::find(head.begin(), head.end(), keyColumn) - head.begin();
      const size_t vc = std::find(head.begin(), head.end(), c.column) - head.begin();
      ASSERT_LT(kc, head.size()) << keyColumn;
      ASSERT_LT(vc, head.size()) << c.column;
      size_t found = 0;
      for (size_t r = 1; r < was.size(); ++r) {
        if (was[r][kc] != keyValue) continue;
        ++found;
        EXPECT_EQ(was[r][vc], c.before) << s.id;
        predicted[s.table][{r, c.column}] = c.after;
      }
      EXPECT_EQ(found, 1u) << s.id << " " << c.row;
    }
  }
  for (const char* t : kTables) {
    SCOPED_TRACE(t);
    const Table was = parseTable(before.tables.at(t));
    const Table is = parseTable(after.tables.at(t));
    if (std::string(t) == "server_info") {
      EXPECT_TRUE(is.empty()) << after.tables.at(t);
      continue;
    }
    ASSERT_EQ(is.size(), was.size()) << after.tables.at(t);
    for (size_t r = 1; r < was.size(); ++r) {
      ASSERT_EQ(is[r].size(), was[r].size());
      for (size_t c = 0; c < was[r].size(); ++c) {
        auto p = predicted[t].find({r, was[0][c]});
        EXPECT_EQ(is[r][c], p == predicted[t].end() ? was[r][c] : p->second)
            << "row " << r << ", " << was[0][c];
      }
    }
  }

  // What changed: the files against their copies show the preview's hunks; the tables against
  // the dump show the rows the statements changed, before and after.
  const ipchange::ChangeView made = ipchange::ChangesMade(cfg, shared.copies);
  EXPECT_TRUE(made.statements.empty());
  ASSERT_EQ(made.files.size(), 8u);
  for (const auto& v : made.files) {
    const std::string k = key(v.server, v.path);
    SCOPED_TRACE(k);
    EXPECT_EQ(v.state, "changes") << v.error;
    ASSERT_TRUE(previewed.contains(k));
    EXPECT_EQ(hunks(v.diff), previewed.at(k));
    EXPECT_TRUE(v.copy.starts_with("/var/backups/tesk-ipchange/")) << v.copy;
  }
  EXPECT_TRUE(made.dump.starts_with("/var/backups/tesk-ipchange/")) << made.dump;
  ASSERT_EQ(made.tables.size(), 4u);
  for (const auto& t : made.tables) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(t.state, "changes") << t.error;
    const DiffLines rows = diffLines(t.diff);
    if (t.table == "server_info") {
      EXPECT_EQ(rows.minus.size(), 4u) << t.diff;
      EXPECT_TRUE(rows.plus.empty()) << t.diff;
      for (const char* host : {"'cm'", "'sbc'", "'proxy'", "'hub'"}) {
        EXPECT_NE(t.diff.find(host), std::string::npos) << host;
      }
      continue;
    }
    // One row out and one in for each row the preview named, holding its old and new value.
    size_t named = 0;
    for (const auto& s : preview.statements) {
      if (s.table != t.table) continue;
      for (const auto& c : s.changes) {
        ++named;
        const std::string keyValue = "'" + c.row.substr(c.row.find('=') + 1) + "'";
        auto holds = [&](const std::vector<std::string>& lines, const std::string& value) {
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(keyValue) != std::string::npos &&
                   l.find("'" + value + "'") != std::string::npos;
          });
        };
        EXPECT_TRUE(holds(rows.minus, c.before)) << c.row << "\n" << t.diff;
        EXPECT_TRUE(holds(rows.plus, c.after)) << c.row << "\n" << t.diff;
      }
    }
    EXPECT_EQ(rows.minus.size(), named) << t.diff;
    EXPECT_EQ(rows.plus.size(), named) << t.diff;
  }
}

TYPED_TEST(PreviewAndRestore, RestoreAllAfterPhaseFourGivesBackEveryFileAndRowTwice) {
  this->needBackup();
  if (this->HasFatalFailure()) return;
  const auto& shared = *this->shared_;
  const auto first = ipchange::RestoreAll(shared.cfg, shared.copies);
  this->expectAllRestored(first);
  expectSameContent(this->now(), shared.before, "after the first restore");
  // Each file step says what it put back from where.
  for (const auto& r : first) {
    for (const auto& c : shared.copies) {
      if (ipchange::restoreId(c.backupId) != r.stepId) continue;
      const std::string said =
          c.target == ipchange::kDatabaseTarget
              ? fmt::format("vl_dm <- {} (sha256 {})", c.copy, c.sha256)
              : fmt::format("{} <- {} (sha256 {})", c.target, c.copy, c.sha256);
      EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
    }
  }

  const auto second = ipchange::RestoreAll(shared.cfg, shared.copies);
  this->expectAllRestored(second);
  expectSameContent(this->now(), shared.before, "after the second restore");
  // Nothing is left beside the files.
  std::map<std::string, std::string> beside;  // the paths, by server
  for (const auto& c : shared.copies) {
    if (c.target == ipchange::kDatabaseTarget) continue;
    beside[key(c.server, "")] += " " + c.target + ".tesk-restore";
  }
  for (const auto& [server, paths] : beside) {
    auto left =
        runOn(server.substr(0, server.size() - 1), "sudo ls -d" + paths + " 2>/dev/null; true");
    ASSERT_TRUE(left.has_value()) << left.error().text();
    EXPECT_EQ(*left, "") << "left beside the files on " << server;
  }
}

TYPED_TEST(PreviewAndRestore, RestoreAllAfterAPhaseFourStoppedHalfWay) {
  this->needBackup();
  if (this->HasFatalFailure()) return;
  const auto& shared = *this->shared_;
  const auto& cfg = shared.cfg;
  for (const char* group : {"4.1", "4.2"}) {
    auto r = ipchange::ExecuteConfigUpdate(cfg, group);
    ASSERT_TRUE(r.success) << group << ": " << r.error;
  }
  ASSERT_TRUE(clusterCommand({"sshd", "sbc", "stop"}));
  const auto stopped = ipchange::ExecuteConfigUpdate(cfg, "4.3");
  ASSERT_TRUE(clusterCommand({"sshd", "sbc", "start"}));
  EXPECT_FALSE(stopped.success) << stopped.output;

  // Half-way: the CM's files rewritten, the SBC's not.
  const Snapshot half = this->now();
  EXPECT_NE(half.files.at(key("cm", "/home/env/config.ini")).bytes,
            shared.before.files.at(key("cm", "/home/env/config.ini")).bytes);
  EXPECT_EQ(half.files.at(key("sbc", "/home/env/config.ini")).bytes,
            shared.before.files.at(key("sbc", "/home/env/config.ini")).bytes);

  const auto restored = ipchange::RestoreAll(cfg, shared.copies);
  this->expectAllRestored(restored);
  expectSameContent(this->now(), shared.before, "after the restore");
}

TYPED_TEST(PreviewAndRestore, ACopyChangedSincePhaseOneIsRefused) {
  this->needBackup();
  if (this->HasFatalFailure()) return;
  const auto& shared = *this->shared_;
  const auto& cfg = shared.cfg;
  auto copyOf = [&](const std::string& id) {
    for (const auto& c : shared.copies) {
      if (c.backupId == id) return c;
    }
    ADD_FAILURE() << "no copy of " << id;
    return ipchange::BackupCopy{};
  };
  const ipchange::BackupCopy config = copyOf("1.2");
  const ipchange::BackupCopy dump = copyOf("1.8");
  ASSERT_EQ(config.target, "/home/env/config.ini");
  ASSERT_TRUE(clusterCommand({"exec", "cm", "sh", "-c", "printf x >>" + config.copy}));
  ASSERT_TRUE(clusterCommand({"exec", "cm", "sh", "-c", "printf '\\n' >>" + dump.copy}));
  // A row gone, which a restore from the dump would bring back.
  {
    auto cm = connect("cm");
    ASSERT_TRUE(cm.has_value()) << cm.error().text();
    auto gone = runMysql(**cm, this->container(), "DELETE FROM vl_dm.server_info WHERE id=4;",
                         cfg.mysqlPassword);
    ASSERT_TRUE(gone.has_value()) << gone.error().text();
  }
  const Snapshot was = this->now();
  ASSERT_NE(was.tables.at("server_info"), shared.before.tables.at("server_info"));

  for (const auto& c : {config, dump}) {
    SCOPED_TRACE(c.backupId);
    const auto r = ipchange::RestoreBackup(cfg, c.backupId, shared.copies);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "备份副本校验失败");
    EXPECT_NE(r.error.find(c.copy), std::string::npos) << r.error;
    EXPECT_TRUE(holdsNoPassword("the refusal", r.command + r.output + r.error));
  }
  const Snapshot is = this->now();
  expectSameContent(is, was, "after the refused restores");
  for (const auto& [k, state] : is.files) {
    EXPECT_EQ(state.times, was.files.at(k).times) << k << " was written";
  }

  // The "what changed" view does not compare with them either.
  const ipchange::ChangeView made = ipchange::ChangesMade(cfg, shared.copies);
  for (const auto& v : made.files) {
    SCOPED_TRACE(v.path);
    const bool changed = v.copy == config.copy;
    EXPECT_EQ(v.state, changed ? "failed" : "unchanged") << v.error;
    if (changed) {
      EXPECT_NE(v.error.find("no longer the one phase 1 made"), std::string::npos) << v.error;
    }
  }
  ASSERT_EQ(made.tables.size(), 4u);
  for (const auto& t : made.tables) EXPECT_EQ(t.state, "failed") << t.table;

  // An untouched copy of the same backup run still restores.
  const auto r = ipchange::RestoreBackup(cfg, "1.3", shared.copies);
  EXPECT_TRUE(r.success) << r.error;
}

}  // namespace
}  // namespace tesk::cluster
