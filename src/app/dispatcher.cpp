#include "app/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/change_marks.h"
#include "app/json_text.h"
#include "app/operations.h"
#include "core/cancel.h"
#include "core/rules.h"
#include "ipchange/catalogue.h"
#include "workflow/change_keeper.h"
#include "workflow/step_course.h"

namespace tesk::app {
namespace {

using nlohmann::ordered_json;
using workflow::ChangeKeeper;

// The item of the change held that a call is, by its operation's journal role: a numbered step's
// operation takes the record and the step's id.
std::optional<std::string> itemOf(const ChangeKeeper& keeper, const Operation& op,
                                  const ordered_json& args) {
  switch (op.journal) {
    case JournalRole::None:
      return std::nullopt;
    case JournalRole::Item:
      return keeper.itemOf(op.name, "");
    case JournalRole::Step:
      // The record first, then the step's id (a restore takes one more argument after it).
      return keeper.itemOf(op.name, args.size() >= 2 && args[1].is_string()
                                        ? args[1].get<std::string>()
                                        : std::string());
  }
  return std::nullopt;
}

// The IP change record a call carries first, if it does (the time-sync check carries servers).
std::optional<ipchange::IPChangeConfig> changeRecordIn(const ordered_json& args) {
  if (args.empty() || !args[0].is_object() || !args[0].contains("cmServer")) return std::nullopt;
  try {
    return args[0].get<ipchange::IPChangeConfig>();
  } catch (const std::exception&) {
    return std::nullopt;  // the operation refuses the record itself
  }
}

Answer failure(std::string_view text, ErrorKind kind) {
  return Answer{false, toValidUtf8(text), failureKindOf(kind), std::nullopt};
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

Dispatcher::Dispatcher(Dialogs* dialogs, size_t workers, std::string program,
                       ssh::ExecutorFactory markFactory)
    : dialogs_(dialogs),
      keeper_(std::make_unique<ChangeKeeper>(program, ipchange::changePlan())),
      marks_(std::make_unique<ChangeMarks>(*keeper_, std::move(program), std::move(markFactory))),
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
    // A call that writes to a cluster outside the change held runs under the cluster's lock:
    // refused at once while another program drives that cluster, it keeps others off it.
    Result<std::shared_ptr<workflow::ClusterLock>> clusterLock;
    if (auto cluster = clusterWrittenBy(*found, args)) clusterLock = keeper_->lockFor(*cluster);
    if (!clusterLock) {
      return failure(fmt::format("{}: not run: {}", name, clusterLock.error().text()),
                     clusterLock.error().kind());
    }
    // An item of the change the program drives is on the disk as started before it runs, with
    // its command as soon as that is formed, and with its outcome once it has one.
    const std::optional<std::string> item = itemOf(*keeper_, *found, args);
    if (item) {
      // The first step of a change taken over without a record checks the CM's mark with the
      // record the step carries; every step's record serves to remove the mark at the close.
      if (auto record = changeRecordIn(args)) {
        if (auto st = marks_->beforeStep(*record); !st) {
          return failure(fmt::format("{}: not run: {}", name, st.error().text()),
                         st.error().kind());
        }
      }
      if (auto st = keeper_->started(*item); !st) {
        return failure(fmt::format("{}: not run, since the change's journal cannot be written: {}",
                                   name, st.error().text()),
                       ErrorKind::Io);
      }
    }
    Result<Reply> result = fail("not run", ErrorKind::Other);
    {
      std::optional<workflow::ScopedCommandWatch> watch;
      if (item) {
        watch.emplace([this, &item](std::string_view, std::string_view shown) {
          keeper_->command(*item, shown);
        });
      }
      try {
        result = found->run(DoorContext{dialogs_, *keeper_, *marks_, calls_}, args);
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
