#include <windows.h>

#include <atomic>
#include <string>

#include "app/platform/signals.h"
#include "project/http/start.h"
#include "toolkit/crash/recover.h"

namespace app {
namespace {

HANDLE g_stopEvent = nullptr;
std::atomic<bool> g_stopAsked{false};

// The system ends the process once the handler of a console close returns; a graceful stop
// (the HTTP shutdown time-out and the log's drain) fits in the time it allows before that.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // The second one is left to the default handler, which ends the process at once.
      if (g_stopAsked.exchange(true)) return FALSE;
      ::SetEvent(g_stopEvent);
      if (event == CTRL_CLOSE_EVENT) ::Sleep(kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

HANDLE MakeEvent(const std::string& name) { return ::CreateEventA(nullptr, FALSE, FALSE, name.c_str()); }

// Waits for the stop and reload events; a stop is acted on once.
void WaitForEvents(HANDLE stop, HANDLE reload) {
  bool stopped = false;
  for (;;) {
    HANDLE waits[2];
    DWORD count = 0;
    if (stop != nullptr && !stopped) waits[count++] = stop;
    if (reload != nullptr) waits[count++] = reload;
    if (count == 0) return;
    const DWORD which = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (which >= WAIT_OBJECT_0 + count) return;
    if (waits[which - WAIT_OBJECT_0] == reload) {
      (void)project::http::ReloadRunningHttpServerCertificate();
    } else {
      stopped = true;
      g_stopAsked.store(true);
      (void)project::http::ShutdownRunningHttpServer();
    }
  }
}

}  // namespace

std::string StopEventName(unsigned long pid) { return "device-ingest-stop-" + std::to_string(pid); }
std::string ReloadEventName(unsigned long pid) { return "device-ingest-reload-" + std::to_string(pid); }

void HandleServiceSignals(bool stop, bool reload) {
  if (!stop && !reload) return;
  const DWORD pid = ::GetCurrentProcessId();
  HANDLE stopEvent = stop ? MakeEvent(StopEventName(pid)) : nullptr;
  HANDLE reloadEvent = reload ? MakeEvent(ReloadEventName(pid)) : nullptr;
  if (stopEvent != nullptr) {
    g_stopEvent = stopEvent;
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  }
  // The thread and the events live as long as the process.
  toolkit::crash::SpawnFunc([stopEvent, reloadEvent] { WaitForEvents(stopEvent, reloadEvent); }).detach();
}

}  // namespace app
