// The service as a Windows service: registered with sc.exe, started and stopped by the
// service control manager (README, "Windows").
//
// RunAsServiceIfStartedByWindows returns nothing when the process was not started by the
// service control manager (its parent is not services.exe, or it does not take the process
// as its service): the caller runs as a console program. Otherwise it runs program on the service's
// thread with the executable's folder as working folder (a service starts in the system
// folder, and the SQLite file and log/ are relative), reports the service running, turns a
// stop or a system shutdown into a graceful stop of the HTTP server, and returns program's
// exit code once the service has stopped.
// Thread safety: call once, from main.
#pragma once

#include <functional>
#include <optional>

namespace app {

std::optional<int> RunAsServiceIfStartedByWindows(const std::function<int()>& program);

}  // namespace app
