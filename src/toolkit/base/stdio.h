// Whole writes to the process's standard output and standard error descriptors.
//
// "The current standard error stream" of the toolkit is descriptor 2: crash capture moves
// it to a file with dup2, so everything written here follows. Each call issues write(2)
// until all bytes are out (retrying on EINTR), so a line written in one call is not split
// by another thread's line. Errors are ignored: these are the channels of last resort.
// Thread safety: any thread.
#pragma once

#include <string_view>

namespace toolkit::base {

void WriteFd(int fd, std::string_view bytes);
inline void WriteStdout(std::string_view bytes) { WriteFd(1, bytes); }
inline void WriteStderr(std::string_view bytes) { WriteFd(2, bytes); }

}  // namespace toolkit::base
