// A driver without a database for testing the handle, its pool and their callers: it counts
// connections, logs statements in the order they ran, notices a connection used by two
// callers at once, and fails on request ("break" loses the connection; failConnects fails the
// next connects; outcome decides any statement's rows and error). With commitSync set, a
// COMMIT becomes durable only through it (DriverConn::TakeCommitSync).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "toolkit/db/driver.h"

namespace test {

using toolkit::db::Any;
using toolkit::db::Error;

struct FakeState {
  std::atomic<int> open{0};
  std::atomic<int> mostOpen{0};
  std::atomic<int> connects{0};
  std::atomic<int> failConnects{0};
  std::atomic<bool> shared{false};  // a connection was used by two callers at once
  std::mutex mu;
  std::vector<std::string> log;
  toolkit::db::CommitSync commitSync;  // set before the first connection
  // When set (before the first connection), what each statement gives, BEGIN, COMMIT and
  // ROLLBACK included; unset, every statement succeeds with no rows. Called outside mu.
  std::function<std::pair<toolkit::db::Rows, Error>(const std::string& statement, std::span<const Any> args)> outcome;

  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

class FakeConn final : public toolkit::db::DriverConn {
 public:
  explicit FakeConn(std::shared_ptr<FakeState> state) : state_(std::move(state)) {
    const int now = ++state_->open;
    int most = state_->mostOpen.load();
    while (now > most && !state_->mostOpen.compare_exchange_weak(most, now)) {
    }
  }
  ~FakeConn() override { --state_->open; }

  std::pair<toolkit::db::Result, Error> Exec(const std::string& statement, std::span<const Any> args) override {
    auto [rows, err] = Run(statement, args);
    return {err ? toolkit::db::Result() : toolkit::db::Result(1), err};
  }
  std::pair<toolkit::db::Rows, Error> Query(const std::string& statement, std::span<const Any> args) override {
    return Run(statement, args);
  }
  Error Begin() override { return Exec("BEGIN", {}).second; }
  Error Commit() override {
    Error err = Exec("COMMIT", {}).second;
    unsynced_ = !err && state_->commitSync;
    return err;
  }
  Error Rollback() override { return Exec("ROLLBACK", {}).second; }
  bool Reusable() override { return !broken_; }
  toolkit::db::CommitSync TakeCommitSync() override {
    return std::exchange(unsynced_, false) ? state_->commitSync : toolkit::db::CommitSync();
  }

 private:
  std::pair<toolkit::db::Rows, Error> Run(const std::string& statement, std::span<const Any> args) {
    if (busy_.exchange(true)) state_->shared = true;
    std::this_thread::yield();
    {
      std::lock_guard lock(state_->mu);
      state_->log.push_back(statement);
    }
    busy_ = false;
    if (statement == "break") {
      broken_ = true;
      return {toolkit::db::Rows(), toolkit::db::CannotServeError("fake: connection lost")};
    }
    return state_->outcome ? state_->outcome(statement, args) : std::pair<toolkit::db::Rows, Error>();
  }

  std::shared_ptr<FakeState> state_;
  std::atomic<bool> busy_{false};
  bool broken_ = false;
  bool unsynced_ = false;
};

class FakeDriver final : public toolkit::db::Driver {
 public:
  FakeDriver(toolkit::db::PoolOptions options, std::shared_ptr<FakeState> state)
      : options_(options), state_(std::move(state)) {}
  toolkit::db::PoolOptions Options() const override { return options_; }
  std::pair<std::unique_ptr<toolkit::db::DriverConn>, Error> Connect(const std::string&) override {
    ++state_->connects;
    if (state_->failConnects > 0) {
      --state_->failConnects;
      return {nullptr, toolkit::db::CannotServeError("fake: cannot connect")};
    }
    return {std::make_unique<FakeConn>(state_), Error()};
  }

 private:
  toolkit::db::PoolOptions options_;
  std::shared_ptr<FakeState> state_;
};

}  // namespace test
