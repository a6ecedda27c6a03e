// Calls an App operation by name with positional JSON arguments, the way the page does.
// Arguments are decoded into the operation's declared types before anything runs; a wrong
// argument count or a value of the wrong JSON type fails the call without running it.
// Thread-safe: every member may be used from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/call_registry.h"

namespace tesk::app {

class App;

struct Answer {
  bool ok = false;
  // ok: the result as JSON text ("null" for no value); otherwise the error's text.
  // Always valid UTF-8: bytes that are not are replaced with U+FFFD.
  std::string payload;
};

class Dispatcher {
 public:
  // Calls run at once at most: the console's real concurrency (two restart steps together, a
  // viewer call and a connection test) with room to spare. Further calls wait in order.
  static constexpr size_t kWorkers = 8;

  explicit Dispatcher(App& app, size_t workers = kWorkers);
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
  // that identity through the CancelCall operation.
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

 private:
  struct Pool;
  App& app_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tesk::app
