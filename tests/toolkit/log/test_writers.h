// Writers for logger tests: one that records what it receives, one that holds the writer
// routine on its first record until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/log/logger.h"

namespace test {

// Keeps every record and whether Close came, and can wait for a number of records.
class RecordingWriter : public toolkit::log::ILogWriter {
 public:
  // Appends "<name>:<message>" to journal on every record when given one.
  explicit RecordingWriter(std::string name = "", std::vector<std::string>* journal = nullptr)
      : name_(std::move(name)), journal_(journal) {}

  void LogWrite(const toolkit::log::LogRecordPtr& record) override {
    std::lock_guard<std::mutex> guard(mu_);
    records_.push_back(record);
    if (journal_ != nullptr) journal_->push_back(name_ + ":" + record->Msg);
    changed_.notify_all();
  }
  void Close() override {
    std::lock_guard<std::mutex> guard(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // True once count records have arrived (waits up to ten seconds).
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> guard(mu_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return records_.size() >= count; });
  }
  std::vector<toolkit::log::LogRecordPtr> Records() {
    std::lock_guard<std::mutex> guard(mu_);
    return records_;
  }
  bool Closed() {
    std::lock_guard<std::mutex> guard(mu_);
    return closed_;
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<toolkit::log::LogRecordPtr> records_;
  bool closed_ = false;
};

// Blocks inside its first LogWrite until Release; counts records and notes Close.
class BlockingWriter : public toolkit::log::ILogWriter {
 public:
  void LogWrite(const toolkit::log::LogRecordPtr&) override {
    std::unique_lock<std::mutex> guard(mu_);
    ++received_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
  }
  void Close() override {
    std::lock_guard<std::mutex> guard(mu_);
    closed_ = true;
  }

  // Waits until the writer routine is held inside LogWrite.
  bool WaitHeld() {
    std::unique_lock<std::mutex> guard(mu_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return received_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int Received() {
    std::lock_guard<std::mutex> guard(mu_);
    return received_;
  }
  bool Closed() {
    std::lock_guard<std::mutex> guard(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int received_ = 0;
  bool released_ = false;
  bool closed_ = false;
};

}  // namespace test
