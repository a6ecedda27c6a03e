// The CM's MariaDB through the two client paths the tool uses: the "mysql" container's client
// (container layout) and the client installed on the host (host layout), with the root password
// in the client's option file on standard input. The simulated password holds a quote and a
// hash, so any quoting mistake shows up as a refused login or a broken command.
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/rules.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"
#include "ipchange/backup.h"
#include "ipchange/database.h"
#include "ipchange/masking.h"

namespace tesk::cluster {
namespace {

const char* const kTables = "vl_dm cluster cluster_server_node cluster_domain_setting server_info";

// The database backup: the dump (the password goes on its standard input), and in the
// container layout the copy out of the container.
std::pair<std::string, std::string> dumpCommands(bool container, const std::string& stamp) {
  if (container) {
    return {fmt::format("sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin -u "
                        "root --result-file=/tmp/backdb_{}.sql {}",
                        stamp, kTables),
            fmt::format("sudo docker cp mysql:/tmp/backdb_{0}.sql /tmp/backdb_{0}.sql", stamp)};
  }
  return {fmt::format("sudo /vldata/server/cmenv/mysql/bin/mysqldump "
                      "--defaults-extra-file=/dev/stdin -u root --result-file=/tmp/backdb_{}.sql "
                      "{}",
                      stamp, kTables),
          ""};
}

bool mentionsError(const std::string& s) {
  return toLowerAscii(s).find("error") != std::string::npos;
}

// One suite per layout, so the CM is switched once per layout rather than once per test.
template <typename Layout>
class MariaDb : public InLayout<Layout> {
 protected:
  void SetUp() override {
    InLayout<Layout>::SetUp();
    if (this->HasFatalFailure()) return;
    container_ = InLayout<Layout>::container();
    auto e = connect("cm");
    ASSERT_TRUE(e.has_value()) << e.error().text();
    cm_ = std::move(*e);
    // The tool prepares the service account's home before its first client run.
    auto home =
        cm_->Execute("sudo mkdir -p /home/velmora && sudo chown -R velmora:velmora /home/velmora");
    ASSERT_TRUE(home.has_value()) << home.error().text();
  }

  static std::string password() { return sim().mysqlRootPassword; }

  bool container_ = false;
  std::unique_ptr<ssh::Executor> cm_;
};

TYPED_TEST_SUITE(MariaDb, CmLayouts, CmLayoutNames);

TYPED_TEST(MariaDb, LayoutIsWhatTheToolWouldDiscover) {
  // The version file decides the command form; the other layout's client must be absent, so a
  // wrong choice cannot pass by accident.
  auto v = this->cm_->Execute("cat /etc/version");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v, this->version_ + "\n");
  auto docker = this->cm_->Execute("command -v docker");
  auto hostClient = this->cm_->Execute("test -x /vldata/server/cmenv/mysql/bin/mysql");
  EXPECT_EQ(docker.has_value(), this->container_);
  EXPECT_EQ(hostClient.has_value(), !this->container_);
}

TYPED_TEST(MariaDb, SelectAnswersWithTheSeededRows) {
  auto out =
      runMysql(*this->cm_, this->container_, "SELECT * FROM vl_dm.cluster\\G", this->password());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_FALSE(mentionsError(*out)) << *out;
  const SimServer& sbc = sim().server("sbc");
  EXPECT_NE(out->find("name: " + sim().clusterName + "\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("public_ip: " + sbc.oldPublicIP + "\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("intranet_ip: " + sbc.privateIP + "\n"), std::string::npos) << *out;
}

TYPED_TEST(MariaDb, WrongPasswordIsRefused) {
  auto out = runMysql(*this->cm_, this->container_, "SELECT 1", this->password() + "x");
  ASSERT_FALSE(out.has_value()) << "the database accepted a wrong password: " << *out;
  EXPECT_EQ(out.error().kind(), ErrorKind::CommandFailed);
  EXPECT_NE(out.error().text().find("Access denied for user 'root'@'localhost'"), std::string::npos)
      << out.error().text();
}

TYPED_TEST(MariaDb, UpdateChangesTheRow) {
  const SimServer& sbc = sim().server("sbc");
  auto upd = runMysql(*this->cm_, this->container_,
                      fmt::format("UPDATE vl_dm.cluster SET public_ip='{}' WHERE intranet_ip='{}';",
                                  sbc.newPublicIP, sbc.privateIP),
                      this->password());
  ASSERT_TRUE(upd.has_value()) << upd.error().text();
  EXPECT_FALSE(mentionsError(*upd)) << *upd;
  auto out = runMysql(
      *this->cm_, this->container_,
      fmt::format("SELECT public_ip FROM vl_dm.cluster WHERE intranet_ip='{}'\\G", sbc.privateIP),
      this->password());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(out->find("public_ip: " + sbc.newPublicIP + "\n"), std::string::npos) << *out;
}

TYPED_TEST(MariaDb, BackupDumpLandsOnTheCm) {
  const std::string stamp =
      fmt::format("{:%Y%m%d%H%M%S}",
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  auto [dump, copy] = dumpCommands(this->container_, stamp);
  auto d = this->cm_->ExecuteWith(
      dump, ssh::CommandOptions::WithInput(ipchange::mysqlOptionFile(this->password())));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  if (!copy.empty()) {
    auto c = this->cm_->Execute(copy);
    ASSERT_TRUE(c.has_value()) << c.error().text();
  }
  const std::string file = "/tmp/backdb_" + stamp + ".sql";
  auto tables = this->cm_->Execute("sudo grep -o 'CREATE TABLE `[a-z_]*`' " + file);
  ASSERT_TRUE(tables.has_value()) << tables.error().text();
  EXPECT_EQ(*tables,
            "CREATE TABLE `cluster`\nCREATE TABLE `cluster_server_node`\n"
            "CREATE TABLE `cluster_domain_setting`\nCREATE TABLE `server_info`\n");
  auto row = this->cm_->Execute("sudo grep -c " + shellQuote(sim().server("sbc").oldPublicIP) +
                                " " + file);
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_NE(*row, "0\n");
}

// The tool's own runs of the database clients (the backup's dump, the eight statements, the
// viewer) put the password on no command line and in no environment: the CM's clients are
// wrapped so that each records its argv and environment, and the records hold no password,
// while the runs still succeed and change the rows.
TYPED_TEST(MariaDb, ToolRunsKeepThePasswordOffCommandLines) {
  const std::string dir =
      this->container_ ? "/var/lib/sim-docker/mysql/bin" : "/vldata/server/cmenv/mysql/bin";
  // Outside /tmp, which the container sees as its own.
  const std::string record = "/var/tmp/tesk-client-record";
  const std::pair<const char*, const char*> clients[] = {{"mysql", "/usr/bin/mariadb"},
                                                         {"mysqldump", "/usr/bin/mariadb-dump"}};
  auto restore = [&] {
    for (const auto& [name, real] : clients) {
      (void)runOn("cm", fmt::format("sudo ln -sfn {} {}/{}", real, dir, name));
    }
  };
  for (const auto& [name, real] : clients) {
    const std::string wrapper = fmt::format(
        "#!/bin/sh\n{{ printf 'argv:'; printf ' %s' \"$0\" \"$@\"; echo; env; }} >>{}\n"
        "exec {} \"$@\"\n",
        record, real);
    auto put = runOn("cm", fmt::format("sudo rm -f {0}/{1} && printf '%s' {2} | sudo tee {0}/{1} "
                                       ">/dev/null && sudo chmod 755 {0}/{1} && sudo rm -f {3}",
                                       dir, name, shellQuote(wrapper), record));
    ASSERT_TRUE(put.has_value()) << put.error().text();
  }

  auto cfg = simRecord();
  cfg.cmVersion = this->version_;
  auto backup = ipchange::ExecuteBackupStep(cfg, "1.8");
  auto update = ipchange::ExecuteDatabaseUpdate(cfg, "4.5");
  auto view = ipchange::QueryDatabaseTable(cfg, "cluster");
  auto recorded = runOn("cm", "sudo cat " + record);
  restore();

  EXPECT_TRUE(backup.success) << backup.error;
  EXPECT_TRUE(update.success) << update.error << update.output;
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_NE(view->find("public_ip: " + sim().server("sbc").newPublicIP + "\n"), std::string::npos)
      << *view;
  ASSERT_TRUE(recorded.has_value()) << recorded.error().text();
  // One dump, eight statements and one query, each through its wrapper.
  size_t runs = 0;
  for (size_t at = recorded->find("argv:"); at != std::string::npos;
       at = recorded->find("argv:", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 10u) << *recorded;
  EXPECT_NE(recorded->find("--defaults-extra-file=/dev/stdin"), std::string::npos) << *recorded;
  EXPECT_TRUE(holdsNoPassword("the clients' argv and environment", *recorded));
  EXPECT_TRUE(
      holdsNoPassword("the results", backup.command + backup.error + update.output + update.error));
}

}  // namespace
}  // namespace tesk::cluster
