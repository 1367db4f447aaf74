/*
 * Counts observations into one atomic slot per bucket, sums the slots up only when read, and hands
 * out a label set's counters by index. Both classes allocate their arrays at construction and
 * never resize them, which lets updates work without a lock.
 */
#include "toolkit/metrics/metrics.h"

#include <algorithm>
#include <stdexcept>

namespace toolkit::metrics {

Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  // greater_equal finds equal neighbours as well as falling ones, so {1, 2, 2} throws. An empty
  // list passes and leaves the +Inf bucket alone.
  if (std::adjacent_find(bounds_.begin(), bounds_.end(), std::greater_equal<>()) != bounds_.end()) {
    throw std::invalid_argument("histogram bounds must rise");
  }
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// With bounds {1, 5}, the value 1 lands in slot 0, 3 in slot 1 and 9 in slot 2, the +Inf one.
void Histogram::Observe(double value) {
  // A handful of bounds: a straight search beats a binary one.
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.upperBounds = bounds_;
  snapshot.cumulative.resize(bounds_.size() + 1);
  std::uint64_t running = 0;
  // Each slot holds only its own count: {2, 1, 4} becomes {2, 3, 7}.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = running;
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

CounterFamily::CounterFamily(std::string labelName, std::vector<std::string> labelValues)
    : labelName_(std::move(labelName)),
      labelValues_(std::move(labelValues)),
      counters_(new Counter[labelValues_.size()]) {
  if (labelValues_.empty()) throw std::invalid_argument("counter family " + labelName_ + " without label values");
}

Counter& CounterFamily::At(std::size_t index) {
  if (index >= labelValues_.size())
    throw std::out_of_range("counter family " + labelName_ + ": no label value " + std::to_string(index));
  return counters_[index];
}

}  // namespace toolkit::metrics
