// A TCP proxy on 127.0.0.1 in front of a PostgreSQL server that can break one connection at
// its COMMIT, for tests of a commit whose answer never arrives.
//
// It forwards whole protocol messages both ways. Armed with kBeforeServer, the next client
// "COMMIT" query, or end of a COPY (sent in a query that commits after it), is not forwarded; with kAfterServer, the query reaches the server and its
// "COMMIT" answer is not forwarded. Either way both sides of that connection are then closed
// and the proxy disarms. Armed with kFallSilent, the next "COMMIT" answer is held back and
// from then on the proxy forwards nothing on any connection, old or new, as if the server
// were frozen after committing; connections close as their clients close them.
// Clients must not ask for TLS or GSS encryption (sslmode=disable
// gssencmode=disable), so that every message after the startup packet is framed.
// Thread safety: Arm and Cuts from any thread; the destructor closes everything and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace test {

class PgCutProxy {
 public:
  enum class Cut { kNone, kBeforeServer, kAfterServer, kFallSilent };

  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:serverPort.
  explicit PgCutProxy(std::uint16_t serverPort);
  ~PgCutProxy();
  PgCutProxy(const PgCutProxy&) = delete;
  PgCutProxy& operator=(const PgCutProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  void Arm(Cut cut) { armed_.store(cut); }
  // How many connections were cut so far.
  int Cuts() const { return cuts_.load(); }

 private:
  void AcceptLoop();
  // Forwards from one socket to the other until either closes; fromClient: the client's side.
  void Pump(net::Socket from, net::Socket to, bool fromClient);
  void CloseBoth(net::Socket a, net::Socket b);
  // Whether cut was armed; it is disarmed and counted then.
  bool Disarm(Cut cut);

  std::uint16_t serverPort_;
  std::uint16_t port_ = 0;
  net::Socket listener_ = net::kNoSocket;
  std::atomic<Cut> armed_{Cut::kNone};
  std::atomic<int> cuts_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<net::Socket> sockets_;  // every socket opened, shut down at the end
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test
