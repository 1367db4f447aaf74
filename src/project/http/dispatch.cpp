/*
 * Keeps keyed listeners in a map under a lock and calls each with the same sender and values on a
 * dispatch.
 */
#include "project/http/dispatch.h"

#include <vector>

namespace project::http {

void Dispatch::AddListener(const toolkit::base::Any& key, Listener listener) {
  toolkit::base::MutexLock guard(lock_);
  lst_[key] = std::move(listener);
}

int Dispatch::DoDispatch(const toolkit::base::Any& sender, std::span<const toolkit::base::Any> values) const {
  std::vector<Listener> listeners;
  {
    // The listeners are copied under the lock and called after its release, so one may call
    // AddListener itself without deadlock.
    toolkit::base::MutexLock guard(lock_);
    if (lst_.empty()) return 0;
    listeners.reserve(lst_.size());
    for (const auto& [key, listener] : lst_) listeners.push_back(listener);
  }
  for (const Listener& listener : listeners) listener(sender, values);
  return static_cast<int>(listeners.size());
}

std::shared_ptr<Dispatch> NewDispatch(toolkit::base::Any id) { return std::make_shared<Dispatch>(std::move(id)); }

}  // namespace project::http
