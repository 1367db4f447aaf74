#include "toolkit/log/file_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/base/paths.h"
#include "toolkit/base/stdio.h"
#include "toolkit/concurrent/multi_group_task.h"
#include "toolkit/log/buffered_file.h"
#include "toolkit/log/layout.h"
#include "toolkit/log/rotate.h"

namespace toolkit::log {

using toolkit::base::Error;
using toolkit::base::Sprintf;

namespace {

constexpr std::size_t kFlushEveryRecordBuffer = 4096;
// Close waits this long at most for the records already posted, re-posting its markers at
// the shorter interval.
constexpr auto kCloseDrainLimit = std::chrono::seconds(5);
constexpr auto kCloseDrainRepost = std::chrono::milliseconds(20);

}  // namespace

// The file of one record type. Only the executor's worker for that type touches it, one
// task at a time, until the writer's Close (after the executor has stopped).
class TypeFileRec {
 public:
  TypeFileRec(const LoggerTypeFileWriter& owner, std::string typestr) : owner_(owner), typestr_(std::move(typestr)) {}

  void onTaskLogRec(const LogRecord& record) {
    if (Error err = checkFile(record)) return reportError(err);
    line_.clear();
    AppendLogRecord(line_, owner_.MsgFormat(), record);
    if (Error err = file_->Write(line_)) return reportError(err);
    curr_file_size_ += static_cast<std::int64_t>(line_.size());
    if (owner_.cache_size_ <= 0) {
      if (Error err = file_->Flush())
        toolkit::base::WriteStderr(Sprintf("FileLogWriter(%s) flush err %s\n", owner_.filenamefmt_, err.Message()));
    }
    if (owner_.max_file_size_ > 0 && curr_file_size_ >= owner_.max_file_size_) {
      Close();
      curr_file_size_ = 0;
      lastfilename_.clear();  // the next record rotates this file away and starts a new one
    }
  }

  void Close() {
    if (!file_) return;
    file_->Close();
    file_.reset();
  }

 private:
  void reportError(const Error& err) const {
    toolkit::base::WriteStderr(Sprintf("FileLogWriter(%q): %s\n", owner_.filenamefmt_, err.Message()));
  }

  Error checkFile(const LogRecord& record) {
    name_.clear();
    AppendLogRecord(name_, owner_.filenamefmt_, record);
    // An empty name would stand for "no file yet"; never write such a record anywhere.
    if (name_.empty()) return Error("the file name pattern lays out to empty text");
    if (file_ && name_ == lastfilename_) return Error();
    Close();
    std::string path = name_;
    if (!typestr_.empty()) path += "-" + typestr_;
    path += owner_.fileext_;
    if (Error err = CheckRotateFile(path)) return err;
    if (Error err = toolkit::base::ForceCreateFilePath(path)) return err;
    const std::size_t bufferSize =
        owner_.cache_size_ > 0 ? static_cast<std::size_t>(owner_.cache_size_) : kFlushEveryRecordBuffer;
    auto [file, err] = BufferedFile::OpenAppend(path, bufferSize);
    if (err) return err;
    file_ = std::move(file);
    lastfilename_ = name_;
    curr_file_size_ = 0;
    return Error();
  }

  const LoggerTypeFileWriter& owner_;
  const std::string typestr_;
  std::string lastfilename_;  // laid-out name of the open file; empty after a size rotation
  std::unique_ptr<BufferedFile> file_;
  std::int64_t curr_file_size_ = 0;
  std::string name_;  // scratch buffers, reused for every record
  std::string line_;
};

LoggerTypeFileWriter::LoggerTypeFileWriter(std::string_view filename)
    : FormattedLogWriter("[%D %T] [%L] %M (%S)\r\n"), taskWorker_(toolkit::concurrent::NewMultiGroupTask()) {
  ConfigFileFormat(filename);
  taskWorker_->ConfigWorkType(2);
  taskWorker_->ConfigMinWork(1);
  taskWorker_->ConfigMaxWork(8);
  taskWorker_->Start();
}

LoggerTypeFileWriter::~LoggerTypeFileWriter() { Close(); }

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view filename) {
  return std::make_shared<LoggerTypeFileWriter>(filename);
}

void LoggerTypeFileWriter::ConfigFileFormat(std::string_view filename) {
  filenamefmt_ = toolkit::base::DeleteFileNameExt(filename);
  fileext_ = filename.substr(filenamefmt_.size());
}

TypeFileRec* LoggerTypeFileWriter::checkGetFileRec(const std::string& typestr) {
  toolkit::base::MutexLock guard(typeMapLock_);
  std::unique_ptr<TypeFileRec>& rec = typeMap_[typestr];
  if (!rec) rec = std::make_unique<TypeFileRec>(*this, typestr);
  return rec.get();
}

void LoggerTypeFileWriter::LogWrite(const LogRecordPtr& record) {
  if (closed_.load(std::memory_order_acquire) || !Passes(record->Level)) return;
  TypeFileRec* rec = checkGetFileRec(record->Typestr);
  // A refused task (executor stopped, or 4096 records of the type waiting) is dropped.
  (void)taskWorker_->PostTaskArgs(toolkit::base::Any(record->Typestr),
                                  [rec](toolkit::concurrent::MultiGroupTaskRec& task) {
                                    if (auto logged = task.Args.at(0).GetRef<LogRecord>()) rec->onTaskLogRec(*logged);
                                  },
                                  {toolkit::base::Any::Of(record)});
}

void LoggerTypeFileWriter::awaitPosted() {
  std::vector<std::string> types;
  {
    toolkit::base::MutexLock guard(typeMapLock_);
    for (const auto& [typestr, rec] : typeMap_) types.push_back(typestr);
  }
  struct Markers {
    explicit Markers(std::size_t count) : done(count, false) {}
    toolkit::base::Mutex mu;
    std::condition_variable arrived;
    std::vector<bool> done GUARDED_BY(mu);
  };
  auto markers = std::make_shared<Markers>(types.size());
  const auto deadline = std::chrono::steady_clock::now() + kCloseDrainLimit;
  for (;;) {
    std::vector<std::size_t> pending;
    {
      toolkit::base::MutexLock guard(markers->mu);
      for (std::size_t i = 0; i < types.size(); ++i)
        if (!markers->done[i]) pending.push_back(i);
    }
    if (pending.empty() || taskWorker_->IsTerminated() || std::chrono::steady_clock::now() >= deadline) return;
    // A marker runs after every record of its type posted before it. A post can be left
    // waiting for the group's next post (when it lands while the last drain is ending), so
    // markers not seen yet are posted again until they are. No lock is held while posting:
    // a post may wait for the executor, whose workers run the markers.
    for (std::size_t i : pending) {
      (void)taskWorker_->PostTaskFunc(toolkit::base::Any(types[i]), [markers, i] {  // a refused one is posted again
        toolkit::base::MutexLock guard(markers->mu);
        markers->done[i] = true;
        markers->arrived.notify_all();
      });
    }
    toolkit::base::MutexLock lock(markers->mu);
    lock.WaitFor(markers->arrived, kCloseDrainRepost, [&]() REQUIRES(markers->mu) {
      return std::all_of(pending.begin(), pending.end(),
                         [&](std::size_t i) REQUIRES(markers->mu) { return bool(markers->done[i]); });
    });
  }
}

void LoggerTypeFileWriter::Close() {
  // Stopping the executor drops drains that have not begun, so first let every record
  // already handed to this writer reach its file.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  awaitPosted();
  taskWorker_->Stop();
  toolkit::base::MutexLock guard(typeMapLock_);
  for (auto& [typestr, rec] : typeMap_) rec->Close();
  typeMap_.clear();
}

}  // namespace toolkit::log
