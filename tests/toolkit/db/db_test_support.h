// Helpers shared by the database tests: the test server's connection strings and names
// that do not collide between test processes running at once.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>

#include "support/process.h"

namespace test {

// Why the SQLite database is not reached through ODBC on Windows, where Wine's ODBC manager
// hands the connection to the host's Linux SQLite driver.
inline constexpr const char* kNoSqliteOdbc =
    "no Windows SQLite ODBC driver: under Wine ODBC reaches the host's Linux driver, which cannot open a Windows path";

// The value of an environment variable, or "" when unset.
inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// prefix, the process id and a per-process sequence number: unique among running tests.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> sequence{0};
  return prefix + "_" + std::to_string(CurrentProcessId()) + "_" + std::to_string(++sequence);
}

}  // namespace test
