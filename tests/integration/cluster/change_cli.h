// The whole change as an operator starts it from a shell, for the cluster tests that run the
// program: the settings file as the page saves it and the passwords as `--passwords -` reads
// them, the environment that keeps the journals, known hosts and the day's log in a folder of the
// test's own, a run started in its own process group so that SIGKILL reaches all of it, and the
// database's four tables as the client lists them. Runs on the test thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ipchange/records.h"

namespace tesk::cluster {

// Writes `dir`/settings.json (no password, nothing discovery finds) and `dir`/passwords.json.
void writeChangeInputs(const ipchange::IPChangeConfig& cfg, const std::filesystem::path& dir);

// TMPDIR, TESK_DATA_DIR (`dir`/data) and TESK_KNOWN_HOSTS for a program run of the change.
std::vector<std::string> changeEnv(const std::filesystem::path& dir);

// What runs before the program so that it resolves the cluster's domains: `cluster with-hosts`.
std::vector<std::string> withHosts();

// The journals' folder of a change run in `dir`.
std::filesystem::path journalsOf(const std::filesystem::path& dir);

// The program, through `withHosts()`, with `args`, started in a process group of its own with
// `dir`/passwords.json on standard input and its output in `dir`/`name`.out and .err.
class SpawnedRun {
 public:
  SpawnedRun(const std::vector<std::string>& args, const std::filesystem::path& dir,
             const std::string& name);
  ~SpawnedRun();
  SpawnedRun(const SpawnedRun&) = delete;
  SpawnedRun& operator=(const SpawnedRun&) = delete;

  bool started() const { return pid_ > 0; }
  // True once the program has ended (its status is then kept).
  bool ended();
  // SIGKILL to the whole group, then waits for it.
  void kill();
  // Waits for the end; the wait status as waitpid gives it.
  int wait();
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
};

// The four tables of vl_dm as the client lists them, in key order; the text says what failed.
std::string databaseTables(const ipchange::IPChangeConfig& cfg);

// Every regular file under `dir` except the passwords file the test itself wrote, in one text.
std::string everythingLeft(const std::filesystem::path& dir);

}  // namespace tesk::cluster
