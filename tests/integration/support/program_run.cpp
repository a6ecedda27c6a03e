/*
 * Starts the program with posix_spawn, its three standard streams bound to temporary files, polls
 * until it exits or its time is up, then hands back exit status and captured text. Because output
 * goes to files and not pipes, the child cannot block on a full pipe while the parent merely
 * waits. A failed start or a timeout is recorded as a test failure, and the caller still gets a
 * ProgramRun.
 */
#include "integration/support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"

extern char** environ;

namespace tesk::testing {
namespace fs = std::filesystem;

namespace {

// The '=' is part of the compared name, so "TESK_DATA_DIR=/x" replaces TESK_DATA_DIR but leaves a
// variable such as TESK_DATA_DIR2 alone.
bool overridden(std::string_view entry, const std::vector<std::string>& env) {
  for (const auto& e : env) {
    auto name = std::string_view(e).substr(0, e.find('=') + 1);
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

fs::path programPath() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "tesk-ipchange";
}

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& env, std::chrono::seconds timeout,
                      const std::vector<std::string>& prefix) {
  // Process id plus counter keep the file names apart between test processes and between threads
  // of one process.
  static std::atomic<int> serial{0};
  const fs::path base = fs::temp_directory_path() /
                        ("tesk-run-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  const std::string in = base.string() + ".in", out = base.string() + ".out",
                    err = base.string() + ".err";
  {
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  fs::permissions(in, fs::perms::owner_read | fs::perms::owner_write);  // it may hold passwords

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envText = env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e, env)) envText.emplace_back(*e);
  }
  // With a prefix, argv[0] is the prefix's first word. posix_spawn does not search PATH, so that
  // word must be a path, as in /usr/bin/setsid.
  std::vector<std::string> argvText = prefix;
  argvText.push_back(programPath().string());
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These point into the strings of argvText and envText, which must not change until the spawn is
  // done.
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  for (auto& e : envText) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  ProgramRun r;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
  } else {
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Zero means the child is still running.
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << programPath().filename().string() << " " << (args.empty() ? "" : args[0])
                      << " did not finish within " << timeout.count() << " s";
        r.timedOut = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a kill WIFEXITED is false, so a timed-out run reports -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.out = slurp(out);
  r.err = slurp(err);
  std::error_code ec;
  for (const auto& p : {in, out, err}) fs::remove(p, ec);
  return r;
}

}  // namespace tesk::testing
