// SyncQueue push and pop, alone and with several threads on one queue, beside a plain
// std::deque under a std::mutex for scale.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>

#include "alloc_counter.h"
#include "toolkit/concurrent/sync_queue.h"

namespace {

using toolkit::concurrent::SyncQueue;
using Value = std::shared_ptr<int>;

// Each thread pushes before it pops, so a Pop comes only after at least as many pushes as pops,
// and the queue holds at most one entry per thread.
void BM_SyncQueuePushPop(benchmark::State& state) {
  // Static, so the 4 threads of a run contend on one queue; a local would give each thread its
  // own.
  static SyncQueue<Value> queue;
  const Value value = std::make_shared<int>(1);
  const std::uint64_t allocsBefore = bench::AllocationCount();
  for (auto _ : state) {
    queue.Push(value);
    benchmark::DoNotOptimize(queue.Pop());
  }
  state.SetItemsProcessed(state.iterations());
  // The count covers the whole process, so one thread's difference already includes the others'
  // allocations. Counters are summed over threads, so reporting from all 4 would count the same
  // allocations repeatedly.
  if (state.thread_index() == 0)
    state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(bench::AllocationCount() - allocsBefore),
                                                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SyncQueuePushPop)->Threads(1)->Threads(4);

// Bursts of 64 pushes then 64 pops: nodes cycle through the pool.
void BM_SyncQueueBurst(benchmark::State& state) {
  SyncQueue<Value> queue;
  const Value value = std::make_shared<int>(1);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) queue.Push(value);
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(queue.Pop());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_SyncQueueBurst);

void BM_MutexDequePushPop(benchmark::State& state) {
  static std::mutex mu;
  static std::deque<Value> queue;
  const Value value = std::make_shared<int>(1);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(mu);
      queue.push_back(value);
    }
    // Taken separately from the push, so an iteration locks twice and other threads can get in
    // between. front() still finds an entry, possibly another thread's, because this thread has
    // already pushed one.
    std::lock_guard<std::mutex> guard(mu);
    benchmark::DoNotOptimize(queue.front());
    queue.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequePushPop)->Threads(1)->Threads(4);

}  // namespace
