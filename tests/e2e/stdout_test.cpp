// What the service writes to its standard output when that is a terminal and when it is not:
// the binary with its standard output on a pseudo-terminal or on a pipe, read to the end.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <chrono>
#include <mutex>
#include <thread>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"

namespace {

using e2e::IngestService;

#ifndef _WIN32
// The service of a prepared folder, its standard output on a raw pseudo-terminal (so LF
// stays LF) or on a pipe, its standard error in the folder's stderr.txt. A thread reads the
// output until the service ends; the destructor kills it.
class ServiceWithStdout {
 public:
  ServiceWithStdout(const IngestService& service, bool terminal) {
    int readEnd = -1, writeEnd = -1;
    if (terminal) {
      termios raw{};
      cfmakeraw(&raw);
      if (::openpty(&readEnd, &writeEnd, nullptr, &raw, nullptr) != 0) return;
    } else {
      int fds[2];
      if (::pipe(fds) != 0) return;
      readEnd = fds[0];
      writeEnd = fds[1];
    }
    const std::string folder = service.Folder();
    const std::string errPath = folder + "/stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::chdir(folder.c_str()) != 0 || err < 0) ::_exit(127);
      ::dup2(writeEnd, 1);
      ::dup2(err, 2);
      ::close(readEnd);
      ::execl(INGEST_BINARY, INGEST_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Only the child holds the writing end now, so reading ends when the child does.
    ::close(writeEnd);
    reader_ = std::thread([this, readEnd] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        std::lock_guard guard(lock_);
        output_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(readEnd);
    });
  }
  ~ServiceWithStdout() { Stop(); }
  ServiceWithStdout(const ServiceWithStdout&) = delete;
  ServiceWithStdout& operator=(const ServiceWithStdout&) = delete;

  bool Started() const { return pid_ > 0; }

  // Ends the service and returns everything it wrote to its standard output.
  std::string Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard guard(lock_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string output_;
};

// Waits until the service accepts connections on port.
bool Accepting(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (test::HttpClient(port, false, std::chrono::seconds(1)).Connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
#endif

TEST(StdoutTest, AnEmptyLinePerCodeZeroRequestOnlyOnATerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "starts the service by fork with its standard output on a pseudo-terminal (openpty) or a pipe; "
                  "not ported to Windows";
#else
  struct Case {
    const char* name;
    bool terminal;
    int emptyLines;
  };
  const Case cases[] = {{"terminal", true, 2}, {"pipe", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestService service;
    std::string reason;
    auto db = e2e::TestDatabase::Make(e2e::AllBackends()[0], service.Folder(), reason);
    ASSERT_TRUE(db) << reason;
    ASSERT_FALSE(db->ApplySchema());
    service.WriteDatasourceFile(db->DatasourceFile());

    ServiceWithStdout running(service, c.terminal);
    ASSERT_TRUE(running.Started());
    ASSERT_TRUE(Accepting(service.Port()));
    for (const std::string& body :
         {e2e::DataBody("0010:temp\nt:21.5\nh:40.2"), std::string("{}"), std::string("{\"data\":")}) {
      ASSERT_TRUE(service.Post(body)) << body;
    }
    const std::string output = running.Stop();
    EXPECT_EQ(e2e::EmptyLines(output), c.emptyLines) << output;
    EXPECT_EQ(db->CountRows(), 1);
  }
#endif
}

}  // namespace
