// NewExecutor, the one rule that turns a server record into an executor: a lease from the
// connection pool while reuse is on, else a client dialled for the call.
//
// The connection pool behind it. A slot holds one dialled executor (a Client, or a
// JumpHostClient for the Hub) and counts the operations that hold it; the map names the slot
// that new operations of an identity get. A slot taken out of the map (replaced, or closed while
// in use) is retired: it closes when its last holder lets it go. One reaper thread closes slots
// that nobody held for the idle time.
#include "ssh/executor_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/cancel.h"
#include "ssh/client.h"
#include "ssh/jump_host_client.h"

namespace tesk::ssh {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gReuse{false};

// How often a connection no operation holds sends a keep-alive: well inside the idle timeouts of
// common firewalls and address translators (a minute and more), and a handful over kIdleTime.
constexpr std::chrono::seconds kKeepAliveEvery{20};

struct Slot {
  std::string key;
  std::shared_ptr<Executor> exec;
  // The fields below are guarded by the pool's mutex.
  std::size_t users = 0;
  bool retired = false;
  bool closed = false;
  Clock::time_point idleSince{};
  // When the connection last sent something while idle (or went idle).
  Clock::time_point keptAliveAt{};
};

// A keyed digest of a secret: equal secrets give equal digests within this process, and the
// digest tells nothing about the secret without the key, which never leaves memory.
std::string secretDigest(std::string_view secret) {
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
    if (sodium_init() < 0) std::abort();  // no randomness: nothing safe can be done
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), key.data(), key.size());
  std::string hex(sizeof out * 2, '\0');
  sodium_bin2hex(hex.data(), hex.size() + 1, out, sizeof out);
  return hex;
}

std::string oneLogin(const std::string& host, int port, const ServerConfig& s) {
  // The older algorithms count too: a connection opened with them is not the one a server
  // whose setting was turned off again should get.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", host, port == 0 ? 22 : port, s.sshUser,
                     secretDigest(s.sshPassword), s.sshKeyFile, secretDigest(s.sshKeyPassphrase),
                     s.allowOlderAlgorithms ? "older" : "modern");
}

// The identity of a server as NewExecutor reaches it.
std::string identityOf(const ServerConfig& s) {
  if (s.type == "hub" && s.jumpHost) {
    const ServerConfig& j = *s.jumpHost;
    return "via " + oneLogin(j.publicIP, j.sshPort, j) + " to " +
           oneLogin(s.privateIP, s.sshPort, s);
  }
  return oneLogin(s.publicIP.empty() ? s.privateIP : s.publicIP, s.sshPort, s);
}

// Only a channel that could not be opened says nothing of the command went out: the command's
// own, or that of the sudo probe that goes before a command's first sudo (whose failure comes
// wrapped in the run's context).
bool nothingSent(const Error& e) {
  return e.kind() == ErrorKind::NotConnected &&
         e.text().find("failed to create session: ") != std::string::npos;
}

class Pool {
 public:
  static Pool& get() {
    static Pool pool;
    return pool;
  }

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    closeAll();
  }

  // A slot for the identity, held once for the caller: the open one unless `fresh`, else a new
  // dial that takes the identity's place.
  Result<std::shared_ptr<Slot>> acquire(const ServerConfig& server, bool fresh) {
    const std::string key = identityOf(server);
    if (!fresh) {
      std::shared_ptr<Slot> kept;
      bool unheld = false;
      {
        std::lock_guard lock(mu_);
        if (auto it = slots_.find(key); it != slots_.end()) {
          kept = it->second;
          unheld = kept->users == 0;
          ++kept->users;
        }
      }
      // A connection the server has closed meanwhile (sshd restarted, the server down), or one
      // that no longer reaches its server (a cut link: found when no other operation holds it,
      // since one that does would meet it on its own), is replaced here, so the operation meets
      // the dial's own failure, and the step its connection failure, as without reuse. What
      // tells a cut link is the session the operation's first command runs in, opened now
      // within a few round trips: no question of its own goes out.
      if (kept && kept->exec->StillOpen() && (!unheld || kept->exec->OpensSession(openFloor_))) {
        return kept;
      }
      if (kept) forget(kept);
    }
    auto dialled = detail::dialExecutor(server);
    if (!dialled) return fail(dialled.error());
    auto slot = std::make_shared<Slot>();
    slot->key = key;
    slot->exec = std::shared_ptr<Executor>(std::move(*dialled));
    slot->users = 1;
    std::shared_ptr<Slot> toClose;
    {
      std::lock_guard lock(mu_);
      startReaperLocked();
      auto it = slots_.find(key);
      if (it == slots_.end()) {
        slots_.emplace(key, slot);
      } else if (fresh) {
        toClose = retireLocked(it->second);
        it->second = slot;
      } else {
        // Another operation dialled the same identity meanwhile: its slot stays the one new
        // operations get, and this one serves its caller and closes after it.
        slot->retired = true;
      }
    }
    closeSlot(toClose);
    return slot;
  }

  // The caller is done with `slot`.
  void release(const std::shared_ptr<Slot>& slot) {
    std::shared_ptr<Slot> toClose;
    {
      std::lock_guard lock(mu_);
      if (slot->users > 0) --slot->users;
      if (slot->users == 0) {
        slot->idleSince = Clock::now();
        slot->keptAliveAt = slot->idleSince;
        if (slot->retired) toClose = markClosedLocked(slot);
      }
    }
    cv_.notify_all();
    closeSlot(toClose);
  }

  // `dead` could not open a channel: it leaves the map (closing once nobody holds it), and the
  // caller gets the identity's replacement, dialled now unless another caller already did.
  Result<std::shared_ptr<Slot>> replace(const std::shared_ptr<Slot>& dead,
                                        const ServerConfig& server) {
    forget(dead);
    return acquire(server, false);
  }

  void closeIdle() {
    std::vector<std::shared_ptr<Slot>> toClose;
    {
      std::lock_guard lock(mu_);
      toClose = takeIdleLocked([](const Slot&) { return true; });
    }
    for (auto& s : toClose) closeSlot(s);
  }

  void closeAll() {
    std::vector<std::shared_ptr<Slot>> toClose;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, slot] : slots_) {
        if (auto s = retireLocked(slot)) toClose.push_back(std::move(s));
      }
      slots_.clear();
    }
    for (auto& s : toClose) closeSlot(s);
  }

  PoolCounts counts() {
    std::lock_guard lock(mu_);
    PoolCounts c;
    c.open = slots_.size();
    for (auto& [key, slot] : slots_) c.inUse += slot->users > 0 ? 1 : 0;
    return c;
  }

  std::chrono::milliseconds setIdleTime(std::chrono::milliseconds t) {
    std::chrono::milliseconds previous;
    {
      std::lock_guard lock(mu_);
      previous = idle_;
      idle_ = t;
    }
    cv_.notify_all();
    return previous;
  }

 private:
  Pool() = default;

  // The caller's hold on `slot`, which is not to be handed on again: it leaves the map (if it is
  // still the identity's slot) and closes once nobody holds it.
  void forget(const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard lock(mu_);
      if (auto it = slots_.find(slot->key); it != slots_.end() && it->second == slot) {
        slots_.erase(it);
      }
      slot->retired = true;
    }
    release(slot);
  }

  // Takes out of the map every slot nobody holds for which `due` says so, marked closed.
  template <typename Due>
  std::vector<std::shared_ptr<Slot>> takeIdleLocked(Due&& due) {
    std::vector<std::shared_ptr<Slot>> taken;
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second->users == 0 && due(*it->second)) {
        taken.push_back(markClosedLocked(it->second));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  // Marks `slot` retired; returns it when it can close now (nobody holds it).
  std::shared_ptr<Slot> retireLocked(const std::shared_ptr<Slot>& slot) {
    slot->retired = true;
    return slot->users == 0 ? markClosedLocked(slot) : nullptr;
  }
  std::shared_ptr<Slot> markClosedLocked(const std::shared_ptr<Slot>& slot) {
    if (slot->closed) return nullptr;
    slot->closed = true;
    return slot;
  }
  // Closing may wait on the network: never under the mutex.
  static void closeSlot(const std::shared_ptr<Slot>& slot) {
    if (slot && slot->exec) (void)slot->exec->Close();
  }

  void startReaperLocked() {
    if (reaper_.joinable() || stop_) return;
    reaper_ = std::thread([this] { reap(); });
  }

  void reap() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      auto expired = takeIdleLocked([&](const Slot& s) {
        const auto due = s.idleSince + idle_;
        if (due > now) next = std::min(next, due);
        return due <= now;
      });
      if (!expired.empty()) {
        lock.unlock();
        for (auto& s : expired) closeSlot(s);
        lock.lock();
        continue;
      }
      std::vector<std::shared_ptr<Slot>> quiet;
      for (auto& [key, slot] : slots_) {
        if (slot->users > 0 || slot->closed) continue;
        const auto due = slot->keptAliveAt + kKeepAliveEvery;
        if (due <= now) {
          slot->keptAliveAt = now;
          quiet.push_back(slot);
        } else {
          next = std::min(next, due);
        }
      }
      if (!quiet.empty()) {
        lock.unlock();
        for (auto& s : quiet) s->exec->KeepAlive();
        lock.lock();
        continue;
      }
      if (next == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::chrono::milliseconds idle_ = kIdleTime;

 public:
  // A kept connection that no operation holds opens its next command's session before it is
  // handed on, within a few of its own recent round trips and at least openFloor_ (above a round
  // trip across the world with a packet lost and sent again): a cut link leaves nothing on the
  // socket to tell, and a step must meet a server gone where its dial would have met it, as its
  // connection failure. Set once by a test before it takes connections.
  std::chrono::milliseconds openFloor_{kOpenFloor};

 private:
  bool stop_ = false;
  std::thread reaper_;
};

// What an operation holds: a slot of the pool, given back at Close. A command whose channel
// could not be opened goes once to the identity's replacement.
class PooledExecutor final : public Executor {
 public:
  PooledExecutor(std::shared_ptr<Slot> slot, ServerConfig server)
      : slot_(std::move(slot)), server_(std::move(server)) {}
  ~PooledExecutor() override { (void)Close(); }

  Status Close() override {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      slot = std::move(slot_);
    }
    if (slot) Pool::get().release(slot);
    return {};
  }
  Result<std::string> Execute(const std::string& command) override {
    return ExecuteWith(command, {});
  }
  Result<std::string> ExecuteWithTimeout(const std::string& command,
                                         std::chrono::nanoseconds timeout) override {
    return ExecuteWith(command, CommandOptions::WithTimeout(timeout));
  }
  Result<std::string> ExecuteWith(const std::string& command,
                                  const CommandOptions& options) override {
    return withReplacement<std::string>(
        [&](Executor& e) { return e.ExecuteWith(command, options); });
  }
  Result<std::map<std::string, std::string>> GetHostInfo() override { return readHostInfo(*this); }
  Status Test() override {
    auto r = withReplacement<bool>([](Executor& e) -> Result<bool> {
      if (auto st = e.Test(); !st) return fail(st.error());
      return true;
    });
    if (!r) return fail(r.error());
    return {};
  }
  bool GivesSudoPassword() override {
    auto s = current();
    return s && s->exec->GivesSudoPassword();
  }

 private:
  std::shared_ptr<Slot> current() {
    std::lock_guard lock(mu_);
    return slot_;
  }

  template <typename T, typename F>
  Result<T> withReplacement(F&& run) {
    auto slot = current();
    if (!slot) return fail("SSH client not connected", ErrorKind::NotConnected);
    auto out = run(*slot->exec);
    if (out || !nothingSent(out.error())) return out;
    // The channel could not be opened: the connection is gone (or refuses more channels), and
    // nothing of the command reached the server. One replacement per operation; a command of
    // the same operation that failed meanwhile on the old connection goes to the new one.
    std::lock_guard replacing(replaceMu_);
    std::shared_ptr<Slot> next;
    {
      std::lock_guard lock(mu_);
      if (slot_ != slot) {
        if (!slot_) return out;  // the replacement failed; its error went to its own command
        next = slot_;
      } else if (replaced_) {
        return out;
      } else {
        replaced_ = true;
      }
    }
    if (!next) {
      auto fresh = Pool::get().replace(slot, server_);  // lets `slot` go
      std::lock_guard lock(mu_);
      if (!fresh) {
        slot_.reset();
        return fail(fresh.error());
      }
      slot_ = *fresh;
      next = slot_;
    }
    return run(*next->exec);
  }

  std::mutex replaceMu_;  // held while this operation replaces its connection
  std::mutex mu_;
  std::shared_ptr<Slot> slot_;
  bool replaced_ = false;
  ServerConfig server_;
};

Result<std::unique_ptr<Executor>> leased(const ServerConfig& server, bool fresh) {
  auto slot = Pool::get().acquire(server, fresh);
  if (!slot) return fail(slot.error());
  return std::unique_ptr<Executor>(new PooledExecutor(std::move(*slot), server));
}

}  // namespace

void setConnectionReuse(bool on) {
  gReuse = on;
  if (!on) Pool::get().closeIdle();
}
bool connectionReuse() { return gReuse; }

Result<std::unique_ptr<Executor>> NewFreshExecutor(const ServerConfig& server) {
  if (!gReuse) return detail::dialExecutor(server);
  return leased(server, true);
}

void closeIdleConnections() { Pool::get().closeIdle(); }
void closeAllConnections() { Pool::get().closeAll(); }
PoolCounts connectionPoolCounts() { return Pool::get().counts(); }
std::chrono::milliseconds setIdleTimeForTests(std::chrono::milliseconds t) {
  return Pool::get().setIdleTime(t);
}
void setAnswerLimitForTests(std::chrono::milliseconds limit) { Pool::get().openFloor_ = limit; }

Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server) {
  // A cancelled call opens nothing more, nor takes an open connection (later steps of a run-all
  // end here at once).
  if (cancelRequested()) return fail(kCancelledText, ErrorKind::Cancelled);
  if (gReuse) return leased(server, false);
  return detail::dialExecutor(server);
}

namespace detail {

Result<std::unique_ptr<Executor>> dialExecutor(const ServerConfig& server) {
  if (cancelRequested()) return fail(kCancelledText, ErrorKind::Cancelled);
  // Only the exact kind "hub" with a jump host goes through the jump host; everything else,
  // a "Hub" spelled otherwise included, is dialled directly.
  if (server.type == "hub" && server.jumpHost) {
    const ServerConfig& j = *server.jumpHost;
    auto c = JumpHostClient::NewJumpHostClient(
        j.publicIP, j.sshPort, j.sshUser, j.sshPassword, server.privateIP, server.sshPort,
        server.sshUser, server.sshPassword,
        {j.sshKeyFile, j.sshKeyPassphrase, j.allowOlderAlgorithms},
        {server.sshKeyFile, server.sshKeyPassphrase, server.allowOlderAlgorithms});
    if (!c) return fail(c.error());
    return std::unique_ptr<Executor>(std::move(*c));
  }
  const std::string& host = server.publicIP.empty() ? server.privateIP : server.publicIP;
  auto c =
      Client::NewClient(host, server.sshPort, server.sshUser, server.sshPassword,
                        {server.sshKeyFile, server.sshKeyPassphrase, server.allowOlderAlgorithms});
  if (!c) return fail(c.error());
  return std::unique_ptr<Executor>(std::move(*c));
}

}  // namespace detail

}  // namespace tesk::ssh
