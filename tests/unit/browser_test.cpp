// Opening the served page: real processes started from a PATH that holds only stand-in scripts
// named as the browsers are, each recording how it was started (its arguments, its session and
// process group, its standard streams and descriptors), and being reaped once it ended.
#include "platform/browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_programs.h"
#include "support/scratch.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::recordedArgs;
using testing::ScratchDir;
using testing::slurp;
using testing::waitForFile;
using testing::writeScript;

const std::string kToken(64, 'a');
const std::string kUrl = "http://127.0.0.1:1/#token=" + kToken;

// Records its arguments, then how it was started: its pid, process group and session, its
// standard streams, and whether it holds descriptor 57. `<name>.args` appears last, when all is
// written. The streams and descriptors are read before the script redirects anything itself.
std::string recordingBody(const fs::path& dir, const std::string& name) {
  return fmt::format(
      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "fd57=no; [ -e /proc/$$/fd/57 ] && fd57=yes\n"
      "printf '%s\\0' \"$@\" > '{0}.tmp'\n"
      "cut -d' ' -f1,5,6 /proc/$$/stat > '{0}.stat'\n"
      "printf '%s\\n' \"$streams\" > '{0}.streams'\n"
      "echo $fd57 > '{0}.fd57'\n"
      "mv '{0}.tmp' '{0}.args'\n",
      (dir / name).string());
}

bool reaped(long pid) {
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (!fs::exists(stat)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Browser, ChromiumOnPathGetsTheAddressAsAnAppWindowDetachedAndReaped) {
  ScratchDir dir("tesk-browser");
  writeScript(dir.path(), "chromium", recordingBody(dir.path(), "chromium"));
  writeScript(dir.path(), "xdg-open", recordingBody(dir.path(), "xdg-open"));
  EnvGuard path("PATH", dir.path().string());
  // A descriptor opened without close-on-exec, as a library might leave one: the browser must
  // not get it.
  const int devnull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  ASSERT_EQ(::dup2(devnull, 57), 57);
  ::close(devnull);

  auto opened = openPageWindow(kUrl);
  ::close(57);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(waitForFile(dir.path() / "chromium.args"));
  EXPECT_EQ(recordedArgs(dir.path() / "chromium.args"), std::vector<std::string>{"--app=" + kUrl});
  EXPECT_FALSE(fs::exists(dir.path() / "xdg-open.args"));

  long pid = 0, group = 0, session = 0;
  std::istringstream(slurp(dir.path() / "chromium.stat")) >> pid >> group >> session;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(group, pid) << "not in a process group of its own";
  EXPECT_EQ(session, pid) << "not in a session of its own";
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_EQ(slurp(dir.path() / "chromium.streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(slurp(dir.path() / "chromium.fd57"), "no\n") << "it got a descriptor of ours";
  EXPECT_TRUE(reaped(pid)) << "the ended browser stayed a zombie";
}

TEST(Browser, TheFirstOfTheChromiumNamesFoundIsTheOneStarted) {
  ScratchDir dir("tesk-browser");
  for (const char* name : {"chromium-browser", "google-chrome", "google-chrome-stable"}) {
    writeScript(dir.path(), name, recordingBody(dir.path(), name));
  }
  EnvGuard path("PATH", dir.path().string());
  ASSERT_TRUE(openPageWindow(kUrl));
  ASSERT_TRUE(waitForFile(dir.path() / "chromium-browser.args"));
  EXPECT_EQ(recordedArgs(dir.path() / "chromium-browser.args"),
            std::vector<std::string>{"--app=" + kUrl});

  // Google Chrome's names, in their order, when no Chromium is there.
  fs::remove(dir.path() / "chromium-browser");
  ASSERT_TRUE(openPageWindow(kUrl));
  ASSERT_TRUE(waitForFile(dir.path() / "google-chrome.args"));
  fs::remove(dir.path() / "google-chrome");
  ASSERT_TRUE(openPageWindow(kUrl));
  ASSERT_TRUE(waitForFile(dir.path() / "google-chrome-stable.args"));
  EXPECT_EQ(recordedArgs(dir.path() / "google-chrome-stable.args"),
            std::vector<std::string>{"--app=" + kUrl});
}

TEST(Browser, WithoutChromiumXdgOpenGetsTheAddress) {
  ScratchDir dir("tesk-browser");
  writeScript(dir.path(), "xdg-open", recordingBody(dir.path(), "xdg-open"));
  // Not executable, so not a program: passed over.
  writeScript(dir.path(), "chromium", recordingBody(dir.path(), "chromium"), false);
  EnvGuard path("PATH", dir.path().string());
  auto opened = openPageWindow(kUrl);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(waitForFile(dir.path() / "xdg-open.args"));
  EXPECT_EQ(recordedArgs(dir.path() / "xdg-open.args"), std::vector<std::string>{kUrl});
  EXPECT_FALSE(fs::exists(dir.path() / "chromium.args"));
}

TEST(Browser, ProgramsInRelativePathEntriesAreNotStarted) {
  ScratchDir dir("tesk-browser");
  writeScript(dir.path(), "chromium", recordingBody(dir.path(), "chromium"));
  const auto before = fs::current_path();
  fs::current_path(dir.path());
  EnvGuard path("PATH", ".::");
  auto opened = openPageWindow(kUrl);
  fs::current_path(before);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotSupported);
}

TEST(Browser, WithNoBrowserAtAllTheFailureSaysWhatToInstallAndNotTheToken) {
  ScratchDir dir("tesk-browser");
  EnvGuard path("PATH", dir.path().string());
  auto opened = openPageWindow(kUrl);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotSupported);
  const std::string& text = opened.error().text();
  EXPECT_NE(text.find("install Chromium"), std::string::npos) << text;
  EXPECT_NE(text.find("xdg-open"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << "the token leaked into: " << text;
}

TEST(Browser, OnlyAWebAddressIsOpened) {
  ScratchDir dir("tesk-browser");
  writeScript(dir.path(), "xdg-open", recordingBody(dir.path(), "xdg-open"));
  EnvGuard path("PATH", dir.path().string());
  for (const char* notWeb : {"/etc/passwd", "file:///etc/passwd", "--help"}) {
    auto opened = openPageWindow(notWeb);
    ASSERT_FALSE(opened) << notWeb;
    EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace tesk
