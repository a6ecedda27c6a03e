// The files seam's one write-then-rename, through both of its doors: the private records (always
// owner-only) and the operator's saves (a replaced file keeps its mode unless told otherwise).
// Both leave the old file whole and no half-made file behind when they fail.
#include "platform/files.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/scratch.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

unsigned modeOf(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}

size_t entriesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(Files, PrivateReplacementIsOwnerOnlyWhateverTheOldFileWas) {
  ScratchDir dir("tesk-files");
  const auto path = dir.path() / "records";
  spit(path, "old");
  fs::permissions(path, fs::perms(0644));
  ASSERT_TRUE(replacePrivateFile(path, "new\n"));
  EXPECT_EQ(slurp(path), "new\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(Files, SavesKeepTheReplacedFilesModeUnlessReset) {
  ScratchDir dir("tesk-files");
  const auto kept = dir.path() / "kept.json";
  spit(kept, "old");
  fs::permissions(kept, fs::perms(0640));
  ASSERT_TRUE(replaceFile(kept, "new", 0644));
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_EQ(modeOf(kept), 0640u);

  const auto reset = dir.path() / "reset.json";
  spit(reset, "old");
  fs::permissions(reset, fs::perms(0644));
  ASSERT_TRUE(replaceFile(reset, "new", 0600, ExistingMode::Reset));
  EXPECT_EQ(modeOf(reset), 0600u);

  // Exactly the mode given, not narrowed by the umask.
  const auto fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(replaceFile(fresh, "new", 0666));
  EXPECT_EQ(modeOf(fresh), 0666u);
  EXPECT_EQ(entriesIn(dir.path()), 3u);
}

TEST(Files, AFailedReplacementSaysWhereAndLeavesNothingBehind) {
  ScratchDir dir("tesk-files");
  const auto missing = dir.path() / "no-such-dir" / "file";
  auto saved = replaceFile(missing, "x", 0644);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(
      saved.error().text().rfind(
          "cannot create a temporary file in " + (dir.path() / "no-such-dir").string() + ": ", 0),
      0u)
      << saved.error().text();
  auto kept = replacePrivateFile(missing, "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text().rfind(
                "create a temporary file in " + (dir.path() / "no-such-dir").string() + ": ", 0),
            0u)
      << kept.error().text();
  EXPECT_EQ(entriesIn(dir.path()), 0u);
}

// One rule for a setting that moves a file of the program's: an absolute path is taken as it is.
TEST(Files, AnAbsoluteSettingIsThePlace) {
  ScratchDir dir("tesk-files");
  testing::EnvGuard setting("TESK_TEST_PLACE", (dir.path() / "store").string());
  auto place =
      settingOrUserPath("TESK_TEST_PLACE", UserFolder::Config, "tesk-ipchange", "the store");
  ASSERT_TRUE(place) << place.error().text();
  EXPECT_EQ(*place, dir.path() / "store");
}

// A relative path would follow the working directory, which may be anyone's.
TEST(Files, ARelativeSettingIsRefused) {
  testing::EnvGuard setting("TESK_TEST_PLACE", std::string("relative/store"));
  for (auto folder : {UserFolder::Config, UserFolder::Data}) {
    auto place = settingOrUserPath("TESK_TEST_PLACE", folder, "tesk-ipchange", "the store");
    ASSERT_FALSE(place) << place->string();
    EXPECT_EQ(place.error().text(),
              "no private place for the store: TESK_TEST_PLACE must be an absolute path, not "
              "\"relative/store\"");
    EXPECT_EQ(place.error().kind(), ErrorKind::InvalidInput);
  }
}

// Unset or empty, the place is under the user's folder; without one there is none. Each system's
// variable for the folder is set (XDG on POSIX, APPDATA on Windows); the other system's is ignored.
TEST(Files, AnUnsetOrEmptySettingFallsBackToTheUsersFolder) {
  ScratchDir dir("tesk-files");
  const fs::path config = dir.path() / "config";
  const fs::path data = dir.path() / "data";
  testing::EnvGuard xdgConfig("XDG_CONFIG_HOME", config.string()),
      xdgData("XDG_DATA_HOME", data.string()), appData("APPDATA", config.string()),
      localAppData("LOCALAPPDATA", data.string());
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    testing::EnvGuard setting("TESK_TEST_PLACE", value);
    auto inConfig = settingOrUserPath("TESK_TEST_PLACE", UserFolder::Config,
                                      fs::path("tesk-ipchange") / "store", "the store");
    ASSERT_TRUE(inConfig) << inConfig.error().text();
    EXPECT_EQ(*inConfig, config / "tesk-ipchange" / "store");
    auto inData =
        settingOrUserPath("TESK_TEST_PLACE", UserFolder::Data, "tesk-ipchange", "the store");
    ASSERT_TRUE(inData) << inData.error().text();
    EXPECT_EQ(*inData, data / "tesk-ipchange");
  }

  testing::EnvGuard setting("TESK_TEST_PLACE", std::nullopt);
  testing::EnvGuard noHome("HOME", std::nullopt);
  xdgConfig.unset();
  appData.unset();
  auto none =
      settingOrUserPath("TESK_TEST_PLACE", UserFolder::Config, "tesk-ipchange", "the store");
  ASSERT_FALSE(none) << none->string();
  EXPECT_EQ(none.error().text().rfind("no private place for the store: set ", 0), 0u)
      << none.error().text();
  EXPECT_NE(none.error().text().find("(or TESK_TEST_PLACE to an absolute path)"), std::string::npos)
      << none.error().text();
}

}  // namespace
}  // namespace tesk
