/*
 * Runs the service binary in a temporary folder and talks to it as a client would. Constructing
 * the object picks a port and writes app.config.json; a test may then rewrite that file or add a
 * datasource file before Start, which launches the process and polls the port until it accepts a
 * connection. Post and Metric use a new client for each call. The log queries read what the
 * process has written so far and poll where the text may come late.
 */
#include "e2e/ingest_service.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/socket.h"

namespace e2e {

// The kernel does not hand the port out again at once.
std::uint16_t FreePort() {
  // Port 0 asks the system to choose. The listener is closed again because the binary has to bind
  // the port itself.
  std::uint16_t port = 0;
  const test::net::Socket listener = test::net::Listen(port);
  if (listener == test::net::kNoSocket) throw std::runtime_error("no free port");
  test::net::Close(listener);
  return port;
}

namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string DataBody(std::string_view data) { return "{\"data\":" + JsonString(data) + "}"; }

std::string DatasourceFile(std::string_view id, std::string_view drivername, std::string_view connstring) {
  std::string entry = "{\"id\":" + JsonString(id) + ",\"connstring\":" + JsonString(connstring);
  if (!drivername.empty()) entry += ",\"drivername\":" + JsonString(drivername);
  return "{\"datasource\":[" + entry + "}]}";
}

int EmptyLines(std::string_view out) {
  int n = 0;
  // start is the first character after the previous LF, so an LF found right there ends an empty
  // line: "a\n\nb\n" gives 1. Text after the last LF is not counted.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string_view::npos; start = end + 1) {
    if (end == start) ++n;
  }
  return n;
}

IngestService::IngestService(std::int64_t sidOffset) : port_(FreePort()), sidOffset_(sidOffset) { WriteAppConfig({}); }

// The members are inserted as they are, so they must be valid JSON without a leading or trailing
// comma. Each call replaces the whole file, so members given earlier are gone unless passed again.
void IngestService::WriteAppConfig(std::string_view httpMembers, std::string_view topMembers) const {
  std::ofstream out(Folder() + "/app.config.json");
  out << "{\"http\":{\"addr\":\"127.0.0.1:" << port_ << "\"";
  if (!httpMembers.empty()) out << "," << httpMembers;
  out << "},\"sid-offset\":" << sidOffset_;
  if (!topMembers.empty()) out << "," << topMembers;
  out << "}";
}

void IngestService::WriteDatasourceFile(std::string_view text) const {
  std::ofstream(Folder() + "/datasource.config.json") << text;
}

std::string FatalDump(const std::string& folder) {
  std::string found;
  // log/ must exist, as this form of directory_iterator throws when it cannot open the folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/log")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("device-ingest-") && name.ends_with("-fatal-dump.log")) found = entry.path().string();
  }
  return found;
}

bool IngestService::Start(std::vector<std::string> launcher) {
  if (launcher.empty()) {
    process_ = std::make_unique<test::Process>(INGEST_BINARY, Folder());
  } else {
    const std::string program = launcher.front();
    launcher.erase(launcher.begin());
    // The binary goes last: {"prlimit", "--nofile=128", "--"} runs prlimit with the arguments
    // --nofile=128, -- and the binary.
    launcher.push_back(INGEST_BINARY);
    process_ = std::make_unique<test::Process>(program, Folder(), std::move(launcher));
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunEnds + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (test::HttpClient(port_, false, std::chrono::seconds(1)).Connected()) return true;
    // This wait is also the pause between two connection attempts. On false process_ stays set, so
    // Logs can still be read.
    if (process_->Wait(std::chrono::milliseconds(20))) return false;  // it ended
  }
  return false;
}

std::optional<test::HttpResponse> IngestService::Post(std::string_view body, const test::HeaderList& headers) const {
  test::HeaderList all{{"Content-Type", "application/json"}};
  all.insert(all.end(), headers.begin(), headers.end());
  test::HttpClient client(port_);
  return client.Do("POST", kIngestPath, body, all);
}

std::optional<double> IngestService::Metric(const std::string& name) const {
  auto page = test::HttpClient(port_).Do("GET", "/metrics");
  if (!page || page->status != 200) return std::nullopt;
  std::smatch match;
  // The name must stand at the start of a line and be followed by a space, so neither a longer
  // name ending in it nor a labelled sample matches. Group 2 is the number: "name 1.5e+06" gives
  // 1500000. Values such as NaN do not match and give nullopt.
  if (!std::regex_search(page->body, match, std::regex("(^|\n)" + name + " ([0-9.e+-]+)"))) return std::nullopt;
  return std::stod(match[2]);
}

std::string IngestService::Stdout() const { return process_ ? process_->Stdout() : std::string(); }

std::string IngestService::Logs() const { return process_ ? process_->Stdout() + process_->Stderr() : std::string(); }

namespace {

// Whether has() holds within a few seconds: the logger writes in the background.
template <class Has>
bool WithinLoggersDelay(Has has) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // has() is tested before the clock, so it runs at least once, and again after each sleep.
  while (!has()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool IngestService::LogsContain(std::string_view text) const {
  return WithinLoggersDelay([&] { return Logs().find(text) != std::string::npos; });
}

bool IngestService::LogFileContains(std::string_view suffix, std::string_view text) const {
  return WithinLoggersDelay([&] {
    std::error_code ignored;  // log/ appears with the first file
    // With the error code, a missing log/ gives an empty listing instead of an exception, and the
    // next poll lists the folder afresh.
    for (const auto& entry : std::filesystem::directory_iterator(Folder() + "/log", ignored)) {
      if (entry.path().filename().string().ends_with(suffix) &&
          test::Process::ReadAll(entry.path().string()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

}  // namespace e2e
