/*
 * Gives the cluster tests the means to judge an IP change without relying on the tool's own
 * rewriting. A test takes the list from `changedFiles`, reads each file with `readServerFile`
 * before the change, and afterwards compares the server's bytes with `wholeAddressRewrite` of the
 * earlier ones. Database results are judged from the text of a listing, which `field` takes apart
 * for `expectDomainsRewritten`. The functions share no state, so the earlier bytes are the
 * caller's to keep.
 */
#include "integration/cluster/change_support.h"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/cluster/sim_cluster.h"
#include "integration/support/program_run.h"

namespace tesk::cluster {

std::string readServerFile(const std::string& server, const std::string& path) {
  auto exec = connect(server);
  if (!exec) {
    ADD_FAILURE() << "cannot reach " << server << ": " << exec.error().text();
    return {};
  }
  // The connection is closed before the outcome is examined, so a failed read leaves none open.
  auto out = (*exec)->Execute("sudo cat " + path);
  (void)(*exec)->Close();
  if (!out) {
    ADD_FAILURE() << "cannot read " << path << " on " << server << ": " << out.error().text();
    return {};
  }
  return *out;
}

std::string wholeAddressRewrite(std::string text,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto inRun = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  // Each pair works on the result of the one before, so the order counts when one pair's new
  // address is another's old one.
  for (const auto& [from, to] : pairs) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      if (!inRun(text[i])) {
        out += text[i++];
        continue;
      }
      size_t j = i;
      while (j < text.size() && inRun(text[j])) ++j;
      std::string run = text.substr(i, j - i);
      size_t core = run.find_last_not_of('.');
      // `core` is the run's length without trailing dots: 3 for "1.2.", and 0 for a run of dots
      // only.
      core = core == std::string::npos ? 0 : core + 1;
      // With "1.2" as the old address, "1.2." is replaced and keeps its dot, while "1.25" is a
      // different run and stays.
      if (run.substr(0, core) == from) run = to + run.substr(core);
      out += run;
      i = j;
    }
    text = std::move(out);
  }
  return text;
}

std::vector<ChangedFile> changedFiles(const ipchange::IPChangeConfig& c,
                                      const std::string& decoyIni) {
  const std::pair cm{c.oldIPs.cm, c.newIPs.cm};
  const std::pair sbc{c.oldIPs.sbc, c.newIPs.sbc};
  const std::pair proxy{c.oldIPs.proxy, c.newIPs.proxy};
  const std::string dir = "/home/clusters/" + c.clusterName + "/";
  // The number of pairs matters to callers: none means the file must not change, and the Exchange
  // test takes two as the mark of a crossed file.
  return {
      {"cm", "/home/env/config.ini", {cm}},
      {"cm", "/etc/profile", {cm}},
      {"cm", "/vldata/server/cmenv/nginx/conf/vhosts/dm.conf", {cm}},
      {"cm", "/vldata/server/cmenv/rocketmq/conf/broker.conf", {cm}},
      {"cm", dir + c.clusterSBCFile, {sbc}},
      {"cm", dir + c.clusterProxyFile, {proxy, sbc}},
      {"cm", dir + decoyIni, {}},
      {"sbc", "/home/env/config.ini", {sbc}},
      {"proxy", "/home/env/config.ini", {proxy, sbc}},
      {"hub", "/home/env/config.ini", {}},
  };
}

std::string field(const std::string& listing, int row, const std::string& column) {
  std::istringstream in(listing);
  std::string line;
  int current = 0;
  while (std::getline(in, line)) {
    if (line.find(". row ***") != std::string::npos) {
      ++current;
      continue;
    }
    // Rows count from 1; text before the first row marker belongs to row 0.
    if (current != row) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ');
    // Names are padded on the left, and the split is at the first ": ", so "  domains: a: b" gives
    // the name "domains" and the value "a: b". An empty value looks the same as a missing column.
    if (line.substr(start, colon - start) == column) return line.substr(colon + 2);
  }
  return {};
}

void expectDomainsRewritten(const std::string& nodes, const ipchange::IPChangeConfig& cfg) {
  const auto& o = cfg.oldIPs;
  const auto& n = cfg.newIPs;
  EXPECT_EQ(field(nodes, 1, "domains"),
            fmt::format("{},{},{}:5060,{}5", cfg.domains.sbc, n.sbc, n.sbc, o.sbc));
  EXPECT_EQ(field(nodes, 2, "domains"),
            fmt::format("{},{},{}:5060,{}5", cfg.domains.proxy, n.proxy, n.proxy, o.proxy));
  // The Hub's row carries the SBC's address with a port, so it follows the SBC's change.
  EXPECT_EQ(field(nodes, 3, "domains"), fmt::format("hub.tesk.test,{}:1022", n.sbc));
}

}  // namespace tesk::cluster

namespace tesk::cluster {

CliOutcome runCli(const std::vector<std::string>& args, const std::string& input,
                  const std::string& tmpdir, int timeoutSeconds,
                  const std::vector<std::string>& prefix) {
  std::vector<std::string> words = {"call"};
  words.insert(words.end(), args.begin(), args.end());
  // The prefix is passed separately from the words, so "call" remains the program's first
  // argument.
  return testing::runProgram(words, input, {"TMPDIR=" + tmpdir},
                             std::chrono::seconds(timeoutSeconds), prefix);
}

}  // namespace tesk::cluster
