// The page's contract in its own language: TypeScript names for the C++ types the operations
// take and answer, and one declaration per record of the keys its to_json writes, each with the
// member it comes from. TypeScript is the page's concern, so the floors below the doors never
// learn of it: the declarations live here, beside the registry, and a unit test holds each one
// against what its record's to_json writes.
// Everything here is read-only after construction; a TsWriter belongs to one caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tesk::app {

// How a key stands in what to_json writes.
enum class Presence {
  Always,    // written for every value
  LeftOut,   // left out when the member is empty (zero, false, "", no element): `key?: T`
  Nullable,  // written as null when the member is empty: `key: T | null`
};

// The JSON kind a key's value has, for the test that holds a declaration against to_json.
enum class JsonKind { String, Number, Boolean, Array, Object, Any };

// A record's declaration: TsRecord<T>::name (its TypeScript name) and TsRecord<T>::fields(), a
// tuple of Field and Computed in the order to_json writes them. Declared in contract_records.h.
template <typename T>
struct TsRecord;

template <typename T>
concept Declared = requires {
  { TsRecord<T>::name } -> std::convertible_to<const char*>;
  TsRecord<T>::fields();
};

// A key written from one member. `As` is the C++ type the key is written as when that is not the
// member's own (a list of pairs written as an object, an enum written by name).
template <typename Owner, typename Member, typename As = Member>
struct Field {
  using OwnerType = Owner;
  using MemberType = Member;
  using WrittenAs = As;
  const char* key;
  Member Owner::*member;
  Presence presence = Presence::Always;
};

// A key written from something else than one member (a time formatted from a clock reading, a
// state's name): always written, as `As`.
template <typename As>
struct Computed {
  using WrittenAs = As;
  const char* key;
};

template <typename As, typename Owner, typename Member>
constexpr Field<Owner, Member, As> fieldAs(const char* key, Member Owner::*member,
                                           Presence presence = Presence::Always) {
  return {key, member, presence};
}
template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(const char* key, Member Owner::*member,
                                     Presence presence = Presence::Always) {
  return {key, member, presence};
}

// Collects the declarations a set of TypeScript names reaches, each once, in the order first
// reached, so the same registry always gives the same text.
class TsWriter {
 public:
  // Adds T's declaration (and those it reaches) unless it is there; the name to use.
  template <typename T>
  std::string record();

  struct Declaration {
    std::string name;
    std::string text;  // "export interface Name {...}\n"
    // For the test: the keys a zero and a filled-in value write, against the declared ones.
    std::function<nlohmann::ordered_json(bool filled)> sample;
    std::vector<std::string> keys;
    std::vector<Presence> presences;
    std::vector<JsonKind> kinds;
    std::vector<bool> nullable;  // the declared type takes null
  };
  const std::vector<Declaration>& declarations() const { return declarations_; }

 private:
  std::vector<Declaration> declarations_;
  std::vector<std::string> started_;  // the names under way, so a record that holds itself ends
};

// --- TypeScript names of C++ types. ---------------------------------------------------------

template <typename T, typename = void>
struct TsType {
  static_assert(Declared<T>,
                "a type the page receives needs a TypeScript name: a TsRecord declaration in "
                "contract_records.h, or a TsType for a type that is no record");
  static std::string name(TsWriter& w) { return w.record<T>(); }
  static constexpr JsonKind kind = JsonKind::Object;
};

template <>
struct TsType<std::string> {
  static std::string name(TsWriter&) { return "string"; }
  static constexpr JsonKind kind = JsonKind::String;
};
template <>
struct TsType<bool> {
  static std::string name(TsWriter&) { return "boolean"; }
  static constexpr JsonKind kind = JsonKind::Boolean;
};
template <typename T>
struct TsType<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static std::string name(TsWriter&) { return "number"; }
  static constexpr JsonKind kind = JsonKind::Number;
};
// Wrapped in parentheses where a union would otherwise bind wrong ("A | null[]").
inline std::string tsElement(std::string name) {
  return name.find(' ') == std::string::npos ? name : "(" + name + ")";
}
template <typename T>
struct TsType<std::vector<T>> {
  static std::string name(TsWriter& w) { return tsElement(TsType<T>::name(w)) + "[]"; }
  static constexpr JsonKind kind = JsonKind::Array;
};
template <typename T>
struct TsType<std::map<std::string, T>> {
  static std::string name(TsWriter& w) { return "Record<string, " + TsType<T>::name(w) + ">"; }
  static constexpr JsonKind kind = JsonKind::Object;
};
template <typename T>
struct TsType<std::optional<T>> {
  static std::string name(TsWriter& w) { return TsType<T>::name(w) + " | null"; }
  static constexpr JsonKind kind = TsType<T>::kind;
};
// A link that may be missing, as a jump host is.
template <typename T>
struct TsType<std::shared_ptr<T>> {
  static std::string name(TsWriter& w) { return TsType<T>::name(w); }
  static constexpr JsonKind kind = TsType<T>::kind;
};
// Any JSON object: a record the program keeps as it was given.
template <>
struct TsType<nlohmann::ordered_json> {
  static std::string name(TsWriter&) { return "Record<string, unknown>"; }
  static constexpr JsonKind kind = JsonKind::Object;
};

// What an operation answers: the value of a Result, null for a Status.
template <typename T>
struct TsAnswer {
  static std::string name(TsWriter& w) { return TsType<T>::name(w); }
};
template <typename T>
struct TsAnswer<Result<T>> {
  static std::string name(TsWriter& w) { return TsType<T>::name(w); }
};
template <>
struct TsAnswer<Status> {
  static std::string name(TsWriter&) { return "null"; }
};

// --- Declarations. -----------------------------------------------------------------------------

namespace contract_detail {

template <typename T>
struct Unwrapped {
  using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};
template <typename T>
struct Unwrapped<std::shared_ptr<T>> {
  using type = T;
};

// A value with every member set, so that every key a declaration leaves out when empty is
// written; `depth` stops a record that holds itself (a jump host's jump host).
template <typename T>
T filledValue(int depth);

template <typename T>
struct Filler {
  static T make(int depth) {
    T v{};
    if constexpr (Declared<T>) {
      if (depth > 2) return v;
      std::apply([&](const auto&... f) { (fillOne(v, f, depth), ...); }, TsRecord<T>::fields());
    } else if constexpr (std::is_same_v<T, bool>) {
      v = true;
    } else if constexpr (std::is_arithmetic_v<T>) {
      v = 1;
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = "x";
    }
    return v;
  }
  template <typename F>
  static void fillOne(T& v, const F& f, int depth) {
    if constexpr (requires { f.member; }) {
      v.*(f.member) = filledValue<typename F::MemberType>(depth + 1);
    }
  }
};
template <typename T>
struct Filler<std::vector<T>> {
  static std::vector<T> make(int depth) { return {filledValue<T>(depth)}; }
};
template <typename A, typename B>
struct Filler<std::pair<A, B>> {
  static std::pair<A, B> make(int depth) { return {filledValue<A>(depth), filledValue<B>(depth)}; }
};
// The key a server's label takes, which a record written in a fixed order of labels keeps.
template <typename T>
struct Filler<std::map<std::string, T>> {
  static std::map<std::string, T> make(int depth) { return {{"CM", filledValue<T>(depth)}}; }
};
template <typename T>
struct Filler<std::optional<T>> {
  static std::optional<T> make(int depth) { return filledValue<T>(depth); }
};
template <typename T>
struct Filler<std::shared_ptr<T>> {
  static std::shared_ptr<T> make(int depth) {
    if (depth > 2) return nullptr;
    return std::make_shared<T>(filledValue<T>(depth));
  }
};

template <>
struct Filler<nlohmann::ordered_json> {
  static nlohmann::ordered_json make(int) { return {{"x", "x"}}; }
};

template <typename T>
T filledValue(int depth) {
  return Filler<T>::make(depth);
}

}  // namespace contract_detail

template <typename T>
std::string TsWriter::record() {
  std::string name = TsRecord<T>::name;
  for (const auto& d : declarations_) {
    if (d.name == name) return name;
  }
  for (const auto& s : started_) {
    if (s == name) return name;
  }
  started_.push_back(name);
  Declaration d;
  d.name = name;
  std::string body;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fl) {
          using F = std::decay_t<decltype(fl)>;
          Presence presence = Presence::Always;
          if constexpr (requires { fl.member; }) presence = fl.presence;
          using As = typename F::WrittenAs;
          // Left out or null when empty: the value's own type, without the optional around it.
          using Value = typename contract_detail::Unwrapped<As>::type;
          std::string type =
              presence == Presence::Always ? TsType<As>::name(*this) : TsType<Value>::name(*this);
          if (presence == Presence::Nullable) type += " | null";
          body += "  " + std::string(fl.key) + (presence == Presence::LeftOut ? "?: " : ": ") +
                  type + "\n";
          d.keys.emplace_back(fl.key);
          d.presences.push_back(presence);
          d.kinds.push_back(TsType<Value>::kind);
          d.nullable.push_back(type.ends_with(" | null"));
        };
        (one(f), ...);
      },
      TsRecord<T>::fields());
  d.text = "export interface " + name + " {\n" + body + "}\n";
  d.sample = [](bool filled) {
    T v = filled ? contract_detail::filledValue<T>(0) : T{};
    return nlohmann::ordered_json(v);
  };
  std::erase(started_, name);
  declarations_.push_back(std::move(d));
  return name;
}

}  // namespace tesk::app
