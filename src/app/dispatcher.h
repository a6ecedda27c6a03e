// Calls an App operation by name with positional JSON arguments, the way the page does.
// Arguments are decoded into the operation's declared types before anything runs; a wrong
// argument count or a value of the wrong JSON type fails the call without running it.
// Thread-safe: any number of calls may be under way at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
  explicit Dispatcher(App& app);

  // Runs the call on a thread of its own and calls `done` exactly once, from that thread.
  // `argsJson` is the JSON text of an array of positional arguments.
  void Dispatch(std::string name, std::string argsJson, std::function<void(Answer)> done);

  // The same call on the calling thread.
  Answer Call(const std::string& name, const std::string& argsJson);

  std::vector<std::string> OperationNames() const;

 private:
  App& app_;
};

}  // namespace tesk::app
