// `run --resume` with a settings file, through the built program: the file lends its passwords
// only to a change of its own cluster; another cluster's settings are refused, naming both
// clusters, before anything is connected or written. The servers sit at loopback ports nothing
// answers on, so no new change begins (its CM's mark cannot be read) and the resumed one stops
// before its first step, unfinished.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration/support/program_run.h"
#include "ipchange/records.h"
#include "support/files.h"
#include "workflow/journal.h"

namespace {

namespace fs = std::filesystem;
namespace t = tesk::testing;
using nlohmann::ordered_json;

class ResumeCli : public ::testing::Test {
 protected:
  ResumeCli() : dir_(fs::temp_directory_path() / ("tesk-resume-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~ResumeCli() override { fs::remove_all(dir_); }

  // The settings of a cluster whose CM is at `cm` (old address and login address alike).
  fs::path settings(const std::string& name, const std::string& cm, const std::string& cluster) {
    ordered_json j = ordered_json::object();
    for (const char* s : {"cmServer", "sbcServer", "proxyServer", "hubServer"}) {
      j[s] = {{"publicIP", "127.0.0.1"}, {"sshPort", 9}, {"sshUser", "ops"}};
    }
    j["cmServer"]["publicIP"] = cm;
    j["oldIPs"] = {{"cm", cm}};
    j["internalIPs"] = {{"hub", "127.0.0.1"}};
    if (!cluster.empty()) j["clusterName"] = cluster;
    const fs::path file = dir_ / name;
    std::ofstream(file) << j.dump();
    return file;
  }

  t::ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--yes", "--passwords", "-"});
    return t::runProgram(args, R"({"cm":"a","sbc":"b","proxy":"c","hub":"d"})",
                         {"TESK_DATA_DIR=" + (dir_ / "data").string()}, std::chrono::seconds(60),
                         {"/usr/bin/setsid", "-w"});
  }

  // The one change begun so far: its id and its journal's bytes.
  std::pair<std::string, std::string> journal() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_ / "data" / "journals")) {
      if (e.path().extension() == ".journal") found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) return {};
    return {found[0].stem().string(), tesk::testing::slurp(found[0])};
  }

  fs::path dir_;
};

TEST_F(ResumeCli, SettingsOfAnotherClusterAreRefusedNamingBoth) {
  const fs::path mine = settings("mine.json", "127.0.0.1", "tesk01");
  // Nobody can tell who drives a cluster whose CM does not answer: no change begins.
  const t::ProgramRun refused = run({"run", mine.string()});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("no change was begun: cannot read the change mark on the CM"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "journals") && !fs::is_empty(dir_ / "data" / "journals"));
  // The unfinished change as a window that reached the CM once left it.
  {
    std::ifstream in(mine);
    const auto record = ordered_json::parse(in).get<tesk::ipchange::IPChangeConfig>();
    auto begun = tesk::workflow::ChangeJournal::begin(
        dir_ / "data" / "journals", tesk::ipchange::clusterOf(record),
        tesk::ipchange::recordWithoutSecrets(record), "window");
    ASSERT_TRUE(begun) << begun.error().text();
  }
  const auto [id, before] = journal();
  ASSERT_FALSE(id.empty());

  struct Case {
    const char* label;
    fs::path file;
    std::string says;
  } cases[] = {
      {"another CM", settings("other-cm.json", "127.0.0.2", "tesk01"),
       fmt::format("tesk-ipchange run: the settings file is of the cluster of CM 127.0.0.2 "
                   "(cluster tesk01), but change {} is of the cluster of CM 127.0.0.1 (cluster "
                   "tesk01): give the settings of the change's cluster, or name the change of "
                   "this one (run --list)\n",
                   id)},
      {"another cluster name", settings("other-name.json", "127.0.0.1", "tesk02"),
       fmt::format("tesk-ipchange run: the settings file is of the cluster of CM 127.0.0.1 "
                   "(cluster tesk02), but change {} is of the cluster of CM 127.0.0.1 (cluster "
                   "tesk01): give the settings of the change's cluster, or name the change of "
                   "this one (run --list)\n",
                   id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool named : {true, false}) {
      std::vector<std::string> args = {"run", "--resume"};
      if (named) args.push_back(id);
      args.push_back(c.file.string());
      const t::ProgramRun r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.says);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(journal().second, before) << "the refused resume wrote to the change";
    }
  }

  // The change's own settings (one that names no cluster yet, as before discovery, too) serve.
  for (const fs::path& file : {mine, settings("unnamed.json", "127.0.0.1", "")}) {
    const t::ProgramRun r = run({"run", "--resume", id, file.string()});
    EXPECT_EQ(r.err.find("is of the cluster of"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(fmt::format("Change {}", id)), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
