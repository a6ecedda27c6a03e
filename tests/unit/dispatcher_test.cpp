// Calls through the dispatcher exactly as the page makes them: a name and a JSON array text.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include "unit/support/scratch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/path_dialogs.h"
#include "core/cancel.h"
#include "core/rules.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace tesk::app;

using tesk::testing::slurp;
using tesk::testing::spit;

namespace {

// Compares a text with its repaired form: `toValidUtf8` puts a replacement character where bytes
// are not UTF-8, so the two are equal only when nothing had to be replaced. A text ending in a
// lone byte E9, for instance, comes back changed and gives false.
bool validUtf8(const std::string& s) { return tesk::toValidUtf8(s) == s; }

// Gives each test its own scratch directory and a `call` helper that makes a new dispatcher for
// every call, so nothing but files in the scratch directory carries over from one call to the
// next. Tests about queueing, cancelling or closing build their own `Dispatcher` instead, because
// those need one object that lives across several calls.
class DispatcherTest : public ::testing::Test {
 protected:
  // A call made with every dialog choosing `dialogPath` (empty: cancelled).
  Answer call(const std::string& name, const std::string& args, const fs::path& dialogPath = {}) {
    // The dialogs are a named local because the dispatcher on the next line is given a pointer to
    // them. That dispatcher is a temporary which is gone at the end of its statement, so the
    // dialogs outlive it.
    PathDialogs dialogs(dialogPath.string());
    Answer a = Dispatcher(&dialogs).Call(name, args);
    // Checked here rather than in single tests, so each answer obtained through this helper,
    // success or failure, is also held to being UTF-8.
    EXPECT_TRUE(validUtf8(a.payload)) << name;
    return a;
  }

  // Must stay declared before `dir_`, which is initialised from it: members are set up in the
  // order they are declared, not the order they are used.
  tesk::testing::ScratchDir scratch_{"tesk-dispatcher"};
  const fs::path& dir_ = scratch_.path();
};

// Holds the whole answer of each call, byte for byte. A success is JSON text, so a greeting comes
// back inside quotes; a failure is plain text with no quotes around it. A change to either form,
// or to the wording of a refusal, shows here.
TEST_F(DispatcherTest, CallTable) {
  struct Case {
    const char* name;
    const char* op;
    std::string args;
    bool ok;
    std::string payload;  // the whole answer
  };
  // The rules these rows fix: the argument count must match exactly, even for an operation that
  // takes none; null stands for the zero value of a text or a map; operation names match case and
  // all. With no servers the pre-check still succeeds, as "0/0". What a cancelled dialog means
  // depends on the operation: a failure for the settings save, null for a report, an empty text
  // for a load.
  const std::vector<Case> cases = {
      {"greeting", "Greet", R"(["World"])", true, R"("Hello World, It's show time!")"},
      {"empty name keeps one blank", "Greet", R"([""])", true, R"("Hello , It's show time!")"},
      {"null is the zero value", "Greet", "[null]", true, R"("Hello , It's show time!")"},
      {"name unchanged", "Greet", R"(["<李> \"x\""])", true,
       R"("Hello <李> \"x\", It's show time!")"},
      {"too few arguments", "Greet", "[]", false, "Greet: expected 1 argument, got 0"},
      {"too many arguments", "Greet", R"(["a","b"])", false, "Greet: expected 1 argument, got 2"},
      {"number for a text", "Greet", "[5]", false,
       "Greet: argument 1 must be a string, not number"},
      {"object for a text", "Greet", R"([{"a":1}])", false,
       "Greet: argument 1 must be a string, not object"},
      {"arguments not an array", "Greet", R"({"name":"x"})", false,
       "Greet: the arguments must be a JSON array, not object"},
      {"unknown operation", "DropEverything", "[]", false, R"(unknown operation "DropEverything")"},
      {"names are case-sensitive", "greet", R"(["x"])", false, R"(unknown operation "greet")"},
      {"fixed table list", "GetDatabaseTables", "[]", true,
       R"(["cluster","cluster_server_node","cluster_domain_setting","server_info"])"},
      {"table list takes nothing", "GetDatabaseTables", "[1]", false,
       "GetDatabaseTables: expected 0 arguments, got 1"},
      {"text for a record", "TestSSHConnection", R"(["203.0.113.5"])", false,
       "TestSSHConnection: argument 1 must be a server record (JSON object), not string"},
      {"array for a map", "ExportConfig", R"([[1]])", false,
       "ExportConfig: argument 1 must be a map of server records (JSON object), not array"},
      {"second argument of the wrong type", "ExecuteCommand", R"([{}, ["ls"]])", false,
       "ExecuteCommand: argument 2 must be a string, not array"},
      {"absent record answers null", "ImportConfig", "[]", true, "null"},
      {"cancelled save is the failure", "SaveConfigToFile", R"(["{}"])", false, "user cancelled"},
      {"cancelled report is no error", "ExportValidationReport", R"(["r"])", true, "null"},
      {"cancelled load is an empty text", "LoadConfigFromFile", "[]", true, R"("")"},
      {"pre-check of no servers", "RunPreCheckAll", "[{}]", true,
       R"({"success":true,"servers":{},"summary":"0/0 servers passed pre-check",)"
       R"("timeSync":{"success":true,"items":[],"maxDiff":0,)"
       R"("message":"Time sync OK, max diff: 0s","messageParts":[{"key":"timeSyncOk","values":{"maxDiff":"0"}}]}})"},
      {"clock check of no servers", "CheckTimeSync", "[null]", true,
       R"({"success":true,"items":[],"maxDiff":0,"message":"Time sync OK, max diff: 0s","messageParts":[{"key":"timeSyncOk","values":{"maxDiff":"0"}}]})"},
      {"pre-check needs a record", "RunPreCheck", R"(["cm"])", false,
       "RunPreCheck: argument 1 must be a server record (JSON object), not string"},
      {"clock check needs a map", "CheckTimeSync", R"([[]])", false,
       "CheckTimeSync: argument 1 must be a map of server records (JSON object), not array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.op, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
  }
  // The rows run with every dialog cancelled, so even those that name a saving operation must
  // leave the directory as empty as it began.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DispatcherTest, ArgumentsThatAreNotJsonFailWithAClearText) {
  // A bare word, an empty text and an array that is never closed. Only the start of the answer is
  // compared, since the parser's own detail follows it.
  for (const std::string& args :
       {std::string("not json"), std::string(""), std::string("[\"a\"")}) {
    SCOPED_TRACE(args);
    Answer a = call("Greet", args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.payload.starts_with("Greet: the arguments are not valid JSON: ")) << a.payload;
  }
}

TEST_F(DispatcherTest, WrongArgumentsRunNothing) {
  // Each of these would write a file and print progress lines if the operation ran.
  const fs::path file = dir_ / "out.json";
  struct Case {
    const char* op;
    const char* args;
  };
  // The `ExportConfig` rows are wrong below the top level: a text for a port, a text for a record,
  // a number for a jump host. They show that the argument is decoded to its full depth before the
  // operation starts, not while it is writing.
  const std::vector<Case> cases = {
      {"SaveConfigToFile", "[42]"},
      {"SaveConfigToFile", R"(["{}", "extra"])"},
      {"SaveConfigToFile", "[]"},
      {"ExportValidationReport", "[true]"},
      {"ExportConfig", R"([{"cm": {"sshPort": "22"}}])"},
      {"ExportConfig", R"([{"cm": "203.0.113.1"}])"},
      {"ExportConfig", R"([{"cm": {"jumpHost": 7}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    // Wraps only the call itself. The capture has to be fetched before the next round starts
    // another, because googletest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    // The dialog is given a usable path on purpose. With a cancelled dialog no file would appear
    // either way, and the check that none exists would prove nothing.
    Answer a = call(c.op, c.args, file);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.payload.starts_with(std::string(c.op) + ": ")) << a.payload;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(DispatcherTest, RecordsDecodeWithMissingAndUnknownKeys) {
  const fs::path file = dir_ / "servers.json";
  // No sshPort, no password, no jumpHost, and keys the record does not know.
  Answer exported = call("ExportConfig",
                         R"([{"cm": {"type": "cm", "publicIP": "203.0.113.10", "colour": "red",)"
                         R"( "nested": {"a": [1]}}, "empty": {}, "nothing": null}])",
                         file);
  ASSERT_TRUE(exported.ok) << exported.payload;
  EXPECT_EQ(exported.payload, "null");
  auto written = ordered_json::parse(slurp(file));
  // The full record as written when nothing is set: texts are empty and the port is 0. `jumpHost`
  // is not among the keys, as it is left out when there is none, while every other key is written
  // even when empty.
  const auto zero = ordered_json::parse(
      R"({"type":"","publicIP":"","privateIP":"","sshPort":0,"sshUser":"","sshPassword":"",)"
      R"("domain":"","netmask":""})");
  // Copied from the zero record and then overwritten in place, which keeps the key order. That
  // matters because `ordered_json` compares objects with their order, so the same keys and values
  // in another order would count as different.
  auto cm = zero;
  cm["type"] = "cm";
  cm["publicIP"] = "203.0.113.10";
  EXPECT_EQ(written["servers"]["cm"], cm);
  EXPECT_EQ(written["servers"]["empty"], zero);
  // A null entry in the map is kept as a zero record; it is neither dropped nor refused.
  EXPECT_EQ(written["servers"]["nothing"], zero);

  // Reads back the file just exported, so this covers the round trip. The port stays 0: an absent
  // port is not turned into the usual SSH port on the way out or in.
  Answer imported = call("ImportConfig", "[]", file);
  ASSERT_TRUE(imported.ok) << imported.payload;
  auto record = ordered_json::parse(imported.payload);
  EXPECT_EQ(record["version"], "1.0");
  EXPECT_EQ(record["servers"]["cm"]["sshPort"], 0);
  EXPECT_FALSE(record["servers"]["cm"].contains("jumpHost"));
  EXPECT_FALSE(record["servers"]["cm"].contains("colour"));
}

// Texts made by the operation itself arrive as they are, without the "Operation: " prefix that the
// dispatcher puts before its own complaints about arguments. One file here exists but cannot be
// parsed, the other does not exist.
TEST_F(DispatcherTest, OperationErrorTextIsTheFailure) {
  const fs::path file = dir_ / "notjson.json";
  spit(file, "{ this is not JSON");
  Answer a = call("ImportConfig", "[]", file);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.payload.starts_with("failed to parse config: ")) << a.payload;

  Answer missing = call("LoadConfigFromFile", "[]", dir_ / "absent.json");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.payload.starts_with("failed to read file: ")) << missing.payload;
}

TEST_F(DispatcherTest, BytesThatAreNotUtf8ArriveAsReplacementCharacters) {
  // A settings file saved by a Windows tool in Latin-1: "café" and a lone 0xFF.
  const fs::path latin1 = dir_ / "latin1.json";
  // Byte E9 is followed by a quote and FF can never occur in UTF-8, so these are two separate bad
  // bytes. Each becomes one U+FFFD, which is the three bytes EF BF BD in the expected text below.
  spit(latin1, "{\"name\":\"caf\xe9\"}\xff");
  Answer text = call("LoadConfigFromFile", "[]", latin1);
  ASSERT_TRUE(text.ok) << text.payload;
  // The payload is a JSON string holding the file's text, so it is parsed once to undo the
  // quoting. The file's own content is not parsed, which is why this operation accepts the same
  // bytes that `ImportConfig` refuses.
  EXPECT_EQ(ordered_json::parse(text.payload).get<std::string>(),
            "{\"name\":\"caf\xEF\xBF\xBD\"}\xEF\xBF\xBD");

  // The same bytes as a server-settings file: refused, and the refusal stays UTF-8.
  Answer err = call("ImportConfig", "[]", latin1);
  ASSERT_FALSE(err.ok);
  EXPECT_TRUE(err.payload.starts_with("failed to parse config: ")) << err.payload;

  // Arguments that are not UTF-8 cannot be JSON; the complaint stays UTF-8.
  Answer args = call("Greet", "[\"caf\xe9\"]");
  EXPECT_FALSE(args.ok);
  // The name is split into two literals because a hex escape takes every hex digit that follows
  // it: written in one piece, the "e" of "et" would become part of the escape. The expected text
  // below is split in the same way.
  Answer name = call(
      "Gr\xe9"
      "et",
      "[]");
  EXPECT_FALSE(name.ok);
  EXPECT_EQ(name.payload,
            "unknown operation \"Gr\xEF\xBF\xBD"
            "et\"");
}

// Jump hosts nested `levels` deep below a server record.
std::string jumpChain(int levels, const std::string& innermost = "{}") {
  // `levels` counts the `jumpHost` keys, so the chain holds one record more than that.
  // `jumpChain(2)` gives {"type":"sbc","jumpHost":{"type":"sbc","jumpHost":{}}}: two records
  // opened, the innermost one, and two closing braces.
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"type":"sbc","jumpHost":)";
  return text + innermost + std::string(static_cast<size_t>(levels), '}');
}

// Input a page, a script or a crafted call could send: each is refused with a clear text (or
// accepted where it is fine), the process survives, and no text repeats a password.
TEST_F(DispatcherTest, HostileArgumentsAreRefusedCleanly) {
  // The check in the loop looks for a piece from the middle of this value, so an answer that
  // quotes only part of the password is caught as well.
  const std::string secret = "Pw-S3cr3t-Value";
  struct Case {
    const char* name;
    const char* op;
    std::string args;
    bool ok;
    std::string contains;  // in the answer's text
  };
  // Shared by the port rows, which cover both ends of the range. 4294967318 is 2^32 + 22 and would
  // turn into 22 if it were cut to 32 bits before the range check. 22.0 and 1e3 are whole in value
  // but written as floating-point numbers, and are refused for that.
  const std::string portWords = "sshPort must be an integer from 0 to 65535";
  // Two separate depth limits are at work. The parser stops at the 33rd open bracket, hence "byte
  // 33" however long the input is. A chain of three jump hosts is only 6 levels deep with its
  // array and map, so it passes the parser and is refused by the record's own rule; a chain of two
  // is accepted. Accepted exports end at a cancelled dialog, which answers null.
  const std::vector<Case> cases = {
      {"array nesting beyond the limit", "Greet", std::string(100000, '['), false,
       "Greet: the arguments are not valid JSON: parse error at byte 33: nested deeper than 32 "
       "levels"},
      {"closed array nesting beyond the limit", "Greet",
       std::string(300000, '[') + std::string(300000, ']'), false, "nested deeper than 32 levels"},
      {"jump hosts nested without end", "ExportConfig", "[{\"hub\":" + jumpChain(200000) + "}]",
       false, "nested deeper than 32 levels"},
      {"a jump host's jump host's jump host", "ExportConfig", "[{\"hub\":" + jumpChain(3) + "}]",
       false,
       "ExportConfig: argument 1 is not valid as a server record: jumpHost is nested deeper than a "
       "jump host's jump host"},
      {"a jump host's jump host", "ExportConfig", "[{\"hub\":" + jumpChain(2) + "}]", true, "null"},
      {"a fraction for a port", "TestSSHConnection", R"([{"sshPort": 22.9}])", false,
       "TestSSHConnection: argument 1 is not valid as a server record: " + portWords +
           ", not 22.9"},
      {"a truth value for a port", "TestSSHConnection", R"([{"sshPort": true}])", false,
       portWords + ", not boolean"},
      {"a port that wraps", "TestSSHConnection", R"([{"sshPort": 4294967318}])", false,
       portWords + ", not 4294967318"},
      {"a negative port", "TestSSHConnection", R"([{"sshPort": -22}])", false,
       portWords + ", not -22"},
      {"a port above the range", "TestSSHConnection", R"([{"sshPort": 65536}])", false,
       portWords + ", not 65536"},
      {"a bad port of a jump host", "ExportConfig", R"([{"hub": {"jumpHost": {"sshPort": 1e3}}}])",
       false, portWords},
      {"the highest port", "ExportConfig", R"([{"cm": {"sshPort": 65535}}])", true, "null"},
      {"a whole-number float port", "ExportConfig", R"([{"cm": {"sshPort": 22.0}}])", false,
       portWords},
      {"invalid UTF-8 in a text", "Greet", "[\"" + secret + "\xe9\"]", false,
       "Greet: the arguments are not valid JSON: parse error at line 1, column "},
      {"a password cut off", "TestSSHConnection", R"([{"sshPassword": ")" + secret, false,
       "missing closing quote"},
      {"a password with a control character", "TestSSHConnection",
       "[{\"sshPassword\": \"" + secret + "\x02\"}]", false, "control character"},
      {"a password unquoted", "TestSSHConnection", R"([{"sshPassword": )" + secret + "}]", false,
       "invalid literal"},
      {"a 10 MB text", "Greet", "[\"" + std::string(10 << 20, 'x') + "\"]", true, "Hello xxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.op, c.args);
    // Payloads are cut to 300 characters in the failure output because one row answers with about
    // 10 MB.
    EXPECT_EQ(a.ok, c.ok) << a.payload.substr(0, 300);
    EXPECT_NE(a.payload.find(c.contains), std::string::npos) << a.payload.substr(0, 300);
    EXPECT_EQ(a.payload.find("S3cr3t"), std::string::npos) << a.payload.substr(0, 300);
    // "last read" is how the JSON library's error messages introduce the input they quote. Its
    // absence shows that the library's message was not passed on whole, which could repeat a
    // password.
    EXPECT_EQ(a.payload.find("last read"), std::string::npos) << a.payload.substr(0, 300);
  }
}

TEST_F(DispatcherTest, DispatchAnswersEachCallExactlyOnceFromAnotherThread) {
  PathDialogs dialogs("");
  Dispatcher dispatcher(&dialogs);

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> answers;  // payload -> times answered
  std::set<std::thread::id> threads;
  // The test's own thread, compared at the end with the threads that answered: no answer may be
  // delivered on the thread that dispatched the call.
  const auto caller = std::this_thread::get_id();
  constexpr int kCalls = 16;
  for (int i = 0; i < kCalls; ++i) {
    // Each call carries a different name, so each has its own payload and the counts in `answers`
    // can tell a lost answer from a repeated one. The callbacks may run at the same time on
    // several workers, hence the lock.
    dispatcher.Dispatch("Greet", "[\"n" + std::to_string(i) + "\"]", [&](Answer a) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(a.ok);
      ++answers[a.payload];
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  dispatcher.Dispatch("NoSuchThing", "[]", [&](Answer a) {
    std::lock_guard lock(mu);
    ++answers["failure:" + a.payload];
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // Adds up the counts rather than counting the keys. If one call were answered twice and another
  // not yet, the sum could still reach 17, but the map would then hold fewer than 17 keys and the
  // size check after it fails.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
    int n = 0;
    for (const auto& [k, v] : answers) n += v;
    return n == kCalls + 1;
  }));
  EXPECT_EQ(answers.size(), static_cast<size_t>(kCalls + 1));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers["\"Hello n" + std::to_string(i) + ", It's show time!\""], 1) << i;
  }
  EXPECT_EQ(answers["failure:unknown operation \"NoSuchThing\""], 1);
  EXPECT_EQ(threads.count(caller), 0u);
}

// Dialogs that hold every caller until released, counting how many wait at once.
class HeldDialogs final : public Dialogs {
 public:
  // Saving and opening share one gate and one count, so a test can hold a worker with whichever
  // operation is handy.
  tesk::Result<std::string> SaveFileDialog(const DialogOptions&) override { return hold(); }
  tesk::Result<std::string> OpenFileDialog(const DialogOptions&) override { return hold(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` callers are held at once (false after the limit).
  bool waitForHeld(int n) {
    // Waits for at least `n`, not exactly `n`, so a caller that arrives early does not make it
    // miss its moment. The time limit turns a pool that never fills into a failed test instead of
    // a hang.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  int mostHeld() {
    std::lock_guard lock(mu_);
    return mostHeld_;
  }

 private:
  // Counts the caller in, notes the peak, wakes `waitForHeld`, then blocks. Waiting on the
  // condition variable gives up the mutex, so further callers can enter and be counted while
  // earlier ones are still blocked.
  tesk::Result<std::string> hold() {
    std::unique_lock lock(mu_);
    ++held_;
    mostHeld_ = std::max(mostHeld_, held_);
    cv_.notify_all();
    // The flag is never reset, so callers that arrive after the release pass straight through. The
    // predicate is needed because this one condition variable also signals new arrivals, which
    // wake the held callers without freeing them.
    cv_.wait(lock, [&] { return released_; });
    --held_;
    return std::string();  // cancelled
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
  // The peak outlasts the release, so a moment with too many callers shows up even if no test was
  // looking at that instant.
  int mostHeld_ = 0;
};

// A page (or a loop) that fires many calls at once gets them run a few at a time, the rest
// queued, each still answered exactly once.
TEST_F(DispatcherTest, ManyCallsRunOnABoundedPool) {
  // The dialogs and everything the callbacks touch are declared outside the block that holds the
  // dispatcher. When the block ends its destructor has waited for the workers, so the checks after
  // it read final values.
  HeldDialogs dialogs;
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  std::map<std::string, int> greetings;
  constexpr int kHeld = 40;
  {
    Dispatcher dispatcher(&dialogs);
    for (int i = 0; i < kHeld; ++i) {
      dispatcher.Dispatch("LoadConfigFromFile", "[]", [&](Answer a) {
        std::lock_guard lock(mu);
        EXPECT_TRUE(a.ok) << a.payload;
        ++answered;
        cv.notify_all();
      });
    }
    // First the pool has to fill, then the pause gives surplus calls time to start if nothing held
    // them back. Checking the count straight after the wait could pass before an extra worker had
    // reached the dialog.
    ASSERT_TRUE(dialogs.waitForHeld(static_cast<int>(Dispatcher::kWorkers)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dialogs.held(), static_cast<int>(Dispatcher::kWorkers))
        << "calls beyond the pool were started instead of queued";
    // Calls behind the held ones wait their turn too.
    for (int i = 0; i < 5; ++i) {
      dispatcher.Dispatch("Greet", "[\"q" + std::to_string(i) + "\"]", [&](Answer a) {
        std::lock_guard lock(mu);
        ++greetings[a.payload];
        ++answered;
        cv.notify_all();
      });
    }
    {
      std::lock_guard lock(mu);
      // The greetings use no dialog and would finish at once if they ran, so zero answers proves
      // that they are queued behind the held calls.
      EXPECT_EQ(answered, 0);
    }
    dialogs.release();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered == kHeld + 5; }));
  }
  // Checked again after the release, because the remaining loads pass through the dialogs then and
  // must still not exceed the pool.
  EXPECT_EQ(dialogs.mostHeld(), static_cast<int>(Dispatcher::kWorkers));
  EXPECT_GE(Dispatcher::kWorkers, 4u) << "two restart steps, a viewer call and a connection test";
  EXPECT_EQ(answered, kHeld + 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(greetings["\"Hello q" + std::to_string(i) + ", It's show time!\""], 1);
}

// With one worker, queued calls run in the order they came.
TEST_F(DispatcherTest, QueuedCallsRunInOrder) {
  HeldDialogs dialogs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  {
    // The single worker is held by the first call, so all 20 greetings are queued before any can
    // run. The recorded order is then the order of the queue: "held" at index 0 and greeting `i`
    // at index `i + 1`, 21 entries in all.
    Dispatcher dispatcher(&dialogs, 1);
    dispatcher.Dispatch("LoadConfigFromFile", "[]", [&](Answer) {
      std::lock_guard lock(mu);
      order.push_back("held");
      cv.notify_all();
    });
    ASSERT_TRUE(dialogs.waitForHeld(1));
    for (int i = 0; i < 20; ++i) {
      dispatcher.Dispatch("Greet", "[\"" + std::to_string(i) + "\"]", [&](Answer a) {
        std::lock_guard lock(mu);
        order.push_back(a.payload);
        cv.notify_all();
      });
    }
    dialogs.release();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 21; }));
  }
  ASSERT_EQ(order.size(), 21u);
  EXPECT_EQ(order[0], "held");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(order[i + 1], "\"Hello " + std::to_string(i) + ", It's show time!\"");
}

// Going away, the dispatcher answers what it never started and waits for what runs.
TEST_F(DispatcherTest, ClosingAnswersQueuedCallsOnce) {
  HeldDialogs dialogs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> answers;
  // One callback serves every call, and entries are added as they arrive. That is why the first
  // three entries must be the queued greetings and the fourth the held load.
  auto record = [&](Answer a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  };
  // Kept in a `unique_ptr` so that its destruction can be started at a chosen moment and on
  // another thread.
  auto dispatcher = std::make_unique<Dispatcher>(&dialogs, 1);
  dispatcher->Dispatch("LoadConfigFromFile", "[]", record);
  ASSERT_TRUE(dialogs.waitForHeld(1));
  for (int i = 0; i < 3; ++i) dispatcher->Dispatch("Greet", "[\"x\"]", record);
  // The destructor waits for the call under way, and that call waits for `release`. Run on this
  // thread it would block before the release could be reached, so it gets a thread of its own.
  std::thread closing([&] { dispatcher.reset(); });
  {
    std::unique_lock lock(mu);
    // These three answers must come while the load is still held, which shows that queued calls
    // are answered without waiting for the running one to finish.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 3; }));
    for (const auto& a : answers) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.payload, "Greet: the application is closing");
      EXPECT_EQ(a.kind, FailureKind::Cancelled);
    }
  }
  // The order matters: joining first would wait for a destructor that is itself waiting for this
  // release.
  dialogs.release();
  closing.join();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[3].ok) << "the call under way finished and answered";
}

TEST_F(DispatcherTest, EveryOperationIsListedOnce) {
  PathDialogs dialogs("");
  Dispatcher d(nullptr);
  auto names = d.OperationNames();
  std::set<std::string> unique(names.begin(), names.end());
  // A set drops repeats, so equal sizes mean that no name is listed twice. The names below are
  // only checked for being present; further operations do not break the test.
  EXPECT_EQ(unique.size(), names.size());
  for (const char* n : {"Greet",
                        "TestSSHConnection",
                        "ExecuteCommand",
                        "GetServerInfo",
                        "ExportConfig",
                        "ImportConfig",
                        "SaveConfigToFile",
                        "LoadConfigFromFile",
                        "ExportValidationReport",
                        "GetDatabaseTables",
                        "Login",
                        "RunPreCheck",
                        "RunPreCheckAll",
                        "CheckTimeSync",
                        "GetClusterName",
                        "GetMySQLPassword",
                        "GetCMVersion",
                        "ResolveClusterFiles",
                        "ExecuteBackupStep",
                        "ExecuteAllBackups",
                        "CheckAllDNS",
                        "ExecuteServiceStep",
                        "StopCMServices",
                        "StopClusterServices"}) {
    EXPECT_EQ(unique.count(n), 1u) << n;
  }
}

TEST_F(DispatcherTest, WorkflowFirstHalfAnswersWithoutTouchingAServer) {
  Dispatcher d(nullptr);
  // `check` is read in two ways. For a refused call it is the start of the failure text. Otherwise
  // it is split at the first "=", so "error=invalid step ID: 9.9" expects that text under "error",
  // and "error=" expects an empty one. The DNS row leaves it empty and compares the whole answer.
  struct Case {
    const char* op;
    const char* args;
    bool ok;
    const char* check;  // a key that must hold this value, as "key=value", or the error's start
  } cases[] = {
      {"ExecuteBackupStep", R"([{}, "9.9"])", true, "error=invalid step ID: 9.9"},
      {"ExecuteServiceStep", R"([{}, "3.2.10"])", true, "error="},
      {"CheckAllDNS", "[{}]", true, ""},
      {"ResolveClusterFiles", R"([{}, "../etc"])", false, "invalid cluster name: \"../etc\""},
      {"GetClusterName", "[]", false, "GetClusterName: expected 1 argument, got 0"},
      {"ExecuteBackupStep", R"(["1.1", "1.1"])", false, "ExecuteBackupStep: argument 1 must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Answer a = d.Call(c.op, c.args);
    ASSERT_EQ(a.ok, c.ok) << a.payload;
    if (!c.ok) {
      EXPECT_TRUE(a.payload.starts_with(c.check)) << a.payload;
      continue;
    }
    auto j = ordered_json::parse(a.payload);
    if (std::string(c.op) == "CheckAllDNS") {
      EXPECT_EQ(a.payload, "{}");
      continue;
    }
    std::string check = c.check;
    auto eq = check.find('=');
    EXPECT_EQ(j.at(check.substr(0, eq)), check.substr(eq + 1));
    // An unknown step is not a failed call: the call answers ok, and the record inside it says
    // that the step did not succeed.
    EXPECT_EQ(j.at("success"), false);
    EXPECT_EQ(j.at("message"), "步骤不存在");
  }
}

TEST_F(DispatcherTest, FileOperationsWithoutAWindowFailAsDialogFailures) {
  Answer a = Dispatcher(nullptr).Call("ImportConfig", "[]");  // no window
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.payload.starts_with("failed to show open dialog: ")) << a.payload;
}

}  // namespace

namespace {

// Collects the answers of dispatched calls by the name they were given.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Answer> got;
  // The callback keeps a pointer to this object and its own copy of the key. The object must
  // therefore outlive the dispatcher that calls back, which is why the tests declare it first. A
  // second answer under the same key would replace the first.
  std::function<void(Answer)> to(std::string key) {
    return [this, key](Answer a) {
      std::lock_guard lock(mu);
      got[key] = std::move(a);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    // Counts different keys, not answers, so it fits where it does not matter which calls have
    // answered. `waitForAll` is for the cases where particular ones must have.
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  // Waits until every one of `keys` has its answer.
  template <typename Rep, typename Period>
  bool waitForAll(const std::vector<std::string>& keys, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      return std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return got.count(k) > 0; });
    });
  }
};

}  // namespace

// The 60-second wait of the restart phase needs no server, so it shows a cancel end to end: the
// pause ends at once and the step answers as cancelled, not as a finished wait.
TEST_F(DispatcherTest, CancelledCallsAnswerAtOnceAndSayWhy) {
  Answers answers;
  const auto started = std::chrono::steady_clock::now();
  {
    // With one worker the first call runs and the second stays queued, so this test covers
    // cancelling in both states.
    Dispatcher dispatcher(nullptr, 1);
    dispatcher.Dispatch("ExecuteRestartStep", R"([null, "5.6"])", answers.to("wait"), "call-1");
    dispatcher.Dispatch("Greet", R"(["queued"])", answers.to("queued"), "call-2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The queued call is cancelled before the running one. The other way round, the worker could
    // become free and run the greeting before its cancel arrived.
    EXPECT_EQ(dispatcher.Call("CancelCall", R"(["call-2"])").payload, "true");
    EXPECT_EQ(dispatcher.Call("CancelCall", R"(["call-1"])").payload, "true");
    // Cancelling an unknown identity is not a failure: it answers false, just as it does for a
    // call that has already been answered.
    EXPECT_EQ(dispatcher.Call("CancelCall", R"(["no-such-call"])").payload, "false");
    ASSERT_TRUE(answers.waitFor(2, std::chrono::seconds(20)));
    // Answered calls are no longer known.
    EXPECT_EQ(dispatcher.Call("CancelCall", R"(["call-1"])").payload, "false");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // Read without the lock because the block has ended: the dispatcher is gone and no callback can
  // still be writing.
  const Answer& wait = answers.got["wait"];
  // A step cancelled while running still answers ok, with a record that tells of the cancel. The
  // queued greeting further down never began, so it has no record to give and comes back as a
  // failure of kind `Cancelled` with no outcome.
  ASSERT_TRUE(wait.ok) << wait.payload;
  auto step = ordered_json::parse(wait.payload);
  EXPECT_EQ(step["stepId"], "5.6");
  EXPECT_EQ(step["success"], false);
  EXPECT_EQ(step["message"], "操作员已取消");
  EXPECT_EQ(step["messageParts"].dump(), R"([{"key":"cancelledByOperator","values":{}}])");
  EXPECT_EQ(step["error"], "cancelled by the operator");
  EXPECT_LT(step["duration"].get<double>(), 20.0);
  // The step's outcome comes typed beside the page's JSON: cancelled, not failed.
  ASSERT_TRUE(wait.outcome.has_value());
  EXPECT_EQ(wait.outcome->status, tesk::workflow::ItemState::Cancelled);
  EXPECT_EQ(wait.outcome->error, "cancelled by the operator");
  EXPECT_EQ(wait.outcome->messageParts,
            std::vector<tesk::Message>{tesk::Message::of("cancelledByOperator")});

  const Answer& queued = answers.got["queued"];
  EXPECT_FALSE(queued.ok);
  EXPECT_EQ(queued.payload, "Greet: cancelled by the operator");
  EXPECT_EQ(queued.kind, FailureKind::Cancelled);
  EXPECT_FALSE(queued.outcome.has_value());
}

// A call without an identity cannot be cancelled and runs as before; a cancel reaches nothing
// but its own call.
TEST_F(DispatcherTest, CancelReachesOnlyItsOwnCall) {
  Answers answers;
  {
    // Two workers let the greeting finish while the other call is still waiting.
    Dispatcher dispatcher(nullptr, 2);
    dispatcher.Dispatch("ExecuteRestartStep", R"([null, "5.6"])", answers.to("mine"), "mine");
    dispatcher.Dispatch("Greet", R"(["other"])", answers.to("other"), "other");
    // The first answer to arrive can only be the greeting, as the other call waits for 60 seconds
    // unless it is cancelled.
    ASSERT_TRUE(answers.waitFor(1, std::chrono::seconds(10)));
    EXPECT_EQ(dispatcher.Call("CancelCall", R"(["mine"])").payload, "true");
    ASSERT_TRUE(answers.waitFor(2, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(answers.got["other"].ok);
  EXPECT_EQ(answers.got["other"].payload, "\"Hello other, It's show time!\"");
  EXPECT_EQ(ordered_json::parse(answers.got["mine"].payload)["success"], false);
}

// Cancelling is how the operator gets a stuck console back, so it must never wait for a free
// worker: with every worker held by a step that does not end on its own (here the 60-second
// wait, as a hung command over a cut link would be), the cancels still answer at once and end
// the steps.
TEST_F(DispatcherTest, CancelAnswersAtOnceWhenEveryWorkerIsBusy) {
  Answers answers;
  std::vector<std::string> steps;
  std::vector<std::string> cancels;
  // Exactly one step per worker, so none is left free to pick up a cancel.
  for (size_t i = 0; i < Dispatcher::kWorkers; ++i) {
    steps.push_back("step-" + std::to_string(i));
    cancels.push_back("cancel-" + std::to_string(i));
  }
  Dispatcher dispatcher(nullptr);
  // Whatever the outcome, the steps end before the dispatcher waits for them.
  struct EndSteps {
    Dispatcher& dispatcher;
    const std::vector<std::string>& ids;
    ~EndSteps() {
      // Also runs after a passing test, when the steps have been answered already; cancelling them
      // again simply answers false. Building the arguments as JSON takes care of quoting the
      // identity.
      for (const auto& id : ids) dispatcher.Call("CancelCall", ordered_json::array({id}).dump());
    }
  } endSteps{dispatcher, steps};

  for (const auto& id : steps) {
    dispatcher.Dispatch("ExecuteRestartStep", R"([null, "5.6"])", answers.to(id), id);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(answers.mu);
    // Guards the meaning of the test: if a step had already ended, a worker would be free and
    // quick cancels would prove nothing. The lock is confined to this small block because the
    // waits below take the same mutex.
    ASSERT_TRUE(answers.got.empty()) << "the steps ended on their own";
  }

  const auto sent = std::chrono::steady_clock::now();
  for (size_t i = 0; i < steps.size(); ++i) {
    // Sent through `Dispatch`, not `Call`, since the question is whether a dispatched cancel has
    // to queue. Its own identity differs from the one it names in its arguments.
    dispatcher.Dispatch("CancelCall", "[\"" + steps[i] + "\"]", answers.to(cancels[i]), cancels[i]);
  }
  // One second is far below the 60 seconds the steps would take, so cancels that were queued
  // behind them could not meet it.
  ASSERT_TRUE(answers.waitForAll(cancels, std::chrono::seconds(1)))
      << "the cancels waited behind the calls they cancel";
  ASSERT_TRUE(answers.waitForAll(steps, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));

  std::lock_guard lock(answers.mu);
  for (const auto& id : cancels) {
    EXPECT_TRUE(answers.got[id].ok) << id;
    EXPECT_EQ(answers.got[id].payload, "true") << id;
  }
  for (const auto& id : steps) {
    const Answer& a = answers.got[id];
    ASSERT_TRUE(a.ok) << id << ": " << a.payload;
    auto step = ordered_json::parse(a.payload);
    EXPECT_EQ(step["success"], false) << id;
    EXPECT_EQ(step["error"], "cancelled by the operator") << id;
  }
}

// What closing the window relies on: the calls under way are known by identity and operation,
// queued ones included, one cancel reaches them all, and nothing new starts behind it (a phase
// run by its run-all control would otherwise start its next step).
TEST_F(DispatcherTest, ClosingCancelsTheCallsUnderWayAndStartsNoMore) {
  Answers answers;
  // In the order of dispatch, which is also the order `CallsUnderWay` is expected to list them in.
  // With two workers the first two run and the third waits.
  const std::vector<std::string> ids = {"first", "second", "queued"};
  {
    Dispatcher dispatcher(nullptr, 2);
    EXPECT_TRUE(dispatcher.CallsUnderWay().empty());
    for (const auto& id : ids) {
      dispatcher.Dispatch("ExecuteRestartStep", R"([null, "5.6"])", answers.to(id), id);
    }
    // A call without an identity is never listed: only the bridge's calls can be cut off.
    dispatcher.Dispatch("Greet", R"(["no identity"])", answers.to("anonymous"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto listed = dispatcher.CallsUnderWay();
    ASSERT_EQ(listed.size(), 3u);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(listed[i].id, ids[i]);
      EXPECT_EQ(listed[i].operation, "ExecuteRestartStep");
    }
    // Returns how many calls it cancelled: the two running and the one queued. The greeting
    // without an identity is not counted.
    EXPECT_EQ(dispatcher.Close(), 3u);
    dispatcher.Dispatch("ExecuteRestartStep", R"([null, "5.7"])", answers.to("next"), "next");
    ASSERT_TRUE(answers.waitForAll(ids, std::chrono::seconds(5)));
    ASSERT_TRUE(answers.waitForAll({"anonymous", "next"}, std::chrono::seconds(5)));
    EXPECT_TRUE(dispatcher.CallsUnderWay().empty());
    // The call sent after closing was refused outright and never became one under way, so there is
    // nothing to cancel. Closing a second time is allowed and finds 0 calls.
    EXPECT_EQ(dispatcher.Call("CancelCall", R"(["next"])").payload, "false");
    EXPECT_EQ(dispatcher.Close(), 0u);
  }
  std::lock_guard lock(answers.mu);
  // A call that was queued when the dispatcher closed is told that the operator cancelled it,
  // while one sent afterwards is told that the application is closing. Both carry the kind
  // `Cancelled`, so the page can treat them alike.
  EXPECT_EQ(answers.got["queued"].payload, "ExecuteRestartStep: cancelled by the operator");
  EXPECT_EQ(answers.got["queued"].kind, FailureKind::Cancelled);
  EXPECT_TRUE(answers.got["anonymous"].ok) << "a call queued before the close still ran";
  EXPECT_FALSE(answers.got["next"].ok);
  EXPECT_EQ(answers.got["next"].payload, "ExecuteRestartStep: the application is closing");
  EXPECT_EQ(answers.got["next"].kind, FailureKind::Cancelled);
  for (const std::string id : {"first", "second"}) {
    auto step = ordered_json::parse(answers.got[id].payload);
    EXPECT_EQ(step["error"], "cancelled by the operator") << id;
  }
}

namespace {

// The page tells failures apart by these names, so each ErrorKind must land on its own.
TEST(FailureKind, EveryErrorKindHasThePagesName) {
  using tesk::ErrorKind;
  // Several kinds share a name: the 13 rows give 8 names. The three connection kinds all become
  // "connect", and unsupported, file and parse errors join `Other` under "other", so the page
  // cannot tell those apart by kind.
  const std::vector<std::pair<ErrorKind, std::string>> cases = {
      {ErrorKind::Cancelled, "cancelled"},
      {ErrorKind::InvalidInput, "invalid_input"},
      {ErrorKind::ConnectionRefused, "connect"},
      {ErrorKind::Unreachable, "connect"},
      {ErrorKind::NotConnected, "connect"},
      {ErrorKind::Authentication, "authentication"},
      {ErrorKind::HostKey, "host_key"},
      {ErrorKind::Timeout, "timeout"},
      {ErrorKind::CommandFailed, "command_failed"},
      {ErrorKind::Other, "other"},
      {ErrorKind::NotSupported, "other"},
      {ErrorKind::Io, "other"},
      {ErrorKind::Parse, "other"},
  };
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureKindName(failureKindOf(kind)), name);
  }
}

TEST(FailureKind, TheFailureTheFrontEndsSendIsKindAndTextAsJson) {
  struct Case {
    const char* name;
    Answer answer;
    std::string json;
  };
  // Only the kind and the text are written; the outcome has no key. Quotes, backslashes and line
  // ends are escaped, so a\b becomes a\\b, while Chinese characters stay as UTF-8. An empty text
  // still gets its key.
  const std::vector<Case> cases = {
      {"a cancelled dialog", Answer{false, "user cancelled", FailureKind::Cancelled, std::nullopt},
       R"({"kind":"cancelled","text":"user cancelled"})"},
      {"quotes and a backslash",
       Answer{false, R"(unknown operation "a\b")", FailureKind::InvalidInput, std::nullopt},
       R"({"kind":"invalid_input","text":"unknown operation \"a\\b\""})"},
      {"Chinese and a new line",
       Answer{false, "SSH 连接失败: x\ny", FailureKind::Connect, std::nullopt},
       "{\"kind\":\"connect\",\"text\":\"SSH 连接失败: x\\ny\"}"},
      {"no text", Answer{false, "", FailureKind::Other, std::nullopt},
       R"({"kind":"other","text":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureJson(c.answer), c.json);
    // The exact text above fixes what is sent; parsing it again shows that the escaping gives the
    // reader the original text back.
    auto back = ordered_json::parse(failureJson(c.answer));
    EXPECT_EQ(back["text"], c.answer.payload);
  }
}

// Each failed call reaches the page with the kind of the error behind it, wherever that error
// was made: the dispatcher refusing the call, the operation's own checks, a dialog, a file, or
// the ssh layer refusing to connect for a call already cancelled.
TEST_F(DispatcherTest, FailedCallsCarryTheKindOfTheirError) {
  const fs::path notJson = dir_ / "notjson.json";
  spit(notJson, "{ this is not JSON");
  struct Case {
    const char* name;
    const char* op;
    std::string args;
    fs::path dialogPath;
    bool underCancelledCall;
    std::string kind;
    std::string textStart;
  };
  // A minimal record is enough because the rows that use it do not get as far as a connection:
  // they are refused over another argument, or run under a token that is already cancelled.
  const std::string cm = R"({"type":"cm","publicIP":"203.0.113.10","sshPort":22})";
  const std::string cfg = R"({"cmServer":)" + cm + "}";
  // The expected kind follows from the error, not from the layer that reports it. A refused name,
  // table or path counts as invalid input just like a wrong argument, while an unreadable or
  // unparsable file is "other". A cancel keeps its kind even where the text has a prefix such as
  // "failed to create SSH executor".
  const std::vector<Case> cases = {
      {"unknown operation",
       "DropEverything",
       "[]",
       {},
       false,
       "invalid_input",
       R"(unknown operation "DropEverything")"},
      {"arguments not JSON",
       "Greet",
       "not json",
       {},
       false,
       "invalid_input",
       "Greet: the arguments are not valid JSON: "},
      {"arguments not an array",
       "Greet",
       "{}",
       {},
       false,
       "invalid_input",
       "Greet: the arguments must be a JSON array"},
      {"too few arguments",
       "Greet",
       "[]",
       {},
       false,
       "invalid_input",
       "Greet: expected 1 argument, got 0"},
      {"wrong type", "Greet", "[5]", {}, false, "invalid_input", "Greet: argument 1 must be"},
      {"record with a bad port",
       "TestSSHConnection",
       R"([{"sshPort": 22.9}])",
       {},
       false,
       "invalid_input",
       "TestSSHConnection: argument 1 is not valid as a server record"},
      {"map with a bad entry",
       "ExportConfig",
       R"([{"cm": "203.0.113.1"}])",
       {},
       false,
       "invalid_input",
       "ExportConfig: argument 1 must be a server record"},
      {"cluster name refused",
       "ResolveClusterFiles",
       "[" + cm + R"(, "../etc"])",
       {},
       false,
       "invalid_input",
       "invalid cluster name"},
      {"table refused",
       "QueryDatabaseTable",
       "[" + cfg + R"(, "mysql.user"])",
       {},
       false,
       "invalid_input",
       "table \"mysql.user\" cannot be viewed"},
      {"file path refused",
       "GetConfigFile",
       "[" + cfg + R"(, "cm", "../etc/passwd"])",
       {},
       false,
       "invalid_input",
       "invalid file path"},
      {"save dialog cancelled",
       "SaveConfigToFile",
       R"(["{}"])",
       {},
       false,
       "cancelled",
       "user cancelled"},
      {"settings not JSON", "ImportConfig", "[]", notJson, false, "other",
       "failed to parse config: "},
      {"file missing", "LoadConfigFromFile", "[]", dir_ / "absent.json", false, "other",
       "failed to read file: "},
      {"cancelled before connecting",
       "GetClusterName",
       "[" + cm + "]",
       {},
       true,
       "cancelled",
       "failed to create SSH executor: cancelled by the operator"},
      {"cancelled command",
       "ExecuteCommand",
       "[" + cm + R"(, "true"])",
       {},
       true,
       "cancelled",
       "cancelled by the operator"},
      {"cancelled host facts",
       "GetServerInfo",
       "[" + cm + "]",
       {},
       true,
       "cancelled",
       "failed to create SSH executor: cancelled by the operator"},
      {"cancelled viewer query",
       "QueryDatabaseTable",
       "[" + cfg + R"(, "cluster"])",
       {},
       true,
       "cancelled",
       "SSH 连接失败: cancelled by the operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token for each row, as a cancelled one would otherwise carry over and turn the next
    // row's answer into a cancel.
    auto token = std::make_shared<tesk::CancelToken>();
    if (c.underCancelledCall) token->cancel();
    // As a worker runs a call the page cancelled; a token nobody cancels changes nothing.
    tesk::ScopedCancel scope(token);
    // Captured only to keep the operations' progress lines out of the test's output; the text is
    // thrown away.
    testing::internal::CaptureStdout();
    Answer a = call(c.op, c.args, c.dialogPath);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(a.ok) << a.payload;
    EXPECT_EQ(failureKindName(a.kind), c.kind) << a.payload;
    EXPECT_TRUE(a.payload.starts_with(c.textStart)) << a.payload;
    // Compared as a whole object, so a further key, or the two in another order, would fail as
    // well.
    EXPECT_EQ(ordered_json::parse(failureJson(a)),
              (ordered_json{{"kind", c.kind}, {"text", a.payload}}));
  }
}

// A file dialog that cannot be shown (no window) is no cancel by the operator.
TEST_F(DispatcherTest, ADialogThatCannotBeShownIsNotACancel) {
  Answer a = Dispatcher(nullptr).Call("ImportConfig", "[]");  // no window
  ASSERT_FALSE(a.ok);
  // A missing dialog and one closed without a choice must stay apart: the second means that the
  // operator decided, the first that something went wrong and should be shown.
  EXPECT_EQ(failureKindName(a.kind), "other") << a.payload;
}

// The calls under way belong to the dispatcher: two dispatchers know only their own.
TEST_F(DispatcherTest, EachDispatcherKnowsOnlyItsOwnCalls) {
  Answers answers;
  {
    Dispatcher first(nullptr, 1);
    Dispatcher second(nullptr, 1);
    first.Dispatch("ExecuteRestartStep", R"([null, "5.6"])", answers.to("wait"), "wait");
    // Gives the call time to start in the first dispatcher, so that the second one's ignorance of
    // it is not just a matter of asking too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(second.Call("CancelCall", R"(["wait"])").payload, "false");
    EXPECT_TRUE(second.CallsUnderWay().empty());
    ASSERT_EQ(first.CallsUnderWay().size(), 1u);
    // The same identity that the second dispatcher did not know is found here, and the 60-second
    // wait ends within the limit below.
    EXPECT_EQ(first.Call("CancelCall", R"(["wait"])").payload, "true");
    ASSERT_TRUE(answers.waitFor(1, std::chrono::seconds(20)));
  }
  auto step = ordered_json::parse(answers.got["wait"].payload);
  EXPECT_EQ(step["error"], "cancelled by the operator");
}

}  // namespace
