// The page's preferences file: what is written comes back, a password never reaches the disk
// whatever the page sends, and a reader never sees a file half written.
#include "app/preferences.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/env_guard.h"
#include "support/files.h"
#include "support/scratch.h"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::EnvGuard;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

class PreferencesTest : public ::testing::Test {
 protected:
  ScratchDir dir_{"tesk-preferences"};
  fs::path file_ = dir_.path() / "config" / "tesk-ipchange" / "preferences.json";
  EnvGuard env_{"TESK_PREFERENCES_FILE", file_.string()};
};

TEST_F(PreferencesTest, NoFileYetReadsAsNothingKept) {
  auto p = readPreferences();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->language, "");
  EXPECT_EQ(p->theme, "");
  EXPECT_EQ(p->form, "");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PreferencesTest, WhatIsWrittenComesBack) {
  const std::vector<Preferences> cases = {
      {"zh", "dark", R"({"cmServer":{"publicIP":"203.0.113.5","sshUser":"root"}})"},
      {"en", "light", ""},
      {"", "", R"({"name":"测试集群","list":[1,2,3]})"},
  };
  for (const auto& want : cases) {
    ASSERT_TRUE(writePreferences(want));
    auto got = readPreferences();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->language, want.language);
    EXPECT_EQ(got->theme, want.theme);
    EXPECT_EQ(ordered_json::parse(got->form.empty() ? "null" : got->form),
              ordered_json::parse(want.form.empty() ? "null" : want.form));
  }
}

TEST_F(PreferencesTest, NoPasswordIsWrittenWhateverThePageSends) {
  const std::string secrets[] = {"Pa55-cm", "Pa55-jump", "db-root-Pa55", "key-phrase-9"};
  const std::string form =
      ordered_json{
          {"cmServer",
           {{"publicIP", "203.0.113.5"},
            {"sshPassword", secrets[0]},
            {"jumpHost", {{"sshUser", "ops"}, {"SSHPASSWORD", secrets[1]}}}}},
          {"mysqlRootPassword", secrets[2]},
          {"servers", ordered_json::array({{{"sshKeyPassphrase", secrets[3]}, {"type", "hub"}}})},
      }
          .dump();
  ASSERT_TRUE(writePreferences({"en", "dark", form}));
  const std::string written = slurp(file_);
  for (const auto& s : secrets) EXPECT_EQ(written.find(s), std::string::npos) << written;
  auto got = readPreferences();
  ASSERT_TRUE(got);
  const auto kept = ordered_json::parse(got->form);
  EXPECT_EQ(kept["cmServer"]["publicIP"], "203.0.113.5");
  EXPECT_EQ(kept["cmServer"]["jumpHost"]["sshUser"], "ops");
  EXPECT_EQ(kept["servers"][0]["type"], "hub");
  EXPECT_FALSE(kept.contains("mysqlRootPassword"));
  EXPECT_FALSE(kept["cmServer"].contains("sshPassword"));

  // A file written by hand with a password in it does not hand that back to the page.
  spit(file_, ordered_json{{"language", "en"}, {"form", form}}.dump());
  got = readPreferences();
  ASSERT_TRUE(got);
  for (const auto& s : secrets) EXPECT_EQ(got->form.find(s), std::string::npos) << got->form;
}

TEST_F(PreferencesTest, AFormThatIsNoObjectIsNotKept) {
  for (const char* form : {"not json", "[1,2]", "\"text\"", "{\"open\":"}) {
    ASSERT_TRUE(writePreferences({"en", "light", form}));
    auto got = readPreferences();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->form, "") << form;
    EXPECT_EQ(slurp(file_).find(form), std::string::npos) << form;
  }
}

TEST_F(PreferencesTest, ADamagedFileIsRefusedNotGuessed) {
  fs::create_directories(file_.parent_path());
  spit(file_, "{\"language\": \"zh\", ");
  auto got = readPreferences();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Parse) << got.error().text();
}

// Two large versions written in turn while another thread reads: each read is one of them whole.
// Windows refuses to replace a file another handle has open; such a write fails and leaves the
// old file whole, which is what a reader must see then.
TEST_F(PreferencesTest, AReaderSeesTheOldFileOrTheNewNeverAPart) {
  const Preferences a{"en", "light", ordered_json{{"pad", std::string(200000, 'a')}}.dump()};
  const Preferences b{"zh", "dark", ordered_json{{"pad", std::string(300000, 'b')}}.dump()};
  ASSERT_TRUE(writePreferences(a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      auto got = readPreferences();
      if (!got || !((got->language == "en" && got->form == a.form) ||
                    (got->language == "zh" && got->form == b.form))) {
        ++torn;
      }
      ++reads;
    }
  });
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    if (!writePreferences(i % 2 ? a : b)) ++refused;
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
#ifndef _WIN32
  EXPECT_EQ(refused, 0);
#else
  EXPECT_LT(refused, 40);
#endif
  // Alone, a write always lands.
  ASSERT_TRUE(writePreferences(b));
  auto last = readPreferences();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->form, b.form);
  // Nothing is left beside the file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

}  // namespace
}  // namespace tesk::app
