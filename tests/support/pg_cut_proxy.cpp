#include "support/pg_cut_proxy.h"

#include <string_view>

namespace test {
namespace {

// The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher
// bits. The bytes 00 00 00 0B give 11.
std::uint32_t BigEndian32(const char* p) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// A query or an answer that is exactly COMMIT: 'Q' from the client, 'C' from the server.
// A "COMMIT" query or its answer; from the client also the end of a COPY (CopyDone), which
// the driver sends in a query that commits once the copy has ended.
bool IsCommit(std::string_view message, bool fromClient) {
  if (fromClient && message == std::string_view("c\0\0\0\4", 5)) return true;
  return message.size() == 5 + 7 && message[0] == (fromClient ? 'Q' : 'C') &&
         message.substr(5) == std::string_view("COMMIT\0", 7);
}

}  // namespace

PgCutProxy::PgCutProxy(std::uint16_t serverPort) : serverPort_(serverPort) {
  listener_ = net::Listen(port_);
  if (listener_ != net::kNoSocket) acceptor_ = std::thread([this] { AcceptLoop(); });
}

PgCutProxy::~PgCutProxy() {
  stopping_.store(true);
  if (acceptor_.joinable()) {
    // Shutting the listening socket down ends a blocked accept on Linux, not on Windows: there
    // a connection of its own wakes the acceptor, which then sees it is stopping.
    net::Shutdown(listener_);
    std::string ignored;
    const net::Socket wake = net::Connect(port_, ignored);
    acceptor_.join();
    if (wake != net::kNoSocket) net::Close(wake);
  }
  {
    // The acceptor has been joined, so neither list can grow any more. Shutting the sockets down
    // ends the pumps' blocked reads, without which the joins below could wait forever.
    std::lock_guard guard(lock_);
    for (net::Socket s : sockets_) net::Shutdown(s);
  }
  for (std::thread& t : threads_) t.join();
  for (net::Socket s : sockets_) net::Close(s);
  if (listener_ != net::kNoSocket) net::Close(listener_);
}

void PgCutProxy::AcceptLoop() {
  for (;;) {
    const net::Socket client = net::Accept(listener_);
    if (client == net::kNoSocket || stopping_.load()) {
      if (client != net::kNoSocket) net::Close(client);
      return;
    }
    std::string error;
    const net::Socket server = net::Connect(serverPort_, error);
    std::lock_guard guard(lock_);
    sockets_.push_back(client);
    if (server == net::kNoSocket) {
      net::Shutdown(client);
      continue;
    }
    sockets_.push_back(server);
    threads_.emplace_back([this, client, server] { Pump(client, server, true); });
    threads_.emplace_back([this, client, server] { Pump(server, client, false); });
  }
}

void PgCutProxy::CloseBoth(net::Socket a, net::Socket b) {
  net::Shutdown(a);
  net::Shutdown(b);
}

// Both directions of several connections may try this at once; the compare-and-exchange lets one
// of them win, so an armed cut takes effect once. A failed exchange overwrites expected, hence the
// local copy.
bool PgCutProxy::Disarm(Cut cut) {
  Cut expected = cut;
  if (!armed_.compare_exchange_strong(expected, Cut::kNone)) return false;
  cuts_.fetch_add(1);
  return true;
}

void PgCutProxy::Pump(net::Socket from, net::Socket to, bool fromClient) {
  std::string pending;
  bool startup = fromClient;  // the client's first message has no type byte
  char chunk[16384];
  for (;;) {
    const long n = net::Recv(from, chunk, sizeof chunk);
    if (n < 0 && net::Interrupted()) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t header = startup ? 4 : 5;
      if (pending.size() < header) break;
      // The length field counts itself but not the type byte: a COMMIT answer carries 11 and takes
      // 1 + 11 = 12 bytes.
      const std::size_t size = (startup ? 0 : 1) + BigEndian32(pending.data() + header - 4);
      if (pending.size() < size) break;
      const std::string_view message(pending.data(), size);
      if (!startup && IsCommit(message, fromClient)) {
        if (Disarm(fromClient ? Cut::kBeforeServer : Cut::kAfterServer)) return CloseBoth(from, to);
        // Set before the forwarding test below, so this answer is itself held back. Silent pumps
        // go on reading and discarding, and so still notice a close.
        if (!fromClient && Disarm(Cut::kFallSilent)) silent_.store(true);
      }
      if (!silent_.load() && !net::SendAll(to, message.data(), message.size())) return CloseBoth(from, to);
      // message points into pending, so the erase must come after its last use.
      pending.erase(0, size);
      startup = false;
    }
  }
  CloseBoth(from, to);
}

}  // namespace test
