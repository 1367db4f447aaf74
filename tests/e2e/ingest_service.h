// The built device-ingest binary for end-to-end tests: run in a temporary folder with real
// configuration files, listening on a free port of 127.0.0.1, killed when the object dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace e2e {

inline constexpr std::string_view kIngestPath = "/modbus/data/post";

// How long a run of the binary that ends by itself may take; Wine starts and ends processes
// more slowly than Windows does.
#ifdef _WIN32
inline constexpr std::chrono::seconds kRunEnds{30};
#else
inline constexpr std::chrono::seconds kRunEnds{10};
#endif

// A port of 127.0.0.1 that nobody listens on right now.
std::uint16_t FreePort();
// {"data":"<text>"} with the text escaped as a JSON string.
std::string DataBody(std::string_view data);
// A datasource file holding one datasource; drivername is left out when empty.
std::string DatasourceFile(std::string_view id, std::string_view drivername, std::string_view connstring);
// The number of lines of out that are empty (a lone LF).
int EmptyLines(std::string_view out);
// The fatal dump file of a run in folder (crash capture makes it the process's standard
// error): the only file in log/ whose name ends in "-fatal-dump.log"; "" when there is none.
std::string FatalDump(const std::string& folder);

class IngestService {
 public:
  // The folder and its app.config.json (address and sid offset); no datasource file yet.
  explicit IngestService(std::int64_t sidOffset = 0);
  IngestService(const IngestService&) = delete;
  IngestService& operator=(const IngestService&) = delete;

  const std::string& Folder() const { return folder_.Path(); }
  std::uint16_t Port() const { return port_; }
  // Writes datasource.config.json into the folder.
  void WriteDatasourceFile(std::string_view text) const;
  // Rewrites app.config.json: the address, the sid offset, then the given members of "http"
  // and of the top level (each a JSON member list such as "\"a\":1,\"b\":2", or empty).
  void WriteAppConfig(std::string_view httpMembers, std::string_view topMembers = {}) const;

  // Starts the binary, through launcher when given (a command that runs the program named
  // after it, such as {"prlimit", "--nofile=128", "--"}), and waits until it accepts
  // connections; false when it does not.
  bool Start(std::vector<std::string> launcher = {});
  // POSTs body to the ingestion path on a new connection, with headers besides its
  // Content-Type.
  std::optional<test::HttpResponse> Post(std::string_view body, const test::HeaderList& headers = {}) const;
  // The value of an unlabelled sample of the metrics page at "/metrics" (http.metrics-path);
  // nullopt when the page or the sample is missing.
  std::optional<double> Metric(const std::string& name) const;
  // The service's standard output, and its standard output and standard error together.
  std::string Stdout() const;
  std::string Logs() const;
  // The running binary (after Start): stop, reload, kill, exit status.
  test::Process& Running() const { return *process_; }
  // True once Logs() holds text; the logger writes in the background, so this waits a few
  // seconds for it.
  bool LogsContain(std::string_view text) const;
  // The same for the log files that a log.xml of the folder makes: true once a file of log/
  // whose name ends with suffix holds text.
  bool LogFileContains(std::string_view suffix, std::string_view text) const;

 private:
  test::TempDir folder_;
  std::uint16_t port_;
  std::int64_t sidOffset_;
  std::unique_ptr<test::Process> process_;
};

}  // namespace e2e
