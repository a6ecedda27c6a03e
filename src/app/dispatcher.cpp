#include "app/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/json_text.h"
#include "core/cancel.h"
#include "core/rules.h"
#include "ipchange/catalogue.h"
#include "ipchange/preview.h"
#include "ipchange/records.h"
#include "ipchange/restore.h"
#include "ipchange/step_course.h"
#include "workflow/change_keeper.h"
#include "workflow/journal.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;
using workflow::ChangeKeeper;
using workflow::Journal;
using workflow::JournalSummary;

// The operations about calls themselves. They are the dispatcher's, not the App's: only the
// dispatcher knows which calls are under way.
class CallControl {
 public:
  explicit CallControl(CallRegistry& calls) : calls_(calls) {}

  bool CancelCall(std::string callId) const { return calls_.cancel(callId); }

 private:
  CallRegistry& calls_;
};

// The operations about the change this program drives and the journals of changes made here.
// They are the dispatcher's: it records every item of the change as the call runs.
class ChangeControl {
 public:
  ChangeControl(ChangeKeeper& keeper, const App& app) : keeper_(keeper), app_(app) {}

  Result<ordered_json> BeginChange(ipchange::IPChangeConfig record) const {
    return keeper_.begin(ipchange::clusterOf(record), ipchange::recordWithoutSecrets(record));
  }
  Result<ordered_json> ResumeChange(std::string id) const { return keeper_.resume(id); }
  Status DiscardChange(std::string id) const { return keeper_.discard(id); }
  Status LeaveChange() const {
    keeper_.leave();
    return {};
  }
  Result<std::vector<JournalSummary>> UnfinishedChanges() const {
    return workflow::unfinishedJournals(keeper_.folder());
  }
  Result<std::vector<JournalSummary>> ListChanges() const {
    return workflow::listJournals(keeper_.folder());
  }
  // A journal's view without taking its change over.
  Result<ordered_json> ReadChange(std::string id) const {
    auto j = journalOf(id);
    if (!j) return fail(std::move(j.error()));
    return workflow::journalView(*j);
  }
  // "text" or "json".
  Result<std::string> ChangeRecord(std::string id, std::string format) const {
    auto j = journalOf(id);
    if (!j) return fail(std::move(j.error()));
    auto f = formatOf(format);
    if (!f) return fail(std::move(f.error()));
    return *f ? workflow::changeRecordJson(*j).dump(2) : workflow::changeRecordText(*j);
  }
  // The copies of phase 1 that the held change recorded, or else the newest change of this
  // cluster made here that recorded any; the order that undoes the change.
  Result<ordered_json> BackupCopies(ipchange::IPChangeConfig cfg) const {
    auto found = copies(cfg);
    if (!found) return fail(std::move(found.error()));
    ordered_json order = ordered_json::array();
    for (const auto& id : ipchange::undoOrder()) {
      for (const auto& c : found->copies) {
        if (c.backupId == id) {
          order.push_back(id);
          break;
        }
      }
    }
    return ordered_json{{"change", found->change}, {"copies", found->copies}, {"order", order}};
  }
  // Each file and table phase 4 changes against its copy of phase 1.
  Result<ipchange::ChangeView> ChangesMade(ipchange::IPChangeConfig cfg) const {
    auto found = copies(cfg);
    if (!found) return fail(std::move(found.error()));
    return ipchange::ChangesMade(cfg, found->copies);
  }
  // Puts backup `id`'s copies back; an item of the held change, beside its plan.
  Result<ipchange::StepResult> RestoreBackup(ipchange::IPChangeConfig cfg, std::string id) const {
    auto found = copies(cfg);
    if (!found) return fail(std::move(found.error()));
    return ipchange::RestoreBackup(cfg, id, found->copies);
  }
  Status ExportChangeRecord(std::string id, std::string format) const {
    auto text = ChangeRecord(id, format);
    if (!text) return fail(std::move(text.error()));
    return app_.SaveChangeRecord(id, format == "json", *text);
  }

 private:
  Result<Journal> journalOf(const std::string& id) const {
    auto path = workflow::journalPath(keeper_.folder(), id);
    if (!path) return fail(std::move(path.error()));
    return workflow::readJournal(*path, keeper_.plan());
  }
  Result<workflow::CopiesFound> copies(const ipchange::IPChangeConfig& cfg) const {
    return workflow::findCopies(keeper_.folder(), keeper_.plan(), ipchange::clusterOf(cfg),
                                keeper_.copiesOf(), "");
  }
  static Result<bool> formatOf(const std::string& format) {
    if (format == "text" || format.empty()) return false;
    if (format == "json") return true;
    return fail(fmt::format("unknown record format \"{}\" (text or json)", format),
                ErrorKind::InvalidInput);
  }

  ChangeKeeper& keeper_;
  const App& app_;
};

// What an operation may be served by.
struct Servants {
  const App& app;
  const CallControl& calls;
  const ChangeControl& change;
};

// An operation's answer: the page's JSON and, for an item of a change, its outcome.
struct Reply {
  ordered_json json;
  std::optional<workflow::Outcome> outcome;
};

struct Operation {
  const char* name;
  size_t arity;
  std::function<Result<Reply>(const Servants&, const ordered_json&)> run;
  // Answered on the caller's thread instead of the pool: an operation that only flips state
  // and must get through while every worker is held (a cancel behind the calls it cancels).
  bool onCaller = false;
};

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
constexpr const char* kRecordNoun<ipchange::IPChangeConfig> = "the IP change record";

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
Result<Reply> answer(T v) {
  return Reply{encode(v), itemOutcome(v)};
}

template <typename T>
Result<Reply> answer(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return answer(std::move(*r));
}

Result<Reply> answer(Status s) {
  if (!s) return fail(std::move(s.error()));
  return Reply{ordered_json(nullptr), std::nullopt};
}

template <typename C, typename R, typename... A, size_t... I>
Result<Reply> invoke(const C& servant, R (C::*fn)(A...) const, std::string_view name,
                     const ordered_json& args, std::index_sequence<I...>) {
  (void)name;  // unused by operations without arguments
  (void)args;
  std::tuple<Result<std::decay_t<A>>...> decoded{
      Decode<std::decay_t<A>>::from(args[I], name, I + 1)...};
  std::optional<Error> bad;
  ((!bad && !std::get<I>(decoded) ? void(bad = std::get<I>(decoded).error()) : void()), ...);
  if (bad) return fail(std::move(*bad));
  return answer((servant.*fn)(std::move(*std::get<I>(decoded))...));
}

template <typename C>
const C& servantOf(const Servants& s) {
  if constexpr (std::is_same_v<C, App>) {
    return s.app;
  } else if constexpr (std::is_same_v<C, ChangeControl>) {
    return s.change;
  } else {
    static_assert(std::is_same_v<C, CallControl>,
                  "an operation is served by App, CallControl or ChangeControl");
    return s.calls;
  }
}

template <typename C, typename R, typename... A>
Operation op(const char* name, R (C::*fn)(A...) const, bool onCaller = false) {
  return {name, sizeof...(A),
          [fn, name](const Servants& s, const ordered_json& args) {
            return invoke(servantOf<C>(s), fn, name, args, std::index_sequence_for<A...>{});
          },
          onCaller};
}

constexpr bool kOnCaller = true;

// The operation table: the page's names, each bound to the member that serves it.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      op("Greet", &App::Greet),
      op("TestSSHConnection", &App::TestSSHConnection),
      op("ReplaceHostKey", &App::ReplaceHostKey),
      op("ExecuteCommand", &App::ExecuteCommand),
      op("GetServerInfo", &App::GetServerInfo),
      op("ExportConfig", &App::ExportConfig),
      op("ImportConfig", &App::ImportConfig),
      op("SaveConfigToFile", &App::SaveConfigToFile),
      op("LoadConfigFromFile", &App::LoadConfigFromFile),
      op("ExportValidationReport", &App::ExportValidationReport),
      op("ChooseKeyFile", &App::ChooseKeyFile),
      op("GetDatabaseTables", &App::GetDatabaseTables),
      op("Login", &App::Login),
      op("GetClusterName", &App::GetClusterName),
      op("GetMySQLPassword", &App::GetMySQLPassword),
      op("GetCMVersion", &App::GetCMVersion),
      op("ResolveClusterFiles", &App::ResolveClusterFiles),
      op("ExecuteBackupStep", &App::ExecuteBackupStep),
      op("ExecuteAllBackups", &App::ExecuteAllBackups),
      op("CheckAllDNS", &App::CheckAllDNS),
      op("ExecuteServiceStep", &App::ExecuteServiceStep),
      op("StopCMServices", &App::StopCMServices),
      op("StopClusterServices", &App::StopClusterServices),
      op("RunPreCheck", &App::RunPreCheck),
      op("RunPreCheckAll", &App::RunPreCheckAll),
      op("CheckTimeSync", &App::CheckTimeSync),
      op("ExecuteConfigUpdate", &App::ExecuteConfigUpdate),
      op("UpdateAllConfigs", &App::UpdateAllConfigs),
      op("GetConfigFile", &App::GetConfigFile),
      op("ExecuteDatabaseUpdate", &App::ExecuteDatabaseUpdate),
      op("UpdateDatabase", &App::UpdateDatabase),
      op("QueryDatabaseTable", &App::QueryDatabaseTable),
      op("SwitchToNewIP", &App::SwitchToNewIP),
      op("ExecuteRestartStep", &App::ExecuteRestartStep),
      op("RestartAllServices", &App::RestartAllServices),
      op("ExecuteWatchdogStep", &App::ExecuteWatchdogStep),
      op("RestoreWatchdog", &App::RestoreWatchdog),
      op("ValidateAllServers", &App::ValidateAllServers),
      op("CancelCall", &CallControl::CancelCall, kOnCaller),
      op("BeginChange", &ChangeControl::BeginChange),
      op("ResumeChange", &ChangeControl::ResumeChange),
      op("DiscardChange", &ChangeControl::DiscardChange),
      op("LeaveChange", &ChangeControl::LeaveChange),
      op("UnfinishedChanges", &ChangeControl::UnfinishedChanges),
      op("ListChanges", &ChangeControl::ListChanges),
      op("ReadChange", &ChangeControl::ReadChange),
      op("ChangeRecord", &ChangeControl::ChangeRecord),
      op("ExportChangeRecord", &ChangeControl::ExportChangeRecord),
      op("PreviewChanges", &App::PreviewChanges),
      op("ChangesMade", &ChangeControl::ChangesMade),
      op("BackupCopies", &ChangeControl::BackupCopies),
      op("RestoreBackup", &ChangeControl::RestoreBackup),
  };
  return table;
}

// Putting a copy back writes to the record's cluster: outside the change held, under its lock.
Result<std::shared_ptr<workflow::ClusterLock>> lockFor(ChangeKeeper& keeper,
                                                       std::string_view operation,
                                                       const ordered_json& args) {
  if (operation != "RestoreBackup" || args.empty()) {
    return std::shared_ptr<workflow::ClusterLock>();
  }
  ipchange::IPChangeConfig record;
  try {
    record = args[0].get<ipchange::IPChangeConfig>();
  } catch (const std::exception&) {
    return std::shared_ptr<workflow::ClusterLock>();  // the operation refuses the record itself
  }
  return keeper.lockFor(ipchange::clusterOf(record));
}

Answer failure(std::string_view text, ErrorKind kind) {
  return Answer{false, toValidUtf8(text), failureKindOf(kind), std::nullopt};
}

const Operation* findOperation(std::string_view name) {
  for (const auto& o : operations()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

}  // namespace

FailureKind failureKindOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Cancelled:
      return FailureKind::Cancelled;
    case ErrorKind::InvalidInput:
      return FailureKind::InvalidInput;
    case ErrorKind::ConnectionRefused:
    case ErrorKind::Unreachable:
    case ErrorKind::NotConnected:
      return FailureKind::Connect;
    case ErrorKind::Authentication:
      return FailureKind::Authentication;
    case ErrorKind::HostKey:
      return FailureKind::HostKey;
    case ErrorKind::Timeout:
      return FailureKind::Timeout;
    case ErrorKind::CommandFailed:
      return FailureKind::CommandFailed;
    case ErrorKind::Other:
    case ErrorKind::NotSupported:
    case ErrorKind::Io:
    case ErrorKind::Parse:
      return FailureKind::Other;
  }
  return FailureKind::Other;
}

std::string_view failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::Cancelled:
      return "cancelled";
    case FailureKind::InvalidInput:
      return "invalid_input";
    case FailureKind::Connect:
      return "connect";
    case FailureKind::Authentication:
      return "authentication";
    case FailureKind::HostKey:
      return "host_key";
    case FailureKind::Timeout:
      return "timeout";
    case FailureKind::CommandFailed:
      return "command_failed";
    case FailureKind::Other:
      return "other";
  }
  return "other";
}

std::string failureJson(const Answer& answer) {
  ordered_json j = {{"kind", failureKindName(answer.kind)}, {"text", answer.payload}};
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

struct Dispatcher::Pool {
  struct Job {
    std::string name;
    std::string argsJson;
    std::function<void(Answer)> done;
    // Set for a call the page may cancel.
    std::shared_ptr<CancelToken> token;
  };

  explicit Pool(size_t limit) : limit(limit == 0 ? 1 : limit) {}

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> queue;
  std::vector<std::thread> workers;
  size_t idle = 0;
  const size_t limit;
  bool stopping = false;
  // Close() was called: new calls are refused, those under way run to their (cancelled) end.
  bool closed = false;
};

namespace {

void answerOnce(std::function<void(Answer)>& done, Answer a) {
  try {
    done(std::move(a));
  } catch (...) {
    // The receiver's own failure has nobody left to report to.
  }
}

}  // namespace

Dispatcher::Dispatcher(App& app, size_t workers, std::string program)
    : app_(app),
      keeper_(std::make_unique<ChangeKeeper>(std::move(program), ipchange::changePlan())),
      pool_(std::make_unique<Pool>(workers)) {}

Dispatcher::~Dispatcher() {
  std::deque<Pool::Job> abandoned;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(pool_->mu);
    pool_->stopping = true;
    abandoned.swap(pool_->queue);
    workers.swap(pool_->workers);
  }
  pool_->wake.notify_all();
  for (auto& job : abandoned) {
    answerOnce(job.done, failure(fmt::format("{}: the application is closing", job.name),
                                 ErrorKind::Cancelled));
  }
  for (auto& t : workers) t.join();
}

std::vector<CallUnderWay> Dispatcher::CallsUnderWay() const { return calls_.underWay(); }

size_t Dispatcher::Close() {
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
  }
  return calls_.cancelAll();
}

std::vector<std::string> Dispatcher::OperationNames() const {
  std::vector<std::string> names;
  for (const auto& o : operations()) names.emplace_back(o.name);
  return names;
}

Answer Dispatcher::Call(const std::string& name, const std::string& argsJson) {
  // Nothing may escape this edge: the page waits for exactly one answer per call.
  try {
    const Operation* found = findOperation(name);
    if (found == nullptr) {
      return failure(fmt::format("unknown operation \"{}\"", name), ErrorKind::InvalidInput);
    }

    auto parsed = parseJson(argsJson);
    if (!parsed) {
      return failure(
          fmt::format("{}: the arguments are not valid JSON: {}", name, parsed.error().text()),
          ErrorKind::InvalidInput);
    }
    ordered_json args = std::move(*parsed);
    if (!args.is_array()) {
      return failure(
          fmt::format("{}: the arguments must be a JSON array, not {}", name, args.type_name()),
          ErrorKind::InvalidInput);
    }
    if (args.size() != found->arity) {
      return failure(fmt::format("{}: expected {} argument{}, got {}", name, found->arity,
                                 found->arity == 1 ? "" : "s", args.size()),
                     ErrorKind::InvalidInput);
    }
    const CallControl control(calls_);
    const ChangeControl change(*keeper_, app_);
    // A call that writes to a cluster outside the change held runs under the cluster's lock:
    // refused at once while another program drives that cluster, it keeps others off it.
    auto clusterLock = lockFor(*keeper_, name, args);
    if (!clusterLock) {
      return failure(fmt::format("{}: not run: {}", name, clusterLock.error().text()),
                     clusterLock.error().kind());
    }
    // An item of the change the program drives is on the disk as started before it runs, with
    // its command as soon as that is formed, and with its outcome once it has one.
    // A numbered step's operation takes the record and the step's id.
    const bool namesStep = args.size() == 2 && args[1].is_string();
    const std::optional<std::string> item =
        keeper_->itemOf(name, namesStep ? args[1].get<std::string>() : std::string());
    if (item) {
      if (auto st = keeper_->started(*item); !st) {
        return failure(fmt::format("{}: not run, since the change's journal cannot be written: {}",
                                   name, st.error().text()),
                       ErrorKind::Io);
      }
    }
    Result<Reply> result = fail("not run", ErrorKind::Other);
    {
      std::optional<ipchange::ScopedCommandWatch> watch;
      if (item) {
        watch.emplace([this, &item](std::string_view, std::string_view shown) {
          keeper_->command(*item, shown);
        });
      }
      try {
        result = found->run(Servants{app_, control, change}, args);
      } catch (...) {
        if (item) keeper_->ended(*item, workflow::failedCall("unexpected internal error", false));
        throw;
      }
    }
    if (item) {
      // A step the operator cancelled answers as such in its outcome; a call, with its error.
      if (result && !result->outcome) {
        result->outcome = workflow::failedCall(fmt::format("{} gives no outcome", name), false);
      }
      keeper_->ended(*item,
                     result ? *result->outcome
                            : workflow::failedCall(result.error().text(),
                                                   result.error().kind() == ErrorKind::Cancelled));
    }
    if (!result) return failure(result.error().text(), result.error().kind());
    makeValidUtf8(result->json);
    return Answer{true, result->json.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                  FailureKind::Other, std::move(result->outcome)};
  } catch (const std::exception& e) {
    return failure(fmt::format("{}: {}", name, jsonErrorText(e)), ErrorKind::Other);
  } catch (...) {
    return failure(fmt::format("{}: unexpected internal error", name), ErrorKind::Other);
  }
}

void Dispatcher::Dispatch(std::string name, std::string argsJson, std::function<void(Answer)> done,
                          std::string callId) {
  if (const Operation* found = findOperation(name); found != nullptr && found->onCaller) {
    answerOnce(done, Call(name, argsJson));
    return;
  }
  std::shared_ptr<CancelToken> token;
  if (!callId.empty()) {
    // Registered from now until the answer goes out, on whichever path it goes.
    token = calls_.open(callId, name);
    done = [calls = &calls_, callId, inner = std::move(done)](Answer a) {
      calls->close(callId);
      inner(std::move(a));
    };
  }
  Pool& pool = *pool_;
  std::unique_lock lock(pool.mu);
  if (pool.stopping || pool.closed) {
    lock.unlock();
    answerOnce(done,
               failure(fmt::format("{}: the application is closing", name), ErrorKind::Cancelled));
    return;
  }
  pool.queue.push_back({std::move(name), std::move(argsJson), std::move(done), std::move(token)});
  // A new worker only when none is free, and never more than the limit: the rest queue.
  if (pool.idle < pool.queue.size() && pool.workers.size() < pool.limit) {
    try {
      pool.workers.emplace_back([this] {
        Pool& p = *pool_;
        std::unique_lock l(p.mu);
        while (true) {
          ++p.idle;
          p.wake.wait(l, [&] { return p.stopping || !p.queue.empty(); });
          --p.idle;
          if (p.queue.empty()) return;  // stopping, nothing left to run
          Pool::Job job = std::move(p.queue.front());
          p.queue.pop_front();
          l.unlock();
          Answer a;
          if (job.token && job.token->cancelled()) {
            a = failure(fmt::format("{}: {}", job.name, kCancelledText), ErrorKind::Cancelled);
          } else {
            ScopedCancel scope(job.token);
            a = Call(job.name, job.argsJson);
          }
          answerOnce(job.done, std::move(a));
          l.lock();
        }
      });
    } catch (const std::system_error& e) {
      // Without a single worker the call would wait for ever; with some, it waits its turn.
      if (pool.workers.empty()) {
        Pool::Job job = std::move(pool.queue.back());
        pool.queue.pop_back();
        lock.unlock();
        answerOnce(job.done, failure(fmt::format("cannot start a task for the call: {}", e.what()),
                                     ErrorKind::Other));
        return;
      }
    }
  }
  lock.unlock();
  pool.wake.notify_one();
}

}  // namespace tesk::app
