// The request router: handlers registered for exact paths, and the process-wide default one.
//
// A request whose decoded path equals a registered path, whatever its method, goes to that
// handler; every other path ("/x/" included when only "/x" is registered) gets NotFound:
// status 404, "Content-Type: text/plain; charset=utf-8" and the body "404 page not found\n".
// Registrations are never removed.
// Errors: HandleFunc throws std::invalid_argument for a path that does not begin with "/",
// an empty handler, or a path registered already: faults in the calling code.
// Thread safety: HandleFunc and ServeHTTP may be called from any thread at any time.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "project/http/request.h"
#include "project/http/response_writer.h"

namespace project::http {

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

class ServeMux {
 public:
  void HandleFunc(const std::string& path, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The router the server uses when it is given none.
ServeMux& DefaultServeMux();
// HandleFunc on DefaultServeMux().
void HandleFunc(const std::string& path, Handler handler);

void NotFound(ResponseWriter& w, const Request& r);

}  // namespace project::http
