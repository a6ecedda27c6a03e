// Connection reuse, as OpenSSH's connection sharing does it: an authenticated connection per
// server identity stays open for a short idle time after the operation that opened it is done,
// and later operations run their commands on new channels of it instead of dialling and logging
// in again (the Hub's through the SBC twice over).
//
// The identity is everything that decides which server is reached and how: the address dialled,
// the port, the user, a keyed digest of the password and of the key passphrase (the digest key is
// random per process and lives in memory only), the key file, and for the Hub the same of its
// jump host. A changed password or address is another identity and gets a connection of its own.
//
// The host key is checked when a connection opens, exactly as without reuse. A kept connection
// that the server has closed meanwhile (sshd restarted, the session killed) is found out when it
// is handed on, from what waits on its socket; then the session its first command will run in is
// opened ahead, within a few of the connection's own recent round trips (a cut link leaves
// nothing on the socket), so a server gone fails the operation where a dial would have failed it,
// and a live one costs no round trip beyond the command's own. Idle connections send keep-alives
// (SSH_MSG_IGNORE, no answer asked), which keep their route open and let a server that went away
// answer with a reset. A connection that dies while an
// operation holds it is found out when the next command's channel cannot be opened, before
// anything of the command went out; the executor then replaces the connection once and sends
// the command on the new one. A command whose channel was opened is never sent twice. A cancel ends
// the call's own channels (the remote run's cancel), never a connection that other calls share.
//
// Idle connections close after `kIdleTime`, at closeIdleConnections (a logout, a page that went
// away) and at the program's end (closeAllConnections).
// Thread-safety: every function here may be called from any thread; executors handed out may run
// several commands at once, like any executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "ssh/executor.h"
#include "ssh/server_config.h"

namespace tesk::ssh {

// How long a connection no operation holds stays open.
inline constexpr std::chrono::seconds kIdleTime{120};

// Whether NewExecutor reuses connections: on in the operator's programs (they switch it on at
// start), off by default, so a library caller (and every test that does not ask for it) dials
// afresh for every executor.
void setConnectionReuse(bool on);
bool connectionReuse();

// An executor on a newly dialled connection, whatever the pool holds: the connection test, which
// must log in and meet the host key to report them. With reuse on, the new connection then takes
// the place of the identity's old one for later operations (the old one closes once no operation
// holds it).
Result<std::unique_ptr<Executor>> NewFreshExecutor(const ServerConfig& server);

// Closes every connection no operation holds now. Connections in use close when released.
void closeIdleConnections();
// Closes everything at the program's end; in-use connections close when released.
void closeAllConnections();

// What the pool holds: connections open, and of those held by an operation. For tests and
// benchmarks.
struct PoolCounts {
  std::size_t open = 0;
  std::size_t inUse = 0;
};
PoolCounts connectionPoolCounts();

// Sets the idle time (tests); returns the previous one.
std::chrono::milliseconds setIdleTimeForTests(std::chrono::milliseconds t);
// How long a kept connection that no operation holds has at least to open its next command's
// session before it is handed on; longer where the connection's own round trips are slower.
inline constexpr std::chrono::milliseconds kOpenFloor{3000};
// Sets that floor (tests).
void setAnswerLimitForTests(std::chrono::milliseconds limit);

namespace detail {
// Dials one executor for the server without the pool (the rule NewExecutor applies).
Result<std::unique_ptr<Executor>> dialExecutor(const ServerConfig& server);
}  // namespace detail

}  // namespace tesk::ssh
