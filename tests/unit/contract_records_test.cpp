// The page's contract against the records it describes: every record an operation reaches is
// declared with exactly the keys its to_json writes, in that order, left out or null as declared
// and of the declared JSON kind; the failure kinds are those the door sends; the files come out
// the same on every call.
#include "app/contract.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/contract_files.h"
#include "app/contract_records.h"
#include "app/dispatcher.h"
#include "app/operations.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;

// Every record the page meets: those the operations reach and the catalogue's.
TsWriter everyRecord() {
  TsWriter w;
  for (const auto& op : operations()) (void)op.typescript(w);
  (void)w.record<ipchange::CataloguePhase>();
  (void)w.record<workflow::Plan>();
  return w;
}

std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

bool ofKind(const ordered_json& v, JsonKind kind) {
  switch (kind) {
    case JsonKind::String:
      return v.is_string();
    case JsonKind::Number:
      return v.is_number();
    case JsonKind::Boolean:
      return v.is_boolean();
    case JsonKind::Array:
      return v.is_array();
    case JsonKind::Object:
      return v.is_object();
    case JsonKind::Any:
      return true;
  }
  return false;
}

TEST(ContractRecords, EveryOperationReachesDeclaredRecords) {
  TsWriter w = everyRecord();
  // The records the page's main views rest on are among them, so the walk went deep.
  std::vector<std::string> names;
  for (const auto& d : w.declarations()) names.push_back(d.name);
  for (const char* expected : {"StepResult", "MessagePart", "ChangeView", "ChangeItem",
                               "ChangeHolder", "AllValidationResult", "ValidationCheckItem",
                               "FileDiff", "BackupCopies", "IPChangeConfig", "Plan"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";
}

// A filled-in value writes every declared key in order; a zero value writes all but those
// declared left out when empty, null only where the type takes null.
TEST(ContractRecords, DeclaredKeysAreWhatToJsonWrites) {
  TsWriter w = everyRecord();
  for (const auto& d : w.declarations()) {
    SCOPED_TRACE(d.name);
    const ordered_json filled = d.sample(true);
    const ordered_json zero = d.sample(false);
    ASSERT_TRUE(filled.is_object());
    ASSERT_TRUE(zero.is_object());
    EXPECT_EQ(keysOf(filled), d.keys) << "declare every key to_json writes, in its order";

    std::vector<std::string> always;
    for (size_t i = 0; i < d.keys.size(); ++i) {
      if (d.presences[i] != Presence::LeftOut) always.push_back(d.keys[i]);
    }
    EXPECT_EQ(keysOf(zero), always) << "a key left out when empty is declared LeftOut";

    for (size_t i = 0; i < d.keys.size(); ++i) {
      const std::string& key = d.keys[i];
      if (filled.contains(key)) {
        EXPECT_TRUE(ofKind(filled[key], d.kinds[i])) << key << ": " << filled[key].dump();
      }
      if (zero.contains(key)) {
        if (zero[key].is_null()) {
          EXPECT_TRUE(d.nullable[i]) << key << " is written null: declare it nullable";
        } else {
          EXPECT_TRUE(ofKind(zero[key], d.kinds[i])) << key << ": " << zero[key].dump();
        }
      }
    }
  }
}

// Each declaration as TypeScript: one member a key, `?:` for a key left out, `| null` for null.
TEST(ContractRecords, TypeScriptOfADeclaration) {
  TsWriter w;
  EXPECT_EQ(w.record<ssh::SSHTestResult>(), "SSHTestResult");
  // The records it reaches come first, in the order it reaches them.
  ASSERT_EQ(w.declarations().size(), 3U);
  EXPECT_EQ(w.declarations()[0].name, "MessagePart");
  EXPECT_EQ(w.declarations()[1].name, "HostKeyCheck");
  EXPECT_EQ(w.declarations()[2].text,
            "export interface SSHTestResult {\n"
            "  success: boolean\n"
            "  message: string\n"
            "  error?: string\n"
            "  errorParts?: MessagePart[]\n"
            "  details?: string\n"
            "  hostKey?: HostKeyCheck\n"
            "}\n");
  (void)w.record<workflow::JournalSummary>();
  EXPECT_NE(w.declarations().back().text.find("  heldBy: ChangeHolder | null\n"),
            std::string::npos);
  EXPECT_EQ(TsType<std::vector<std::optional<std::string>>>::name(w), "(string | null)[]");
  using Steps = std::map<std::string, ipchange::StepResult>;
  EXPECT_EQ(TsType<Steps>::name(w), "Record<string, StepResult>");
}

// The page tells apart exactly the kinds the door can send.
TEST(ContractFiles, FailureKindsAreThoseTheDoorSends) {
  std::vector<std::string> listed;
  for (auto k : kFailureKinds) listed.emplace_back(failureKindName(k));
  for (int k = 0; k <= static_cast<int>(ErrorKind::Cancelled); ++k) {
    auto name = std::string(failureKindName(failureKindOf(static_cast<ErrorKind>(k))));
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(ContractFiles, SameOnEveryCallAndEveryOperationTyped) {
  const auto files = contractFiles();
  const auto again = contractFiles();
  ASSERT_EQ(files.size(), again.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, again[i].name);
    EXPECT_EQ(files[i].text, again[i].text) << files[i].name;
  }
  const std::string* ts = nullptr;
  for (const auto& f : files) {
    if (f.name == "contract.ts") ts = &f.text;
    EXPECT_NE(f.text.find("Generated by `tesk-ipchange catalogue"), std::string::npos) << f.name;
  }
  ASSERT_NE(ts, nullptr);
  for (const auto& op : operations()) {
    EXPECT_NE(ts->find("\n  " + std::string(op.name) + ": { args: ["), std::string::npos)
        << op.name;
  }
  EXPECT_NE(ts->find("  RestoreBackup: { args: [Input<IPChangeConfig>, string, boolean]; result: "
                     "StepResult }\n"),
            std::string::npos);
  EXPECT_NE(ts->find("  LeaveChange: { args: []; result: null }\n"), std::string::npos);
  EXPECT_NE(ts->find("  ChooseKeyFile: { args: []; result: string | null }\n"), std::string::npos);
}

}  // namespace
}  // namespace tesk::app
