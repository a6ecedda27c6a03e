// The checks the page runs on one server before any change: the connection test behind
// TestSSHConnection (log in, run a command, read the host facts, report the host key met), the
// host-key replacement behind ReplaceHostKey, the one-shot command runner behind ExecuteCommand
// and the host facts behind GetServerInfo. Each call takes its own executor, lets it go at its end
// and returns its result by value; the connection behind it may stay open for reuse
// (executor_pool.h). Safe to call from several threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/messages.h"
#include "ssh/executor.h"
#include "ssh/executor_pool.h"
#include "ssh/known_hosts.h"

namespace tesk::ssh {

struct SSHTestResult {
  bool success = false;
  std::string message;
  std::string error;  // left out of the JSON when empty
  // The table's message `error` was made from (core/messages.h), as "errorParts" beside it, for
  // the failures the operator can fix in the server's settings (compat.h); else none.
  std::vector<Message> errorParts = {};
  std::string details;  // left out of the JSON when empty
  // The host key this test met, as "hostKey": the refused one when a key was refused (for the
  // Hub that may be its jump host's), else the server's own. Left out when no key was seen.
  std::optional<HostKeyCheck> hostKey;
};

void to_json(nlohmann::ordered_json& j, const SSHTestResult& r);
void from_json(const nlohmann::ordered_json& j, SSHTestResult& r);

// Never fails as a call; progress lines go to standard output.
// The connection test always dials and logs in afresh (and meets the host key), whatever
// connection of the server is open for reuse; later operations then reuse the new one. Under
// FirstUse::Confirm (known_hosts.h) a key met for the first time, the server's or its jump
// host's, ends the test before any login: reported as "hostKey" with status "unknown" and its
// fingerprint, recorded only once the operator confirms it (ReplaceHostKey).
SSHTestResult TestConnection(const ServerConfig& server,
                             const ExecutorFactory& factory = NewFreshExecutor);

// The address under which the server's host key is recorded: for the Hub behind its jump host
// the jump host's address and the inside address as the jump host dials it
// ("jump:port/host:port"), otherwise the address dialled ("host:port").
std::string hostKeyAddress(const ServerConfig& server);

// Replaces the recorded host key of `server` (see hostKeyAddress), or records its first, by the
// key it offers now, but only when that key's fingerprint is `fingerprint`, the one the operator
// confirmed. The key is
// read without trusting the store (a jump host is still checked as always) and without logging
// in. Answers the recorded key, status "known"; refuses, naming both fingerprints and leaving
// the store as it was, when the server offers another key.
Result<HostKeyCheck> ReplaceHostKey(const ServerConfig& server, const std::string& fingerprint,
                                    const ExecutorFactory& factory = NewFreshExecutor);

Result<std::string> ExecuteCommand(const ServerConfig& server, const std::string& command,
                                   const ExecutorFactory& factory = NewExecutor);

// The server's host facts (see Executor::GetHostInfo).
Result<std::map<std::string, std::string>> GetServerInfo(
    const ServerConfig& server, const ExecutorFactory& factory = NewExecutor);

}  // namespace tesk::ssh
