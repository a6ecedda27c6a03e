// The table of the backend's fixed texts: keys once each, placeholders as the page fills them,
// texts rendered byte for byte, and the JSON form every record gives them.
#include "core/messages.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tesk {
namespace {

TEST(Messages, EveryKeyOnceWithNamedPlaceholdersOnly) {
  std::set<std::string_view> keys;
  const std::regex braces("[{}]");
  const std::regex placeholder(R"(\{[A-Za-z]+\})");
  for (const auto& m : messageTable()) {
    EXPECT_TRUE(keys.insert(m.key).second) << m.key;
    EXPECT_FALSE(m.text.empty()) << m.key;
    // Once the placeholders are taken out, no brace is left: the page fills exactly these.
    const std::string rest = std::regex_replace(std::string(m.text), placeholder, "");
    EXPECT_FALSE(std::regex_search(rest, braces)) << m.key << ": " << m.text;
    EXPECT_EQ(messageTemplate(m.key), m.text);
  }
  EXPECT_EQ(keys.size(), std::size(kMessageTable));
  EXPECT_EQ(messageTemplate("noSuchKey"), std::nullopt);
  EXPECT_TRUE(isMessageKey("configUpdatesDone"));
  EXPECT_FALSE(isMessageKey("configUpdatesdone"));
}

TEST(Messages, RenderTheChineseTextByteForByte) {
  EXPECT_EQ(messageText(Message::of("backupSucceeded")), "备份成功");
  EXPECT_EQ(messageText(Message::of("configUpdatesDone", {{"done", "3"}, {"total", "4"}})),
            "完成 3/4 个配置更新");
  // Values are placed by name, whatever order they were given in.
  EXPECT_EQ(messageText(Message::of("serverValidated",
                                    {{"total", "9"}, {"server", "CM"}, {"passed", "8"}})),
            "CM 验证完成: 8/9 项通过");
  // A value holding braces is taken as it is.
  EXPECT_EQ(messageText(Message::of("sshFailedWith", {{"detail", "{total} {}"}})),
            "SSH 连接失败: {total} {}");
  // A missing value leaves its placeholder, which a test of the text would show.
  EXPECT_EQ(messageText(Message::of("processNotRunning")), "进程 {process} 未运行");
  // A message read from elsewhere whose key the table lacks gives its key.
  EXPECT_EQ(messageText(Message{"somethingNew", {}}), "somethingNew");
}

TEST(Messages, PartsJoinAsTheDiskCheckJoinsItsEntries) {
  const std::vector<Message> parts = {
      Message::of("systemDisk",
                  {{"total", "20G"}, {"used", "5G"}, {"free", "15G"}, {"usage", "25%"}}),
      Message::of("noMountedDisk")};
  EXPECT_EQ(messageText(parts),
            "系统盘 / : 总计=20G 已用=5G 可用=15G 使用率=25% | 未检测到额外挂载盘（已跳过）");
  EXPECT_EQ(messageText(std::vector<Message>{}), "");
  const KeyedText joined(parts);
  EXPECT_EQ(joined.text, messageText(parts));
  EXPECT_EQ(joined.parts, parts);
}

TEST(Messages, KeyedTextKeepsTheMessageOrNone) {
  const KeyedText keyed = Message::of("restoreFailed");
  EXPECT_EQ(keyed.text, "恢复失败");
  ASSERT_EQ(keyed.parts.size(), 1u);
  EXPECT_EQ(keyed.parts[0].key, "restoreFailed");
  const KeyedText plain = "备份校验失败";
  EXPECT_EQ(plain.text, "备份校验失败");
  EXPECT_TRUE(plain.parts.empty());
  EXPECT_TRUE(KeyedText().empty());
}

TEST(Messages, JsonFormBesideTheText) {
  nlohmann::ordered_json j = {{"message", "完成 3/4 个配置更新"}};
  putMessageParts(j, "message",
                  {Message::of("configUpdatesDone", {{"done", "3"}, {"total", "4"}})});
  EXPECT_EQ(j.dump(), R"({"message":"完成 3/4 个配置更新","messageParts":)"
                      R"([{"key":"configUpdatesDone","values":{"done":"3","total":"4"}}]})");
  const auto back = messagePartsOf(j, "message");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], Message::of("configUpdatesDone", {{"done", "3"}, {"total", "4"}}));

  // No parts, no field: a text of elsewhere leaves the record as it was.
  nlohmann::ordered_json plain = {{"message", "x"}};
  putMessageParts(plain, "message", {});
  EXPECT_EQ(plain.dump(), R"({"message":"x"})");
  EXPECT_TRUE(messagePartsOf(plain, "message").empty());

  // Read leniently: a value of another kind is taken as its text, an entry without a key and a
  // field that is not a list are dropped.
  const auto odd = nlohmann::ordered_json::parse(
      R"({"errorParts":[{"key":"configUpdatesDone","values":{"done":3,"total":"4"},"x":1},{"values":{}}],)"
      R"("summaryParts":"完成"})");
  const auto read = messagePartsOf(odd, "error");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(messageText(read[0]), "完成 3/4 个配置更新");
  EXPECT_TRUE(messagePartsOf(odd, "summary").empty());
  EXPECT_TRUE(messagePartsOf(nlohmann::ordered_json::array(), "error").empty());
}

TEST(Messages, CatalogueListsTheTableInOrder) {
  const auto j = messageCatalogue();
  ASSERT_EQ(j.size(), std::size(kMessageTable));
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), kMessageTable[i].key);
    EXPECT_EQ(it.value().get<std::string>(), kMessageTable[i].text);
  }
  EXPECT_EQ(j.at("configUpdatesDone"), "完成 {done}/{total} 个配置更新");
}

}  // namespace
}  // namespace tesk
