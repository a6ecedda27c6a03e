#include "ssh/connection_check.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/rules.h"
#include "ssh/compat.h"

namespace tesk::ssh {

void to_json(nlohmann::ordered_json& j, const SSHTestResult& r) {
  j = nlohmann::ordered_json::object();
  j["success"] = r.success;
  j["message"] = r.message;
  if (!r.error.empty()) j["error"] = r.error;
  putMessageParts(j, "error", r.errorParts);
  if (!r.details.empty()) j["details"] = r.details;
  if (r.hostKey) j["hostKey"] = *r.hostKey;
}

void from_json(const nlohmann::ordered_json& j, SSHTestResult& r) {
  r = SSHTestResult{};
  if (auto it = j.find("success"); it != j.end()) it->get_to(r.success);
  if (auto it = j.find("message"); it != j.end()) it->get_to(r.message);
  if (auto it = j.find("error"); it != j.end()) it->get_to(r.error);
  r.errorParts = messagePartsOf(j, "error");
  if (auto it = j.find("details"); it != j.end()) it->get_to(r.details);
  if (auto it = j.find("hostKey"); it != j.end() && it->is_object())
    r.hostKey = it->get<HostKeyCheck>();
}

namespace {
// Progress lines go to standard output, flushed per line so concurrent tests interleave by line.
template <typename... Args>
void progress(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The failure's text, keyed when it is one the operator fixes in the server's settings.
void putError(SSHTestResult& r, const std::string& text) {
  r.error = text;
  if (auto m = keyedConnectionError(text)) {
    r.error = messageText(*m);
    r.errorParts = {std::move(*m)};
  }
}

// What the operator needs to see: a refused key (changed, or not trusted yet) wherever on the way
// it was met, else the key of the server itself.
std::optional<HostKeyCheck> reportedHostKey(const HostKeyWatch& watch, const std::string& address) {
  for (auto it = watch.checks().rbegin(); it != watch.checks().rend(); ++it) {
    if (it->status == "changed" || it->status == "unknown") return *it;
  }
  if (const HostKeyCheck* own = watch.find(address)) return *own;
  return std::nullopt;
}
}  // namespace

std::string hostKeyAddress(const ServerConfig& server) {
  // The same choice NewExecutor makes of where to connect.
  const int port = server.sshPort == 0 ? 22 : server.sshPort;
  if (server.type == "hub" && server.jumpHost) {
    const ServerConfig& j = *server.jumpHost;
    return jumpedHostKeyAddress(fmt::format("{}:{}", j.publicIP, j.sshPort == 0 ? 22 : j.sshPort),
                                fmt::format("{}:{}", server.privateIP, port));
  }
  const std::string& host = server.publicIP.empty() ? server.privateIP : server.publicIP;
  return fmt::format("{}:{}", host, port);
}

Result<HostKeyCheck> ReplaceHostKey(const ServerConfig& server, const std::string& fingerprint,
                                    const ExecutorFactory& factory) {
  const std::string address = hostKeyAddress(server);
  const std::string confirmed(trimSpace(fingerprint));
  // Checked before the factory is called, so a blank fingerprint costs no connection.
  if (confirmed.empty()) {
    return fail(fmt::format("cannot replace the host key of {}: no confirmed fingerprint", address),
                ErrorKind::InvalidInput);
  }
  HostKeyCheck offered;
  {
    HostKeyWatch probe(address);
    auto exec = factory(server);
    if (exec) {
      // The probe refuses the key before any login, so this only happens with a factory that
      // does not connect: nothing was read.
      (void)(*exec)->Close();
    }
    const HostKeyCheck* seen = probe.find(address);
    if (seen == nullptr || seen->status != "offered") {
      return fail(
          wrap(fmt::format("cannot read the host key of {}", address),
               exec ? Error("the connection did not reach the key exchange") : exec.error()));
    }
    // Copied out because the probe ends with this block, while the key is still needed below.
    offered = *seen;
  }
  // The server may offer another key than the one the user was shown, so the fresh fingerprint
  // must equal the confirmed one or the store stays untouched.
  if (offered.fingerprint != confirmed) {
    return fail(fmt::format("the host key of {} was not replaced: the server now offers the {} key "
                            "{}, not the confirmed {}",
                            address, offered.keyType, offered.fingerprint, confirmed),
                ErrorKind::HostKey);
  }
  if (auto st = replaceHostKey(address, offered.keyType, offered.keyBase64); !st)
    return fail(st.error());
  // The caller gets the state after the store was updated, no longer the probe's "offered".
  offered.status = "known";
  return offered;
}

SSHTestResult TestConnection(const ServerConfig& server, const ExecutorFactory& factory) {
  progress("[TestConnection] 开始测试连接: Type={}, IP={}, Port={}, User={}\n", server.type,
           server.publicIP, server.sshPort, server.sshUser);
  SSHTestResult result;
  progress("[TestConnection] 创建SSH执行器...");
  Result<std::unique_ptr<Executor>> exec;
  {
    // A key met for the first time is shown to the operator before it is trusted: refused here
    // unrecorded, before the password goes out, when the door asks for that.
    HostKeyWatch watch(firstUse());
    exec = factory(server);
    result.hostKey = reportedHostKey(watch, hostKeyAddress(server));
  }
  if (!exec) {
    progress("[TestConnection] 创建执行器失败: {}\n", exec.error().text());
    putError(result, exec.error().text());
    result.message = "Failed to create SSH connection";
    return result;
  }
  Executor& e = **exec;
  progress("[TestConnection] 执行连接测试...");
  if (auto st = e.Test(); !st) {
    progress("[TestConnection] 连接测试失败: {}\n", st.error().text());
    result.error = st.error().text();
    result.message = "SSH connection test failed";
    (void)e.Close();
    return result;
  }
  progress("[TestConnection] 连接成功，获取主机信息...");
  auto info = e.GetHostInfo();
  if (!info) {
    progress("[TestConnection] 获取主机信息失败: {}\n", info.error().text());
    result.message = "Connection successful, but failed to get host info";
    result.success = true;
    (void)e.Close();
    return result;
  }
  progress("[TestConnection] 测试完成，构建结果...");
  std::string details;
  if (auto it = info->find("hostname"); it != info->end())
    details += fmt::format("Hostname: {}\n", it->second);
  if (auto it = info->find("os"); it != info->end()) details += fmt::format("OS: {}\n", it->second);
  if (auto it = info->find("kernel"); it != info->end())
    details += fmt::format("Kernel: {}\n", it->second);
  result.success = true;
  result.message = "SSH connection successful";
  result.details = std::move(details);
  (void)e.Close();
  return result;
}

Result<std::string> ExecuteCommand(const ServerConfig& server, const std::string& command,
                                   const ExecutorFactory& factory) {
  auto exec = factory(server);
  if (!exec) return fail(exec.error());
  // The outcome is held in `out` so that the executor is closed whether the command succeeded or
  // failed; the result of closing doesn't alter it.
  auto out = (*exec)->Execute(command);
  (void)(*exec)->Close();
  return out;
}

Result<std::map<std::string, std::string>> GetServerInfo(const ServerConfig& server,
                                                         const ExecutorFactory& factory) {
  auto executor = factory(server);
  if (!executor) return fail(wrap("failed to create SSH executor", executor.error()));
  auto info = (*executor)->GetHostInfo();
  (void)(*executor)->Close();  // the answer is already in hand; a failed close changes nothing
  return info;
}

}  // namespace tesk::ssh
