// Dispatch: a labelled list of listeners that are told about an event together.
//
// DoDispatch calls every listener once with the same sender and values, in no particular
// order, and returns how many it called. Listeners are keyed, so that adding one again under
// its key replaces it. A listener added while a dispatch runs may or may not be called by it. Errors: none; an exception thrown by a listener reaches the dispatching caller.
// Thread safety: every operation may be called from any thread; listeners run on the
// dispatching thread, outside the list's lock.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "toolkit/base/any.h"
#include "toolkit/base/mutex.h"

namespace project::http {

using Listener = std::function<void(const toolkit::base::Any& sender, std::span<const toolkit::base::Any> values)>;

class Dispatch {
 public:
  explicit Dispatch(toolkit::base::Any id) : id_(std::move(id)) {}

  const toolkit::base::Any& Id() const { return id_; }
  // Adds listener under key, replacing one added under the same key.
  void AddListener(const toolkit::base::Any& key, Listener listener);
  int DoDispatch(const toolkit::base::Any& sender, std::span<const toolkit::base::Any> values) const;

 private:
  toolkit::base::Any id_;
  mutable toolkit::base::Mutex lock_;
  std::unordered_map<toolkit::base::Any, Listener, toolkit::base::AnyHash> lst_ GUARDED_BY(lock_);
};

std::shared_ptr<Dispatch> NewDispatch(toolkit::base::Any id);

}  // namespace project::http
