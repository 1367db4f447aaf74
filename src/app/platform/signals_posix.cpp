#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>

#include "app/platform/signals.h"
#include "project/http/start.h"
#include "toolkit/crash/recover.h"

namespace app {
namespace {

// Adds sig to the set. Asio installs its handler without SA_RESTART; with it, the signal does
// not make a blocking system call of another thread fail with EINTR, as it did not before.
void Catch(boost::asio::signal_set& signals, int sig) {
  signals.add(sig);
  struct sigaction action {};
  if (::sigaction(sig, nullptr, &action) != 0) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

struct SignalWaiter {
  boost::asio::io_context ioc;
  boost::asio::signal_set signals{ioc};
};

void WaitForSignal(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGHUP) {
      (void)project::http::ReloadRunningHttpServerCertificate();
    } else {
      // Out of the set, both get their default action back, so the next one ends the process at once.
      boost::system::error_code ignored;
      signals.remove(SIGTERM, ignored);
      signals.remove(SIGINT, ignored);
      (void)project::http::ShutdownRunningHttpServer();
    }
    WaitForSignal(signals);
  });
}

}  // namespace

void HandleServiceSignals(bool stop, bool reload) {
  if (!stop && !reload) return;
  auto waiter = std::make_unique<SignalWaiter>();
  if (stop) {
    Catch(waiter->signals, SIGTERM);
    Catch(waiter->signals, SIGINT);
  }
  if (reload) Catch(waiter->signals, SIGHUP);
  WaitForSignal(waiter->signals);
  // The thread owns the waiter and lives as long as the process.
  toolkit::crash::SpawnFunc([waiter = std::move(waiter)] { waiter->ioc.run(); }).detach();
}

}  // namespace app
