// The request router: handlers registered for exact paths, and the process-wide default one.
//
// A request whose decoded path equals a registered path, whatever its method, goes to that
// handler; every other path ("/x/" included when only "/x" is registered) gets NotFound:
// status 404, "Content-Type: text/plain; charset=utf-8" and the body "404 page not found\n".
// Registrations are never removed.
// Two kinds of handler, both called after the server's own gates (server/gates.h):
//  - Handler (HandleFunc) runs on the server's worker pool and may block (database work);
//    its reply goes out when it returns.
//  - AsyncHandler (HandleAsync) runs on the connection's own I/O thread and must never
//    block: it writes its reply into w, now or later and from any thread, and hands it back
//    with reply.Send() (reply_later.h). w and r stay valid until then.
// A handler that throws loses its connection (logged with the peer), never the server.
// Errors: HandleFunc and HandleAsync throw std::invalid_argument for a path that does not
// begin with "/", an empty handler, or a path registered already (by either): faults in the
// calling code.
// Thread safety: HandleFunc, HandleAsync and Find may be called from any thread at any time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "project/http/reply_later.h"
#include "project/http/request.h"
#include "project/http/response_writer.h"
#include "toolkit/base/mutex.h"

namespace project::http {

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;
using AsyncHandler = std::function<void(ResponseWriter& w, const Request& r, ReplyLater reply)>;

class ServeMux {
 public:
  // What is registered for one path: one of the two, or neither (NotFound). The handlers
  // live as long as the router.
  struct Route {
    const Handler* handler = nullptr;
    const AsyncHandler* asyncHandler = nullptr;
  };

  void HandleFunc(const std::string& path, Handler handler);
  void HandleAsync(const std::string& path, AsyncHandler handler);
  Route Find(std::string_view path) const;

 private:
  struct Entry {
    Handler handler;
    AsyncHandler asyncHandler;
  };
  void Add(const std::string& path, Entry entry);

  mutable toolkit::base::SharedMutex lock_;
  std::map<std::string, Entry, std::less<>> handlers_ GUARDED_BY(lock_);
};

// The router the server uses when it is given none.
ServeMux& DefaultServeMux();
// HandleFunc and HandleAsync on DefaultServeMux().
void HandleFunc(const std::string& path, Handler handler);
void HandleAsync(const std::string& path, AsyncHandler handler);

void NotFound(ResponseWriter& w, const Request& r);

}  // namespace project::http
