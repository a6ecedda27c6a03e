// Cluster discovery: the four read-only queries that read from the CM what the operator usually
// does not know (the cluster's name, the MySQL root password, the CM's version, the cluster's
// SBC and Proxy ini file names). Each opens its own executor, runs one command and closes it
// before returning. Nothing is logged here, since one of the answers is a password, and no error
// text carries it. Safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ssh/executor.h"
#include "ssh/server_config.h"

namespace tesk::ipchange {

struct ClusterFiles {
  std::string sbcFile;
  std::string proxyFile;
};
// {"proxyFile": ..., "sbcFile": ...}: the keys in the order the page has always received them.
void to_json(nlohmann::ordered_json& j, const ClusterFiles& f);

// The first entry of /home/clusters/ on the server.
Result<std::string> GetClusterName(const ssh::ServerConfig& server,
                                   const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The word right after "mysql=" on the last line of /var/log/mysql.log that holds it.
Result<std::string> GetMySQLPassword(const ssh::ServerConfig& server,
                                     const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The cluster's SBC and Proxy ini files (the last match of each kind in the listing). The name
// must pass the name rule before anything is connected.
Result<ClusterFiles> ResolveClusterFiles(const ssh::ServerConfig& server,
                                         const std::string& clusterName,
                                         const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The trimmed content of /etc/version.
Result<std::string> GetCMVersion(const ssh::ServerConfig& server,
                                 const ssh::ExecutorFactory& factory = ssh::NewExecutor);

// The parsing halves of the queries above, on a command's output.
Result<std::string> clusterNameFromListing(std::string_view output);
Result<std::string> passwordFromLogLine(std::string_view output);
Result<ClusterFiles> clusterFilesFromListing(std::string_view output, std::string_view clusterName);
Result<std::string> versionFromFile(std::string_view output);

}  // namespace tesk::ipchange
