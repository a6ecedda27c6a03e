// The fuzzing driver every target links: a coverage-guided mutation loop over libFuzzer's entry
// point (LLVMFuzzerTestOneInput), for GCC, whose -fsanitize-coverage=trace-pc calls back into
// __sanitizer_cov_trace_pc at every edge of the instrumented code. Debian's clang cannot compile
// this C++23 code base, so libFuzzer itself is out of reach; the targets keep its interface and
// would build with it unchanged.
//
//   fuzz_NAME [-seconds=N] [-runs=N] [-seed=N] [-artifacts=DIR] CORPUS_DIR|FILE ...
//
// Every file given (or in a directory given) runs first, in name order: the committed seeds and
// every crash found before, kept as regression cases. Then inputs taken from what ran so far are
// mutated and run, and a mutant that reaches an edge nothing reached before joins them. Seeded,
// so a run is the same run each time. A crash (AddressSanitizer, UBSan, an uncaught exception, a
// hang past ten seconds) writes its input to DIR/crash-<hash> and ends the program with failure.
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMapSize = 1 << 18;
uint8_t gEdges[kMapSize];
uintptr_t gPrevious = 0;

// What runs now, for the death callback to write out.
const std::string* gCurrent = nullptr;
std::string gArtifacts = ".";

__attribute__((no_sanitize_coverage)) uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

__attribute__((no_sanitize_coverage)) void writeCrash(const char* why) {
  if (gCurrent == nullptr) return;
  char name[64];
  std::snprintf(name, sizeof name, "/crash-%016llx",
                static_cast<unsigned long long>(fnv(*gCurrent)));
  const std::string path = gArtifacts + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(gCurrent->data(), 1, gCurrent->size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "fuzz: %s; the input is in %s\n", why, path.c_str());
}

__attribute__((no_sanitize_coverage)) void onDeath() { writeCrash("crash"); }

__attribute__((no_sanitize_coverage)) void onAlarm(int) {
  writeCrash("an input ran longer than ten seconds");
  std::_Exit(3);
}

__attribute__((no_sanitize_coverage)) void onAbort(int) {
  writeCrash("the program aborted");
  std::_Exit(4);
}

}  // namespace

// The edge from the previous block to this one, AFL's way: two return addresses folded into one
// slot of the map.
// Called from the start of the sanitizers' own set-up too, before their shadow memory exists:
// nothing in here may be checked by them.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t here = (pc ^ (pc >> 12)) & (kMapSize - 1);
  gEdges[here ^ gPrevious] = 1;
  gPrevious = here >> 1;
}

// Exceptions that escape a target abort; ASan's own reports go through the death callback.
extern "C" __attribute__((no_sanitize_coverage)) const char* __asan_default_options() {
  return "detect_leaks=0:handle_abort=0";
}

namespace {

const std::vector<std::string> kTokens = {
    "{",
    "}",
    "[",
    "]",
    "\"",
    ":",
    ",",
    "\n",
    "\r\n",
    " ",
    "\t",
    "\\",
    "\\u0000",
    "\\ud800",
    "null",
    "true",
    "false",
    "0",
    "-1",
    "1e999",
    "-0",
    "18446744073709551616",
    "\xff",
    "\xc3\x28",
    "\xe2\x82",
    "\"id\"",
    "\"name\"",
    "\"args\"",
    "\"servers\"",
    "\"accounts\"",
    "ssh-ed25519 ",
    "ssh-rsa ",
    "AAAA",
    "/",
    ":22",
    "@@ -1 +1 @@\n",
    "--- ",
    "+++ ",
    "INSERT INTO `",
    "VALUES (",
    "'),(",
    "\\'",
    "'",
    ";",
    "\"event\"",
    "\"step\"",
    "GET / HTTP/1.1\r\n",
    "Host: ",
    "\r\n\r\n",
    "Content-Length: ",
    "Transfer-Encoding: chunked\r\n",
    "Upgrade: websocket\r\n",
    "%00",
    "..",
};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  __attribute__((no_sanitize_coverage)) std::string mutate(std::string s,
                                                           const std::vector<std::string>& pool) {
    const int rounds = 1 + below(4);
    for (int r = 0; r < rounds; ++r) {
      switch (below(8)) {
        case 0:
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
          break;
        case 2:
          s.insert(s.begin() + below(s.size() + 1), static_cast<char>(below(256)));
          break;
        case 3:
          if (!s.empty()) {
            size_t at = below(s.size());
            s.erase(at, 1 + below(std::min<size_t>(16, s.size() - at)));
          }
          break;
        case 4:
        case 5:
          s.insert(below(s.size() + 1), kTokens[below(kTokens.size())]);
          break;
        case 6:
          if (!s.empty()) {
            size_t at = below(s.size());
            std::string piece = s.substr(at, 1 + below(std::min<size_t>(64, s.size() - at)));
            s.insert(below(s.size() + 1), piece);
          }
          break;
        case 7:
          if (!pool.empty()) {
            const std::string& other = pool[below(pool.size())];
            if (!other.empty()) {
              size_t from = below(other.size());
              s.insert(below(s.size() + 1), other.substr(from, 1 + below(other.size() - from)));
            }
          }
          break;
      }
    }
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

  static constexpr size_t kMaxInput = 64 * 1024;

 private:
  __attribute__((no_sanitize_coverage)) size_t below(size_t n) {
    return n == 0 ? 0 : static_cast<size_t>(rng_() % n);
  }
  std::mt19937_64 rng_;
};

// Runs one input; true when it reached an edge nothing reached before.
__attribute__((no_sanitize_coverage)) bool runOne(const std::string& input, size_t& edgesSeen,
                                                  std::vector<uint8_t>& total) {
  std::memset(gEdges, 0, sizeof gEdges);
  gPrevious = 0;
  gCurrent = &input;
  ::alarm(10);
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  ::alarm(0);
  gCurrent = nullptr;
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; ++i) {
    if (gEdges[i] && !total[i]) {
      total[i] = 1;
      ++edgesSeen;
      fresh = true;
    }
  }
  return fresh;
}

__attribute__((no_sanitize_coverage)) std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

__attribute__((no_sanitize_coverage)) int main(int argc, char** argv) {
  double seconds = 10;
  long long maxRuns = -1;
  uint64_t seed = 1;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 9);
    } else if (a.rfind("-runs=", 0) == 0) {
      maxRuns = std::atoll(a.c_str() + 6);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.rfind("-artifacts=", 0) == 0) {
      gArtifacts = a.substr(11);
    } else {
      inputs.emplace_back(a);
    }
  }
  __sanitizer_set_death_callback(onDeath);
  ::signal(SIGALRM, onAlarm);
  ::signal(SIGABRT, onAbort);

  std::vector<std::filesystem::path> files;
  for (const auto& p : inputs) {
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());

  std::vector<uint8_t> total(kMapSize, 0);
  size_t edges = 0;
  std::vector<std::string> pool;
  long long runs = 0;
  for (const auto& f : files) {
    std::string input = slurp(f);
    runOne(input, edges, total);
    pool.push_back(std::move(input));
    ++runs;
  }
  if (pool.empty()) pool.emplace_back();
  const size_t seeds = files.size();

  Mutator mutator(seed);
  const auto started = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(seconds);
  while ((maxRuns < 0 || runs < maxRuns) && std::chrono::steady_clock::now() - started < limit) {
    for (int batch = 0; batch < 64; ++batch) {
      std::string input = mutator.mutate(pool[static_cast<size_t>(runs) % pool.size()], pool);
      if (runOne(input, edges, total)) pool.push_back(std::move(input));
      ++runs;
    }
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("fuzz: %s: %lld runs in %.1f s, %zu seeds, %zu inputs kept, %zu edges, no crash\n",
              std::filesystem::path(argv[0]).filename().c_str(), runs, took, seeds, pool.size(),
              edges);
  return 0;
}
