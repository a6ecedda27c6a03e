#include "app/operations.h"

#include <exception>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/accounts.h"
#include "app/call_registry.h"
#include "app/change_marks.h"
#include "app/contract.h"
#include "app/contract_records.h"
#include "app/json_text.h"
#include "app/local_files.h"
#include "app/preferences.h"
#include "core/program_version.h"
#include "ipchange/backup.h"
#include "ipchange/config_update.h"
#include "ipchange/database.h"
#include "ipchange/discovery.h"
#include "ipchange/dns.h"
#include "ipchange/ip_switch.h"
#include "ipchange/preview.h"
#include "ipchange/records.h"
#include "ipchange/restart.h"
#include "ipchange/restore.h"
#include "ipchange/service.h"
#include "ipchange/validation.h"
#include "ipchange/watchdog.h"
#include "precheck/fixes.h"
#include "precheck/multi_server.h"
#include "precheck/time_sync.h"
#include "ssh/connection_check.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"

namespace tesk::app {
namespace {

using ipchange::IPChangeConfig;
using nlohmann::ordered_json;
using workflow::Journal;
using workflow::JournalSummary;

// --- The operations that need the door: its window, its change, its calls. ------------------

Status exportConfigOp(const DoorContext& door, const ServerMap& servers) {
  return exportConfig(door.dialogs, servers);
}
Result<std::optional<ServerConfigFile>> importConfigOp(const DoorContext& door) {
  return importConfig(door.dialogs);
}
Status saveConfigToFileOp(const DoorContext& door, const std::string& text) {
  return saveConfigToFile(door.dialogs, text);
}
Result<std::string> loadConfigFromFileOp(const DoorContext& door) {
  return loadConfigFromFile(door.dialogs);
}
Status exportValidationReportOp(const DoorContext& door, const std::string& text) {
  return exportValidationReport(door.dialogs, text);
}
Result<std::optional<std::string>> chooseKeyFileOp(const DoorContext& door) {
  return chooseKeyFile(door.dialogs);
}

// Only the door knows which calls are under way.
bool cancelCall(const DoorContext& door, const std::string& callId) {
  return door.calls.cancel(callId);
}

// The change this door drives and the journals of changes made here: the door records every
// item of the change as the call runs. A change is marked on its CM, so that no other machine
// or user begins one of the same cluster beside it.
Result<workflow::JournalView> beginChange(const DoorContext& door, const IPChangeConfig& record) {
  return door.marks.begin(record);
}
// Resuming takes no record: the change's mark is checked with its next step's.
Result<workflow::JournalView> resumeChange(const DoorContext& door, const std::string& id) {
  auto view = door.keeper.resume(id);
  if (view) door.marks.resumed(id);
  return view;
}
Status discardChange(const DoorContext& door, const std::string& id) {
  return door.keeper.discard(id);
}
Status leaveChange(const DoorContext& door) {
  door.keeper.leave();
  return {};
}
// The operator passes over an item of the change held: recorded, so the change can complete
// without it.
Status skipStep(const DoorContext& door, const std::string& item) {
  return door.keeper.skipped(item);
}
Result<std::vector<JournalSummary>> unfinishedChanges(const DoorContext& door) {
  return workflow::unfinishedJournals(door.keeper.folder());
}
Result<std::vector<JournalSummary>> listChanges(const DoorContext& door) {
  return workflow::listJournals(door.keeper.folder());
}

Result<Journal> journalOf(const DoorContext& door, const std::string& id) {
  auto path = workflow::journalPath(door.keeper.folder(), id);
  if (!path) return fail(std::move(path.error()));
  return workflow::readJournal(*path, door.keeper.plan());
}

// A journal's view without taking its change over.
Result<workflow::JournalView> readChange(const DoorContext& door, const std::string& id) {
  auto j = journalOf(door, id);
  if (!j) return fail(std::move(j.error()));
  return workflow::journalView(*j);
}

// True for JSON; "text" (or nothing) for text.
Result<bool> recordFormat(const std::string& format) {
  if (format == "text" || format.empty()) return false;
  if (format == "json") return true;
  return fail(fmt::format("unknown record format \"{}\" (text or json)", format),
              ErrorKind::InvalidInput);
}

Result<std::string> changeRecord(const DoorContext& door, const std::string& id,
                                 const std::string& format) {
  auto j = journalOf(door, id);
  if (!j) return fail(std::move(j.error()));
  auto json = recordFormat(format);
  if (!json) return fail(std::move(json.error()));
  return *json ? workflow::changeRecordJson(*j).dump(2) : workflow::changeRecordText(*j);
}

Status exportChangeRecordOp(const DoorContext& door, const std::string& id,
                            const std::string& format) {
  auto text = changeRecord(door, id, format);
  if (!text) return fail(std::move(text.error()));
  return exportChangeRecord(door.dialogs, id, format == "json", *text);
}

// The copies of phase 1 that the held change recorded, or else those of the newest change of
// this cluster made here that recorded any.
Result<workflow::CopiesFound> copiesFor(const DoorContext& door, const IPChangeConfig& cfg) {
  return workflow::findCopies(door.keeper.folder(), door.keeper.plan(), ipchange::clusterOf(cfg),
                              door.keeper.copiesOf(), "");
}

// The copies found, and the order that undoes the change.
Result<BackupCopiesFound> backupCopies(const DoorContext& door, const IPChangeConfig& cfg) {
  auto found = copiesFor(door, cfg);
  if (!found) return fail(std::move(found.error()));
  BackupCopiesFound out{found->change, found->copies, {}};
  for (const auto& id : ipchange::undoOrder()) {
    for (const auto& c : found->copies) {
      if (c.backupId == id) {
        out.order.push_back(id);
        break;
      }
    }
  }
  return out;
}

// Each file and table phase 4 changes against its copy of phase 1.
Result<ipchange::ChangeView> changesMade(const DoorContext& door, const IPChangeConfig& cfg) {
  auto found = copiesFor(door, cfg);
  if (!found) return fail(std::move(found.error()));
  return ipchange::ChangesMade(cfg, found->copies);
}

// Puts backup `id`'s copies back; an item of the held change, beside its plan.
// `force`: put back copies that already hold the new addresses, which are otherwise refused.
Result<ipchange::StepResult> restoreBackup(const DoorContext& door, const IPChangeConfig& cfg,
                                           const std::string& id, bool force) {
  auto found = copiesFor(door, cfg);
  if (!found) return fail(std::move(found.error()));
  return ipchange::RestoreBackup(cfg, id, found->copies, ipchange::RestoreOptions{.force = force});
}

// The record of the pre-check's fixes as the operator saves it.
Result<std::string> preCheckRecord(const precheck::FixRecord& record, const std::string& format) {
  auto json = recordFormat(format);
  if (!json) return fail(std::move(json.error()));
  return *json ? ordered_json(record).dump(2) : precheck::fixRecordText(record);
}

Status exportPreCheckRecordOp(const DoorContext& door, const precheck::FixRecord& record,
                              const std::string& format) {
  auto text = preCheckRecord(record, format);
  if (!text) return fail(std::move(text.error()));
  return exportPreCheckRecord(door.dialogs, record.stamp, format == "json", *text);
}

std::string greet(const std::string& name) {
  return fmt::format("Hello {}, It's show time!", name);
}

// --- Decoding one positional argument into its declared type. -------------------------------
// JSON null gives the type's zero value; any other JSON type than the declared one fails before
// the operation runs, so an operation never sees half-understood input.

Error wrongType(std::string_view op, size_t index, std::string_view expected,
                const ordered_json& j) {
  return Error(
      fmt::format("{}: argument {} must be {}, not {}", op, index, expected, j.type_name()),
      ErrorKind::InvalidInput);
}

// What a record argument is called in error texts; a record type added to the table may name
// itself here, otherwise it is "a record".
template <typename T>
constexpr const char* kRecordNoun = "a record";
template <>
constexpr const char* kRecordNoun<ssh::ServerConfig> = "a server record";
template <>
constexpr const char* kRecordNoun<IPChangeConfig> = "the IP change record";
template <>
constexpr const char* kRecordNoun<precheck::FixRequest> = "the fixes asked for";
template <>
constexpr const char* kRecordNoun<Preferences> = "the preferences";
template <>
constexpr const char* kRecordNoun<precheck::FixRecord> = "the record of the fixes";

// Records: a JSON object decoded by the type's from_json (missing keys zero, unknown ignored).
template <typename T>
struct Decode {
  static Result<T> from(const ordered_json& j, std::string_view op, size_t index) {
    if (j.is_null()) return T{};
    if (!j.is_object()) {
      return fail(wrongType(op, index, fmt::format("{} (JSON object)", kRecordNoun<T>), j));
    }
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return fail(Error(fmt::format("{}: argument {} is not valid as {}: {}", op, index,
                                    kRecordNoun<T>, jsonErrorText(e)),
                        ErrorKind::InvalidInput));
    }
  }
};

template <>
struct Decode<std::string> {
  static Result<std::string> from(const ordered_json& j, std::string_view op, size_t index) {
    if (j.is_null()) return std::string();
    if (!j.is_string()) return fail(wrongType(op, index, "a string", j));
    return j.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static Result<bool> from(const ordered_json& j, std::string_view op, size_t index) {
    if (j.is_null()) return false;
    if (!j.is_boolean()) return fail(wrongType(op, index, "true or false", j));
    return j.get<bool>();
  }
};

template <>
struct Decode<ServerMap> {
  static Result<ServerMap> from(const ordered_json& j, std::string_view op, size_t index) {
    if (j.is_null()) return ServerMap{};
    if (!j.is_object())
      return fail(wrongType(op, index, "a map of server records (JSON object)", j));
    ServerMap out;
    for (const auto& [label, value] : j.items()) {
      auto server = Decode<ssh::ServerConfig>::from(value, op, index);
      if (!server) {
        return fail(Error(fmt::format("{} (under \"{}\")", server.error().text(), label),
                          server.error().kind()));
      }
      out.emplace(label, std::move(*server));
    }
    return out;
  }
};

// --- Encoding an operation's answer. ---------------------------------------------------------

template <typename T>
ordered_json encode(const T& v) {
  return ordered_json(v);
}

template <typename T>
ordered_json encode(const std::optional<T>& v) {
  return v ? encode(*v) : ordered_json(nullptr);
}

// The outcome of a result that is an item of a change: the result's type has an `outcomeOf`
// beside it (a step's result, the checks', the switch's, validation's).
template <typename T>
std::optional<workflow::Outcome> itemOutcome(const T& v) {
  if constexpr (requires { outcomeOf(v); }) {
    return outcomeOf(v);
  } else {
    return std::nullopt;
  }
}

// A plain result always answers; a result with an error answers the error's text instead of the
// value; an error-only operation answers null or its error's text.
template <typename T>
Result<Reply> answer(const T& v) {
  return Reply{encode(v), itemOutcome(v)};
}

template <typename T>
Result<Reply> answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  return answer(*r);
}

Result<Reply> answer(const Status& s) {
  if (!s) return fail(s.error());
  return Reply{ordered_json(nullptr), std::nullopt};
}

// --- Binding a serving function to its name. ---------------------------------------------------
// The declared argument types are read off the function (a plain function or a lambda that is
// not generic); a first parameter of DoorContext receives the door's context and is no argument
// of the call.

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
  using Answer = std::decay_t<R>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<std::decay_t<A>...>;
  using Answer = std::decay_t<R>;
};

// The TypeScript names of the declared argument types, in order.
template <typename... A>
std::vector<std::string> tsArgs(TsWriter& w, std::tuple<A...>*) {
  (void)w;  // unused by operations without arguments
  return {TsType<A>::name(w)...};
}

template <typename Tuple>
struct TakesDoor : std::false_type {};
template <typename... A>
struct TakesDoor<std::tuple<DoorContext, A...>> : std::true_type {};

template <typename Tuple>
struct CallArgs {
  using type = Tuple;
};
template <typename... A>
struct CallArgs<std::tuple<DoorContext, A...>> {
  using type = std::tuple<A...>;
};

// The arguments decoded in order; the first that does not decode is the call's failure.
template <typename... A, size_t... I>
Result<std::tuple<A...>> decodeAll(std::string_view name, const ordered_json& args,
                                   std::tuple<A...>*, std::index_sequence<I...>) {
  (void)name;  // unused by operations without arguments
  (void)args;
  std::tuple<Result<A>...> decoded{Decode<A>::from(args[I], name, I + 1)...};
  std::optional<Error> bad;
  ((!bad && !std::get<I>(decoded) ? void(bad = std::get<I>(decoded).error()) : void()), ...);
  if (bad) return fail(std::move(*bad));
  return std::tuple<A...>{std::move(*std::get<I>(decoded))...};
}

struct Roles {
  JournalRole journal = JournalRole::None;
  LockRole lock = LockRole::None;
  bool onCaller = false;
};

constexpr Roles kItem{JournalRole::Item};
constexpr Roles kStep{JournalRole::Step};
constexpr Roles kOnCaller{JournalRole::None, LockRole::None, true};

template <typename F>
Operation op(const char* name, F fn, Roles roles = {}) {
  using Declared = typename Signature<std::decay_t<F>>::Args;
  using Args = typename CallArgs<Declared>::type;
  constexpr size_t arity = std::tuple_size_v<Args>;
  auto run = [fn, name](const DoorContext& door, const ordered_json& args) -> Result<Reply> {
    auto values =
        decodeAll(name, args, static_cast<Args*>(nullptr), std::make_index_sequence<arity>{});
    if (!values) return fail(std::move(values.error()));
    return std::apply(
        [&](auto&... a) {
          if constexpr (TakesDoor<Declared>::value) {
            return answer(fn(door, a...));
          } else {
            (void)door;
            return answer(fn(a...));
          }
        },
        *values);
  };
  auto typescript = [](TsWriter& w) {
    OperationTypes t;
    t.args = tsArgs(w, static_cast<Args*>(nullptr));
    t.result = TsAnswer<typename Signature<std::decay_t<F>>::Answer>::name(w);
    return t;
  };
  return {name,          arity,      std::move(typescript), std::move(run),
          roles.journal, roles.lock, roles.onCaller};
}

using ssh::ServerConfig;

}  // namespace

const std::vector<Operation>& operations() {
  // Functions with parameters of their own past the page's arguments (how a server is reached,
  // how long a pause is) are served through a lambda that leaves those at their defaults.
  static const std::vector<Operation> table = {
      op("Greet", greet),
      // The page's header shows the program's own version, never one of its own.
      op("GetProgramVersion", [] { return std::string(programVersion()); }),
      op("TestSSHConnection", [](const ServerConfig& s) { return ssh::TestConnection(s); }),
      op("ReplaceHostKey",
         [](const ServerConfig& s, const std::string& fingerprint) {
           return ssh::ReplaceHostKey(s, fingerprint);
         }),
      op("ExecuteCommand",
         [](const ServerConfig& s, const std::string& command) {
           return ssh::ExecuteCommand(s, command);
         }),
      op("GetServerInfo", [](const ServerConfig& s) { return ssh::GetServerInfo(s); }),
      op("ExportConfig", exportConfigOp),
      op("ImportConfig", importConfigOp),
      op("SaveConfigToFile", saveConfigToFileOp),
      op("LoadConfigFromFile", loadConfigFromFileOp),
      op("ExportValidationReport", exportValidationReportOp),
      op("ChooseKeyFile", chooseKeyFileOp),
      // The tables the database viewer may query: fixed, so listing them needs no connection.
      op("GetDatabaseTables", ipchange::viewableTables),
      op("Login", login),
      // The page's language, theme and form (no passwords), kept by the program for every door.
      op("GetPreferences", readPreferences),
      op("SavePreferences", [](const Preferences& p) { return writePreferences(p); }),
      op("GetClusterName", [](const ServerConfig& s) { return ipchange::GetClusterName(s); }),
      op("GetMySQLPassword", [](const ServerConfig& s) { return ipchange::GetMySQLPassword(s); }),
      op("GetCMVersion", [](const ServerConfig& s) { return ipchange::GetCMVersion(s); }),
      op("ResolveClusterFiles",
         [](const ServerConfig& s, const std::string& clusterName) {
           return ipchange::ResolveClusterFiles(s, clusterName);
         }),
      op(
          "ExecuteBackupStep",
          [](const IPChangeConfig& c, const std::string& id) {
            return ipchange::ExecuteBackupStep(c, id);
          },
          kStep),
      op("ExecuteAllBackups",
         [](const IPChangeConfig& c) { return ipchange::ExecuteAllBackups(c); }),
      op(
          "CheckAllDNS", [](const IPChangeConfig& c) { return ipchange::CheckAllDNS(c); }, kItem),
      op(
          "ExecuteServiceStep",
          [](const IPChangeConfig& c, const std::string& id) {
            return ipchange::ExecuteServiceStep(c, id);
          },
          kStep),
      op("StopCMServices", [](const IPChangeConfig& c) { return ipchange::StopCMServices(c); }),
      op("StopClusterServices",
         [](const IPChangeConfig& c) { return ipchange::StopClusterServices(c); }),
      op("RunPreCheck", [](const ServerConfig& s) { return precheck::RunPreCheck(s); }),
      op("RunPreCheckAll", [](const ServerMap& m) { return precheck::RunPreCheckAll(m); }),
      // The fixes are shown first (nothing changes), then run as the operator picked them.
      op("PlanPreCheckFixes", [](const ServerMap& m) { return precheck::PlanPreCheckFixes(m); }),
      op("ApplyPreCheckFixes",
         [](const ServerMap& m, const precheck::FixRequest& r) {
           return precheck::ApplyPreCheckFixes(m, r);
         }),
      op("PreCheckRecord", preCheckRecord),
      op("ExportPreCheckRecord", exportPreCheckRecordOp),
      op(
          "CheckTimeSync", [](const ServerMap& m) { return precheck::checkTimeSync(m); }, kItem),
      op(
          "ExecuteConfigUpdate",
          [](const IPChangeConfig& c, const std::string& id) {
            return ipchange::ExecuteConfigUpdate(c, id);
          },
          kStep),
      op("UpdateAllConfigs", [](const IPChangeConfig& c) { return ipchange::UpdateAllConfigs(c); }),
      op("GetConfigFile",
         [](const IPChangeConfig& c, const std::string& server, const std::string& path) {
           return ipchange::GetConfigFile(c, server, path);
         }),
      op(
          "ExecuteDatabaseUpdate",
          [](const IPChangeConfig& c, const std::string& id) {
            return ipchange::ExecuteDatabaseUpdate(c, id);
          },
          kStep),
      op("UpdateDatabase", [](const IPChangeConfig& c) { return ipchange::UpdateDatabase(c); }),
      op("QueryDatabaseTable",
         [](const IPChangeConfig& c, const std::string& table) {
           return ipchange::QueryDatabaseTable(c, table);
         }),
      op(
          "SwitchToNewIP", [](const IPChangeConfig& c) { return ipchange::SwitchToNewIP(c); },
          kItem),
      op(
          "ExecuteRestartStep",
          [](const IPChangeConfig& c, const std::string& id) {
            return ipchange::ExecuteRestartStep(c, id);
          },
          kStep),
      op("RestartAllServices",
         [](const IPChangeConfig& c) { return ipchange::RestartAllServices(c); }),
      op(
          "ExecuteWatchdogStep",
          [](const IPChangeConfig& c, const std::string& id) {
            return ipchange::ExecuteWatchdogStep(c, id);
          },
          kStep),
      op("RestoreWatchdog", [](const IPChangeConfig& c) { return ipchange::RestoreWatchdog(c); }),
      op(
          "ValidateAllServers",
          [](const IPChangeConfig& c) { return ipchange::ValidateAllServers(c); }, kItem),
      op("CancelCall", cancelCall, kOnCaller),
      op("BeginChange", beginChange),
      op("ResumeChange", resumeChange),
      op("DiscardChange", discardChange),
      op("LeaveChange", leaveChange),
      op("SkipStep", skipStep),
      op("UnfinishedChanges", unfinishedChanges),
      op("ListChanges", listChanges),
      op("ReadChange", readChange),
      op("ChangeRecord", changeRecord),
      op("ExportChangeRecord", exportChangeRecordOp),
      op("PreviewChanges", [](const IPChangeConfig& c) { return ipchange::PreviewChanges(c); }),
      op("ChangesMade", changesMade),
      op("BackupCopies", backupCopies),
      // Putting a copy back writes to the record's cluster: outside the change held, under its
      // lock.
      op("RestoreBackup", restoreBackup, {JournalRole::Step, LockRole::RecordCluster}),
  };
  return table;
}

const Operation* findOperation(std::string_view name) {
  for (const auto& o : operations()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::optional<std::string> clusterWrittenBy(const Operation& op, const ordered_json& args) {
  if (op.lock != LockRole::RecordCluster || args.empty()) return std::nullopt;
  try {
    return ipchange::clusterOf(args[0].get<IPChangeConfig>());
  } catch (const std::exception&) {
    return std::nullopt;  // the operation refuses the record itself
  }
}

void to_json(ordered_json& j, const BackupCopiesFound& v) {
  j = {{"change", v.change}, {"copies", v.copies}, {"order", v.order}};
}

}  // namespace tesk::app
