/*
 * Inflates gzip data with zlib in steps of at most 64 KiB, growing the caller's string as output
 * arrives. Gunzip settles empty and oversized input first, then one Inflater owns the zlib stream
 * for the length of the call.
 */
#include "project/http/gunzip.h"

#include <zlib.h>

#include <algorithm>

namespace project::http {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }  // 16: gzip wrapper only
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  // A copy would share zlib's internal state, and both destructors would free it.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  GunzipResult Run(std::string_view in, std::size_t limit, std::string& out) {
    if (!ok_) return GunzipResult::kCorrupt;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      // One byte past the limit tells a body of exactly limit bytes from a larger one.
      const std::size_t room = std::min(kChunk, limit + 1 - out.size());
      const std::size_t used = out.size();
      out.resize(used + room);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream_.avail_out = static_cast<uInt>(room);
      int status = inflate(&stream_, Z_NO_FLUSH);
      // Trimming the unused tail keeps out.size() the exact number of bytes produced. With limit
      // 100 the first room is 101: a body of 100 bytes passes the next check, one of 101 fails it.
      out.resize(used + room - stream_.avail_out);
      if (out.size() > limit) return GunzipResult::kTooLarge;
      if (status == Z_STREAM_END) {
        if (stream_.avail_in == 0) return GunzipResult::kOk;
        // Another member follows.
        if (inflateReset(&stream_) != Z_OK) return GunzipResult::kCorrupt;
        // The reset leaves next_in and avail_in alone, so reading goes on right after the finished
        // member; limit covers all members together.
        continue;
      }
      if (status != Z_OK) return GunzipResult::kCorrupt;  // Z_BUF_ERROR here: input cut short
      // Input used up with output space left means the stream still wants data. With no space
      // left, zlib may hold pending output, so the loop goes round again.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return GunzipResult::kCorrupt;
    }
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

GunzipResult Gunzip(std::string_view compressed, std::size_t limit, std::string& out) {
  out.clear();
  if (compressed.empty()) return GunzipResult::kOk;
  // avail_in is a uInt, so the cast in Run would cut off a larger size.
  if (compressed.size() > UINT32_MAX) return GunzipResult::kTooLarge;
  Inflater inflater;
  return inflater.Run(compressed, limit, out);
}

}  // namespace project::http
