// ConnPool: the physical connections behind one DB handle.
//
// At most Options().maxOpen connections exist at once. Acquire hands out an idle one, opens
// a new one while below the bound, or waits in arrival order (first come, first served; a
// later caller never overtakes a waiting one) until one is handed back, at most
// Options().waitTimeout or DatabaseTimeout(), whichever is shorter, or until waits are
// abandoned (wait_limits.h). Release takes a connection back: a reusable one goes to the first
// waiter or to the idle list, any other one is closed and its place passed on.
// Errors (all ErrCodeCannotServe): "sql: database is closed", the driver's connect error,
// "sql: no connection free after %d ms", "sql: the wait for a connection was abandoned".
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/base/mutex.h"
#include "toolkit/db/driver.h"

namespace toolkit::db {

class ConnPool {
 public:
  ConnPool(std::shared_ptr<Driver> driver, std::string connstring);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  std::pair<std::unique_ptr<DriverConn>, Error> Acquire();
  void Release(std::unique_ptr<DriverConn> conn);
  // Closes the idle connections, fails every waiter and every later Acquire.
  void Close();
  // Callers queued for a connection right now.
  std::size_t Waiting();

 private:
  // A caller queued for a connection. Served with conn set, or with conn empty meaning
  // "a place is free: open a new one"; or told the pool closed. Its fields are guarded by
  // the pool's mu_, which an annotation here cannot name.
  struct Waiter {
    std::condition_variable cv;
    bool served = false;
    bool closed = false;
    std::unique_ptr<DriverConn> conn;
  };

  std::pair<std::unique_ptr<DriverConn>, Error> OpenNew() EXCLUDES(mu_);
  // Passes a freed place to the first waiter, if any.
  void PassPlaceLocked() REQUIRES(mu_);

  const std::shared_ptr<Driver> driver_;
  const std::string connstring_;
  const PoolOptions options_;

  toolkit::base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int open_ GUARDED_BY(mu_) = 0;  // connections that exist or are being opened
  std::vector<std::unique_ptr<DriverConn>> idle_ GUARDED_BY(mu_);
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);
};

}  // namespace toolkit::db
