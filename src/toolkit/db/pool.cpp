/*
 * Hands physical connections out and takes them back, with mu_ guarding the idle list, the queue
 * and the count open_. A successful Acquire takes an idle connection, counts a place in open_ and
 * fills it through OpenNew, or queues a Waiter that Release or PassPlaceLocked serves. Whoever
 * serves a Waiter also takes it off the queue. Connecting and closing run without mu_ held, so a
 * slow server does not hold up other callers.
 */
#include "toolkit/db/pool.h"

#include <algorithm>

#include "toolkit/base/format.h"
#include "toolkit/db/wait_limits.h"

namespace toolkit::db {

using toolkit::base::MutexLock;

namespace {
Error ClosedError() { return CannotServeError("sql: database is closed"); }
Error AbandonedError() { return CannotServeError("sql: the wait for a connection was abandoned"); }
}  // namespace

ConnPool::ConnPool(std::shared_ptr<Driver> driver, std::string connstring)
    : driver_(std::move(driver)), connstring_(std::move(connstring)), options_(driver_->Options()) {}

ConnPool::~ConnPool() { Close(); }

std::pair<std::unique_ptr<DriverConn>, Error> ConnPool::Acquire() {
  MutexLock lock(mu_);
  if (closed_) return {nullptr, ClosedError()};
  // While anyone is queued, a newcomer passes by the idle list and free places, which keeps the
  // arrival order.
  if (waiters_.empty()) {
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(conn), Error()};
    }
    if (open_ < options_.maxOpen) {
      ++open_;
      lock.Unlock();
      return OpenNew();
    }
  }
  Waiter self;
  waiters_.push_back(&self);
  const auto limit = std::min(options_.waitTimeout, DatabaseTimeout());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // In slices, so that abandoned waits end promptly.
  while (!self.served && !WaitsAbandoned() && std::chrono::steady_clock::now() < deadline) {
    lock.WaitFor(self.cv, std::min<std::chrono::steady_clock::duration>(WaitSlice(),
                                                                        deadline - std::chrono::steady_clock::now()));
  }
  // Checked under mu_, so a caller served just as its time ran out still takes what it was given.
  // Otherwise the pointer to this stack object must leave the queue before the return.
  if (!self.served) {
    waiters_.remove(&self);
    if (WaitsAbandoned()) return {nullptr, AbandonedError()};
    return {nullptr, CannotServeError(toolkit::base::Sprintf("sql: no connection free after %d ms", limit.count()))};
  }
  if (self.closed) return {nullptr, ClosedError()};
  if (self.conn) return {std::move(self.conn), Error()};
  lock.Unlock();
  return OpenNew();
}

// Called with one place counted in open_ for the caller.
std::pair<std::unique_ptr<DriverConn>, Error> ConnPool::OpenNew() {
  auto [conn, err] = driver_->Connect(connstring_);
  if (err) {
    MutexLock lock(mu_);
    --open_;
    PassPlaceLocked();
    return {nullptr, err};
  }
  return {std::move(conn), Error()};
}

void ConnPool::PassPlaceLocked() {
  if (closed_ || waiters_.empty()) return;
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  // Counted on the waiter's behalf, because its OpenNew does not count. With open_ at 5, a failed
  // connect goes to 4 and back to 5 here.
  ++open_;
  first->served = true;
  // Notified under mu_: once the lock is free the waiter may return and destroy cv, which lives on
  // its stack.
  first->cv.notify_one();
}

void ConnPool::Release(std::unique_ptr<DriverConn> conn) {
  const bool reusable = conn->Reusable();
  MutexLock lock(mu_);
  if (closed_ || !reusable) {
    --open_;
    PassPlaceLocked();
    lock.Unlock();
    conn.reset();  // closes the physical connection outside the lock
    return;
  }
  if (!waiters_.empty()) {
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->conn = std::move(conn);
    first->served = true;
    first->cv.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
}

void ConnPool::Close() {
  // Declared outside the block so that the idle connections are destroyed after mu_ is released.
  std::vector<std::unique_ptr<DriverConn>> idle;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (Waiter* w : waiters_) {
      w->served = true;
      w->closed = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }
}

std::size_t ConnPool::Waiting() {
  MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace toolkit::db
