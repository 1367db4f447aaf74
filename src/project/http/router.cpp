#include "project/http/router.h"

#include <stdexcept>

namespace project::http {

void ServeMux::Add(const std::string& path, Entry entry) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("http: invalid pattern " + path);
  if (!entry.handler && !entry.asyncHandler) throw std::invalid_argument("http: nil handler for " + path);
  toolkit::base::WriterLock guard(lock_);
  if (!handlers_.emplace(path, std::move(entry)).second) {
    throw std::invalid_argument("http: multiple registrations for " + path);
  }
}

void ServeMux::HandleFunc(const std::string& path, Handler handler) { Add(path, Entry{std::move(handler), {}}); }

void ServeMux::HandleAsync(const std::string& path, AsyncHandler handler) { Add(path, Entry{{}, std::move(handler)}); }

ServeMux::Route ServeMux::Find(std::string_view path) const {
  toolkit::base::ReaderLock guard(lock_);
  auto it = handlers_.find(path);
  if (it == handlers_.end()) return {};
  // Map nodes stay put and are never erased, so the handlers outlive the lock.
  const Entry& entry = it->second;
  return entry.handler ? Route{&entry.handler, nullptr} : Route{nullptr, &entry.asyncHandler};
}

ServeMux& DefaultServeMux() {
  // Built on first use, so code that registers handlers during static initialization finds it
  // ready.
  static ServeMux mux;
  return mux;
}

void HandleFunc(const std::string& path, Handler handler) { DefaultServeMux().HandleFunc(path, std::move(handler)); }

void HandleAsync(const std::string& path, AsyncHandler handler) {
  DefaultServeMux().HandleAsync(path, std::move(handler));
}

void NotFound(ResponseWriter& w, const Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace project::http
