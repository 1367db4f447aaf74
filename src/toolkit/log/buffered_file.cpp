/*
 * Gathers appended bytes in memory to save system calls. Write fills the buffer and calls Flush
 * whenever it is full, while Flush and oversized writes both end in WriteThrough, the one place
 * that writes to the descriptor and sets err_.
 */
#include "toolkit/log/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "toolkit/base/paths.h"
#include "toolkit/base/platform.h"

namespace toolkit::log {

using toolkit::base::Error;

std::pair<std::unique_ptr<BufferedFile>, Error> BufferedFile::OpenAppend(const std::string& path,
                                                                         std::size_t bufferSize) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | toolkit::base::kOpenPrivate, 0660);
  if (fd < 0) return {nullptr, toolkit::base::FileError("open", path, errno)};
  return {std::unique_ptr<BufferedFile>(new BufferedFile(fd, path, bufferSize)), Error()};
}

BufferedFile::BufferedFile(int fd, std::string path, std::size_t bufferSize)
    : fd_(fd), path_(std::move(path)), capacity_(bufferSize > 0 ? bufferSize : 1) {
  buffer_.reserve(capacity_);
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error BufferedFile::WriteThrough(std::string_view data) {
  // write may take only part of the data, so the loop drops what was accepted and carries on; an
  // interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = toolkit::base::FileError("write", path_, errno);
      return err_;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error BufferedFile::Write(std::string_view data) {
  if (err_) return err_;
  // With capacity 10, 8 bytes buffered and 25 arriving, 2 top up the buffer, it is flushed, and
  // the other 23 go straight out; a remainder of 10 or less would be buffered instead.
  while (data.size() > capacity_ - buffer_.size()) {
    if (buffer_.empty()) return WriteThrough(data);  // larger than the whole buffer
    std::size_t room = capacity_ - buffer_.size();
    buffer_.append(data.substr(0, room));
    data.remove_prefix(room);
    if (Error err = Flush()) return err;
  }
  buffer_.append(data);
  return Error();
}

Error BufferedFile::Flush() {
  if (err_) return err_;
  if (buffer_.empty()) return Error();
  Error err = WriteThrough(buffer_);
  // After a failure the buffer keeps its bytes, some perhaps already written, but err_ stops any
  // later Flush from sending them twice.
  if (!err) buffer_.clear();
  return err;
}

void BufferedFile::Close() {
  if (fd_ < 0) return;
  (void)Flush();  // a failed write is kept as the file's error already
  ::close(fd_);
  // Makes a second Close, and the destructor after it, do nothing.
  fd_ = -1;
}

}  // namespace toolkit::log
