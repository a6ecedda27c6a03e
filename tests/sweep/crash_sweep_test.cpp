// The crash sweep: the whole change on the simulated cluster, killed with SIGKILL (its whole
// process group) at every item of the plan, once right after the item's start is journaled and
// once at a seeded random moment inside it; then `run --resume --yes` must end as a clean run
// does, and for the items of phases 1 to 4 `restore --yes` must put every file and row back as
// it was before the change. Each point is a test of its own, after one clean run that gives the
// rows a finished change leaves and how long each item takes. Every point appends a line to the
// table file (--table), which tests/sweep/run turns into the sweep's table.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/cluster/change_cli.h"
#include "integration/cluster/change_support.h"
#include "integration/cluster/sim_cluster.h"
#include "integration/cluster/workflow_support.h"
#include "integration/support/program_run.h"
#include "ipchange/catalogue.h"
#include "support/files.h"

namespace tesk::cluster {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::slurp;

// Where the program is killed: right after the item's start is journaled, or inside the item.
struct Point {
  std::string item;
  int phase = 0;
  bool inside = false;

  std::string spec() const { return item + (inside ? ":inside" : ":start"); }
  // Restore undoes phases 1 to 4, so only a change stopped in them is tried with it.
  bool restorable() const { return phase >= 1 && phase <= 4; }
};

struct Options {
  std::uint64_t seed = 0;
  fs::path table;
};
Options gOptions;

// FNV-1a: the same moment for the same seed and item in every build.
std::uint64_t mix(std::uint64_t seed, const std::string& text) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// What a clean run left and what the servers held before it.
struct Reference {
  bool ready = false;
  ipchange::IPChangeConfig cfg;
  std::vector<std::pair<ChangedFile, std::string>> before;  // each file as it was
  std::string tablesBefore;
  std::string tablesAfter;
  std::map<std::string, std::chrono::milliseconds> took;  // from the journaled start to the end
};
Reference gRef;

// The journal lines as the program appends them, seen within a millisecond or so of the write
// (inotify on the journals' folder), so a kill "right after the start" lands before the item's
// first command has had its answer.
class JournalWatch {
 public:
  explicit JournalWatch(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    ::chmod(folder.parent_path().c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  }
  ~JournalWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  JournalWatch(const JournalWatch&) = delete;
  JournalWatch& operator=(const JournalWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The whole lines written since the last call, waiting at most `wait` for one.
  std::vector<json> next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
    }
    std::vector<json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec)) {
      if (e.path().extension() != ".journal") continue;
      std::ifstream in(e.path(), std::ios::binary);
      size_t& offset = offsets_[e.path()];
      in.seekg(static_cast<std::streamoff>(offset));
      std::string fresh((std::istreambuf_iterator<char>(in)), {});
      const size_t last = fresh.rfind('\n');
      if (last == std::string::npos) continue;
      offset += last + 1;
      std::istringstream lines(fresh.substr(0, last));
      std::string line;
      while (std::getline(lines, line)) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
      }
    }
    return out;
  }

 private:
  fs::path folder_;
  int fd_ = -1;
  std::map<fs::path, size_t> offsets_;
};

struct Drive {
  std::string failure;                       // why the run could not be stopped where asked
  bool endedFirst = false;                   // the item's end was journaled before the kill
  std::chrono::milliseconds killedAfter{0};  // from the item's journaled start
  int status = -1;
  std::map<std::string, std::chrono::milliseconds> took;
};

// `run --yes` of the whole change in `dir`; killed at `point` (after `delay` inside the item), or
// to its end without one.
Drive drive(const fs::path& dir, const std::optional<Point>& point,
            std::chrono::milliseconds delay) {
  Drive d;
  JournalWatch watch(journalsOf(dir));
  if (!watch.ok()) {
    d.failure = "no inotify";
    return d;
  }
  SpawnedRun run({"run", "--yes", "--json", "--passwords", "-", "--report",
                  (dir / "report.txt").string(), (dir / "settings.json").string()},
                 dir, "killed");
  if (!run.started()) {
    d.failure = "the program did not start";
    return d;
  }
  std::map<std::string, Clock::time_point> started;
  std::optional<Clock::time_point> targetStart;
  const auto deadline = Clock::now() + std::chrono::minutes(4);
  bool killed = false;
  while (!killed && Clock::now() < deadline) {
    for (const auto& line : watch.next(std::chrono::milliseconds(10))) {
      const std::string event = line.value("event", "");
      const std::string item = line.value("item", "");
      const auto now = Clock::now();
      if (event == "start") {
        started[item] = now;
        if (point && item == point->item && !targetStart) targetStart = now;
      } else if (event == "end" && started.contains(item)) {
        d.took[item] = std::chrono::duration_cast<std::chrono::milliseconds>(now - started[item]);
        if (point && item == point->item && targetStart) d.endedFirst = true;
      }
      if (targetStart && !point->inside) break;
    }
    if (targetStart && Clock::now() - *targetStart >= (point->inside ? delay : Clock::duration{})) {
      run.kill();
      d.killedAfter =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *targetStart);
      killed = true;
      break;
    }
    if (run.ended()) break;
  }
  if (!killed && !run.ended()) {
    run.kill();
    d.failure = "the run did not end within 4 minutes";
  } else if (point && !killed) {
    d.failure = fmt::format("the run ended (status {}) before {} started: {}", run.status(),
                            point->item, slurp(dir / "killed.err"));
  }
  d.status = run.wait();
  return d;
}

std::vector<std::string> passwordProblems(const std::string& what, const std::string& text) {
  auto clean = holdsNoPassword(what, text);
  if (clean) return {};
  return {clean.message()};
}

// The first line where two listings part, for a failure that says where.
std::string firstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int n = 1;; ++n) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "identical";
    if (la != lb || ha != hb) return fmt::format("line {}: wanted \"{}\", found \"{}\"", n, la, lb);
  }
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The files against the model (`rewritten`) or as they were, and the rows against `rows`.
std::vector<std::string> stateProblems(bool rewritten, const std::string& rows) {
  std::vector<std::string> out;
  for (const auto& [f, seed] : gRef.before) {
    const std::string want = rewritten ? wholeAddressRewrite(seed, f.pairs) : seed;
    const std::string got = readServerFile(f.server, f.path);
    if (got != want) {
      out.push_back(fmt::format("{}:{} {}", f.server, f.path, firstDifference(want, got)));
    }
  }
  const std::string now = databaseTables(gRef.cfg);
  if (now != rows) out.push_back("rows: " + firstDifference(rows, now));
  return out;
}

std::string verdict(const std::vector<std::string>& problems) {
  if (problems.empty()) return "pass";
  std::string out = "FAIL";
  for (size_t i = 0; i < problems.size() && i < 3; ++i) out += (i ? "; " : ": ") + problems[i];
  if (problems.size() > 3) out += fmt::format("; and {} more", problems.size() - 3);
  return out;
}

fs::path freshDir(const std::string& what) {
  std::string tmpl = "/tmp/tesk-sweep-" + what + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

struct Branch {
  std::vector<std::string> problems;
  std::string note;  // what the program said, where it is no failure of the state
  Drive drive;
};

// Reset, the run killed at `point`, and then `after` (resume or restore) in a folder of its own.
Branch killThen(const Point& point, std::chrono::milliseconds delay,
                const std::function<void(const fs::path&, Branch&)>& after) {
  Branch b;
  if (auto reset = clusterCommand({"reset"}); !reset) {
    b.problems.push_back("reset failed: " + std::string(reset.message()));
    return b;
  }
  const fs::path dir = freshDir("point");
  writeChangeInputs(gRef.cfg, dir);
  b.drive = drive(dir, point, delay);
  if (!b.drive.failure.empty()) {
    b.problems.push_back(b.drive.failure);
  } else if (!WIFSIGNALED(b.drive.status)) {
    b.problems.push_back(fmt::format("the kill did not end the run (status {})", b.drive.status));
  } else {
    after(dir, b);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return b;
}

void resumeAndCheck(const fs::path& dir, Branch& b) {
  fs::remove(dir / "report.txt");
  const auto resumed = testing::runProgram(
      {"run", "--resume", "--yes", "--passwords", "-", "--report", (dir / "report.txt").string()},
      slurp(dir / "passwords.json"), changeEnv(dir), std::chrono::seconds(300), withHosts());
  auto& p = b.problems;
  if (resumed.timedOut) p.push_back("resume did not end within 5 minutes");
  if (resumed.status != 0) {
    p.push_back(fmt::format("resume exited {}: {}", resumed.status,
                            lastLine(resumed.err.empty() ? resumed.out : resumed.err)));
  }
  for (auto& s : stateProblems(true, gRef.tablesAfter)) p.push_back(std::move(s));
  if (slurp(dir / "report.txt").find("Overall Result: ✅ Passed") == std::string::npos)
    p.push_back("no passing validation report");
  const auto list = testing::runProgram({"run", "--list", "--json"}, "", changeEnv(dir),
                                        std::chrono::seconds(30));
  const json changes = json::parse(list.out, nullptr, false);
  if (!changes.is_array() || changes.size() != 1) {
    p.push_back(
        fmt::format("the journal lists {} changes", changes.is_array() ? changes.size() : 0));
  } else if (changes[0].value("state", "") != "completed") {
    p.push_back("the change is " + changes[0].value("state", "?"));
  }
  for (auto& s : passwordProblems("what the runs left",
                                  everythingLeft(dir) + resumed.out + resumed.err + list.out)) {
    p.push_back(std::move(s));
  }
}

void restoreAndCheck(const fs::path& dir, Branch& b) {
  const auto restored = testing::runProgram(
      {"restore", "--yes", "--passwords", "-", (dir / "settings.json").string()},
      slurp(dir / "passwords.json"), changeEnv(dir), std::chrono::seconds(300), withHosts());
  auto& p = b.problems;
  if (restored.timedOut) p.push_back("restore did not end within 5 minutes");
  for (auto& s : stateProblems(false, gRef.tablesBefore)) p.push_back(std::move(s));
  for (auto& s :
       passwordProblems("what the runs left", everythingLeft(dir) + restored.out + restored.err)) {
    p.push_back(std::move(s));
  }
  // The state decides; the exit is told beside it (a change stopped before its first copy has
  // nothing to put back, and says so with exit 1).
  if (restored.status != 0) {
    b.note = fmt::format("exit {}: {}", restored.status, lastLine(restored.out + restored.err));
  }
}

void appendRow(const Point& point, const Drive& d, const std::string& resume,
               const std::string& restore) {
  if (gOptions.table.empty()) return;
  auto flat = [](std::string s) {
    std::replace(s.begin(), s.end(), '\t', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
  };
  const std::string at = point.inside ? fmt::format("inside, {} ms{}", d.killedAfter.count(),
                                                    d.endedFirst ? " (item had ended)" : "")
                                      : fmt::format("start, {} ms", d.killedAfter.count());
  std::ofstream(gOptions.table, std::ios::app)
      << point.item << '\t' << at << '\t' << flat(resume) << '\t' << flat(restore) << '\t'
      << gOptions.seed << '\n';
}

void cleanRun() {
  ASSERT_TRUE(clusterCommand({"reset"}));
  gRef.cfg = simRecord();
  const std::string decoy = statusJson().value("decoyIniFile", "");
  for (const auto& f : changedFiles(gRef.cfg, decoy))
    gRef.before.emplace_back(f, readServerFile(f.server, f.path));
  gRef.tablesBefore = databaseTables(gRef.cfg);
  const fs::path dir = freshDir("clean");
  writeChangeInputs(gRef.cfg, dir);
  const auto started = Clock::now();
  const Drive d = drive(dir, std::nullopt, {});
  ASSERT_EQ(d.failure, "");
  ASSERT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0)
      << "the clean run failed (status " << d.status << "):\n"
      << slurp(dir / "killed.out") << slurp(dir / "killed.err");
  std::cout << fmt::format(
      "the clean run took {} s\n",
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
  gRef.took = d.took;
  gRef.tablesAfter = databaseTables(gRef.cfg);
  ASSERT_NE(gRef.tablesAfter, gRef.tablesBefore);
  // The clean run must itself end where the model says, or no point could.
  const auto problems = stateProblems(true, gRef.tablesAfter);
  EXPECT_TRUE(problems.empty()) << verdict(problems);
  EXPECT_NE(slurp(dir / "report.txt").find("Overall Result: ✅ Passed"), std::string::npos);
  EXPECT_TRUE(holdsNoPassword("what the clean run left", everythingLeft(dir)));
  std::error_code ec;
  fs::remove_all(dir, ec);
  gRef.ready = !::testing::Test::HasFailure();
}

void sweepPoint(const Point& point) {
  ASSERT_TRUE(gRef.ready) << "the clean run failed, so there is nothing to compare with";
  auto it = gRef.took.find(point.item);
  const auto took = it == gRef.took.end() ? std::chrono::milliseconds(0) : it->second;
  std::mt19937_64 rng(mix(gOptions.seed, point.item));
  const auto delay = std::chrono::milliseconds(
      std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(0, took.count()))(rng));

  const Branch resumed = killThen(point, delay, resumeAndCheck);
  std::string restore = "-";
  std::vector<std::string> restoreProblems;
  if (point.restorable()) {
    const Branch restored = killThen(point, delay, restoreAndCheck);
    restoreProblems = restored.problems;
    restore = verdict(restored.problems);
    if (!restored.note.empty()) restore += " (" + restored.note + ")";
  }
  appendRow(point, resumed.drive, verdict(resumed.problems), restore);
  EXPECT_TRUE(resumed.problems.empty()) << point.spec() << " then resume (seed " << gOptions.seed
                                        << "): " << verdict(resumed.problems);
  EXPECT_TRUE(restoreProblems.empty())
      << point.spec() << " then restore (seed " << gOptions.seed << "): " << restore;
}

class Sweep : public SimClusterTest {
 public:
  explicit Sweep(std::function<void()> body) : body_(std::move(body)) {}
  // The last point leaves a change half made; whatever runs next starts from the seed.
  static void TearDownTestSuite() { EXPECT_TRUE(clusterCommand({"reset"})); }
  void TestBody() override { body_(); }

 private:
  std::function<void()> body_;
};

std::vector<Point> allPoints() {
  std::vector<Point> out;
  for (const auto& item : ipchange::changePlan().items) {
    for (bool inside : {false, true}) out.push_back({item.id, item.phase, inside});
  }
  return out;
}

// "all", "sample:N" (N points drawn with the seed, in plan order) or "ITEM:start,ITEM:inside,...".
std::optional<std::vector<Point>> choose(const std::string& spec, std::uint64_t seed) {
  const auto all = allPoints();
  if (spec == "all") return all;
  if (spec.starts_with("sample:")) {
    const size_t n = std::strtoul(spec.c_str() + 7, nullptr, 10);
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937_64 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(std::min(n, order.size()));
    std::sort(order.begin(), order.end());
    std::vector<Point> out;
    for (size_t i : order) out.push_back(all[i]);
    return out;
  }
  std::vector<Point> out;
  std::istringstream in(spec);
  std::string one;
  while (std::getline(in, one, ',')) {
    auto p = std::find_if(all.begin(), all.end(), [&](const Point& x) { return x.spec() == one; });
    if (p == all.end()) {
      std::cerr << "crash sweep: no point " << one
                << " (items as the plan names them, :start or :inside)\n";
      return std::nullopt;
    }
    out.push_back(*p);
  }
  return out;
}

std::string testName(const Point& p) {
  std::string name = "Kill_" + p.item + (p.inside ? "_Inside" : "_AtStart");
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace
}  // namespace tesk::cluster

int main(int argc, char** argv) {
  using namespace tesk::cluster;
  ::testing::InitGoogleTest(&argc, argv);
  std::string spec = "all";
  bool list = false;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "crash sweep: " << a << " wants a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed") {
      gOptions.seed = std::strtoull(value().c_str(), nullptr, 10);
      seeded = true;
    } else if (a == "--points") {
      spec = value();
    } else if (a == "--table") {
      gOptions.table = value();
    } else if (a == "--list") {
      list = true;
    } else {
      std::cerr << "usage: tesk_sweep_tests [--seed N] [--points all|sample:N|ITEM:start,...] "
                   "[--table FILE] [--list] [gtest options]\n";
      return 2;
    }
  }
  if (!seeded) gOptions.seed = std::random_device{}() % 1000000;
  const auto points = choose(spec, gOptions.seed);
  if (!points) return 2;
  if (list) {
    // With its phase, so the driver can weigh the points that also restore as two.
    for (const auto& p : *points) std::cout << p.spec() << ' ' << p.phase << '\n';
    return 0;
  }
  std::cout << fmt::format("crash sweep: seed {}, {} points (replay: --seed {} --points {})\n",
                           gOptions.seed, points->size(), gOptions.seed, spec);
  ::testing::RegisterTest("CrashSweep", "CleanRun", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> Sweep* { return new Sweep(cleanRun); });
  for (const auto& p : *points) {
    ::testing::RegisterTest("CrashSweep", testName(p).c_str(), nullptr, p.spec().c_str(), __FILE__,
                            __LINE__,
                            [p]() -> Sweep* { return new Sweep([p] { sweepPoint(p); }); });
  }
  return RUN_ALL_TESTS();
}
