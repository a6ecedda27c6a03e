// Scratch files for unit tests: a fresh directory per test, removed when the test ends, and
// whole-file reads and writes (slurp, spit).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"

namespace tesk::testing {

// <temp>/<prefix>-<pid>-<n>-<test name>, empty at construction, gone at destruction. The count
// keeps each one new: on Windows a folder with a file still open inside (the log) stays until
// the file is closed.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(++count) + "-" + (info ? info->name() : "suite"));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  static inline int count = 0;
};

}  // namespace tesk::testing
