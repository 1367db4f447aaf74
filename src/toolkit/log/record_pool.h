// NewLogRecord: records for log calls, recycled between the logging threads and the writers.
//
// A log call makes its record on the caller's thread and the last writer drops it on another
// thread; through the general allocator both sides would meet on the allocator's lock for
// every record. Instead each thread keeps its own stock: NewLogRecord takes a record from
// the calling thread's stock, whichever thread drops the last reference gives it back with
// one atomic push (the shared_ptr's control block lives in the same slot, so neither side
// allocates), and the owner collects all returned records in one step when its stock runs
// dry. A record comes back with every field reset and its texts' capacity kept (up to
// 1 KiB each: longer texts are let go), so a steady stream of messages allocates nothing.
// A thread owns at most kMaxRecordsPerThread pooled records; beyond that, and while its
// thread-local state is being torn down, records come from the general allocator. When a
// thread ends, its spare records are freed, and records still in use are freed by whoever
// drops them last.
// Errors: std::bad_alloc as from new. Thread safety: any thread.
#pragma once

#include <memory>

#include "toolkit/log/logger.h"

namespace toolkit::log {

inline constexpr int kMaxRecordsPerThread = 512;

std::shared_ptr<LogRecord> NewLogRecord();

}  // namespace toolkit::log
