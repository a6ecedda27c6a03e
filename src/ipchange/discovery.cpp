#include "ipchange/discovery.h"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/rules.h"
#include "ipchange/masking.h"

namespace tesk::ipchange {
namespace {

constexpr std::string_view kMarker = "mysql=";

// The views point into `output`, which must outlive them. Empty output still gives one empty line,
// so callers have to cope with blanks.
std::vector<std::string_view> trimmedLines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::string_view rest = trimSpace(output);
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(trimSpace(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// One command on a fresh executor, closed before the answer is returned.
Result<std::string> runOnce(const ssh::ServerConfig& server, const ssh::ExecutorFactory& factory,
                            const std::string& command, std::string_view failure) {
  auto exec = factory(server);
  if (!exec) return fail(wrap("failed to create SSH executor", exec.error()));
  auto out = (*exec)->Execute(command);
  (void)(*exec)->Close();  // the answer is in hand; a failed close changes nothing for it
  if (!out) return fail(wrap(failure, out.error()));
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ClusterFiles& f) {
  j = nlohmann::ordered_json{{"proxyFile", f.proxyFile}, {"sbcFile", f.sbcFile}};
}

Result<std::string> clusterNameFromListing(std::string_view output) {
  for (auto line : trimmedLines(output)) {
    if (line.empty() || line == "ls:") continue;
    return std::string(line);
  }
  return fail("no cluster found in /home/clusters/");
}

// The value ends at the next marker or the first space, whichever comes first: "x mysql=abc def"
// gives "abc". With "mysql= mysql=abc" the stretch between the markers is blank, so the result is
// an error that shows "mysql=******".
Result<std::string> passwordFromLogLine(std::string_view output) {
  const std::string_view line = trimSpace(output);
  std::string_view tail;
  if (auto at = line.find(kMarker); at != std::string_view::npos) {
    tail = line.substr(at + kMarker.size());
    std::string_view value = trimSpace(tail.substr(0, tail.find(kMarker)));
    value = trimSpace(value.substr(0, value.find(' ')));
    if (!value.empty()) return std::string(value);
  }
  // Nothing usable right after the first marker. Usually nothing follows it at all and the line
  // is shown as it is; if something does (a second "mysql=" with a value), that may be a
  // password, so it is masked rather than put into an error the operator's screen shows.
  std::string shown(line);
  if (!trimSpace(tail).empty()) {
    // `tail` is a suffix of `line`, so the difference of the sizes is the length up to and
    // including the first marker.
    shown = std::string(line.substr(0, line.size() - tail.size())) + std::string(kMaskedPassword);
  }
  return fail(fmt::format("MySQL password not found in /var/log/mysql.log (last line: {})", shown));
}

Result<ClusterFiles> clusterFilesFromListing(std::string_view output,
                                             std::string_view clusterName) {
  ClusterFiles files;
  for (auto line : trimmedLines(output)) {
    if (!line.ends_with(".ini")) continue;
    // The two tests are independent, and later lines overwrite earlier ones. Assigning the view
    // copies the name, so the result does not point into `output`.
    if (line.find("-sbc-") != std::string_view::npos) files.sbcFile = line;
    if (line.find("-proxy-") != std::string_view::npos) files.proxyFile = line;
  }
  if (files.sbcFile.empty())
    return fail(fmt::format("sbc cluster ini not found in /home/clusters/{}/", clusterName));
  if (files.proxyFile.empty())
    return fail(fmt::format("proxy cluster ini not found in /home/clusters/{}/", clusterName));
  return files;
}

Result<std::string> versionFromFile(std::string_view output) {
  auto v = trimSpace(output);
  if (v.empty()) return fail("/etc/version is empty");
  return std::string(v);
}

Result<std::string> GetClusterName(const ssh::ServerConfig& server,
                                   const ssh::ExecutorFactory& factory) {
  // Standard error is dropped so that a message from ls cannot be taken for a cluster name.
  auto out = runOnce(server, factory, "sudo ls -1 /home/clusters/ 2>/dev/null",
                     "failed to list clusters directory");
  if (!out) return fail(out.error());
  return clusterNameFromListing(*out);
}

Result<std::string> GetMySQLPassword(const ssh::ServerConfig& server,
                                     const ssh::ExecutorFactory& factory) {
  // The pipeline's exit status is that of tail, so a log without the marker gives empty output
  // rather than a failed command, and the parser reports it.
  auto out = runOnce(server, factory, "sudo grep 'mysql=' /var/log/mysql.log 2>/dev/null | tail -1",
                     "failed to read MySQL log");
  if (!out) return fail(out.error());
  return passwordFromLogLine(*out);
}

Result<ClusterFiles> ResolveClusterFiles(const ssh::ServerConfig& server,
                                         const std::string& clusterName,
                                         const ssh::ExecutorFactory& factory) {
  // The name goes unquoted into the shell command below, so it has to be checked before the
  // command is built.
  if (auto ok = checkName("cluster name", clusterName); !ok) return fail(ok.error());
  auto out = runOnce(server, factory,
                     fmt::format("sudo ls -1 /home/clusters/{}/ 2>/dev/null", clusterName),
                     "failed to list cluster directory");
  if (!out) return fail(out.error());
  return clusterFilesFromListing(*out, clusterName);
}

Result<std::string> GetCMVersion(const ssh::ServerConfig& server,
                                 const ssh::ExecutorFactory& factory) {
  auto out =
      runOnce(server, factory, "cat /etc/version 2>/dev/null", "failed to read /etc/version");
  if (!out) return fail(out.error());
  return versionFromFile(*out);
}

}  // namespace tesk::ipchange
