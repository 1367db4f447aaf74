// A tiny server for load tests: "/" answers {"code":0} through the request record, the way
// the service's handler replies, from an asynchronous handler that sends at once on the
// connection's I/O thread. Runs until SIGINT or SIGTERM.
//   http_bench_server <host:port> [io-threads] [workers]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "project/http/http_rec.h"
#include "project/http/server/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port [io-threads] [workers]\n", argv[0]);
    return 2;
  }
  // The stop signals are taken by the waiting thread below, never by the server's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  project::http::ServeMux mux;
  mux.HandleAsync(
      "/", [](project::http::ResponseWriter& w, const project::http::Request& r, project::http::ReplyLater reply) {
        project::http::HttpRec rec = project::http::NewHttpRec(w, r);
        (void)rec.DecodeRequestBodyAsJSON();  // a trivial handler answers 0 whatever came
        rec.ResponseJSONValues("code", 0);
        reply.Send();
      });
  project::http::ServerOptions options;
  options.Addr = argv[1];
  options.Router = &mux;
  if (argc > 2) options.IOThreads = std::atoi(argv[2]);
  if (argc > 3) options.Workers = std::atoi(argv[3]);
  project::http::Server server(options);
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Close();
  });
  auto err = server.Serve();
  kill(getpid(), SIGTERM);  // wakes the stopper when serving ended by itself
  stopper.join();
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 0;
}
