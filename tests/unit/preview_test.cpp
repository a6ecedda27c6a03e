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

// The line a backup's output shows the operator for each copy it made.
TEST(BackupCopies, LinesShowPathTargetSizeAndChecksum) {
  const std::string sum(64, 'a');
  const BackupCopy file{
      "1.3", "SBC", "/tmp/sbc_config_20260102030405.ini", "/home/env/config.ini", 4294967296u, sum};
  const BackupCopy dump{"1.8", "CM", "/tmp/backdb_20260102030405.sql", std::string(kDatabaseTarget),
                        5120,  sum};
  EXPECT_EQ(copyLine(file),
            "copy /tmp/sbc_config_20260102030405.ini of /home/env/config.ini: "
            "4294967296 bytes, sha256 " +
                sum);
  EXPECT_EQ(copyLine(dump),
            "copy /tmp/backdb_20260102030405.sql of database vl_dm: 5120 bytes, sha256 " + sum);
}

}  // namespace
}  // namespace tesk::ipchange
