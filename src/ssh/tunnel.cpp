// Tunnels over a connection: a direct-tcpip channel to host:port whose bytes are pumped to and
// from a local socket on a thread of its own. The jump-host client carries its second SSH
// connection this way (over a socket pair), and local port forwarding pumps each connection a
// Listener accepts. Nothing in a pump blocks, so Close ends every pump within one poll slice
// whatever the local peers do.
// Ownership: StartPump takes the local socket and closes it when the pump ends; a pump keeps its
// connection alive until then. Forward's Listener belongs to the caller.
// Thread-safety: StartPump, Forward and PumpCount may be called from any threads; pumps of one
// connection run side by side and take its mutex only for short non-blocking slices.
#include "ssh/connection.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/net.h"

namespace tesk::ssh {

void Connection::joinPumps() {
  std::vector<Pump> pumps;
  {
    std::lock_guard lock(pumpsMu_);
    pumps.swap(pumps_);
  }
  for (auto& p : pumps) {
    if (p.thread.get_id() == std::this_thread::get_id()) {
      p.thread.detach();
    } else if (p.thread.joinable()) {
      p.thread.join();
    }
  }
}

void Connection::reapFinishedPumps() {
  for (auto it = pumps_.begin(); it != pumps_.end();) {
    if (*it->finished && it->thread.get_id() != std::this_thread::get_id()) {
      // Finished: the join only waits for the thread's last few instructions.
      if (it->thread.joinable()) it->thread.join();
      it = pumps_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Connection::PumpCount() {
  std::lock_guard lock(pumpsMu_);
  reapFinishedPumps();
  return pumps_.size();
}

Status Connection::StartPump(int localFd, const std::string& host, int port, bool untilRemoteEnds) {
  ssh_channel ch = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || stopping_) {
      net::closeFd(localFd);
      return fail("ssh: connection closed", ErrorKind::NotConnected);
    }
    ch = ssh_channel_new(session_);
    if (!ch || ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
      std::string why = ssh_get_error(session_);
      if (ch) ssh_channel_free(ch);
      net::closeFd(localFd);
      return fail(fmt::format("ssh: open direct-tcpip channel to {}:{}: {}", host, port, why),
                  ErrorKind::Unreachable);
    }
  }
  std::lock_guard lock(pumpsMu_);
  reapFinishedPumps();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([self = shared_from_this(), ch, localFd, untilRemoteEnds, finished] {
      self->pump(ch, localFd, untilRemoteEnds);
      *finished = true;
    });
    pumps_.push_back(Pump{std::move(t), std::move(finished)});
  } catch (const std::system_error& e) {
    std::lock_guard sessionLock(mu_);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    net::closeFd(localFd);
    return fail(fmt::format("ssh: cannot start a pump: {}", e.what()));
  }
  return {};
}

void Connection::pump(ssh_channel ch, int localFd, bool untilRemoteEnds) {
  // Nothing here may block: a peer that stops reading (or a far end that stops taking data)
  // only parks its bytes in these buffers, and Close is noticed within one poll slice.
  // Bytes read from one side leave that side's buffer only once the other side took them all,
  // so nothing is ever dropped on a short write.
  net::setNonBlocking(localFd);
  constexpr size_t kChunk = 32768;
  std::vector<char> toRemote, toLocal;
  size_t toRemoteAt = 0, toLocalAt = 0;
  bool localEof = false;   // the local peer sent its end
  bool remoteEof = false;  // the channel sent its end (or failed)
  bool eofSent = false;
  bool broken = false;  // a side failed: nothing more can be delivered
  while (!stopping_ && !broken) {
    bool progressed = false;
    int sessionFd = -1;
    if (!localEof && toRemoteAt == toRemote.size()) {
      toRemote.resize(kChunk);
      long n = net::readSome(localFd, toRemote.data(), toRemote.size());
      toRemote.resize(n > 0 ? static_cast<size_t>(n) : 0);
      toRemoteAt = 0;
      if (n > 0) {
        progressed = true;
      } else if (n != -2) {
        localEof = true;
        progressed = true;
      }
    }
    {
      std::lock_guard lock(mu_);
      sessionFd = ssh_get_fd(session_);
      if (toRemoteAt < toRemote.size()) {
        // Only what the peer's window takes, so the write never waits inside libssh; the rest
        // goes once the window opens again.
        uint32_t window = ssh_channel_window_size(ch);
        if (window > 0) {
          size_t len = std::min<size_t>(window, toRemote.size() - toRemoteAt);
          int w = ssh_channel_write(ch, toRemote.data() + toRemoteAt, static_cast<uint32_t>(len));
          if (w == SSH_ERROR) {
            broken = true;
          } else if (w > 0) {
            toRemoteAt += static_cast<size_t>(w);
            progressed = true;
          }
        }
      }
      if (localEof && toRemoteAt == toRemote.size() && !eofSent && !broken) {
        ssh_channel_send_eof(ch);
        eofSent = true;
      }
      if (!remoteEof && !broken && toLocalAt == toLocal.size()) {
        toLocal.resize(kChunk);
        int n = ssh_channel_read_nonblocking(ch, toLocal.data(),
                                             static_cast<uint32_t>(toLocal.size()), 0);
        toLocal.resize(n > 0 ? static_cast<size_t>(n) : 0);
        toLocalAt = 0;
        if (n > 0) {
          progressed = true;
        } else if (n == SSH_ERROR || n == SSH_EOF || ssh_channel_is_eof(ch) ||
                   ssh_channel_is_closed(ch)) {
          remoteEof = true;
        }
      }
    }
    if (toLocalAt < toLocal.size()) {
      long w = net::writeSome(localFd, toLocal.data() + toLocalAt, toLocal.size() - toLocalAt);
      if (w > 0) {
        toLocalAt += static_cast<size_t>(w);
        progressed = true;
      } else if (w == -1) {
        broken = true;  // the local peer is gone
      }
    }
    const bool remoteDelivered = remoteEof && toLocalAt == toLocal.size();
    const bool localDelivered = localEof && eofSent;
    if (remoteDelivered) break;
    if (localDelivered && !untilRemoteEnds) break;
    if (!progressed) {
      const bool wantLocalInput = !localEof && toRemoteAt == toRemote.size();
      net::waitFor({wantLocalInput ? localFd : -1, sessionFd},
                   {toLocalAt < toLocal.size() ? localFd : -1}, kPollSlice);
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
  net::closeFd(localFd);
}

Result<std::unique_ptr<Listener>> Connection::Forward(const std::string& localAddress,
                                                      const std::string& remoteAddress,
                                                      bool untilRemoteEnds) {
  auto fd = net::listenTcp(localAddress);
  if (!fd)
    return fail(fmt::format("failed to listen on {}: {}", localAddress, fd.error().text()),
                ErrorKind::Io);
  return std::make_unique<Listener>(shared_from_this(), *fd, remoteAddress, untilRemoteEnds);
}

Listener::Listener(std::shared_ptr<Connection> conn, int fd, std::string remote,
                   bool untilRemoteEnds)
    : conn_(std::move(conn)),
      fd_(fd),
      remote_(std::move(remote)),
      untilRemoteEnds_(untilRemoteEnds) {
  thread_ = std::thread([this] { acceptLoop(); });
}

Listener::~Listener() { Close(); }

std::string Listener::Address() const { return net::localAddress(fd_); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  net::closeFd(fd_);
}

void Listener::acceptLoop() {
  auto hp = net::splitHostPort(remote_);
  while (!closed_) {
    net::waitReadable({fd_}, std::chrono::milliseconds(50));
    int c = net::acceptNonBlocking(fd_);
    if (c < 0) continue;
    if (!hp) {
      net::closeFd(c);
      continue;
    }
    // A channel that cannot be opened just drops this one local connection.
    (void)conn_->StartPump(c, hp->first, hp->second, untilRemoteEnds_);
  }
}

}  // namespace tesk::ssh
