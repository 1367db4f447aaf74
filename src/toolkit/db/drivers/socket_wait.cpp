/*
 * Waits for one socket to become ready and shuts it down, with one pair of functions per platform
 * behind the same signatures. Both waits fold errors into the readable flag, so a broken
 * connection ends the wait instead of running into the time-out.
 */
#include "toolkit/db/drivers/socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <system_error>

namespace toolkit::db::drivers {

#ifdef _WIN32

std::pair<SocketReadiness, toolkit::base::Error> WaitSocket(int socket, bool read, bool write, int timeoutMs) {
  const auto handle = static_cast<SOCKET>(socket);
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (read) FD_SET(handle, &readable);
  FD_SET(handle, &failed);  // a refused or failed connect shows here
  if (write) FD_SET(handle, &writable);
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int n = ::select(0, &readable, &writable, &failed, &limit);
  if (n == SOCKET_ERROR) {
    return {{}, toolkit::base::Error(std::system_category().message(::WSAGetLastError()))};
  }
  // select leaves only the ready handles in the sets, so after a time-out both tests are false.
  const bool input = FD_ISSET(handle, &readable) || FD_ISSET(handle, &failed);
  return {{n > 0, input}, toolkit::base::Error()};
}

void ShutdownSocket(int socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

#else

std::pair<SocketReadiness, toolkit::base::Error> WaitSocket(int socket, bool read, bool write, int timeoutMs) {
  pollfd entry{socket, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  const int n = ::poll(&entry, 1, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return {};
    return {{}, toolkit::base::Error(std::generic_category().message(errno))};
  }
  // poll reports POLLERR and POLLHUP unasked, so a wait for output alone can also come back
  // readable.
  return {{n > 0, (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0}, toolkit::base::Error()};
}

void ShutdownSocket(int socket) { ::shutdown(socket, SHUT_RDWR); }

#endif

}  // namespace toolkit::db::drivers
