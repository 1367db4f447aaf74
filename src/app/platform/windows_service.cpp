#include "app/platform/windows_service.h"

#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "project/http/start.h"
#include "toolkit/base/paths.h"

namespace app {
namespace {

// The name is not checked for a service that has its process to itself; sc.exe's is used.
char g_serviceName[] = "device-ingest";

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
const std::function<int()>* g_program = nullptr;

// The longest a stop may take before the manager gives up on it: the HTTP shutdown
// time-out and the log's drain, with room to spare.
constexpr DWORD kStopWaitHintMs = 30000;

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? kStopWaitHintMs : 0;
  ::SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return ERROR_CALL_NOT_IMPLEMENTED;
  Report(SERVICE_STOP_PENDING);
  // The manager waits for this handler: the stop itself blocks until serving has ended.
  std::thread([] { (void)project::http::ShutdownRunningHttpServer(); }).detach();
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, char**) {
  g_statusHandle = ::RegisterServiceCtrlHandlerExA(g_serviceName, OnControl, nullptr);
  if (g_statusHandle == nullptr) return;
  ::SetCurrentDirectoryA(toolkit::base::GetExecuteFileDirectory().c_str());
  Report(SERVICE_RUNNING);
  const int exitCode = (*g_program)();
  Report(SERVICE_STOPPED, static_cast<DWORD>(exitCode));
}

// The image name of this process's parent, "" when it cannot be told.
std::string ParentImageName() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  std::vector<PROCESSENTRY32> entries;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot, &entry); more != 0; more = ::Process32Next(snapshot, &entry)) {
    entries.push_back(entry);
  }
  ::CloseHandle(snapshot);
  const DWORD self = ::GetCurrentProcessId();
  for (const PROCESSENTRY32& own : entries) {
    if (own.th32ProcessID != self) continue;
    for (const PROCESSENTRY32& parent : entries) {
      if (parent.th32ProcessID == own.th32ParentProcessID) return parent.szExeFile;
    }
  }
  return {};
}

}  // namespace

std::optional<int> RunAsServiceIfStartedByWindows(const std::function<int()>& program) {
  // The service control manager (services.exe) starts services itself. Asking it only then
  // keeps a console start from waiting on it: Wine's answers a stranger only after 10 s.
  if (::_stricmp(ParentImageName().c_str(), "services.exe") != 0) return std::nullopt;
  g_program = &program;
  const SERVICE_TABLE_ENTRYA table[] = {{g_serviceName, ServiceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherA(table) == 0) return std::nullopt;  // a console start
  return 0;
}

}  // namespace app
