// Posting and draining throughput of the grouped executor in both work types: one busy
// group, 64 groups, and 64 groups fed by 4 posting threads. Each iteration posts a batch
// and waits until every task has run.
//
// Counters: channels_made is how many channel objects exist after the run (posting to a
// group that has a channel must not make one: it stays at the number of groups plus the
// candidates in flight at once); allocs_per_post is heap allocations per posted task,
// drain included.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "toolkit/concurrent/multi_group_task.h"

namespace {

using toolkit::base::Any;
using toolkit::concurrent::MultiGroupTask;
using toolkit::concurrent::NewMultiGroupTask;

constexpr int kBatch = 20000;

std::shared_ptr<MultiGroupTask> StartedExecutor(int workType) {
  auto executor = NewMultiGroupTask();
  executor->ConfigWorkType(static_cast<std::uint8_t>(workType));
  executor->ConfigChannelMaxQueueSize(kBatch);
  if (workType == 2) {
    executor->ConfigMinWork(1);
    executor->ConfigMaxWork(8);
  }
  executor->Start();
  return executor;
}

void WaitFor(const std::atomic<std::int64_t>& done, std::int64_t target) {
  while (done.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Posts kBatch tasks per iteration from `posters` threads spread over `groups` groups.
void RunBatches(benchmark::State& state, int groups, int posters) {
  auto executor = StartedExecutor(static_cast<int>(state.range(0)));
  std::vector<Any> ids;
  for (int g = 0; g < groups; ++g) ids.emplace_back(g);
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0, refused = 0;
  const std::uint64_t allocsBefore = bench::AllocationCount();
  for (auto _ : state) {
    std::atomic<std::int64_t> refusedNow{0};
    auto post = [&](int poster) {
      for (int i = poster; i < kBatch; i += posters)
        if (executor->PostTaskFunc(ids[static_cast<std::size_t>(i % groups)],
                                   [&done] { done.fetch_add(1, std::memory_order_release); }))
          refusedNow.fetch_add(1);
    };
    if (posters == 1) {
      post(0);
    } else {
      std::vector<std::thread> threads;
      for (int p = 0; p < posters; ++p) threads.emplace_back(post, p);
      for (std::thread& t : threads) t.join();
    }
    target += kBatch - refusedNow.load();
    refused += refusedNow.load();
    WaitFor(done, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["channels_made"] = executor->ChannelObjCnt();
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["allocs_per_post"] =
      static_cast<double>(bench::AllocationCount() - allocsBefore) / static_cast<double>(state.iterations() * kBatch);
  executor->Stop();
}

void BM_ExecutorOneBusyGroup(benchmark::State& state) { RunBatches(state, 1, 1); }
void BM_Executor64Groups(benchmark::State& state) { RunBatches(state, 64, 1); }
void BM_Executor64Groups4Posters(benchmark::State& state) { RunBatches(state, 64, 4); }

BENCHMARK(BM_ExecutorOneBusyGroup)->ArgName("workType")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Executor64Groups)->ArgName("workType")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Executor64Groups4Posters)
    ->ArgName("workType")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Posting alone to one existing group whose drain is held: the cost of a post, and proof
// that it makes no channel (channels_made stays 2: the group's and one candidate).
void BM_PostToExistingGroup(benchmark::State& state) {
  auto executor = StartedExecutor(1);
  std::atomic<bool> release{false};
  (void)executor->PostTaskFunc(Any("held"), [&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (executor->TaskCnt() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::int64_t posted = 0;
  for (auto _ : state) {
    if (posted % kBatch == kBatch - 1) {  // keep below the queue limit: drop what is queued
      state.PauseTiming();
      release = true;
      while (executor->TaskCnt() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      release = false;
      (void)executor->PostTaskFunc(Any("held"), [&release] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      while (executor->TaskCnt() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state.ResumeTiming();
    }
    (void)executor->PostTaskFunc(Any("held"), [] {});
    ++posted;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["channels_made"] = executor->ChannelObjCnt();
  release = true;
  executor->Stop();
}
BENCHMARK(BM_PostToExistingGroup);

}  // namespace
