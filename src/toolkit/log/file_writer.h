// LoggerTypeFileWriter: writes records to files, one file per record type.
//
// The name given at construction is split into a pattern and an extension (from the last
// '.' after the last '/': "log/%E.log" -> "log/%E" + ".log"). For every record the pattern
// is laid out with the record (layout.h), so a date token starts a new file each day; the
// file is "<name>-<type><ext>", or "<name><ext>" for untyped records. Before a name is
// opened an existing file of that name is rotated (rotate.h), so a file is never appended
// to across openings. With a size limit (ConfigMaxFileSize > 0) a type's file is closed
// once it holds that many bytes and the next record starts a new one. With a cache size
// (ConfigFileCacheSize > 0) writes are buffered in that many bytes and flushed when full,
// when the file is closed and at Close; otherwise every record is flushed at once.
// The file work runs on the writer's own grouped executor (work type 2, 1 to 8 workers),
// grouped by record type: one type's records are written in order by one worker at a time.
// Errors are written to the current standard error and never reach the logger:
// "FileLogWriter(<quoted pattern>): <error>\n" (record lost; a pattern that lays out to
// empty text is such an error), "FileLogWriter(<pattern>) flush err <error>\n".
// Close waits until the records already posted are written (at most 5 seconds), stops the
// executor, then flushes and closes every file; later records are dropped.
// Thread safety: configure before the first record; LogWrite and Close from one thread at a
// time (the logger's writer routine).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "toolkit/base/mutex.h"
#include "toolkit/log/formatted_writer.h"

namespace toolkit::concurrent {
class MultiGroupTask;
}

namespace toolkit::log {

class TypeFileRec;

class LoggerTypeFileWriter final : public FormattedLogWriter {
 public:
  // Use NewLoggerTypeFileWriter.
  explicit LoggerTypeFileWriter(std::string_view filename);
  ~LoggerTypeFileWriter() override;  // closes

  void ConfigFileFormat(std::string_view filename);
  void ConfigMaxFileSize(std::int64_t size) { max_file_size_ = size; }
  void ConfigFileCacheSize(std::int64_t size) { cache_size_ = size; }

  void LogWrite(const LogRecordPtr& record) override;
  void Close() override;

  const std::string& FileNameFormat() const { return filenamefmt_; }
  const std::string& FileExt() const { return fileext_; }

 private:
  friend class TypeFileRec;
  TypeFileRec* checkGetFileRec(const std::string& typestr) EXCLUDES(typeMapLock_);
  void awaitPosted() EXCLUDES(typeMapLock_);

  std::string filenamefmt_;
  std::string fileext_;
  std::int64_t max_file_size_ = 0;
  std::int64_t cache_size_ = 0;
  std::shared_ptr<toolkit::concurrent::MultiGroupTask> taskWorker_;
  std::atomic<bool> closed_{false};
  toolkit::base::Mutex typeMapLock_;
  std::unordered_map<std::string, std::unique_ptr<TypeFileRec>> typeMap_ GUARDED_BY(typeMapLock_);  // kept until Close
};

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view filename);

}  // namespace toolkit::log
