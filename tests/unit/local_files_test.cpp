// The five file operations against real files in a scratch directory.
#include "app/local_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include "unit/support/scratch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/timefmt.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tesk::Error;
using tesk::Result;
using namespace tesk::app;

using tesk::testing::slurp;
using tesk::testing::spit;

namespace {

const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "app";

// Answers every dialog with a fixed path (or a failure) and remembers what it was shown.
class RecordingDialogs : public Dialogs {
 public:
  // An empty path plays the user closing the dialog: the operation gets a successful answer
  // holding no file name. One object can serve several operations, and it answers the same path
  // each time.
  explicit RecordingDialogs(std::string path) : path_(std::move(path)) {}
  // Builds a dialog that fails with `text`. The text must not be empty, since answer() takes an
  // empty error_ to mean no failure and would hand out the empty path, which reads as a cancel.
  static RecordingDialogs failing(std::string text) {
    RecordingDialogs d("");
    d.error_ = std::move(text);
    return d;
  }
  Result<std::string> SaveFileDialog(const DialogOptions& o) override { return answer("save", o); }
  Result<std::string> OpenFileDialog(const DialogOptions& o) override { return answer("open", o); }

  std::vector<std::pair<std::string, DialogOptions>> shown;

 private:
  // Records the call before choosing the outcome, so a failing dialog also appears in `shown`. A
  // set error_ wins over path_.
  Result<std::string> answer(const char* kind, const DialogOptions& o) {
    shown.emplace_back(kind, o);
    if (!error_.empty()) return tesk::fail(error_);
    return path_;
  }
  std::string path_;
  std::string error_;
};

// Gives each test a scratch directory of its own, since GoogleTest builds a new fixture object per
// test. dir_ is a reference to the path held by scratch_, so scratch_ has to stay declared first.
class LocalFilesTest : public ::testing::Test {
 protected:
  // Names in the scratch directory other than `keep`: leftovers of an interrupted write.
  std::vector<std::string> strays(const std::string& keep) const {
    // Looks at the top level alone and in whatever order the directory yields, so callers check
    // for an empty list or its size, not for an order of names.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Parses the fixture again on each call, so a test may edit its records, as the key-file test
  // does, without touching another's.
  ServerMap fixtureInput() const {
    return ordered_json::parse(slurp(kFixtures / "servers-input.json")).get<ServerMap>();
  }

  tesk::testing::ScratchDir scratch_{"tesk-local-files"};
  const fs::path& dir_ = scratch_.path();
};

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs each operation against a dialog that answers the empty path, so it stops after asking and
// only the options it passed are examined.
TEST_F(LocalFilesTest, EachDialogHasItsTitleProposedNameAndFilters) {
  const std::vector<FileFilter> json = {{"JSON Files (*.json)", "*.json"}};
  const std::vector<FileFilter> jsonAll = {{"JSON Files (*.json)", "*.json"},
                                           {"All Files (*.*)", "*.*"}};
  const std::vector<FileFilter> textAll = {{"Text Files (*.txt)", "*.txt"},
                                           {"All Files (*.*)", "*.*"}};
  struct Case {
    const char* op;
    std::function<void(Dialogs*)> run;
    const char* kind;
    const char* title;
    // The proposed name is built from "now", so it is matched against a pattern; the
    // captured number or date is then checked against the clock.
    const char* namePattern;
    std::vector<FileFilter> filters;
  };
  const std::vector<Case> cases = {
      {"ExportConfig", [](Dialogs* d) { (void)exportConfig(d, {}); }, "save",
       "Export Server Configuration", R"(tesk-servers-config-(\d{4}-\d{2}-\d{2})\.json)", json},
      {"ImportConfig", [](Dialogs* d) { (void)importConfig(d); }, "open",
       "Import Server Configuration", "", json},
      {"SaveConfigToFile", [](Dialogs* d) { (void)saveConfigToFile(d, "{}"); }, "save",
       "保存配置文件", R"(ip-change-config-(\d+)\.json)", jsonAll},
      {"LoadConfigFromFile", [](Dialogs* d) { (void)loadConfigFromFile(d); }, "open",
       "选择配置文件", "", jsonAll},
      {"ExportValidationReport", [](Dialogs* d) { (void)exportValidationReport(d, "r"); }, "save",
       "导出验证报告", R"(validation-report-(\d+)\.txt)", textAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    RecordingDialogs d("");
    // The clock is read on both sides of the call because the day or the second may change while
    // it runs; a name built on either side of the change is accepted.
    auto before = std::chrono::system_clock::now();
    long long s0 = nowSeconds();
    c.run(&d);
    long long s1 = nowSeconds();
    auto after = std::chrono::system_clock::now();
    ASSERT_EQ(d.shown.size(), 1u);
    const auto& [kind, o] = d.shown[0];
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(o.title, c.title);
    ASSERT_EQ(o.filters.size(), c.filters.size());
    for (size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(o.filters[i].displayName, c.filters[i].displayName);
      EXPECT_EQ(o.filters[i].pattern, c.filters[i].pattern);
    }
    if (std::string(c.namePattern).empty()) {
      EXPECT_EQ(o.defaultFilename, "");
      continue;
    }
    std::smatch m;
    // regex_match must consume the entire name, so a stray prefix or suffix fails. The match
    // points into o.defaultFilename, which d.shown keeps alive while m is read.
    ASSERT_TRUE(std::regex_match(o.defaultFilename, m, std::regex(c.namePattern)))
        << o.defaultFilename;
    // A dash in the captured part tells a date from a count of seconds: "2025-03-07" is compared
    // with the local dates, while "1741327509" holds no dash and goes to the range check below.
    if (m[1].str().find('-') != std::string::npos) {
      EXPECT_TRUE(m[1] == tesk::localDate(before) || m[1] == tesk::localDate(after));
    } else {
      long long t = std::stoll(m[1]);
      EXPECT_GE(t, s0);
      EXPECT_LE(t, s1);
    }
  }
}

TEST_F(LocalFilesTest, ExportWritesTheFixtureByteForByte) {
  const fs::path target = dir_ / "servers.json";
  RecordingDialogs d(target.string());
  ServerMap input = fixtureInput();
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(exportConfig(&d, input));
  auto after = std::chrono::system_clock::now();

  std::string written = slurp(target);
  // The export date is the one field that depends on the clock: check it, then put the
  // fixture's date in its place so everything else is compared byte for byte.
  std::smatch m;
  // The raw string needs its own delimiter `re`, because the pattern contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  std::regex date(R"re("exportDate": "([^"]*)")re");
  ASSERT_TRUE(std::regex_search(written, m, date));
  std::string stamp = m[1];
  EXPECT_TRUE(stamp == tesk::formatRfc3339(before) || stamp == tesk::formatRfc3339(after)) << stamp;
  // Pins the shape independently of the formatter used above: whole seconds, then Z or an offset
  // such as +08:00. A wrong layout from formatRfc3339 itself would pass the comparison before this
  // one.
  EXPECT_TRUE(
      std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  // Replaces the key and the value together in a copy; `written` keeps the bytes from the file for
  // the password search below.
  std::string normalised =
      std::regex_replace(written, date, R"("exportDate": "2025-03-07T14:05:09+08:00")",
                         std::regex_constants::format_first_only);
  EXPECT_EQ(normalised, slurp(kFixtures / "servers-config.json"));

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const char* secret :
       {"sbc-pass", "hub-pass", "jump-pass", "cm<pass>", "p<r>o", "中文密码"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  // The caller's records keep their passwords, the nested jump host's too.
  EXPECT_EQ(input.at("hub").sshPassword, "hub-pass");
  EXPECT_EQ(input.at("hub").jumpHost->sshPassword, "jump-pass");
  EXPECT_EQ(strays("servers.json"), std::vector<std::string>{});
}

// A key login's file path is kept in the export, its passphrase never: the server's nor the
// jump host's copy.
TEST_F(LocalFilesTest, ExportKeepsKeyFilesButNotTheirPassphrases) {
  const fs::path target = dir_ / "keys.json";
  RecordingDialogs d(target.string());
  ServerMap input = fixtureInput();
  input.at("hub").sshKeyFile = "/home/op/.ssh/hub_ed25519";
  input.at("hub").sshKeyPassphrase = "hub key'phrase";
  input.at("hub").jumpHost->sshKeyFile = "/home/op/.ssh/sbc.pem";
  input.at("hub").jumpHost->sshKeyPassphrase = "jump key'phrase";
  ASSERT_TRUE(exportConfig(&d, input));
  const std::string written = slurp(target);
  EXPECT_NE(written.find(R"("sshKeyFile": "/home/op/.ssh/hub_ed25519")"), std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("sshKeyFile": "/home/op/.ssh/sbc.pem")"), std::string::npos);
  // Both passphrases end in this same text, so one search covers the server and the jump host.
  EXPECT_EQ(written.find("key'phrase"), std::string::npos) << written;
  // The member must be missing altogether; an empty sshKeyPassphrase would fail here.
  EXPECT_EQ(written.find("sshKeyPassphrase"), std::string::npos) << written;
  EXPECT_EQ(input.at("hub").jumpHost->sshKeyPassphrase, "jump key'phrase");
}

// Choosing a key file answers the path picked, or nothing when the dialog was closed.
TEST_F(LocalFilesTest, ChooseKeyFileAnswersThePathOrNothing) {
  RecordingDialogs picked("/home/op/.ssh/id_ed25519");
  // The answer has two layers: the Result tells whether the dialog worked, and the optional inside
  // tells whether a file was picked.
  auto r = chooseKeyFile(&picked);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, std::optional<std::string>("/home/op/.ssh/id_ed25519"));
  ASSERT_EQ(picked.shown.size(), 1u);
  EXPECT_EQ(picked.shown[0].first, "open");
  RecordingDialogs closed("");
  auto none = chooseKeyFile(&closed);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  // No dialog object at all is an error, unlike a closed dialog, which succeeds with nothing.
  EXPECT_FALSE(chooseKeyFile(nullptr).has_value());
}

// The text carries extra members, `future` and `extra`, and leaves out others such as sshPort;
// neither stops the import.
TEST_F(LocalFilesTest, ImportAnswersTheFileAsWrittenPasswordsIncluded) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"older export holding passwords and another version",
       R"({"version":"0.9","exportDate":"2024-01-01T00:00:00Z","servers":{"cm":{"type":"cm",)"
       R"("publicIP":"203.0.113.10","sshUser":"root","sshPassword":"old-secret","future":[1,2]},)"
       R"("hub":{"type":"hub","jumpHost":{"type":"sbc","sshPassword":"jump-secret"}}},"extra":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "in.json";
    spit(file, c.text);
    RecordingDialogs d(file.string());
    auto got = importConfig(&d);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    const ServerConfigFile& f = **got;
    // The version in the file is passed on as found; "0.9" is not refused although exports are
    // written as "1.0".
    EXPECT_EQ(f.version, "0.9");
    EXPECT_EQ(f.exportDate, "2024-01-01T00:00:00Z");
    ASSERT_EQ(f.servers.size(), 2u);
    EXPECT_EQ(f.servers.at("cm").sshPassword, "old-secret");
    EXPECT_EQ(f.servers.at("cm").publicIP, "203.0.113.10");
    // Members absent from the text come back as zero or an empty string, so 0 here means the file
    // named no port.
    EXPECT_EQ(f.servers.at("cm").sshPort, 0);
    EXPECT_EQ(f.servers.at("cm").privateIP, "");
    ASSERT_TRUE(f.servers.at("hub").jumpHost);
    EXPECT_EQ(f.servers.at("hub").jumpHost->sshPassword, "jump-secret");
  }
}

TEST_F(LocalFilesTest, ExportThenImportGivesTheRecordsBackWithoutPasswords) {
  const fs::path file = dir_ / "round.json";
  // The same object answers the save and the open dialog with one path, so the import reads what
  // the export wrote.
  RecordingDialogs d(file.string());
  ServerMap input = fixtureInput();
  ASSERT_TRUE(exportConfig(&d, input));
  auto got = importConfig(&d);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->version, "1.0");
  ServerMap expected;
  for (const auto& [label, s] : input) expected.emplace(label, withoutPasswords(s));
  EXPECT_EQ(ordered_json((*got)->servers), ordered_json(expected));
}

TEST_F(LocalFilesTest, ImportFailuresCarryTheirPrefix) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"not JSON", "this is not json", "failed to parse config: "},
      {"empty file", "", "failed to parse config: "},
      {"JSON but not an object", "[1,2,3]", "failed to parse config: "},
      {"servers of the wrong type", R"({"servers":"cm"})", "failed to parse config: "},
      {"a field of the wrong type", R"({"servers":{"cm":{"sshPort":"22"}}})",
       "failed to parse config: "},
      {"missing file", nullptr, "failed to read file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "bad.json";
    // The path is reused, so the file of the case before has to go; otherwise the missing-file
    // case would read it. Removing a file that is not there is no error.
    fs::remove(file);
    if (c.content) spit(file, c.content);
    RecordingDialogs d(file.string());
    auto got = importConfig(&d);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << got.error().text();
    EXPECT_GT(got.error().text().size(), std::string(c.prefix).size());
  }
}

// Server-settings files that are damaged or crafted: refused with a text that begins as every
// parse failure does, names the fault, and never repeats the password the file holds.
TEST_F(LocalFilesTest, HostileImportsAreRefusedWithoutQuotingThem) {
  const std::string secret = "Pw-S3cr3t-Value";
  // Builds 200,000 nested jump hosts, then as many closing braces. The brackets balance, so the
  // text is valid JSON and the depth is the reason for the refusal.
  std::string deep = R"({"servers":{"hub":)";
  for (int i = 0; i < 200000; ++i) deep += R"({"jumpHost":)";
  deep += "{}" + std::string(200000, '}') + "}}";
  struct Case {
    const char* name;
    std::string content;
    std::string contains;
  };
  // Port values are chosen so that a lenient conversion would give a plausible number: 22.9 cut to
  // an integer is 22, true is 1, and 4294967318 is 2^32 + 22, which keeps 22 in its low 32 bits.
  // The chain of jump hosts is three long, one more than the two allowed.
  const std::vector<Case> cases = {
      {"a password cut off", R"({"servers":{"cm":{"sshPassword":")" + secret,
       "missing closing quote"},
      {"a password unquoted", R"({"servers":{"cm":{"sshPassword":)" + secret + "}}}",
       "invalid literal"},
      {"a password in Latin-1", "{\"servers\":{\"cm\":{\"sshPassword\":\"" + secret + "\xe9\"}}}",
       "ill-formed UTF-8 byte"},
      {"a password then a stray byte",
       "{\"servers\":{\"cm\":{\"sshPassword\":\"" + secret + "\"}}}\xff",
       "parse error at line 1, column "},
      {"jump hosts nested without end", deep, "nested deeper than 32 levels"},
      {"a jump host's jump host's jump host",
       R"({"servers":{"hub":{"jumpHost":{"jumpHost":{"jumpHost":{}}}}}})",
       "jumpHost is nested deeper than a jump host's jump host"},
      {"a fractional port", R"({"servers":{"cm":{"sshPort":22.9}}})", "sshPort must be an integer"},
      {"a boolean port", R"({"servers":{"cm":{"sshPort":true}}})", "sshPort must be an integer"},
      {"a huge port", R"({"servers":{"cm":{"sshPort":4294967318}}})", "sshPort must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "hostile.json";
    spit(file, c.content);
    RecordingDialogs d(file.string());
    auto got = importConfig(&d);
    ASSERT_FALSE(got);
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with("failed to parse config: ")) << text.substr(0, 300);
    EXPECT_NE(text.find(c.contains), std::string::npos) << text.substr(0, 300);
    // Looks for the middle of the password, so quoting part of the value around it is noticed as
    // well as quoting it all.
    EXPECT_EQ(text.find("S3cr3t"), std::string::npos) << text.substr(0, 300);
  }
}

// A file the operator made private stays private when a save replaces it; a file that is new
// gets the usual mode; a symbolic link keeps pointing at the replaced file, whose mode counts.
TEST_F(LocalFilesTest, ReplacedFilesKeepTheirMode) {
  // stat follows links, so this gives the mode of the file finally reached, with the set-id and
  // sticky bits included. The check inside is an EXPECT because ASSERT macros work only in
  // functions returning void.
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  struct Case {
    const char* op;
    std::function<tesk::Status(Dialogs*)> save;
  };
  const std::vector<Case> cases = {
      {"ExportConfig", [&](Dialogs* d) { return exportConfig(d, fixtureInput()); }},
      {"SaveConfigToFile",
       [](Dialogs* d) { return saveConfigToFile(d, "{\"sshPassword\":\"x\"}"); }},
      {"ExportValidationReport", [](Dialogs* d) { return exportValidationReport(d, "report"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The saves of settings and reports print progress lines; they are held back here and dropped
    // at the end of the loop. GoogleTest allows one stdout capture at a time, so each has to be
    // closed before the next round.
    testing::internal::CaptureStdout();
    // None of these modes is 0644, the mode of a new file, so a save that ignored the old mode
    // would fail with each.
    for (unsigned mode : {0600u, 0640u, 0604u, 0755u}) {
      const fs::path existing = dir_ / "existing.txt";
      spit(existing, "old");
      ::chmod(existing.c_str(), mode);
      RecordingDialogs d(existing.string());
      ASSERT_TRUE(c.save(&d));
      // Shows that the save went through, as an untouched file would keep its mode too.
      EXPECT_NE(slurp(existing), "old");
      EXPECT_EQ(modeOf(existing), mode) << std::oct << mode;
      fs::remove(existing);
    }
    const fs::path fresh = dir_ / "fresh.txt";
    RecordingDialogs d(fresh.string());
    ASSERT_TRUE(c.save(&d));
    EXPECT_EQ(modeOf(fresh), 0644u);
    fs::remove(fresh);

    const fs::path target = dir_ / "target.txt";
    const fs::path link = dir_ / "link.txt";
    spit(target, "old");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, link);
    RecordingDialogs viaLink(link.string());
    ASSERT_TRUE(c.save(&viaLink));
    // is_symlink examines the link itself. Had the save renamed its new file over the link, a
    // plain file would stand here.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(modeOf(target), 0600u);
    fs::remove(link);
    fs::remove(target);
    testing::internal::GetCapturedStdout();
  }
}

// The operations differ when the user cancels: the exports succeed, the import answers no record,
// loading answers an empty text, and saving settings alone counts it as an error. A dialog that
// fails is an error for each of them.
TEST_F(LocalFilesTest, CancelAndDialogFailureRulesOfEachOperation) {
  struct Case {
    const char* op;
    std::function<std::string(Dialogs*)> run;  // "ok", "ok:<value>" or the error text
    const char* whenCancelled;
    const char* whenDialogFails;
  };
  auto status = [](const tesk::Status& s) { return s ? std::string("ok") : s.error().text(); };
  const std::vector<Case> cases = {
      {"ExportConfig", [&](Dialogs* d) { return status(exportConfig(d, fixtureInput())); }, "ok",
       "failed to show save dialog: no display"},
      {"ImportConfig",
       [](Dialogs* d) {
         auto r = importConfig(d);
         if (!r) return r.error().text();
         return std::string(r->has_value() ? "ok:record" : "ok:none");
       },
       "ok:none", "failed to show open dialog: no display"},
      {"SaveConfigToFile", [&](Dialogs* d) { return status(saveConfigToFile(d, "{}")); },
       "user cancelled", "failed to show save dialog: no display"},
      {"LoadConfigFromFile",
       [](Dialogs* d) {
         auto r = loadConfigFromFile(d);
         return r ? "ok:" + *r : r.error().text();
       },
       "ok:", "failed to show open dialog: no display"},
      {"ExportValidationReport",
       [&](Dialogs* d) { return status(exportValidationReport(d, "report")); }, "ok",
       "failed to show save dialog: no display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    RecordingDialogs cancel("");
    EXPECT_EQ(c.run(&cancel), c.whenCancelled);
    RecordingDialogs broken = RecordingDialogs::failing("no display");
    EXPECT_EQ(c.run(&broken), c.whenDialogFails);
    // The directory is shared by the whole loop and starts out empty, so a file left by an earlier
    // operation would show here too.
    EXPECT_TRUE(fs::is_empty(dir_)) << "nothing may be written";
  }
}

// The test text is built with an explicit length, because a literal without one would end at the
// NUL.
TEST_F(LocalFilesTest, TextsAreWrittenAndReadByteForByte) {
  // CR LF, a NUL, Latin-1 and no final line break: all must survive unchanged.
  const std::string text = std::string("line1\r\ncaf\xe9\0tail", 15);
  const fs::path settings = dir_ / "settings.json";
  const fs::path report = dir_ / "report.txt";
  RecordingDialogs toSettings(settings.string());
  RecordingDialogs toReport(report.string());
  ASSERT_TRUE(saveConfigToFile(&toSettings, text));
  ASSERT_TRUE(exportValidationReport(&toReport, text));
  EXPECT_EQ(slurp(settings), text);
  EXPECT_EQ(slurp(report), text);
  auto back = loadConfigFromFile(&toSettings);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);

  spit(settings, "");
  // An existing empty file loads as an empty text, the same answer a closed dialog gives; the
  // result alone does not tell them apart.
  back = loadConfigFromFile(&toSettings);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");

  // Saving again replaces the whole file, also with a shorter text.
  ASSERT_TRUE(saveConfigToFile(&toSettings, "short"));
  EXPECT_EQ(slurp(settings), "short");
  EXPECT_EQ(strays("settings.json").size(), 1u);  // report.txt only

  // Through a symbolic link: the link stays, the file it names gets the text.
  const fs::path link = dir_ / "link.json";
  // A relative target is resolved from the folder of the link, not from the working directory, so
  // this names the file above.
  fs::create_symlink("settings.json", link);
  RecordingDialogs toLink(link.string());
  ASSERT_TRUE(saveConfigToFile(&toLink, "via link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(settings), "via link");
}

TEST_F(LocalFilesTest, AFailedSaveLeavesTheExistingFileIntact) {
  const std::string original = "the operator's existing settings\n";
  const fs::path file = dir_ / "settings.json";
  spit(file, original);
  // 1 MiB, 256 times the 4096-byte limit set below, so the write cannot finish.
  const std::string big(1 << 20, 'x');

  // A real short write: the file-size limit makes write() fail part way through the new content.
  struct sigaction ignore {
  }, saved{};
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, write() returns an error instead and the save can report it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  // Lowers the soft limit alone; the hard limit stays, so the old value can be put back without
  // privileges.
  tight.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &tight);
  RecordingDialogs d(file.string());
  testing::internal::CaptureStdout();
  auto saved1 = saveConfigToFile(&d, big);
  auto saved2 = exportValidationReport(&d, big);
  std::string out = testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  // The checks wait until the limit and the signal handling are restored, because a failing ASSERT
  // returns at once and would leave both in force for later tests.
  ASSERT_FALSE(saved1);
  EXPECT_TRUE(saved1.error().text().starts_with("failed to write file: ")) << saved1.error().text();
  EXPECT_NE(out.find("Error writing file: "), std::string::npos) << out;
  ASSERT_FALSE(saved2);
  EXPECT_TRUE(saved2.error().text().starts_with("failed to write file: "));
  EXPECT_EQ(slurp(file), original);
  // The unfinished new content must be gone as well, not left under another name.
  EXPECT_EQ(strays("settings.json"), std::vector<std::string>{});

  // A target that is a directory: the new file cannot replace it, and the directory survives.
  const fs::path folder = dir_ / "folder.json";
  fs::create_directory(folder);
  spit(folder / "inside", "kept");
  RecordingDialogs toFolder(folder.string());
  auto exported = exportConfig(&toFolder, fixtureInput());
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().text().starts_with("failed to write file: "));
  EXPECT_EQ(slurp(folder / "inside"), "kept");

  // A folder that does not exist: nothing is created.
  RecordingDialogs nowhere((dir_ / "missing" / "x.json").string());
  auto lost = saveConfigToFile(&nowhere, "x");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("failed to write file: "));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LocalFilesTest, ProgressLinesOnStandardOutput) {
  const fs::path file = dir_ / "out.json";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string expected;
  };
  RecordingDialogs cancel("");
  RecordingDialogs save(file.string());
  RecordingDialogs broken = RecordingDialogs::failing("no display");
  const std::string p = file.string();
  // The whole output is compared, so the number and order of lines count too. On a cancel the path
  // is empty and the line ends right after `filePath: `. The server export prints nothing.
  const std::vector<Case> cases = {
      {"settings saved", [&] { (void)saveConfigToFile(&save, "{}"); },
       "SaveConfigToFile called, showing dialog...\nDialog returned, filePath: " + p +
           "\nWriting to file: " + p + "\nFile written successfully\n"},
      {"settings cancelled", [&] { (void)saveConfigToFile(&cancel, "{}"); },
       "SaveConfigToFile called, showing dialog...\nDialog returned, filePath: \n"
       "User cancelled the dialog\n"},
      {"settings dialog failed", [&] { (void)saveConfigToFile(&broken, "{}"); },
       "SaveConfigToFile called, showing dialog...\nError showing save dialog: no display\n"},
      {"report saved", [&] { (void)exportValidationReport(&save, "r"); },
       "ExportValidationReport called, showing save dialog...\nDialog returned, filePath: " + p +
           "\nWriting report to file: " + p + "\nReport exported successfully\n"},
      {"report cancelled", [&] { (void)exportValidationReport(&cancel, "r"); },
       "ExportValidationReport called, showing save dialog...\nDialog returned, filePath: \n"
       "User cancelled the dialog\n"},
      {"report dialog failed", [&] { (void)exportValidationReport(&broken, "r"); },
       "ExportValidationReport called, showing save dialog...\n"
       "Error showing save dialog: no display\n"},
      {"server export writes no lines", [&] { (void)exportConfig(&save, {}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    c.run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

// Needs no scratch directory, as the encoder only turns a record into text. An empty map is
// written as {} and not null, the indent is two spaces, no line break follows the last brace, and
// the given date appears unchanged.
TEST(ServerConfigFileForm, EmptyMapAndNoJumpHost) {
  ServerConfigFile f{"1.0", "2025-03-07T14:05:09Z", {}};
  auto text = encodeServerConfigFile(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"version\": \"1.0\",\n  \"exportDate\": \"2025-03-07T14:05:09Z\",\n"
            "  \"servers\": {}\n}");
}

}  // namespace
