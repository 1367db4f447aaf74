// Captures what the process writes to one descriptor (1 or 2) while the object lives: the
// descriptor is pointed at a file in a temporary folder and put back afterwards (on Windows
// the process's standard handle follows, as toolkit::base::RedirectDescriptor does it).
#pragma once

#include <fcntl.h>

#include <string>

#include "support/process.h"
#include "support/temp_dir.h"
#include "toolkit/base/platform.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace test {

class FdCapture {
 public:
  explicit FdCapture(int fd)
      : fd_(fd), path_(folder_.Path() + "/captured"), saved_(toolkit::base::DuplicateDescriptor(fd)) {
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | toolkit::base::kOpenPrivate, 0644);
    toolkit::base::RedirectDescriptor(file, fd_);
    ::close(file);
  }
  ~FdCapture() { Restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far.
  std::string Text() const { return Process::ReadAll(path_); }

  // Points the descriptor back where it was; Text still works.
  void Restore() {
    if (saved_ < 0) return;
    toolkit::base::RedirectDescriptor(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  TempDir folder_;
  std::string path_;
  int saved_;
};

}  // namespace test
