// BufferedFile: a file opened for appending (created when missing, mode 0660) with a write
// buffer of fixed capacity.
//
// Write keeps bytes in the buffer until it is full, then writes them out; a write larger
// than the free room goes through to the file. Flush writes out what is buffered. The first
// write error is kept and returned again by every later Write and Flush ("write <path>:
// <reason>"); a failed Write counts none of its bytes. Close flushes (ignoring the error)
// and closes; the destructor closes without flushing.
// Thread safety: none; one user at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/base/error.h"

namespace toolkit::log {

class BufferedFile {
 public:
  // The open file, or the platform's error ("open <path>: <reason>").
  static std::pair<std::unique_ptr<BufferedFile>, toolkit::base::Error> OpenAppend(const std::string& path,
                                                                                   std::size_t bufferSize);
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  toolkit::base::Error Write(std::string_view data);
  toolkit::base::Error Flush();
  void Close();

 private:
  BufferedFile(int fd, std::string path, std::size_t bufferSize);
  toolkit::base::Error WriteThrough(std::string_view data);

  int fd_;
  std::string path_;
  std::string buffer_;
  std::size_t capacity_;
  toolkit::base::Error err_;
};

}  // namespace toolkit::log
