// The service registered with the Windows service control manager, as sc.exe does it: started
// by the manager, it works in its executable's folder, stores what collectors post and stops
// gracefully when asked. Windows only (under Wine here).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The state the service reaches within deadline, or the last one seen.
DWORD AwaitState(SC_HANDLE service, DWORD wanted, std::chrono::milliseconds deadline, SERVICE_STATUS& status) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (::QueryServiceStatus(service, &status) != 0 && status.dwCurrentState != wanted &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  return status.dwCurrentState;
}

TEST(WindowsServiceTest, StartedByTheServiceManagerItStoresWhatIsPostedAndStopsGracefully) {
  e2e::IngestService folder;
  std::string reason;
  auto db = e2e::TestDatabase::Make(e2e::AllBackends().front(), folder.Folder(), reason);
  ASSERT_TRUE(db) << reason;
  ASSERT_FALSE(db->ApplySchema());
  folder.WriteDatasourceFile(db->DatasourceFile());
  // Its configuration and database are found beside the executable, as an admin installs it.
  const std::filesystem::path exe = std::filesystem::path(folder.Folder()) / "device-ingest.exe";
  std::filesystem::copy_file(INGEST_BINARY, exe);

  ServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager) << ::GetLastError();
  const std::string name = "device-ingest-test-" + std::to_string(test::CurrentProcessId());
  ServiceHandle service(::CreateServiceA(
      manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, ("\"" + exe.string() + "\"").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service) << ::GetLastError();
  struct Unregister {
    SC_HANDLE service;
    ~Unregister() {
      SERVICE_STATUS status{};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      ::DeleteService(service);
    }
  } unregister{service.get()};

  ASSERT_NE(::StartServiceA(service.get(), 0, nullptr), 0) << ::GetLastError();
  SERVICE_STATUS status{};
  ASSERT_EQ(AwaitState(service.get(), SERVICE_RUNNING, 30s, status), static_cast<DWORD>(SERVICE_RUNNING));

  std::optional<test::HttpResponse> reply;
  for (auto end = std::chrono::steady_clock::now() + 30s; !reply && std::chrono::steady_clock::now() < end;) {
    reply = folder.Post(e2e::DataBody("0010:temp\nt:21.5\nh:40.2\n0011:temp\nt:22.0\nh:41.0"));
    if (!reply) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(reply) << "the service never accepted a connection";
  EXPECT_EQ(reply->body, R"({"code":0})");
  EXPECT_EQ(db->CountRows(), 2);
  // Crash capture opened its dump file in the executable's folder, not the system folder
  // the manager starts services in.
  EXPECT_NE(e2e::FatalDump(folder.Folder()), "");

  ASSERT_NE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status), 0) << ::GetLastError();
  ASSERT_EQ(AwaitState(service.get(), SERVICE_STOPPED, 30s, status), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_FALSE(folder.Post(e2e::DataBody("0012:temp\nt:1\nh:2")));
}

}  // namespace
