// The CM's MariaDB through the two client paths the tool uses: the "mysql" container's client
// (container layout) and the client installed on the host (host layout), with the root password
// passed as one quoted shell word. The simulated password holds a quote and a hash, so any
// quoting mistake shows up as a refused login or a broken command.
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/rules.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"

namespace tesk::cluster {
namespace {

const char* const kTables = "vl_dm cluster cluster_server_node cluster_domain_setting server_info";

// The database backup: the dump, and in the container layout the copy out of the container.
std::pair<std::string, std::string> dumpCommands(bool container, const std::string& password,
                                                 const std::string& stamp) {
  if (container) {
    return {
        fmt::format(
            "sudo docker exec mysql mysqldump -u root -p{} --result-file=/tmp/backdb_{}.sql {}",
            shellQuote(password), stamp, kTables),
        fmt::format("sudo docker cp mysql:/tmp/backdb_{}.sql /tmp/backdb_{}.sql", stamp, stamp)};
  }
  return {fmt::format("sudo /vldata/server/cmenv/mysql/bin/mysqldump -u root -p{} "
                      "--result-file=/tmp/backdb_{}.sql {}",
                      shellQuote(password), stamp, kTables),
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
  auto out = this->cm_->Execute(
      mysqlCommand(this->container_, "SELECT * FROM vl_dm.cluster\\G", this->password()));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_FALSE(mentionsError(*out)) << *out;
  const SimServer& sbc = sim().server("sbc");
  EXPECT_NE(out->find("name: " + sim().clusterName + "\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("public_ip: " + sbc.oldPublicIP + "\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("intranet_ip: " + sbc.privateIP + "\n"), std::string::npos) << *out;
}

TYPED_TEST(MariaDb, WrongPasswordIsRefused) {
  auto out = this->cm_->Execute(mysqlCommand(this->container_, "SELECT 1", this->password() + "x"));
  ASSERT_FALSE(out.has_value()) << "the database accepted a wrong password: " << *out;
  EXPECT_EQ(out.error().kind(), ErrorKind::CommandFailed);
  EXPECT_NE(out.error().text().find("Access denied for user 'root'@'localhost'"), std::string::npos)
      << out.error().text();
}

TYPED_TEST(MariaDb, UpdateChangesTheRow) {
  const SimServer& sbc = sim().server("sbc");
  auto upd = this->cm_->Execute(
      mysqlCommand(this->container_,
                   fmt::format("UPDATE vl_dm.cluster SET public_ip='{}' WHERE intranet_ip='{}';",
                               sbc.newPublicIP, sbc.privateIP),
                   this->password()));
  ASSERT_TRUE(upd.has_value()) << upd.error().text();
  EXPECT_FALSE(mentionsError(*upd)) << *upd;
  auto out = this->cm_->Execute(mysqlCommand(
      this->container_,
      fmt::format("SELECT public_ip FROM vl_dm.cluster WHERE intranet_ip='{}'\\G", sbc.privateIP),
      this->password()));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(out->find("public_ip: " + sbc.newPublicIP + "\n"), std::string::npos) << *out;
}

TYPED_TEST(MariaDb, BackupDumpLandsOnTheCm) {
  const std::string stamp =
      fmt::format("{:%Y%m%d%H%M%S}",
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  auto [dump, copy] = dumpCommands(this->container_, this->password(), stamp);
  auto d = this->cm_->Execute(dump);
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

}  // namespace
}  // namespace tesk::cluster
