// The backend's fixed texts by key: every step message, pre-check item message, validation and
// restore text the program writes in Chinese, with the key the page names its translation by and
// the values it fills in. A result carries the key and values beside the Chinese text, so a front
// door shows the message in its own language without reading the text back. Constant tables and
// plain values; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk {

struct MessageTemplate {
  std::string_view key;
  // The Chinese text, byte for byte as logs, results and journals have always had it; a
  // "{name}" stands for a value.
  std::string_view text;
};

// The table, in the order the page's catalogues list it (`tesk-ipchange catalogue` prints it as
// the page's "messages").
inline constexpr MessageTemplate kMessageTable[] = {
    {"noSuchStep", "步骤不存在"},
    {"sshFailed", "SSH 连接失败"},
    {"sshFailedWith", "SSH 连接失败: {detail}"},
    {"sshOlderAlgorithms",
     "SSH 连接失败: 服务器只提供本工具默认不用的较旧算法，请为此服务器勾选“允许较旧的算法”"
     "(allowOlderAlgorithms): {detail}"},
    {"sshPuttyKey",
     "无法使用私钥文件 {file}: 这是 PuTTY 格式 (.ppk) 的私钥，本工具无法读取；请先导出为 OpenSSH "
     "格式 (PuTTYgen: Conversions > Export OpenSSH key，或 puttygen {file} -O private-openssh -o "
     "新私钥文件)，再填入导出的文件"},
    {"backupSucceeded", "备份成功"},
    {"backupFailed", "备份失败"},
    {"backupCheckFailed", "备份校验失败"},
    {"dockerCopyFailed", "docker cp 失败"},
    {"finished", "执行完成"},
    {"configUpdated", "配置更新成功"},
    {"configUpdateFailed", "配置更新失败"},
    {"configUpdatesDone", "完成 {done}/{total} 个配置更新"},
    {"sqlBuildFailed", "SQL 构建失败"},
    {"databaseUpdated", "数据库更新成功"},
    {"databaseUpdateFailed", "数据库更新失败"},
    {"databaseUpdatesDone", "完成 {done}/{total} 个数据库更新"},
    {"restartFinished", "重启完成"},
    {"waitFinished", "等待完成"},
    {"watchdogRestored", "守护进程恢复完成"},
    {"cancelledByOperator", "操作员已取消"},
    {"domainEmpty", "域名为空"},
    {"dnsLookupFailed", "域名解析失败: {detail}"},
    {"dnsNoAddress", "无法解析域名"},
    {"kernelVersion", "内核版本"},
    {"systemVersion", "系统版本"},
    {"networkInterfaces", "网络接口信息"},
    {"cpuInfo", "CPU信息"},
    {"memoryInfo", "内存信息"},
    {"ramEntries", "RAM条目数"},
    {"blockDevices", "块设备树"},
    {"fstabContent", "fstab内容"},
    {"sudoUnknown", "无法检查用户权限"},
    {"sudoOn", "用户velmora拥有NOPASSWD权限"},
    {"sudoOff", "用户velmora可能不存在或没有NOPASSWD权限"},
    {"historyUnknown", "无法检查历史命令配置"},
    {"historyOn", "历史命令显示时间已开启"},
    {"historyOff", "历史命令显示时间未开启"},
    {"ulimitUnknown", "无法检查文件限制配置"},
    {"ulimitOn", "文件打开数限制已解除"},
    {"ulimitOff", "文件打开数限制未解除"},
    {"guiUnknown", "无法检测可视化界面"},
    {"guiYes", "系统支持可视化界面"},
    {"guiNo", "系统不支持可视化界面"},
    {"speedtestUnknown", "无法检查speedtest-cli"},
    {"speedtestYes", "speedtest-cli已安装（跳过实际测试）"},
    {"speedtestNo", "speedtest-cli未安装"},
    {"swapOff", "Swap已关闭"},
    {"swapOn", "Swap未关闭，建议关闭"},
    {"systemDisk", "系统盘 / : 总计={total} 已用={used} 可用={free} 使用率={usage}"},
    {"mountedDisk", "挂载盘 {mount} : 总计={total} 已用={used} 可用={free} 使用率={usage}"},
    {"noMountedDisk", "未检测到额外挂载盘（已跳过）"},
    {"localeNotUtf8", "语言环境不是UTF-8编码"},
    {"localeUtf8", "语言环境为UTF-8编码"},
    {"sse42No", "CPU不支持SSE4.2"},
    {"sse42Yes", "CPU支持SSE4.2"},
    {"secureBootUnknown", "无法检查安全启动状态"},
    {"secureBootOff", "安全启动未开启或已禁用"},
    {"secureBootOn", "安全启动已开启"},
    {"secureBootUndetermined", "无法确定安全启动状态"},
    {"firewallUnknown", "无法检查防火墙状态"},
    {"firewallState", "防火墙状态"},
    {"processNotRunning", "进程 {process} 未运行"},
    {"processCheckFailed", "进程检查失败: {detail}"},
    {"portCheckFailed", "端口检查失败: {detail}"},
    {"portNotListening", "进程运行正常，但端口 {ports} 未监听"},
    {"checkPassed", "进程运行正常，端口 {ports} 已监听"},
    {"containerNotRunning", "Docker 容器 {container} 未运行"},
    {"containerCheckFailed", "Docker 容器检查失败: {detail}"},
    {"containerPortNotListening", "容器运行正常，但端口 {ports} 未监听"},
    {"containerPassed", "Docker 容器运行正常，端口 {ports} 已监听"},
    {"serverValidated", "{server} 验证完成: {passed}/{total} 项通过"},
    {"validationSummary", "验证完成: {passed}/{total} 台服务器通过检查"},
    // The switch to the new addresses.
    {"newIPUnreachable", "无法连接到 {server} 新 IP ({ip})"},
    {"newIPTestFailed", "{server} 新 IP 连接测试失败"},
    {"newIPConnected", "{server} 新 IP 连接成功 (用户: {user})"},
    {"newIPFailed", "{server} 新 IP 连接失败: {detail}"},
    // The clocks' comparison, in the words the program has always written it in.
    {"timeNotChecked", "Time not checked: {answered} of {total} servers answered"},
    {"timeOutOfSync", "Time out of sync! max diff: {maxDiff}s (threshold: {threshold}s)"},
    {"timeSyncOk", "Time sync OK, max diff: {maxDiff}s"},
    // Putting phase 1's copies back.
    {"restoreSucceeded", "恢复成功"},
    {"restoreFailed", "恢复失败"},
    {"copyCheckFailed", "备份副本校验失败"},
    {"checkAfterRestoreFailed", "恢复后校验失败"},
    {"copyHoldsNewAddresses", "备份副本已含新地址"},
    {"noBackupRecord", "没有可用的备份记录"},
};

constexpr bool isMessageKey(std::string_view key) {
  for (const auto& m : kMessageTable) {
    if (m.key == key) return true;
  }
  return false;
}

// A key of the table, checked when the program is compiled: a misspelt key does not build.
struct MessageKey {
  std::string_view name;
  // Not explicit, so a call names its key as a plain literal.
  consteval MessageKey(const char* key) : name(key) {  // NOLINT(google-explicit-constructor)
    if (!isMessageKey(name)) throw "not a key of the message table";
  }
};

using MessageValues = std::vector<std::pair<std::string, std::string>>;

// One of the table's texts with its values, in the order its template names them.
struct Message {
  std::string key;
  MessageValues values;

  static Message of(MessageKey key, MessageValues values = {});
  bool empty() const { return key.empty(); }
  bool operator==(const Message&) const = default;
};

// The text a message stands for; a message read from elsewhere whose key the table lacks gives
// its key.
std::string messageText(const Message& m);

// Entries of one text, as the pre-check's disk item lists its disks.
inline constexpr std::string_view kMessageJoiner = " | ";
std::string messageText(const std::vector<Message>& parts);

// A text as a result keeps it: its words, and the table's messages they were made from; a text
// from elsewhere (a test's, a server's) has no parts.
struct KeyedText {
  std::string text;
  std::vector<Message> parts;

  KeyedText() = default;
  // Not explicit, so a plain text and a message stand where a text is asked for alike.
  KeyedText(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)
  KeyedText(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  KeyedText(std::string_view t) : text(t) {}        // NOLINT(google-explicit-constructor)
  KeyedText(Message m) : text(messageText(m)), parts{std::move(m)} {}  // NOLINT
  explicit KeyedText(std::vector<Message> ps) : text(messageText(ps)), parts(std::move(ps)) {}
  bool empty() const { return text.empty(); }
};

// The Chinese template of `key`, if the table has it.
std::optional<std::string_view> messageTemplate(std::string_view key);
std::span<const MessageTemplate> messageTable();
// The table as the page's catalogue holds it: {key: Chinese template, ...} in table order.
nlohmann::ordered_json messageCatalogue();

// {"key": "configUpdatesDone", "values": {"done": "3", "total": "4"}}; reading takes values of
// any JSON kind as their text and ignores unknown keys.
void to_json(nlohmann::ordered_json& j, const Message& m);
void from_json(const nlohmann::ordered_json& j, Message& m);

// The form every record gives a text that came from the table: `field` + "Parts", a list of the
// messages whose texts, joined by " | ", make the field's text. Written only when there are parts,
// so a text from elsewhere (a server's own words, an error) keeps the record as it was.
void putMessageParts(nlohmann::ordered_json& j, std::string_view field,
                     const std::vector<Message>& parts);
// Reads them back; absent or not a list gives none.
std::vector<Message> messagePartsOf(const nlohmann::ordered_json& j, std::string_view field);

}  // namespace tesk
