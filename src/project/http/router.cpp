#include "project/http/router.h"

#include <mutex>
#include <stdexcept>

namespace project::http {

void ServeMux::HandleFunc(const std::string& path, Handler handler) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("http: invalid pattern " + path);
  if (!handler) throw std::invalid_argument("http: nil handler for " + path);
  std::unique_lock guard(lock_);
  if (!handlers_.emplace(path, std::move(handler)).second) {
    throw std::invalid_argument("http: multiple registrations for " + path);
  }
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const Handler* handler = nullptr;
  {
    std::shared_lock guard(lock_);
    auto it = handlers_.find(r.Path);
    if (it != handlers_.end()) handler = &it->second;
  }
  // Map nodes stay put and are never erased, so the handler outlives the lock.
  if (handler != nullptr) {
    (*handler)(w, r);
  } else {
    NotFound(w, r);
  }
}

ServeMux& DefaultServeMux() {
  static ServeMux mux;
  return mux;
}

void HandleFunc(const std::string& path, Handler handler) { DefaultServeMux().HandleFunc(path, std::move(handler)); }

void NotFound(ResponseWriter& w, const Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace project::http
