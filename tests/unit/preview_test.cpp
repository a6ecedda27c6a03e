// What the preview, the "what changed" view and the restore read out of text: the addresses a
// file holds, a dump's rows of one table, and the copies a backup's output records.
#include "ipchange/preview.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipchange/backup.h"

namespace tesk::ipchange {
namespace {

TEST(Preview, AddressesInText) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"no address here, only 1.2.3 and 42", {}},
      {"public_ip=198.51.100.11\n", {"198.51.100.11"}},
      // Each once, in the order they first stand; a longer address is its own.
      {"a=198.51.100.11 b=198.51.100.115 c=198.51.100.11", {"198.51.100.11", "198.51.100.115"}},
      // A full stop after an address does not belong to it; five groups are one dotted run.
      {"at 10.0.0.1. Then 10.0.0.1.5 too.", {"10.0.0.1", "10.0.0.1.5"}},
      {"sip:203.0.113.12:5060,[192.0.2.14]", {"203.0.113.12", "192.0.2.14"}},
      {"listen .10.1.2.3;", {"10.1.2.3"}},
      // An empty group is no address.
      {"1..2.3.4 and 1.2.3..4", {}},
      {"version 87.18.0.46", {"87.18.0.46"}},
  };
  for (const auto& [text, addresses] : cases) {
    EXPECT_EQ(addressesIn(text), addresses) << text;
  }
}

TEST(Preview, DumpRowsOfOneTable) {
  // As the dump writes its rows: one extended INSERT a line, strings quoted with a backslash
  // before a quote or a backslash inside them.
  const std::string dump = R"(-- MariaDB dump
DROP TABLE IF EXISTS `cluster`;
CREATE TABLE `cluster` (
  `id` int(11) NOT NULL,
  `name` varchar(64) NOT NULL
);
INSERT INTO `cluster` VALUES (1,'tesk01','198.51.100.12'),(2,'it\'s (standby)','x)y,(z'),(3,'C:\\','a\\\'b)');
INSERT INTO `cluster` VALUES (4,NULL,'-1');
INSERT INTO `cluster_server_node` VALUES (1,1,'sbc','192.0.2.12','11.sbc.tesk.test,198.51.100.12');
-- INSERT INTO `server_info` VALUES (9,'a comment');
)";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"cluster",
       {"(1,'tesk01','198.51.100.12')", R"((2,'it\'s (standby)','x)y,(z'))",
        R"((3,'C:\\','a\\\'b)'))", "(4,NULL,'-1')"}},
      {"cluster_server_node", {"(1,1,'sbc','192.0.2.12','11.sbc.tesk.test,198.51.100.12')"}},
      // An empty table has no INSERT; a commented one is not a row.
      {"server_info", {}},
      {"cluster_domain_setting", {}},
  };
  for (const auto& [table, rows] : cases) {
    EXPECT_EQ(dumpRows(dump, table), rows) << table;
  }
  EXPECT_EQ(dumpRows("", "cluster"), std::vector<std::string>{});
}

TEST(Preview, DumpRowsOneRowALine) {
  // As MariaDB's dump (10.11) writes them: the INSERT alone on its line, then a row a line.
  const std::string dump = R"(LOCK TABLES `cluster` WRITE;
/*!40000 ALTER TABLE `cluster` DISABLE KEYS */;
INSERT INTO `cluster` VALUES
(1,'tesk01','198.51.100.12','192.0.2.12','online'),
(2,'it\'s (standby),\n','198.51.100.125','192.0.2.112','offline');
/*!40000 ALTER TABLE `cluster` ENABLE KEYS */;
UNLOCK TABLES;
INSERT INTO `server_info` VALUES
(1,'cm','198.51.100.11',8,16384,'2025-11-02 08:20:00');
)";
  EXPECT_EQ(dumpRows(dump, "cluster"),
            (std::vector<std::string>{
                "(1,'tesk01','198.51.100.12','192.0.2.12','online')",
                R"((2,'it\'s (standby),\n','198.51.100.125','192.0.2.112','offline'))"}));
  EXPECT_EQ(dumpRows(dump, "server_info"),
            std::vector<std::string>{"(1,'cm','198.51.100.11',8,16384,'2025-11-02 08:20:00')"});
  EXPECT_EQ(dumpRows(dump, "cluster_server_node"), std::vector<std::string>{});
}

TEST(BackupCopies, LinesReadBackAsWritten) {
  const std::string sum(64, 'a');
  struct Case {
    const char* id;
    std::vector<BackupCopy> copies;
  };
  const Case cases[] = {
      {"1.1",
       {{"1.1", "CM", "/tmp/clusters_20260102030405/tesk01/tesk01-sbc-b-2.ini",
         "/home/clusters/tesk01/tesk01-sbc-b-2.ini", 412, sum},
        {"1.1", "CM", "/tmp/clusters_20260102030405/tesk01/tesk01-proxy-b-2.ini",
         "/home/clusters/tesk01/tesk01-proxy-b-2.ini", 0,
         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}},
      {"1.3",
       {{"1.3", "SBC", "/tmp/sbc_config_20260102030405.ini", "/home/env/config.ini", 4294967296u,
         sum}}},
      {"1.8",
       {{"1.8", "CM", "/tmp/backdb_20260102030405.sql", std::string(kDatabaseTarget), 5120, sum}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Among the lines the command printed, and the ones that only look like a record.
    std::string output = "cp: done\n";
    for (const auto& copy : c.copies) output += copyLine(copy) + "\n";
    output += "copy /tmp/x of /y: 1 bytes, sha256 " + std::string(63, 'a') + "\n";
    output += "copy /tmp/x of /y: 1 bytes, sha256 " + std::string(64, 'A') + "\n";
    output += "copy /tmp/x of /y: many bytes, sha256 " + sum;
    const auto got = copiesIn(output, c.id);
    ASSERT_EQ(got.size(), c.copies.size()) << output;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].backupId, c.copies[i].backupId);
      EXPECT_EQ(got[i].server, c.copies[i].server);
      EXPECT_EQ(got[i].copy, c.copies[i].copy);
      EXPECT_EQ(got[i].target, c.copies[i].target);
      EXPECT_EQ(got[i].size, c.copies[i].size);
      EXPECT_EQ(got[i].sha256, c.copies[i].sha256);
      EXPECT_EQ(copyLine(got[i]), copyLine(c.copies[i]));
    }
  }
  EXPECT_EQ(copyLine(cases[2].copies[0]),
            "copy /tmp/backdb_20260102030405.sql of database vl_dm: 5120 bytes, sha256 " + sum);
  // A backup the table does not know has no copies.
  EXPECT_TRUE(copiesIn(copyLine(cases[0].copies[0]), "9.9").empty());
  EXPECT_TRUE(copiesIn("", "1.2").empty());
}

}  // namespace
}  // namespace tesk::ipchange
