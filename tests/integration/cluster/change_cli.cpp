/*
 * Prepares the input of a change run, starts the program as a child process and collects what the
 * run left behind. writeChangeInputs has to come before a SpawnedRun on the same folder, because
 * the child opens passwords.json there as its standard input. The run keeps its process id, an
 * ended flag and the wait status, which ended(), kill() and wait() share so that the child is
 * reaped only once. databaseTables and everythingLeft return plain text, with failures of the
 * database queries written into it, so that a test can compare or search it.
 */
#include "integration/cluster/change_cli.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration/cluster/sim_cluster.h"
#include "integration/support/program_run.h"
#include "ipchange/version.h"
#include "support/files.h"

extern char** environ;

namespace tesk::cluster {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

void writeChangeInputs(const ipchange::IPChangeConfig& cfg, const fs::path& dir) {
  ordered_json settings = cfg;
  // The password keys stay with an empty value, while the passphrase and jump host keys are
  // removed altogether.
  for (const char* s : {"cmServer", "sbcServer", "proxyServer", "hubServer"}) {
    settings[s]["sshPassword"] = "";
    settings[s].erase("sshKeyPassphrase");
    settings[s].erase("jumpHost");
  }
  for (const char* k :
       {"clusterName", "mysqlPassword", "cmVersion", "clusterSBCFile", "clusterProxyFile"}) {
    settings[k] = "";
  }
  std::ofstream(dir / "settings.json") << settings.dump(2);
  ordered_json pw = {{"cm", cfg.cmServer.sshPassword},
                     {"sbc", cfg.sbcServer.sshPassword},
                     {"proxy", cfg.proxyServer.sshPassword},
                     {"hub", cfg.hubServer.sshPassword}};
  // The key is written only when there is a passphrase, so its absence means the proxy's key has
  // none.
  if (!cfg.proxyServer.sshKeyPassphrase.empty())
    pw["proxyKeyPassphrase"] = cfg.proxyServer.sshKeyPassphrase;
  std::ofstream(dir / "passwords.json") << pw.dump();
  // Replaces the whole mode, leaving 0600.
  fs::permissions(dir / "passwords.json", fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<std::string> changeEnv(const fs::path& dir) {
  return {"TMPDIR=" + dir.string(), "TESK_DATA_DIR=" + (dir / "data").string(),
          "TESK_KNOWN_HOSTS=" + (dir / "known_hosts").string()};
}

std::vector<std::string> withHosts() {
  return {std::string(TESK_SOURCE_DIR) + "/tests/sim/cluster", "with-hosts"};
}

fs::path journalsOf(const fs::path& dir) { return dir / "data" / "journals"; }

SpawnedRun::SpawnedRun(const std::vector<std::string>& args, const fs::path& dir,
                       const std::string& name) {
  std::vector<std::string> words = withHosts();
  words.push_back(testing::programPath().string());
  words.insert(words.end(), args.begin(), args.end());
  // The pointers refer into the strings of `words`, so the list must be complete before this point
  // and stay unchanged until the spawn. The same holds for envText and envp.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (const auto& e : changeEnv(dir)) envText.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path out = dir / (name + ".out");
  const fs::path err = dir / (name + ".err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "passwords.json").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Its own process group, so the kill reaches the wrapper and the program alike.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the child a group whose id equals its own process id, which is what lets kill()
  // address the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. On failure pid_ stays -1 and
  // started() is false.
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

SpawnedRun::~SpawnedRun() {
  if (started() && !ended_) kill();
}

bool SpawnedRun::ended() {
  // A run that never started counts as ended, so a loop polling this cannot hang on it.
  if (!started() || ended_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    status_ = status;
  }
  return ended_;
}

void SpawnedRun::kill() {
  // Without this check a pid_ of -1 would turn -pid_ into 1, which names process 1 and not a
  // group.
  if (!started()) return;
  // The group outlives its leader when a child is still running, so it is killed even then.
  ::kill(-pid_, SIGKILL);
  wait();
}

int SpawnedRun::wait() {
  if (!started() || ended_) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  // Set even if waitpid fails, so no later call waits again; status_ then keeps its -1.
  ended_ = true;
  return status_;
}

std::string databaseTables(const ipchange::IPChangeConfig& cfg) {
  auto cm = connect("cm");
  if (!cm) return "no connection: " + cm.error().text();
  const bool container = ipchange::IsDockerDeployment(cfg.cmVersion);
  std::string out;
  for (const char* t :
       {"cluster", "cluster_server_node", "cluster_domain_setting", "server_info"}) {
    // The fixed order makes equal contents give equal text. A failed query adds its error and the
    // loop goes on to the next table.
    auto rows = runMysql(**cm, container, fmt::format("SELECT * FROM vl_dm.{} ORDER BY id", t),
                         sim().mysqlRootPassword);
    out += rows ? *rows : "error: " + rows.error().text();
  }
  (void)(*cm)->Close();
  return out;
}

std::string everythingLeft(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  // With the error code a missing folder yields empty text instead of an exception, and an error
  // on the way ends the walk with what was read so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename() != "passwords.json")
      all += testing::slurp(it->path());
  }
  return all;
}

}  // namespace tesk::cluster
