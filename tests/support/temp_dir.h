// A temporary folder for one test, removed with everything in it when the object dies. Its
// path has forward slashes on Windows too ("C:/Users/.../Temp/ingest-test-1234"), which
// Windows takes, so that texts and JSON built from it read alike on every platform.
// Throws std::runtime_error when no folder can be made.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace test {

class TempDir {
 public:
  TempDir() {
    // A random name made anew until one is free: create_directory fails on an existing one.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate = base / ("ingest-test-" + std::to_string(random() % 1000000000000));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.generic_string();
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder in " + base.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test
