/*
 * Wraps the system's socket calls so that callers see one handle type, one failure value and one
 * set of error queries on both platforms. Connect and Listen both start from NewSocket and a
 * loopback address; SendAll repeats Send until the data is gone. The error functions read the
 * system's last error code, so they must be asked right after the failing call, before another
 * call can change it.
 */
#include "support/socket.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace test::net {
namespace {

#ifdef _WIN32
// Winsock counts its users: started once for the test process, never cleaned up.
bool Started() {
  // A local static is initialised once even when several threads arrive together, and later calls
  // get the stored result.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET Native(Socket socket) { return static_cast<SOCKET>(socket); }
#else
bool Started() { return true; }
int Native(Socket socket) { return socket; }
#endif

// Port and address are stored in network byte order, hence htons and htonl.
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Socket NewSocket() {
  if (!Started()) return kNoSocket;
#ifdef _WIN32
  // Overlapped, as socket() makes them: without it Windows ignores SO_RCVTIMEO and SO_SNDTIMEO.
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
#else
  // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec could
  // pass the descriptor on. A failure is already -1, which is kNoSocket here.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

}  // namespace

Socket Connect(std::uint16_t port, std::string& error) {
  const Socket s = NewSocket();
  if (s == kNoSocket) {
    error = "socket: " + ErrorText();
    return kNoSocket;
  }
  const sockaddr_in address = Loopback(port);
  if (::connect(Native(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The text is taken before Close, which may itself change the last error.
    error = "connect: " + ErrorText();
    Close(s);
    return kNoSocket;
  }
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  int one = 1;
  ::setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

Socket Listen(std::uint16_t& port) {
  const Socket s = NewSocket();
  if (s == kNoSocket) return kNoSocket;
  // Port 0 lets the system pick a free port; getsockname then reads the choice back into address.
  // port is written only when all three calls succeed.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(Native(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Native(s), 64) != 0 || ::getsockname(Native(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Close(s);
    return kNoSocket;
  }
  port = ntohs(address.sin_port);
  return s;
}

// The accepted socket needs its own protection against inheritance: Windows clears the flag in a
// second step, accept4 sets close-on-exec in the same call.
Socket Accept(Socket listener) {
#ifdef _WIN32
  const SOCKET s = ::accept(Native(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// Windows takes a count of milliseconds, POSIX a timeval. A timeout of zero means waiting without
// limit on both.
void SetTimeouts(Socket socket, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(Native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(Native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder below a second, in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

long Send(Socket socket, const char* data, std::size_t size) {
#ifdef _WIN32
  // Winsock takes the length as an int, so one call is capped at 1 << 30 bytes; a larger buffer is
  // sent in part and the caller continues from the returned count.
  const int n = ::send(Native(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
#else
  return ::send(socket, data, size, MSG_NOSIGNAL);
#endif
}

long Recv(Socket socket, char* data, std::size_t size) {
#ifdef _WIN32
  const int n = ::recv(Native(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
#else
  return ::recv(socket, data, size, 0);
#endif
}

// A send may accept only part of the data, so the pointer and size advance by what was taken. An
// interrupted call is repeated, but a time-out counts as failure, and some bytes may have gone out
// by then. Size 0 succeeds without a call.
bool SendAll(Socket socket, const char* data, std::size_t size) {
  while (size > 0) {
    const long n = Send(socket, data, size);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

#ifdef _WIN32
bool Interrupted() { return false; }

bool ResetByPeer() { return ::WSAGetLastError() == WSAECONNRESET; }

int ErrorCode() { return ::WSAGetLastError(); }

void ClearError() { ::WSASetLastError(0); }

std::string ErrorText() {
  const int code = ::WSAGetLastError();
  char text[512] = "";
  ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0,
                   text, sizeof text, nullptr);
  // System messages end in a line break, which is trimmed so the code can follow on the same line.
  // A code without a text gives, for example, "error (10054)".
  std::string out = text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return (out.empty() ? "error" : out) + " (" + std::to_string(code) + ")";
}

void ShutdownWrite(Socket socket) { ::shutdown(Native(socket), SD_SEND); }
void Shutdown(Socket socket) { ::shutdown(Native(socket), SD_BOTH); }
void Close(Socket socket) { ::closesocket(Native(socket)); }
#else
bool Interrupted() { return errno == EINTR; }

bool ResetByPeer() { return errno == ECONNRESET; }

int ErrorCode() { return errno; }

void ClearError() { errno = 0; }

std::string ErrorText() { return std::strerror(errno); }

void ShutdownWrite(Socket socket) { ::shutdown(socket, SHUT_WR); }
void Shutdown(Socket socket) { ::shutdown(socket, SHUT_RDWR); }
void Close(Socket socket) { ::close(socket); }
#endif

void Reset(Socket socket) {
  linger abort{};
  abort.l_onoff = 1;
  // Lingering switched on with a time of zero makes the close drop unsent data and send a reset,
  // so the option must be set before Close.
  abort.l_linger = 0;
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  Close(socket);
}

}  // namespace test::net
