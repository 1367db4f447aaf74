// Stop and reload requests to the running service, switched on by the application
// configuration: with stop on, a graceful stop of the HTTP server (requests in flight finish,
// "http.shutdown-timeout"); with reload on, the HTTPS certificate and key loaded again for
// new connections. The work runs on a background thread, never inside a signal handler.
//
// POSIX: the first SIGTERM or SIGINT stops; a second one ends the process at once, as the
// signal would without a handler. SIGHUP reloads.
// Windows: Ctrl-C, Ctrl-Break and closing the console window stop (a second Ctrl-C ends the
// process at once), and so does setting the named event StopEventName(pid) from another
// program; setting ReloadEventName(pid) reloads. The events are made only for what is on.
// Thread safety: call HandleServiceSignals once, on the main thread, during start-up.
#pragma once

#include <string>

namespace app {

void HandleServiceSignals(bool stop, bool reload);

#ifdef _WIN32
// "device-ingest-stop-<pid>" and "device-ingest-reload-<pid>", in the session's namespace.
std::string StopEventName(unsigned long pid);
std::string ReloadEventName(unsigned long pid);
#endif

}  // namespace app
