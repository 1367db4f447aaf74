// Captures what the process writes to one descriptor (1 or 2) while the object lives: the
// descriptor is pointed at a temporary file with dup2 and put back afterwards.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace test {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()), saved_(::dup(fd)) {
    std::fflush(nullptr);
    ::dup2(::fileno(file_), fd_);
  }
  ~FdCapture() {
    Restore();
    std::fclose(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  // Points the descriptor back where it was; Text still works.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

}  // namespace test
