#include "support/pg_cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace test {
namespace {

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t BigEndian32(const char* p) {
  std::uint32_t value = 0;
  std::memcpy(&value, p, 4);
  return ntohl(value);
}

// A query or an answer that is exactly COMMIT: 'Q' from the client, 'C' from the server.
bool IsCommit(std::string_view message, bool fromClient) {
  return message.size() == 5 + 7 && message[0] == (fromClient ? 'Q' : 'C') &&
         message.substr(5) == std::string_view("COMMIT\0", 7);
}

}  // namespace

PgCutProxy::PgCutProxy(std::uint16_t serverPort) : serverPort_(serverPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

PgCutProxy::~PgCutProxy() {
  stopping_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard guard(lock_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void PgCutProxy::AcceptLoop() {
  for (;;) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0 || stopping_.load()) {
      if (client >= 0) ::close(client);
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(serverPort_);
    std::lock_guard guard(lock_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    threads_.emplace_back([this, client, server] { Pump(client, server, true); });
    threads_.emplace_back([this, client, server] { Pump(server, client, false); });
  }
}

void PgCutProxy::CloseBoth(int a, int b) {
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

void PgCutProxy::Pump(int from, int to, bool fromClient) {
  std::string pending;
  bool startup = fromClient;  // the client's first message has no type byte
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t header = startup ? 4 : 5;
      if (pending.size() < header) break;
      const std::size_t size = (startup ? 0 : 1) + BigEndian32(pending.data() + header - 4);
      if (pending.size() < size) break;
      const std::string_view message(pending.data(), size);
      const Cut cut = fromClient ? Cut::kBeforeServer : Cut::kAfterServer;
      if (!startup && IsCommit(message, fromClient)) {
        Cut expected = cut;
        if (armed_.compare_exchange_strong(expected, Cut::kNone)) {
          cuts_.fetch_add(1);
          return CloseBoth(from, to);
        }
      }
      if (!SendAll(to, message.data(), message.size())) return CloseBoth(from, to);
      pending.erase(0, size);
      startup = false;
    }
  }
  CloseBoth(from, to);
}

}  // namespace test
