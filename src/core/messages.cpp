/*
 * Looks messages up in kMessageTable, fills in their values and carries them to and from JSON.
 * messageTemplate finds a text by linear scan, messageText replaces its {name} placeholders, and
 * the list overload joins the results with kMessageJoiner. putMessageParts and messagePartsOf
 * convert each entry through to_json and from_json, which nlohmann finds by argument type.
 */
#include "core/messages.h"

namespace tesk {

Message Message::of(MessageKey key, MessageValues values) {
  return Message{std::string(key.name), std::move(values)};
}

std::optional<std::string_view> messageTemplate(std::string_view key) {
  for (const auto& m : kMessageTable) {
    if (m.key == key) return m.text;
  }
  return std::nullopt;
}

std::span<const MessageTemplate> messageTable() { return kMessageTable; }

nlohmann::ordered_json messageCatalogue() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& m : kMessageTable) j[std::string(m.key)] = m.text;
  return j;
}

std::string messageText(const Message& m) {
  auto tpl = messageTemplate(m.key);
  if (!tpl) return m.key;
  std::string out;
  std::string_view rest = *tpl;
  while (!rest.empty()) {
    const size_t open = rest.find('{');
    // With no '{' left, close becomes npos too, so the one test below covers both plain text and a
    // brace that is never closed; the remainder is then copied unchanged.
    const size_t close = open == std::string_view::npos ? open : rest.find('}', open);
    if (close == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, open);
    // For "{done}/{total}" with done 3 and total 4, open is 0 and close is 5, so name is "done";
    // "/{total}" remains and the result is "3/4".
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    const std::pair<std::string, std::string>* value = nullptr;
    // No early exit: when a name occurs twice the last value wins, as in to_json.
    for (const auto& v : m.values) {
      if (v.first == name) value = &v;
    }
    // A value the message lacks leaves its placeholder standing, which a test of the text shows.
    out += value ? std::string_view(value->second) : rest.substr(open, close - open + 1);
    rest.remove_prefix(close + 1);
  }
  return out;
}

std::string messageText(const std::vector<Message>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kMessageJoiner;
    out += messageText(p);
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const Message& m) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (const auto& [name, value] : m.values) values[name] = value;
  j = nlohmann::ordered_json{{"key", m.key}, {"values", std::move(values)}};
}

void from_json(const nlohmann::ordered_json& j, Message& m) {
  // Old content goes first, so anything but an object yields an empty message, which
  // messagePartsOf skips.
  m = Message{};
  if (!j.is_object()) return;
  if (auto k = j.find("key"); k != j.end() && k->is_string()) m.key = k->get<std::string>();
  if (auto v = j.find("values"); v != j.end() && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      const auto& value = it.value();
      // dump() would keep a string's quotes, so only other kinds go through it: the number 3
      // becomes "3".
      m.values.emplace_back(it.key(), value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
}

void putMessageParts(nlohmann::ordered_json& j, std::string_view field,
                     const std::vector<Message>& parts) {
  if (parts.empty()) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : parts) list.push_back(p);
  j[std::string(field) + "Parts"] = std::move(list);
}

std::vector<Message> messagePartsOf(const nlohmann::ordered_json& j, std::string_view field) {
  std::vector<Message> out;
  if (!j.is_object()) return out;
  auto it = j.find(std::string(field) + "Parts");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    Message m = p.get<Message>();
    if (!m.empty()) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tesk
