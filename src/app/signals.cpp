/*
 * Hands signals to an ordinary thread through a pipe. The handler writes the signal number as one
 * byte; a detached thread reads it and calls the HTTP server. The pipe must exist before a handler
 * is installed.
 */
#include "app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "project/http/start.h"
#include "toolkit/crash/recover.h"

namespace app {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_stopSignals{0};

void OnSignal(int sig) {
  // SIGTERM and SIGINT share the count: the first sees 0 and goes on to the pipe, a second of
  // either sees 1.
  if ((sig == SIGTERM || sig == SIGINT) && g_stopSignals.fetch_add(1) > 0) {
    ::signal(sig, SIG_DFL);  // the second stop request ends the process at once
    ::raise(sig);
    return;
  }
  // The interrupted code may be about to read errno, which write can change.
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = savedErrno;
}

void Install(int sig) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

void Serve() {
  unsigned char sig = 0;
  for (;;) {
    ssize_t n = ::read(g_pipe[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (sig == SIGHUP)
      (void)project::http::ReloadRunningHttpServerCertificate();
    else
      (void)project::http::ShutdownRunningHttpServer();
  }
}

}  // namespace

void HandleServiceSignals(bool stop, bool reload) {
  if ((!stop && !reload) || ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  toolkit::crash::SpawnFunc(Serve).detach();  // lives as long as the process
  if (stop) {
    Install(SIGTERM);
    Install(SIGINT);
  }
  if (reload) Install(SIGHUP);
}

}  // namespace app
