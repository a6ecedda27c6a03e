// The command line's one rule, through the built program: its usage, `help`, an unknown command
// and every `COMMAND --help` come from the rows of its table, and a leading --dialog-path goes
// only to the subcommand that takes it.
#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/support/program_run.h"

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
