// The operation registry: each name once, and the roles the door acts on agree with the change's
// plan, so that every item of a change is journalled and only a restore takes a cluster's lock.
#include "app/operations.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipchange/catalogue.h"
#include "ipchange/records.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;

TEST(Operations, EachNameOnceAndFound) {
  std::set<std::string> names;
  for (const auto& op : operations()) {
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    EXPECT_EQ(findOperation(op.name), &op) << op.name;
    EXPECT_TRUE(op.run) << op.name;
  }
  EXPECT_EQ(findOperation("NoSuchOperation"), nullptr);
}

// An operation the plan runs for several items must be told which by its second argument; every
// operation the plan runs is journalled, and one it never runs is no item.
TEST(Operations, JournalRolesFollowThePlan) {
  const auto& plan = ipchange::changePlan();
  std::map<std::string, int> itemsRun;
  for (const auto& item : plan.items) {
    if (!item.operation.empty()) ++itemsRun[item.operation];
  }
  for (const auto& r : plan.restores) ++itemsRun[r.operation];
  for (const auto& [operation, count] : itemsRun) {
    SCOPED_TRACE(operation);
    const Operation* op = findOperation(operation);
    ASSERT_NE(op, nullptr);
    EXPECT_NE(op->journal, JournalRole::None);
    if (count > 1) {
      EXPECT_EQ(op->journal, JournalRole::Step);
    }
    // A step's operation takes the record and the step's id (a restore also whether to use a
    // copy that holds the new addresses); an item's, the record alone.
    EXPECT_EQ(op->arity, op->journal != JournalRole::Step ? 1u
                         : operation == "RestoreBackup"   ? 3u
                                                          : 2u);
  }
  for (const auto& op : operations()) {
    if (op.journal != JournalRole::None) {
      EXPECT_EQ(itemsRun.count(op.name), 1u) << op.name;
    }
  }
}

TEST(Operations, OnlyARestoreWritesToAClusterOutsideTheChange) {
  ipchange::IPChangeConfig record;
  record.oldIPs.cm = "192.0.2.10";
  const ordered_json args = ordered_json::array({ordered_json(record), "1.2", false});
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    if (std::string(op.name) == "RestoreBackup") {
      EXPECT_EQ(op.lock, LockRole::RecordCluster);
      EXPECT_EQ(clusterWrittenBy(op, args), "192.0.2.10");
      // A record that does not decode takes no lock: the operation refuses it itself.
      EXPECT_EQ(clusterWrittenBy(op, ordered_json::array({"not a record", "1.2", false})),
                std::nullopt);
    } else {
      EXPECT_EQ(op.lock, LockRole::None);
      EXPECT_EQ(clusterWrittenBy(op, args), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tesk::app
