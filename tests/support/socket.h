// Plain TCP sockets on 127.0.0.1 for the tests' own clients and proxies, the same calls on
// POSIX and on Windows (Winsock, started on first use). Sockets are not inherited by child
// processes; sending to a closed peer fails instead of raising SIGPIPE.
// Errors: Connect and Listen give kNoSocket with the reason; Send and Recv give -1, and
// ErrorText() then says why. Thread safety: any thread; one socket is used by one thread at a
// time, but for Shutdown, which may end another thread's blocked Recv.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace test::net {

#ifdef _WIN32
using Socket = std::uintptr_t;  // Winsock's SOCKET
inline constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// A connected socket to 127.0.0.1:port with TCP_NODELAY; kNoSocket with error set on failure.
Socket Connect(std::uint16_t port, std::string& error);
// A socket listening on a free port of 127.0.0.1, which port receives; kNoSocket on failure.
Socket Listen(std::uint16_t& port);
// The next connection of a listening socket; kNoSocket once the listener is shut down.
Socket Accept(Socket listener);
// Reads and writes give up after timeout.
void SetTimeouts(Socket socket, std::chrono::milliseconds timeout);
// Bytes sent (at least one) or -1; bytes received, 0 at end of stream, or -1.
long Send(Socket socket, const char* data, std::size_t size);
long Recv(Socket socket, char* data, std::size_t size);
// Sends everything; false on the first failure.
bool SendAll(Socket socket, const char* data, std::size_t size);
// The last call failed because a signal interrupted it (POSIX); try again.
bool Interrupted();
// The last call failed because the peer reset the connection.
bool ResetByPeer();
// What made the last call fail: the system's code (errno, or Winsock's) and its words. The code
// is 0 after ClearError when the calls since then did not fail.
int ErrorCode();
void ClearError();
std::string ErrorText();
// Ends the sending direction, or both.
void ShutdownWrite(Socket socket);
void Shutdown(Socket socket);
// Closes with a reset (RST) instead of an orderly end of stream.
void Reset(Socket socket);
void Close(Socket socket);

}  // namespace test::net
