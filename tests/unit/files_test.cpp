// The files seam's one write-then-rename, through both of its doors: the private records (always
// owner-only) and the operator's saves (a replaced file keeps its mode unless told otherwise).
// Both leave the old file whole and no half-made file behind when they fail.
#include "platform/files.h"

#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tesk
