// A scripted CM for unit tests of the doors' decisions on the change's mark: it keeps one mark's
// text and answers the three scripts of ipchange/cluster_mark.cpp (read, take, clear) the way
// their root shell does, telling them apart by what each script alone contains. What the real
// scripts do on a real server is tested on the simulated cluster. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ipchange/cluster_mark.h"
#include "unit/support/fake_executor.h"

namespace tesk::testing {

class FakeCmMark {
 public:
  FakeCmMark() : state_(std::make_shared<State>()) {
    state_->script = std::make_shared<FakeScript>();
    state_->script->handler = [st = state_.get()](const std::string& cmd) -> Result<std::string> {
      std::string input;
      {
        std::lock_guard lk(st->script->mu);
        input = st->script->sent.back().input;
      }
      std::lock_guard lk(st->mu);
      const std::string current = st->text;
      const auto names = [&cmd](const std::string& text) {
        auto m = ipchange::parseMark(text);
        return m && cmd.find("\\\"change\\\":\\\"" + m->change + "\\\",") != std::string::npos;
      };
      if (cmd.find("mktemp") != std::string::npos) {
        if (current.empty() || names(current)) {
          st->text = input;
          return std::string("taken\n");
        }
        return "held\n" + current;
      }
      if (cmd.find("echo cleared") != std::string::npos) {
        if (current.empty()) return std::string("absent\n");
        if (cmd.find("echo other") != std::string::npos && !names(current)) {
          return "other\n" + current;
        }
        st->text.clear();
        return "cleared\n" + current;
      }
      if (cmd.find("echo mark") != std::string::npos) {
        return current.empty() ? std::string("absent\n") : "mark\n" + current;
      }
      return fail(commandFailed("sh: 1: not found", 127));
    };
  }

  ssh::ExecutorFactory factory() const { return fakeFactory(state_->script); }
  FakeScript& script() { return *state_->script; }

  // The mark's text as the CM holds it now (empty: none), or as a test plants it.
  std::string text() const {
    std::lock_guard lk(state_->mu);
    return state_->text;
  }
  void plant(const std::string& text) {
    std::lock_guard lk(state_->mu);
    state_->text = text;
  }
  std::optional<ipchange::ClusterMark> mark() const {
    auto m = ipchange::parseMark(text());
    if (!m) return std::nullopt;
    return *m;
  }

 private:
  struct State {
    std::mutex mu;
    std::string text;
    std::shared_ptr<FakeScript> script;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tesk::testing
