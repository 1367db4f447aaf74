// The size of a file, read without opening it, for tests that wait on a file another thread
// or process writes. Not opening it matters on Windows, which refuses to rename an open file:
// a wait that held the file open could stop a log rotation it waits for.
// Errors: none; a file that does not exist (or cannot be read) has size 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace test {

inline std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace test
