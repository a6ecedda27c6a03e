/*
 * Runs a connection test or a single command on a server through an executor obtained from the
 * caller's factory, and converts the test's result to and from JSON. The test goes from factory to
 * Test to GetHostInfo, and the first two failures end it with success still false. Once an
 * executor exists, every return path closes it first and drops Close's status.
 */
#include "ssh/connection_test.h"

#include <cstdio>

#include <fmt/format.h>

namespace tesk::ssh {

void to_json(nlohmann::ordered_json& j, const SSHTestResult& r) {
  // ordered_json keeps insertion order, so these assignments fix the order of the keys in the
  // output.
  j = nlohmann::ordered_json::object();
  j["success"] = r.success;
  j["message"] = r.message;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.details.empty()) j["details"] = r.details;
}

void from_json(const nlohmann::ordered_json& j, SSHTestResult& r) {
  // Resetting first means an absent key yields its default, not a value left in a reused r. A key
  // of the wrong type makes get_to throw.
  r = SSHTestResult{};
  if (auto it = j.find("success"); it != j.end()) it->get_to(r.success);
  if (auto it = j.find("message"); it != j.end()) it->get_to(r.message);
  if (auto it = j.find("error"); it != j.end()) it->get_to(r.error);
  if (auto it = j.find("details"); it != j.end()) it->get_to(r.details);
}

namespace {
// Progress lines go to standard output, flushed per line so concurrent tests interleave by line.
template <typename... Args>
void progress(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  // Messages with and without a trailing newline both end in exactly one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

SSHTestResult TestConnection(const ServerConfig& server, const ExecutorFactory& factory) {
  progress("[TestConnection] 开始测试连接: Type={}, IP={}, Port={}, User={}\n", server.type,
           server.publicIP, server.sshPort, server.sshUser);
  SSHTestResult result;
  progress("[TestConnection] 创建SSH执行器...");
  auto exec = factory(server);
  if (!exec) {
    progress("[TestConnection] 创建执行器失败: {}\n", exec.error().text());
    result.error = exec.error().text();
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
  // Test has already passed, so this still counts as success; the cause goes to the progress line
  // and result.error stays empty.
  if (!info) {
    progress("[TestConnection] 获取主机信息失败: {}\n", info.error().text());
    result.message = "Connection successful, but failed to get host info";
    result.success = true;
    (void)e.Close();
    return result;
  }
  progress("[TestConnection] 测试完成，构建结果...");
  std::string details;
  // Each fact may be missing: hostname "a" and kernel "6.1" without os give "Hostname: a\nKernel:
  // 6.1\n".
  if (auto it = info->find("hostname"); it != info->end()) details += fmt::format("Hostname: {}\n", it->second);
  if (auto it = info->find("os"); it != info->end()) details += fmt::format("OS: {}\n", it->second);
  if (auto it = info->find("kernel"); it != info->end()) details += fmt::format("Kernel: {}\n", it->second);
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
  // Output or error is kept in out until the executor is closed, so a failed command releases it
  // too.
  auto out = (*exec)->Execute(command);
  (void)(*exec)->Close();
  return out;
}

}  // namespace tesk::ssh
