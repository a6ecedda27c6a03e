// The generic door every front end calls operations through: an operation of the registry
// (operations.h) by name with positional JSON arguments, the way the page calls them. The
// arguments are parsed and counted here and decoded into the operation's declared types before
// anything runs; a wrong argument count or a value of the wrong JSON type fails the call without
// running it. The dispatcher runs calls on its pool of workers, records the items of the change it
// drives, holds a cluster's lock around a call that writes to it, and owns the identities of the
// calls under way and their cancel tokens (it serves CancelCall through them); the operations
// never learn which call they run for.
// Thread-safe: every member may be used from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call_registry.h"
#include "base/error.h"
#include "ssh/executor.h"
#include "workflow/outcome.h"

namespace tesk::workflow {
class ChangeKeeper;
}  // namespace tesk::workflow

namespace tesk::app {

class ChangeMarks;
class Dialogs;

// What kind of failure ended a call, in the few kinds the page tells apart (a cancel it asked
// for, input it should correct, a server it could not reach ...). Derived from the ErrorKind of
// the error the call failed with.
enum class FailureKind {
  Other,
  Cancelled,
  InvalidInput,
  Connect,
  Authentication,
  HostKey,
  Timeout,
  CommandFailed,
};

// Every kind, in the order the page lists them.
inline constexpr FailureKind kFailureKinds[] = {
    FailureKind::Cancelled,      FailureKind::InvalidInput, FailureKind::Connect,
    FailureKind::Authentication, FailureKind::HostKey,      FailureKind::Timeout,
    FailureKind::CommandFailed,  FailureKind::Other,
};

FailureKind failureKindOf(ErrorKind kind);
// The page's name of a kind: "cancelled", "invalid_input", "connect", "authentication",
// "host_key", "timeout", "command_failed" or "other".
std::string_view failureKindName(FailureKind kind);

struct Answer {
  bool ok = false;
  // ok: the result as JSON text ("null" for no value); otherwise the error's text.
  // Always valid UTF-8: bytes that are not are replaced with U+FFFD.
  std::string payload;
  // Only for a failure: what kind of failure it was.
  FailureKind kind = FailureKind::Other;
  // For an answer of an operation that runs an item of a change (a step, a check, the switch,
  // validation): what the item came to, as the journal records it.
  std::optional<workflow::Outcome> outcome;
};

// A failed answer as every front end hands it to the page: the JSON text
// {"kind":"<failureKindName>","text":"<payload>"}, so the page reads the same failure from the
// window and from the command line.
std::string failureJson(const Answer& answer);

class Dispatcher {
 public:
  // Calls run at once at most: the console's real concurrency (two restart steps together, a
  // viewer call and a connection test) with room to spare. Further calls wait in order.
  static constexpr size_t kWorkers = 8;

  // `dialogs` is the window the file operations show their dialogs on, null for a front end
  // without one (a file operation then fails as a failed dialog); it must outlive the
  // dispatcher. `program` names this front end in the journals and locks of the changes it
  // drives. `markFactory` reaches the CM for the mark of the change the door drives (see
  // ChangeMarks).
  explicit Dispatcher(Dialogs* dialogs, size_t workers = kWorkers, std::string program = "window",
                      ssh::ExecutorFactory markFactory = ssh::NewExecutor);
  // Waits for the calls under way; calls still queued are answered with a failure.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the call for the dispatcher's pool of worker threads and calls `done` exactly once,
  // from a worker (or, if the call cannot be queued, from the caller's thread). CancelCall
  // is not queued: it answers at once on the caller's thread, so a cancel never waits behind
  // the calls it is meant to end.
  // `argsJson` is the JSON text of an array of positional arguments.
  // A call given an identity (`callId`, unique among the calls under way) can be cancelled by
  // that identity through the CancelCall operation (one argument, the identity): the call's
  // remote command is killed (one run through sudo too), its connection closed, a step answers
  // as cancelled and a call still queued answers as a failure of kind Cancelled without
  // running. CancelCall answers false when no call with that identity is queued or running
  // (it may just have answered).
  // A failure's kind comes from its error; a call refused for its name or arguments is
  // InvalidInput, one refused because the application is closing is Cancelled.
  void Dispatch(std::string name, std::string argsJson, std::function<void(Answer)> done,
                std::string callId = {});

  // The same call on the calling thread.
  Answer Call(const std::string& name, const std::string& argsJson);

  // The calls given an identity that are queued or running, oldest first: what closing the
  // window would cut off.
  std::vector<CallUnderWay> CallsUnderWay() const;
  // For closing while calls run: cancels every call given an identity, as CancelCall would one
  // by one, and from now on answers every new call at once as failed ("the application is
  // closing") without running it, so nothing starts behind the cancels. The calls under way
  // still answer, each as cancelled, once they have ended what they started on the servers.
  // Returns how many were cancelled.
  size_t Close();

  std::vector<std::string> OperationNames() const;

  // The change this front end drives (the headless run records discovery through it).
  workflow::ChangeKeeper& Change() { return *keeper_; }
  // The mark on the CM of the change this front end drives (the headless run begins and goes on
  // with its change through it).
  ChangeMarks& Marks() { return *marks_; }

 private:
  struct Pool;
  Dialogs* const dialogs_;
  // The calls given an identity, from the moment they are queued until they have answered.
  CallRegistry calls_;
  std::unique_ptr<workflow::ChangeKeeper> keeper_;
  std::unique_ptr<ChangeMarks> marks_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tesk::app
