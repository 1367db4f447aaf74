// Process signals of the running service, switched on by the application configuration.
//
// With stop on, the first SIGTERM or SIGINT asks the running HTTP server to stop gracefully
// (requests in flight finish, "http.shutdown-timeout"); a second one ends the process at
// once, as the signal would without a handler. With reload on, SIGHUP reloads the HTTPS
// certificate and key for new connections. A boost::asio::signal_set hands the signals to a
// background thread that does the work, so nothing unsafe runs inside a signal handler.
// Thread safety: call once, on the main thread, during start-up.
#pragma once

namespace app {

void HandleServiceSignals(bool stop, bool reload);

}  // namespace app
