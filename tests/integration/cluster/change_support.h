// What the cluster tests of the IP change share besides the record (simRecord in
// workflow_support.h): reading a file off a server, and the reference rewrite against which the
// servers' files are compared (an independent model of "replace whole addresses only").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "integration/support/program_run.h"
#include "ipchange/records.h"

namespace tesk::cluster {

// The file's bytes as root reads them on the server (cm, sbc, proxy, hub); fails the test and
// answers "" when it cannot.
std::string readServerFile(const std::string& server, const std::string& path);

// `text` with every whole occurrence of each old address replaced by its new one, pair by pair:
// a maximal run of digits and dots, trailing dots aside, that equals the old address.
std::string wholeAddressRewrite(std::string text,
                                const std::vector<std::pair<std::string, std::string>>& pairs);

// One rewritten file of the change: where it lies, and which substitutions reach it.
struct ChangedFile {
  std::string server;
  std::string path;
  std::vector<std::pair<std::string, std::string>> pairs;  // empty: must stay byte-identical
};
std::vector<ChangedFile> changedFiles(const ipchange::IPChangeConfig& cfg,
                                      const std::string& decoyIni);

// One row of a vertical (\G) listing, by column name; "" when absent.
std::string field(const std::string& listing, int row, const std::string& column);

// Checks the `domains` column of the node table's listing after 4.5.2 to 4.5.4: each whole old
// address replaced by the new one, the longer address beside it kept.
void expectDomainsRewritten(const std::string& nodes, const ipchange::IPChangeConfig& cfg);

}  // namespace tesk::cluster

namespace tesk::cluster {

// One run of the command-line program `tesk-ipchange call NAME ARGS...`, next to this binary.
// `input` goes to standard input (pass "-" as the argument that should read it); `tmpdir`
// becomes the program's TMPDIR, so its day's log lands there; `prefix` runs before the program
// (such as the cluster's with-hosts). Gives up after `timeoutSeconds`.
using CliOutcome = testing::ProgramRun;
CliOutcome runCli(const std::vector<std::string>& args, const std::string& input,
                  const std::string& tmpdir, int timeoutSeconds,
                  const std::vector<std::string>& prefix = {});

}  // namespace tesk::cluster
