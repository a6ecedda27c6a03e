// One command on the server, in a session of its own: its input and then its end, the bound on
// its output, its time-out and the operator's cancel. A run given up (cancel, time-out, output
// past the bound) ends on the server what it started, through sudo too, while what it detached
// on purpose (a service's daemon) lives on; endRunCommand says how the two are told apart.
// Ownership: Run returns the command's standard output by value; the caller owns it.
// Thread-safety: several runs, pumps and checks may go on at once on one connection, from any
// threads; each takes the connection's mutex only for short non-blocking slices.
#include "ssh/connection.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libssh/callbacks.h>

#include "core/cancel.h"
#include "core/rules.h"
#include "core/timefmt.h"
#include "platform/net.h"

namespace tesk::ssh {
namespace {

struct ExitSignal {
  std::string name;
};

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<ExitSignal*>(userdata)->name = signal ? signal : "";
}

// libssh keeps a freed channel alive until the server confirms the close, and may still deliver
// its exit status or signal then: the callbacks, which point into the caller's stack frame, must
// come off first.
void releaseChannel(ssh_channel ch, ssh_channel_callbacks cb) {
  ssh_remove_channel_callbacks(ch, cb);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
}

// A value no other run carries. The command is sent with it exported (`export LC_TESK_RUN=…;`),
// so every process the command starts has it in its initial environment, those that sudo starts
// included (sudo keeps LC_* variables by default), while the shell still hands its last command
// over by exec as it would without it.
std::string newRunMarker() {
  static std::atomic<std::uint32_t> counter{0};
  static const std::uint32_t seed = std::random_device{}();
  return fmt::format("{:08x}{:08x}", seed, counter.fetch_add(1) ^ std::random_device{}());
}

// Ends the marked processes of the run's own sessions, as root where sudo lets the login user
// (without a password, or with the login password on standard input where this connection gives
// it: `withPassword`), else as the login user.
//
// The marker alone is too wide: a step that starts a service leaves a daemon that carries it too,
// and the daemon must outlive a cancel of the step. What tells them apart is the session. The
// run's own sessions are:
//  - the one sshd made for the command: its leader is a child of the sshd that serves this
//    connection (found as the parent of the leader of this script's own session, which sshd made
//    the same way);
//  - a terminal session that a process of a run's session opened for a command it runs (sudo
//    with use_pty, `script`): its leader is marked, has a controlling terminal and a marked
//    parent in a run's session. A daemon gives its terminal up when it makes its session
//    (`setsid`, start-stop-daemon, daemon(3)), which is what keeps it out;
//  - a session whose leader is gone (the shell exited, its children hold the output open): the
//    run's when one of its marked processes writes into a pipe of that sshd, which only the
//    run's own output is. Seen only as root, since sshd cannot be inspected otherwise.
// Sessions 0 and 1 are never the run's. Only a pid found marked a moment before is signalled:
// one with the marker in its environment, or the shell that sshd started with the marker's
// `export` as its command (the shell's own environment never holds it). That shell is stopped
// first, so that it cannot go on to its next command when the one it waits for dies; each batch
// is stopped before it is killed so that none forks in between, and a few rounds catch what was
// started while the previous one was being ended.
std::string endRunCommand(const std::string& marker, bool withPassword) {
  // The script is single-quoted on the remote command line: it holds no single quote. `lm`
  // recognises the shell by the `export LC_TESK_RUN=…; ` that Run puts before the command.
  static constexpr const char* kScript = R"(
st() { l=; read -r l </proc/$1/stat || return 1; set -- ${l##*) }; pp=$2; sd=$4; tt=$5; }
mk() { grep -qzx "$m" /proc/$1/environ; }
lm() { grep -qz "^export $m; " /proc/$1/cmdline; }
pi() { ls -l /proc/$1/fd/ | sed -n "s/.*-> pipe:\[\([0-9]*\)\]\$/\1/p"; }
has() { case " $1 " in *" $2 "*) return 0;; esac; return 1; }
st $1 && st $sd && P=$pp || exit 0
F=$(echo $(pi $P))
R=
n=0
while [ $n -lt 5 ]; do
  n=$((n+1))
  M=$(grep -lzx "$m" /proc/[0-9]*/environ | sed "s|^/proc/||;s|/environ\$||")
  g=1
  while [ $g = 1 ]; do
    g=0
    for p in $M; do
      st $p || continue
      s=$sd
      [ "$s" -gt 1 ] && ! has "$R" $s || continue
      if st $s; then
        [ "$sd" = $s ] || continue
        if [ "$pp" = "$P" ]; then :
        elif [ "$tt" != 0 ] && mk $s && mk $pp && st $pp && has "$R" $sd; then :
        else continue; fi
      else
        k=; for i in $(pi $p); do has "$F" $i && k=1; done
        [ -n "$k" ] || continue
      fi
      R="$R $s"; g=1
    done
  done
  T=
  for s in $R; do st $s && [ "$pp" = "$P" ] && ! mk $s && lm $s && T="$T $s"; done
  for p in $M; do [ $p -gt 1 ] && mk $p && st $p && has "$R" $sd && T="$T $p"; done
  [ -n "$T" ] || break
  kill -STOP $T; kill -KILL $T
done
exit 0
)";
  // `$$` is the login shell of this second session: the inner script starts from it.
  const std::string sudo = withPassword ? "sudo -k -S -p ''" : "sudo -n";
  return "S='m=LC_TESK_RUN=" + marker + kScript + "'; " + sudo +
         " sh -c \"$S\" sh $$ 2>/dev/null || sh -c \"$S\" sh $$ 2>/dev/null; true";
}

std::string formatBytes(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

// The process's command limits, in nanoseconds each, so that any thread reads them whole.
std::atomic<std::int64_t> gCommandLimit{CommandLimits{}.command.count()};
std::atomic<std::int64_t> gQuietLimit{std::chrono::nanoseconds(CommandLimits{}.quiet).count()};
std::atomic<std::int64_t> gAnswerLimit{std::chrono::nanoseconds(CommandLimits{}.answer).count()};

// The question a quiet run asks its server: a session opened (and closed at once) without
// blocking, so that the run keeps reading its own command's output while the answer travels.
class LinkProbe {
 public:
  LinkProbe(ssh_session session, std::mutex& mu) : session_(session), mu_(mu) {}
  ~LinkProbe() { drop(); }
  LinkProbe(const LinkProbe&) = delete;
  LinkProbe& operator=(const LinkProbe&) = delete;

  enum class Heard { Nothing, Answer, LinkLost };
  bool asking() const { return ch_ != nullptr; }
  std::chrono::steady_clock::time_point askedAt() const { return askedAt_; }

  // Sends the question, or looks whether its answer has come. An open refused by the server
  // (too many sessions) is an answer too: the server is there.
  Heard poll() {
    std::lock_guard lock(mu_);
    if (!ch_) {
      ch_ = ssh_channel_new(session_);
      askedAt_ = std::chrono::steady_clock::now();
      if (!ch_) return ssh_is_connected(session_) ? Heard::Nothing : Heard::LinkLost;
    }
    ssh_set_blocking(session_, 0);
    const int rc = ssh_channel_open_session(ch_);
    Heard heard = Heard::Nothing;
    if (rc == SSH_OK) {
      ssh_channel_close(ch_);
      heard = Heard::Answer;
    } else if (rc == SSH_ERROR) {
      heard = ssh_is_connected(session_) ? Heard::Answer : Heard::LinkLost;
    }
    ssh_set_blocking(session_, 1);
    if (heard != Heard::Nothing) {
      ssh_channel_free(ch_);
      ch_ = nullptr;
    }
    return heard;
  }

  // A question still on its way when the run ends is waited for a moment: freed while the
  // server opens it, its session would stay open there until the connection ends.
  void settle(std::chrono::steady_clock::time_point until) {
    while (ch_ && std::chrono::steady_clock::now() < until && poll() == Heard::Nothing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drop();
  }

 private:
  void drop() {
    if (!ch_) return;
    std::lock_guard lock(mu_);
    ssh_channel_free(ch_);
    ch_ = nullptr;
  }
  ssh_session session_;
  std::mutex& mu_;
  ssh_channel ch_ = nullptr;
  std::chrono::steady_clock::time_point askedAt_;
};

}  // namespace

CommandLimits commandLimits() {
  CommandLimits l;
  l.command = std::chrono::nanoseconds(gCommandLimit.load());
  l.quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(gQuietLimit.load()));
  l.answer = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(gAnswerLimit.load()));
  return l;
}

CommandLimits setCommandLimitsForTests(const CommandLimits& limits) {
  const CommandLimits before = commandLimits();
  gCommandLimit = limits.command.count();
  gQuietLimit = std::chrono::nanoseconds(limits.quiet).count();
  gAnswerLimit = std::chrono::nanoseconds(limits.answer).count();
  return before;
}

void Connection::endRemoteRun(const std::string& marker) {
  // Runs before the KILL that SSH delivers: that signal reaches only processes of the login user,
  // and through sudo it would end sudo itself and leave the command it started running as root,
  // orphaned. A second session finds the run's processes by their marker and ends those of the
  // command's own sessions, leaving what the command detached on purpose (endRunCommand says
  // how they are told apart). Bounded: a connection that no longer answers is given up on.
  constexpr std::chrono::seconds kLimit{5};
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Where sudo asks for a password, the second session's sudo reads it from standard input.
  const bool withPassword = GivesSudoPassword();
  const std::string command = endRunCommand(marker, withPassword);
  const std::string input = withPassword ? password_ + "\n" : std::string();
  ssh_channel ch = nullptr;
  enum class Stage { Open, Exec, Wait } stage = Stage::Open;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !ssh_is_connected(session_)) break;
      ssh_set_blocking(session_, 0);
      bool failed = false;
      if (stage == Stage::Open) {
        if (!ch) ch = ssh_channel_new(session_);
        const int rc = ch ? ssh_channel_open_session(ch) : SSH_ERROR;
        if (rc == SSH_OK) stage = Stage::Exec;
        failed = rc == SSH_ERROR;
      }
      if (stage == Stage::Exec) {
        const int rc = ssh_channel_request_exec(ch, command.c_str());
        if (rc == SSH_OK) {
          stage = Stage::Wait;
          // A line fits the channel's window: the write does not block.
          if (!input.empty() &&
              ssh_channel_write(ch, input.data(), static_cast<uint32_t>(input.size())) !=
                  static_cast<int>(input.size())) {
            failed = true;
          }
          ssh_channel_send_eof(ch);
        }
        failed = failed || rc == SSH_ERROR;
      }
      bool done = false;
      if (stage == Stage::Wait) {
        char sink[512];
        for (int stream = 0; stream < 2; ++stream) {
          while (ssh_channel_read_nonblocking(ch, sink, sizeof sink, stream) > 0) {
          }
        }
        done = ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch);
      }
      ssh_set_blocking(session_, 1);
      if (failed || done) break;
      fd = ssh_get_fd(session_);
    }
    net::waitReadable({fd}, kPollSlice);
  }
  if (ch) {
    std::lock_guard lock(mu_);
    ssh_set_blocking(session_, 0);
    ssh_channel_close(ch);
    ssh_set_blocking(session_, 1);
    ssh_channel_free(ch);
  }
}

Result<std::string> Connection::Run(const std::string& command, const CommandOptions& options,
                                    const std::string& runPrefix) {
  if (!usesSudo(command) || cancelRequested()) return runSent(command, options, runPrefix);
  std::optional<Error> looked;
  if (sudo_.load() == SudoNeed::Unknown) {
    // The first sudo on this connection: the look goes out with the command, which runs at once
    // where sudo needs nothing (most servers), and is sent again after the look's answer only
    // where it refused (nothing of the command ran then).
    SudoLook look;
    auto out = runSent(command, options, runPrefix, &look);
    if (look.passed) {
      SudoNeed unknown = SudoNeed::Unknown;
      sudo_.compare_exchange_strong(unknown, SudoNeed::Nothing);
    }
    if (!look.failed) return out;
    looked = std::move(look.failed);
  }
  auto need = sudoNeed(looked);
  if (!need) return fail(wrap(runPrefix, need.error()));
  if (*need != SudoNeed::Password) return runSent(command, options, runPrefix);
  CommandOptions withPassword = options;
  withPassword.input = password_ + "\n" + options.input;
  auto out = runSent(withSudoPassword(command), withPassword, runPrefix);
  // The password never stands in what comes back, whatever a command did with its input.
  if (!out) return fail(maskSecret(out.error().text(), password_), out.error().kind());
  return out;
}

Result<std::string> Connection::runSent(const std::string& command, const CommandOptions& options,
                                        const std::string& runPrefix, SudoLook* look) {
  // A call cancelled before its command went out sends nothing more: the operator's cancel
  // must stop a group of commands between two of them, not only during one.
  if (cancelRequested()) {
    return fail(fmt::format("{}: {}, stderr: ", runPrefix, kCancelledText), ErrorKind::Cancelled);
  }
  const CommandLimits limits = commandLimits();
  const std::chrono::nanoseconds timeout = options.timeout ? *options.timeout : limits.command;
  ExitSignal exitSignal;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &exitSignal;
  callbacks.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&callbacks);

  const auto start = std::chrono::steady_clock::now();
  const std::string marker = newRunMarker();
  // The look's answer, where it refused, is the first line of the run's standard error, named by
  // the run's marker so that nothing the command prints can pass for it. Its variables are gone
  // before the command starts, which sees the shell as without the look.
  const std::string lookSays = "tesk-sudo-look " + marker + " ";
  const std::string sent =
      "export LC_TESK_RUN=" + marker + "; " +
      (look ? "TESK_LOOK=$(sudo -n true 2>&1) || { TESK_LOOK_RC=$?; [ $TESK_LOOK_RC = 127 ] || "
              "{ printf '" +
                  lookSays +
                  "%s\\n%s' $TESK_LOOK_RC \"$TESK_LOOK\" >&2; exit 1; }; }; "
                  "unset TESK_LOOK TESK_LOOK_RC; "
            : std::string()) +
      command;
  ssh_channel ch = nullptr;
  // Without input, the exec request and the input's end go out together, without waiting for
  // the server's reply to the request in between (the server handles a channel's messages in
  // order), and the reply is taken in the loop below with the output: one round trip. Input waits
  // for the reply: OpenSSH gives a session's channel its window only once the command started.
  bool execPending = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ssh_is_connected(session_)) {
      return fail("failed to create session: ssh: connection closed", ErrorKind::NotConnected);
    }
    ch = std::exchange(spare_, nullptr);
    if (ch && net::peerClosed(static_cast<int>(ssh_get_fd(session_)))) {
      // The session opened ahead, and the server has closed the connection since: nothing of
      // the command went out, as when its session cannot be opened.
      ssh_set_blocking(session_, 0);
      ssh_channel_free(ch);
      ssh_set_blocking(session_, 1);
      return fail("failed to create session: ssh: connection closed", ErrorKind::NotConnected);
    }
    if (!ch) {
      ch = ssh_channel_new(session_);
      const auto asked = std::chrono::steady_clock::now();
      if (!ch || ssh_channel_open_session(ch) != SSH_OK) {
        std::string why = ssh_get_error(session_);
        if (ch) ssh_channel_free(ch);
        return fail("failed to create session: ssh: " + why, ErrorKind::NotConnected);
      }
      noteRoundTripLocked(std::chrono::steady_clock::now() - asked);
    }
    ssh_set_channel_callbacks(ch, &callbacks);
    const bool pipelined = options.input.empty();
    if (pipelined) ssh_set_blocking(session_, 0);
    const int rc = ssh_channel_request_exec(ch, sent.c_str());
    if (rc == SSH_ERROR) {
      std::string why = ssh_get_error(session_);
      releaseChannel(ch, &callbacks);
      ssh_set_blocking(session_, 1);
      return fail(fmt::format("{}: ssh: exec request refused: {}, stderr: ", runPrefix, why),
                  ErrorKind::CommandFailed);
    }
    execPending = rc == SSH_AGAIN;
    // The input, then its end at once: a command that reads its input (cat, read, a prompt)
    // would otherwise wait for ever. The input is small (an option file), so the blocking write
    // fits the channel's window and does not hold the session long.
    if (!options.input.empty() &&
        ssh_channel_write(ch, options.input.data(), static_cast<uint32_t>(options.input.size())) !=
            static_cast<int>(options.input.size())) {
      std::string why = ssh_get_error(session_);
      ssh_channel_request_send_signal(ch, "KILL");
      releaseChannel(ch, &callbacks);
      ssh_set_blocking(session_, 1);
      return fail(
          fmt::format("{}: ssh: cannot send the command's input: {}, stderr: ", runPrefix, why),
          ErrorKind::CommandFailed);
    }
    ssh_channel_send_eof(ch);
    ssh_set_blocking(session_, 1);
  }

  std::string out, err;
  std::vector<char> buf(32768);
  bool lost = false;
  // When the server was last heard from on this run: its output, or an answer to the probe.
  auto heard = std::chrono::steady_clock::now();
  LinkProbe probe(session_, mu_);
  while (true) {
    bool progressed = false;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      if (execPending) {
        ssh_set_blocking(session_, 0);
        const int rc = ssh_channel_request_exec(ch, sent.c_str());
        ssh_set_blocking(session_, 1);
        execPending = rc == SSH_AGAIN;
        if (rc == SSH_ERROR && ssh_is_connected(session_)) {
          std::string why = ssh_get_error(session_);
          releaseChannel(ch, &callbacks);
          return fail(fmt::format("{}: ssh: exec request refused: {}, stderr: ", runPrefix, why),
                      ErrorKind::CommandFailed);
        }
      }
      for (int stream = 0; stream < 2; ++stream) {
        while (true) {
          int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()),
                                               stream);
          if (n > 0) {
            (stream == 0 ? out : err).append(buf.data(), static_cast<size_t>(n));
            progressed = true;
            if (out.size() + err.size() > options.maxOutput) break;
            continue;
          }
          if (n == SSH_ERROR) lost = true;
          break;
        }
      }
      if (!progressed && !lost) {
        // Once the remote side has sent EOF, the read calls stop taking packets off the socket;
        // this takes whatever is waiting (exit status, close) without blocking.
        ssh_set_blocking(session_, 0);
        ssh_channel_get_exit_status(ch);
        ssh_set_blocking(session_, 1);
      }
      closed = ssh_channel_is_closed(ch) || !ssh_is_connected(session_);
      if (closed && !lost) {
        // Anything still buffered arrived before the close; take it too.
        for (int stream = 0; stream < 2; ++stream) {
          int n;
          while ((n = ssh_channel_read_nonblocking(
                      ch, buf.data(), static_cast<uint32_t>(buf.size()), stream)) > 0) {
            (stream == 0 ? out : err).append(buf.data(), static_cast<size_t>(n));
          }
        }
      }
    }
    if (out.size() + err.size() > options.maxOutput) {
      if (!closed && !lost) endRemoteRun(marker);
      {
        std::lock_guard lock(mu_);
        ssh_channel_request_send_signal(ch, "KILL");
        releaseChannel(ch, &callbacks);
      }
      return fail(fmt::format("{}: the command's output passed {}, the most one command may "
                              "return; the command was ended, stderr: {}",
                              runPrefix, formatBytes(options.maxOutput),
                              err.substr(0, std::min<size_t>(err.size(), 4096))),
                  ErrorKind::CommandFailed);
    }
    if (closed || lost) break;
    if (cancelRequested()) {
      // The operator gave up on this call: end the command as a time-out would.
      endRemoteRun(marker);
      {
        std::lock_guard lock(mu_);
        ssh_channel_request_send_signal(ch, "KILL");
        releaseChannel(ch, &callbacks);
      }
      return fail(fmt::format("{}: {}, stderr: {}", runPrefix, kCancelledText, err),
                  ErrorKind::Cancelled);
    }
    const auto now = std::chrono::steady_clock::now();
    if (progressed) heard = now;
    if (probe.asking() || now - heard >= limits.quiet) {
      const LinkProbe::Heard answer = probe.poll();
      if (answer == LinkProbe::Heard::Answer) heard = std::chrono::steady_clock::now();
      if (answer == LinkProbe::Heard::LinkLost) {
        lost = true;
        break;
      }
      if (answer == LinkProbe::Heard::Nothing && now - probe.askedAt() >= limits.answer &&
          now - heard >= limits.answer) {
        // Nothing can reach the server now, the kill below included; what the command started
        // there runs on. The connection is given up on.
        silent_ = true;
        {
          // Without blocking: the close must not wait on a socket that takes nothing any more.
          std::lock_guard lock(mu_);
          ssh_set_blocking(session_, 0);
          releaseChannel(ch, &callbacks);
          ssh_set_blocking(session_, 1);
        }
        return fail(
            fmt::format(
                "{}: ssh: the server stopped answering: nothing came back for {} "
                "(the link is cut or the server hangs), stderr: {}",
                runPrefix,
                formatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - heard)), err),
            ErrorKind::Unreachable);
      }
    }
    if (now - start >= timeout) {
      endRemoteRun(marker);
      {
        std::lock_guard lock(mu_);
        ssh_channel_request_send_signal(ch, "KILL");  // a refusal changes nothing: we stop waiting
        releaseChannel(ch, &callbacks);
      }
      return fail(fmt::format("command timeout after {}", formatDuration(timeout)),
                  ErrorKind::Timeout);
    }
    if (!progressed) {
      int fd;
      {
        std::lock_guard lock(mu_);
        fd = ssh_get_fd(session_);
      }
      net::waitReadable({fd}, kPollSlice);
    }
  }

  probe.settle(std::chrono::steady_clock::now() + limits.answer);
  int status = -1;
  {
    std::lock_guard lock(mu_);
    if (!lost && ssh_is_connected(session_)) status = ssh_channel_get_exit_status(ch);
    releaseChannel(ch, &callbacks);
  }
  if (look && !lost && exitSignal.name.empty() && status >= 0) {
    if (status != 0 && err.starts_with(lookSays)) {
      // As the look on its own would have failed: its status and what sudo said.
      const std::string said = err.substr(lookSays.size());
      const auto eol = said.find('\n');
      const std::string lookStatus = said.substr(0, eol);
      std::string lookErr = eol == std::string::npos ? std::string() : said.substr(eol + 1);
      // The shell's capture took the line end of sudo's last line.
      if (!lookErr.empty()) lookErr += '\n';
      look->failed = Error(
          fmt::format("sudo check: Process exited with status {}, stderr: {}", lookStatus, lookErr),
          ErrorKind::CommandFailed);
      return fail(*look->failed);
    }
    look->passed = true;
  }
  std::string cause;
  if (lost) {
    cause = "ssh: session lost while the command ran";
  } else if (!exitSignal.name.empty()) {
    cause = fmt::format("Process exited with signal {}", exitSignal.name);
  } else if (status < 0) {
    cause = "wait: remote command exited without exit status or exit signal";
  } else if (status != 0) {
    cause = fmt::format("Process exited with status {}", status);
  } else {
    return out;
  }
  return fail(fmt::format("{}: {}, stderr: {}", runPrefix, cause, err), ErrorKind::CommandFailed);
}

}  // namespace tesk::ssh
