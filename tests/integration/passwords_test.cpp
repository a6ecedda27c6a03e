// The passwords `run`, `preview` and `restore` take, through the built program as a script runs
// it (standard input a file, no terminal): one JSON object on standard input with --passwords -,
// a locked key's passphrase among them, and the refusals when neither that nor a terminal gives
// what is missing. Nothing given shows up in what the program prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/rules.h"
#include "integration/support/program_run.h"
#include "integration/support/sshd_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace t = tesk::testing;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

class CommandLinePasswords : public ::testing::Test {
 protected:
  CommandLinePasswords()
      : dir_(fs::temp_directory_path() / ("tesk-passwords-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~CommandLinePasswords() override { fs::remove_all(dir_); }

  // A cluster at a loopback port nothing answers on, no password in the file; `cmKey` is the
  // CM's key file, if any.
  fs::path settings(const std::string& cmKey = "") {
    ordered_json j = ordered_json::object();
    for (const char* s : {"cmServer", "sbcServer", "proxyServer", "hubServer"}) {
      j[s] = {{"publicIP", "127.0.0.1"}, {"sshPort", 9}, {"sshUser", "ops"}};
    }
    if (!cmKey.empty()) j["cmServer"]["sshKeyFile"] = cmKey;
    j["internalIPs"] = {{"hub", "127.0.0.1"}};
    const fs::path file = dir_ / "settings.json";
    std::ofstream(file) << j.dump();
    return file;
  }

  fs::path lockedKey(const std::string& phrase) {
    const fs::path key = dir_ / "id_locked";
    t::Sh(fmt::format("ssh-keygen -q -t ed25519 -C test -N {} -f {} >/dev/null 2>&1",
                      tesk::shellQuote(phrase), key.string()));
    return key;
  }

  // In a session of its own: without a controlling terminal, as a script runs it, even when the
  // tests run from one.
  t::ProgramRun run(const std::vector<std::string>& args, const std::string& input) {
    return t::runProgram(args, input, {"TESK_DATA_DIR=" + (dir_ / "data").string()},
                         std::chrono::seconds(60), {"/usr/bin/setsid", "-w"});
  }

  fs::path dir_;
};

TEST_F(CommandLinePasswords, WithoutATerminalTheMissingPasswordIsRefusedBeforeAnythingRuns) {
  const fs::path file = settings();
  const t::ProgramRun r = run({"run", "--yes", file.string()}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tesk-ipchange run: password for the CM: no terminal to ask on (give passwords with "
            "--passwords -)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "no change was begun";
}

TEST_F(CommandLinePasswords, StandardInputMustHoldOneObject) {
  const fs::path file = settings();
  for (const char* what : {"run", "preview"}) {
    SCOPED_TRACE(what);
    std::vector<std::string> args = {what, "--passwords", "-", file.string()};
    if (std::string(what) == "run") args.insert(args.begin() + 1, "--yes");
    const t::ProgramRun r = run(args, R"(["pw-Kx81"])");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("tesk-ipchange {}: --passwords -: standard input must hold one "
                                 "JSON object of passwords\n",
                                 what));
  }
}

TEST_F(CommandLinePasswords, AGivenPassphraseServesALockedKeyAndAMissingOneIsAskedForNotGuessed) {
  const std::string phrase = "phrase-Qm7 'key'";
  const fs::path file = settings(lockedKey(phrase).string());
  ordered_json given = {{"sbc", "pw-sbc-Vt3"}, {"proxy", "pw-proxy-Ld9"}, {"hub", "pw-hub-Zr5"}};

  // Without the passphrase the question goes to the controlling terminal, which a script has
  // none of: the preview stops there.
  const t::ProgramRun asked = run({"preview", "--passwords", "-", file.string()}, given.dump());
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr("tesk-ipchange preview: passphrase for the CM: "));
  EXPECT_EQ(asked.err.find("discovery"), std::string::npos) << asked.err;

  // With it, every login is complete and the preview goes on to reach the CM, which is not
  // there.
  given["cmKeyPassphrase"] = phrase;
  const t::ProgramRun r = run({"preview", "--passwords", "-", file.string()}, given.dump());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("tesk-ipchange preview: discovery failed: "));
  EXPECT_EQ(r.err.find("passphrase for"), std::string::npos) << r.err;
  for (const std::string& secret : {phrase, std::string("pw-sbc-Vt3"), std::string("pw-hub-Zr5")}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
  }
}

}  // namespace
