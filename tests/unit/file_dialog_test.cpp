// The system's file dialogs on Linux (zenity), through the platform call and through the app's
// SystemDialogs: a stand-in zenity script on an otherwise empty PATH records the arguments it got
// and answers as zenity does (a path and status 0, status 1 for a closed dialog, other statuses
// for failures).
#include "platform/file_dialog.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/system_dialogs.h"
#include "support/fake_programs.h"
#include "support/scratch.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::recordedArgs;
using testing::ScratchDir;
using testing::writeScript;

// The script's text for one answer: records its arguments in zenity.args, prints `out` and
// `err`, exits with `status`.
std::string zenityBody(const fs::path& dir, const std::string& out, int status,
                       const std::string& err = "") {
  // Each argument is written with a NUL after it, so blanks, quotes and line breaks inside one
  // cannot be taken for a boundary. The redirection truncates the file, leaving only the latest
  // call's arguments.
  std::string body = "printf '%s\\0' \"$@\" > '" + (dir / "zenity.args").string() + "'\n";
  // The quoted END keeps the shell from expanding anything in the path, and the here-document adds
  // the line end that zenity prints after a path.
  if (!out.empty()) body += "cat <<'END'\n" + out + "\nEND\n";
  // The text sits inside single quotes, so err must not contain one itself.
  if (!err.empty()) body += "echo '" + err + "' >&2\n";
  return body + "exit " + std::to_string(status) + "\n";
}

// A PATH with only the scratch folder, and a display for zenity to believe in.
struct Desktop {
  // DISPLAY alone stands for the desktop, since WAYLAND_DISPLAY is given no value; a test can
  // therefore take the display away by overriding one variable.
  explicit Desktop(const fs::path& dir)
      : path("PATH", dir.string()), display("DISPLAY", ":77"), wayland("WAYLAND_DISPLAY", {}) {}
  // Held as members so that the settings are tied to the Desktop's lifetime, which must cover the
  // dialog calls.
  EnvGuard path;
  EnvGuard display;
  EnvGuard wayland;
};

// The second pattern reaches zenity as a plain *, because *.* as a glob would hide names without a
// dot.
const std::vector<FileDialogFilter> kJsonAndAll = {{"JSON Files (*.json)", "*.json"},
                                                   {"All Files (*.*)", "*.*"}};

TEST(FileDialog, SaveHandsEveryArgumentOverAsItIsAndGivesTheChosenPath) {
  ScratchDir dir("tesk-dialog");
  writeScript(dir.path(), "zenity", zenityBody(dir.path(), "/home/op/my servers.json", 0));
  Desktop desktop(dir.path());
  // A file that the title and the name both try to create through command substitution. It can
  // appear only if a shell interprets either of them.
  const std::string marker = (dir.path() / "ran").string();
  const std::string title =
      "Export \"servers\" 'now' $(touch " + marker + ") `touch " + marker + "` ; & | \\ *";
  const std::string name = "my servers $(touch " + marker + ") 'a' \"b\".json";

  auto chosen = saveFileDialog(title, name, kJsonAndAll);
  ASSERT_TRUE(chosen) << chosen.error().text();
  // Two layers are checked: the Result tells failure from success, and the optional inside it
  // tells a chosen path from a closed dialog.
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ(**chosen, "/home/op/my servers.json");
  EXPECT_EQ(recordedArgs(dir.path() / "zenity.args"),
            (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                      "--title=" + title, "--filename=" + name,
                                      "--file-filter=JSON Files (*.json) | *.json",
                                      "--file-filter=All Files (*.*) | *"}));
  EXPECT_FALSE(fs::exists(marker)) << "a shell ran the title or the name";
}

TEST(FileDialog, OpenAsksForAnExistingFileWithItsFilters) {
  ScratchDir dir("tesk-dialog");
  writeScript(dir.path(), "zenity", zenityBody(dir.path(), "/srv/keys/配置 文件.pem  ", 0));
  Desktop desktop(dir.path());
  // Zenity separates a filter's label from its patterns with a bar and the patterns with blanks.
  // So the bar in the label becomes a slash, the semicolon list becomes "*.pem *.key", and an
  // empty label leaves the pattern alone without a bar.
  auto chosen =
      openFileDialog("选择 SSH 私钥文件", {{"Keys | certificates", "*.pem; *.key"}, {"", "*"}});
  ASSERT_TRUE(chosen) << chosen.error().text();
  ASSERT_TRUE(chosen->has_value());
  // Only zenity's line end goes: blanks ending a name are the name's own.
  EXPECT_EQ(**chosen, "/srv/keys/配置 文件.pem  ");
  EXPECT_EQ(recordedArgs(dir.path() / "zenity.args"),
            (std::vector<std::string>{"--file-selection", "--title=选择 SSH 私钥文件",
                                      "--file-filter=Keys / certificates | *.pem *.key",
                                      "--file-filter=*"}));
}

TEST(FileDialog, ClosingTheDialogIsNoPathAndNoError) {
  ScratchDir dir("tesk-dialog");
  // Status 1 with nothing printed is how zenity reports a closed dialog; both calls below get this
  // answer.
  writeScript(dir.path(), "zenity", zenityBody(dir.path(), "", 1));
  Desktop desktop(dir.path());
  auto opened = openFileDialog("Open", kJsonAndAll);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->has_value());
  auto saved = saveFileDialog("Save", "a.json", kJsonAndAll);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(saved->has_value());
}

TEST(FileDialog, AnyOtherStatusIsAnErrorWithZenitysWords) {
  ScratchDir dir("tesk-dialog");
  // A path is printed as well, so the test shows that the status decides and that output beside a
  // failing status is not taken as a choice.
  writeScript(dir.path(), "zenity",
              zenityBody(dir.path(), "/not/this.json", 5, "Gtk-WARNING: cannot open the thing"));
  Desktop desktop(dir.path());
  auto chosen = saveFileDialog("Save", "a.json", kJsonAndAll);
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().text().find("exit status 5"), std::string::npos)
      << chosen.error().text();
  EXPECT_NE(chosen.error().text().find("cannot open the thing"), std::string::npos)
      << chosen.error().text();
}

TEST(FileDialog, ZenityKilledIsAnError) {
  ScratchDir dir("tesk-dialog");
  // The script signals its own shell, so it ends by SIGTERM, number 15, and has no exit status to
  // report.
  writeScript(dir.path(), "zenity", "kill -TERM $$\n");
  Desktop desktop(dir.path());
  auto chosen = openFileDialog("Open", kJsonAndAll);
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().text().find("signal 15"), std::string::npos) << chosen.error().text();
}

TEST(FileDialog, WithoutZenityTheFailureSaysToInstallIt) {
  ScratchDir dir("tesk-dialog");
  Desktop desktop(dir.path());
  // The scratch folder is the whole PATH and holds no script, so neither program call can find
  // zenity. Both calls run before the loop's first check.
  for (auto chosen : {openFileDialog("Open", kJsonAndAll), saveFileDialog("Save", "a", {})}) {
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().text(), "no file dialog program: install zenity");
    EXPECT_EQ(chosen.error().kind(), ErrorKind::NotSupported);
  }
}

TEST(FileDialog, WithoutADisplayZenityIsNotStarted) {
  ScratchDir dir("tesk-dialog");
  // If started, this script would answer like a closed dialog, which is the mix-up the test guards
  // against.
  writeScript(dir.path(), "zenity", zenityBody(dir.path(), "", 1));
  Desktop desktop(dir.path());
  EnvGuard noX("DISPLAY", {});
  auto chosen = openFileDialog("Open", kJsonAndAll);
  ASSERT_FALSE(chosen) << "a dialog that could not open passed for a cancelled one";
  EXPECT_EQ(chosen.error().kind(), ErrorKind::NotSupported);
  // The script writes this file first thing, so its absence shows that zenity never ran.
  EXPECT_FALSE(fs::exists(dir.path() / "zenity.args"));

  // A Wayland display is enough by itself, as DISPLAY is still without a value. The same script
  // now runs, and its status 1 counts as success without a path.
  EnvGuard wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(openFileDialog("Open", kJsonAndAll));
  EXPECT_TRUE(fs::exists(dir.path() / "zenity.args"));
}

TEST(SystemDialogs, AnswerTheFileOperationsWithThePathAnEmptyOneForCancelOrTheError) {
  ScratchDir dir("tesk-dialog");
  Desktop desktop(dir.path());
  app::SystemDialogs system;
  // The calls go through the base interface, as a caller holding only a Dialogs would make them.
  app::Dialogs& dialogs = system;
  const app::DialogOptions save{
      "Export Server Configuration", "servers 1.json", {{"JSON Files (*.json)", "*.json"}}};

  // The script is rewritten before each call, so one Desktop serves the three answers in turn.
  writeScript(dir.path(), "zenity", zenityBody(dir.path(), "/tmp/out dir/servers 1.json", 0));
  auto saved = dialogs.SaveFileDialog(save);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, "/tmp/out dir/servers 1.json");
  EXPECT_EQ(
      recordedArgs(dir.path() / "zenity.args"),
      (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                "--title=Export Server Configuration", "--filename=servers 1.json",
                                "--file-filter=JSON Files (*.json) | *.json"}));

  writeScript(dir.path(), "zenity", zenityBody(dir.path(), "", 1));
  // An empty name and an empty filter list add no arguments of their own, leaving just the title.
  auto cancelled = dialogs.OpenFileDialog({"Import", "", {}});
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  // Here cancelling is a success holding an empty string, where the platform call gives an empty
  // optional.
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(recordedArgs(dir.path() / "zenity.args"),
            (std::vector<std::string>{"--file-selection", "--title=Import"}));

  writeScript(dir.path(), "zenity", zenityBody(dir.path(), "", 2, "broken"));
  auto failed = dialogs.OpenFileDialog({"Import", "", {}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("exit status 2: broken"), std::string::npos)
      << failed.error().text();
}

TEST(SystemDialogs, SeveralThreadsMayEachHaveADialogOpen) {
  ScratchDir dir("tesk-dialog");
  // Each answer names the title it was shown with; all are open at the same time.
  writeScript(
      dir.path(), "zenity",
      "sleep 0.3\nfor a in \"$@\"; do case \"$a\" in --title=*) echo \"/picked/${a#--title=}\";; "
      "esac; done\n");
  // The environment is set before any thread starts, since changing it while other threads read it
  // would be a race.
  Desktop desktop(dir.path());
  app::SystemDialogs dialogs;
  // Sized once and not resized while the threads run, so each thread writes its own element
  // without a lock.
  std::vector<Result<std::string>> answers(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value; by reference, a thread could read it after the loop had
    // moved on.
    threads.emplace_back([&, i] {
      answers[i] = dialogs.OpenFileDialog({"dialog " + std::to_string(i), "", {}});
    });
  }
  // Joining first makes each thread's answer complete and visible before it is read.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error().text();
    // The title comes back in the path, so an answer delivered to the wrong thread would show as a
    // wrong number.
    EXPECT_EQ(*answers[i], "/picked/dialog " + std::to_string(i));
  }
}

}  // namespace
}  // namespace tesk
