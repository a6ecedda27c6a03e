// Socket calls the SSH layer needs (waiting, socket pairs, local listeners), kept in one
// platform file. File descriptors are plain ints owned by the caller.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace tesk::ssh::net {

// Waits until one of the descriptors is readable or the timeout passes.
void waitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout);
// Waits until one of `readFds` is readable, one of `writeFds` writable, or the timeout passes.
// Negative descriptors are skipped.
void waitFor(const std::vector<int>& readFds, const std::vector<int>& writeFds,
             std::chrono::milliseconds timeout);
bool isReadable(int fd);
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

// Splits "host:port"; fails on a missing or out-of-range port.
Result<std::pair<std::string, int>> splitHostPort(const std::string& address);

}  // namespace tesk::ssh::net
