// Waiting on the socket of a database client library (libpq's PQsocket), the same on POSIX
// (poll) and Windows (select, which unlike WSAPoll also reports a refused connect).
//
// Errors: WaitSocket gives the platform's text when the wait itself fails; an interrupted
// wait is no error, just nothing ready. ShutdownSocket ignores errors.
// Thread safety: any thread, on a socket that no other thread waits on.
#pragma once

#include <utility>

#include "toolkit/base/error.h"

namespace toolkit::db::drivers {

struct SocketReadiness {
  bool ready = false;     // anything asked for happened before the time-out
  bool readable = false;  // input, an error or a hang-up is there to be read
};

// Waits until socket has input (with read) or can take output (with write), at most timeoutMs.
std::pair<SocketReadiness, toolkit::base::Error> WaitSocket(int socket, bool read, bool write, int timeoutMs);

// Shuts both directions of socket, so that the peer sees the connection end.
void ShutdownSocket(int socket);

}  // namespace toolkit::db::drivers
