// The command line's one rule, through the built program: its usage, `help`, an unknown command
// and every `COMMAND --help` come from the rows of its table, a help switch anywhere among a
// subcommand's arguments runs nothing but shows its usage, --version prints the project's
// version, and a leading --dialog-path goes only to the subcommand that takes it.
#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/program_version.h"
#include "integration/support/program_run.h"

// Given to this unit by CMakeLists.txt from project(): what the program must say, found apart
// from the program's own code.
#ifndef TESK_PROJECT_VERSION
#error "TESK_PROJECT_VERSION comes from CMakeLists.txt"
#endif

namespace {

using namespace tesk::app;
namespace t = tesk::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

t::ProgramRun run(const std::vector<std::string>& args) {
  return t::runProgram(args, "", {}, std::chrono::seconds(30));
}

std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

TEST(CommandLineRule, TheUsageIsEveryRowsUsageInTheTablesOrder) {
  const auto table = subcommands();
  ASSERT_GE(table.size(), 9u);
  const t::ProgramRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, usageText(table));
  EXPECT_THAT(help.out, StartsWith("usage:\n  tesk-ipchange [--dialog-path PATH] call "));
  // Each row's part once, in order: its first line comes after the row before it.
  size_t at = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.name));
    const size_t found = help.out.find(c.usage);
    ASSERT_NE(found, std::string::npos);
    EXPECT_GE(found, at);
    EXPECT_EQ(help.out.find(c.usage, found + 1), std::string::npos);
    EXPECT_THAT(firstLine(c.usage), StartsWith("  tesk-ipchange "));
    EXPECT_THAT(firstLine(c.usage), HasSubstr(std::string(c.name)));
    at = found + c.usage.size();
  }
  EXPECT_EQ(at, help.out.size());
}

TEST(CommandLineRule, EverySubcommandAnswersHelpWithItsOwnUsage) {
  for (const auto& c : subcommands()) {
    SCOPED_TRACE(std::string(c.name));
    const std::string expected = "usage:\n" + std::string(c.usage);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{std::string(c.name), "--help"},
          std::vector<std::string>{std::string(c.name), "-h"},
          std::vector<std::string>{"help", std::string(c.name)}}) {
      const t::ProgramRun r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, "");
    }
  }
}

// Further in, after words the subcommand would otherwise act on (an account to add, a file to
// change, a port to serve on), the switch still asks for the usage, and nothing else happens.
TEST(CommandLineRule, AHelpSwitchAfterOtherArgumentsShowsTheSubcommandsUsageAndRunsNothing) {
  struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tesk-help-" + std::to_string(::getpid()));
    Scratch() {
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path);
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } kept;
  const std::filesystem::path& scratch = kept.path;
  const std::string accounts = (scratch / "accounts.json").string();
  const std::string settings = (scratch / "settings.json").string();
  const std::vector<std::vector<std::string>> cases = {
      {"call", "Greet", "\"World\"", "--help"},
      {"call", "--failure-json", "-h", "Greet"},
      {"precheck", "--json", settings, "--help"},
      {"precheck", "--fix", "--yes", settings, "-h"},
      {"account", "add", "alice", "--role", "Administrator", "--help"},
      {"account", "remove", "alice", "-h"},
      {"account", "passwd", "--help"},
      {"known-hosts", "forget", "192.0.2.1", "--help"},
      {"known-hosts", "list", "-h"},
      {"catalogue", "--write", (scratch / "contract").string(), "--help"},
      {"serve", "--port", "0", "--help"},
      {"run", "--yes", settings, "--help"},
      {"run", "--abandon", "20270101-000000-abcdef", "-h"},
      {"run", "--clear-mark", "--yes", settings, "--help"},
      {"preview", "--json", settings, "--help"},
      {"restore", "--yes", "--force", settings, "--help"},
      {"help", "run", "--help"},
  };
  std::set<std::string> covered;
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const std::string name = args[0] == "help" ? args[1] : args[0];
    const Subcommand* c = nullptr;
    for (const auto& row : subcommands()) {
      if (row.name == name) c = &row;
    }
    ASSERT_NE(c, nullptr);
    covered.insert(name);
    const t::ProgramRun r =
        t::runProgram(args, "secret-typed-too-early\n",
                      {"TESK_ACCOUNTS_FILE=" + accounts,
                       "TESK_KNOWN_HOSTS=" + (scratch / "known_hosts").string()},
                      std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "usage:\n" + std::string(c->usage));
    EXPECT_EQ(r.err, "");
  }
  for (const auto& c : subcommands()) EXPECT_EQ(covered.count(std::string(c.name)), 1u) << c.name;
  // No account was added, no contract written, no file made beside the settings.
  EXPECT_FALSE(std::filesystem::exists(accounts));
  EXPECT_FALSE(std::filesystem::exists(scratch / "contract"));
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST(CommandLineRule, VersionPrintsTheProductAndTheProjectsVersion) {
  const std::string line = std::string("TESK Public IP Change ") + TESK_PROJECT_VERSION;
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(TESK Public IP Change \d+\.\d+\.\d+)")));
  EXPECT_EQ(tesk::programVersionLine(), line);
  const t::ProgramRun r = run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_EQ(r.err, "");
  // The page reads the same version from the program.
  const t::ProgramRun page = run({"call", "GetProgramVersion"});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, std::string("\"") + TESK_PROJECT_VERSION + "\"\n");
  // And `help` says where to find it.
  EXPECT_THAT(run({"help"}).out, HasSubstr("\"tesk-ipchange --version\""));
}

TEST(CommandLineRule, HelpListsEverySubcommandWithItsSynopsis) {
  const t::ProgramRun r = run({"help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& c : subcommands()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_FALSE(c.synopsis.empty());
    EXPECT_EQ(c.synopsis.find('\n'), std::string_view::npos);
    EXPECT_THAT(r.out, HasSubstr("  " + std::string(c.name) + " "));
    EXPECT_THAT(r.out, HasSubstr(" " + std::string(c.synopsis) + "\n"));
  }
}

TEST(CommandLineRule, WrongCommandLinesPrintTheProblemAndTheWholeUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"unknown command", {"frobnicate"}, "tesk-ipchange: unknown command \"frobnicate\"\n"},
      {"help of an unknown command",
       {"help", "frobnicate"},
       "tesk-ipchange: unknown command \"frobnicate\"\n"},
      {"help of two", {"help", "run", "call"}, "tesk-ipchange: help takes at most one command\n"},
      {"dialog path alone", {"--dialog-path"}, "tesk-ipchange: --dialog-path needs a path\n"},
      {"dialog path and no command", {"--dialog-path", "/x"}, "tesk-ipchange: missing command\n"},
      {"dialog path before a command without dialogs",
       {"--dialog-path", "/x", "account", "list"},
       "tesk-ipchange: --dialog-path belongs to call\n"},
      {"dialog path before run",
       {"--dialog-path", "/x", "run", "--list"},
       "tesk-ipchange: --dialog-path belongs to call\n"},
      {"dialog path before help",
       {"--dialog-path", "/x", "help"},
       "tesk-ipchange: --dialog-path belongs to call\n"},
  };
  const std::string whole = usageText(subcommands());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const t::ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.problem + whole);
  }
}

// The program's leading --dialog-path reaches `call` as its option after `call` does: the file
// dialog answers with that path.
TEST(CommandLineRule, ALeadingDialogPathReachesCall) {
  const std::string path = "/nonexistent-tesk-dir/settings.json";
  const t::ProgramRun before = run({"--dialog-path", path, "call", "LoadConfigFromFile"});
  const t::ProgramRun after = run({"call", "--dialog-path", path, "LoadConfigFromFile"});
  const t::ProgramRun without = run({"call", "LoadConfigFromFile"});
  EXPECT_EQ(before.status, 1);
  EXPECT_THAT(before.err, HasSubstr("nonexistent-tesk-dir"));
  EXPECT_EQ(before.err, after.err);
  // Without a path the dialog is cancelled, which a load answers with no text.
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(without.out, "\"\"\n");
}

}  // namespace
