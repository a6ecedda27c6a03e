// The network seam: waiting on sockets, socket pairs, local listeners, reads and writes that
// report "nothing yet" apart from "gone", and host-name resolution through the system's resolver,
// declared without naming a system. One implementation file per system beside it
// (net_posix.cpp). Descriptors are plain ints owned by the caller and given back with closeFd.
// Safe to call from several threads (no shared state).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tesk::net {

// Waits until one of the descriptors is readable or the timeout passes.
void waitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout);
// Waits until one of `readFds` is readable, one of `writeFds` writable, or the timeout passes.
// Negative descriptors are skipped.
void waitFor(const std::vector<int>& readFds, const std::vector<int>& writeFds,
             std::chrono::milliseconds timeout);
bool isReadable(int fd);
// True when the peer of a connected stream socket has closed or reset it, as far as can be told
// without sending anything: the end of the stream (or an error) is what is waiting to be read.
// Data waiting, or nothing, counts as open.
bool peerClosed(int fd);
void setNonBlocking(int fd);

Result<std::pair<int, int>> socketPair();
// Listens on "host:port" (port 0 picks a free one). Returns the descriptor.
Result<int> listenTcp(const std::string& address);
// The "host:port" a listening descriptor is bound to.
std::string localAddress(int fd);
// -1 when nothing is pending or accepting failed.
int acceptNonBlocking(int listenFd);

// >0 bytes read, 0 end of stream, -1 error, -2 nothing yet on a non-blocking descriptor.
long readSome(int fd, char* buf, size_t n);
// >0 bytes written, -2 no room yet on a non-blocking descriptor, -1 error (peer gone).
long writeSome(int fd, const char* buf, size_t n);
void shutdownWrite(int fd);
void closeFd(int fd);

// Splits "host:port"; fails on a missing or out-of-range port. The same on every system.
Result<std::pair<std::string, int>> splitHostPort(const std::string& address);

// The system's resolver: the addresses of `name` (IPv4 and IPv6) as texts, in the resolver's
// order, each once. No time limit of its own. A name that does not exist is an Unreachable error
// carrying the resolver's own text.
Result<std::vector<std::string>> lookupHost(const std::string& name);

}  // namespace tesk::net
