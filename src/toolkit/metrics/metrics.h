// Metric values for a Prometheus page: counters, gauges, a fixed-bucket histogram and a
// counter family with a fixed set of label values.
//
// Updates are relaxed atomic operations: no lock and no allocation, so they may sit on a hot
// path. A scrape reads each value atomically but not all of them at one instant.
// Errors: none at update; Histogram and CounterFamily throw std::invalid_argument when
// made with bounds that do not rise or with no label values, and CounterFamily::At throws
// std::out_of_range for an index past its values: faults in the calling code.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace toolkit::metrics {

// A count that only rises.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted into buckets by fixed upper bounds (inclusive), plus their sum.
class Histogram {
 public:
  struct Snapshot {
    std::vector<double> upperBounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };

  explicit Histogram(std::vector<double> upperBounds);
  void Observe(double value);
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, the last +Inf
  std::atomic<double> sum_{0};
};

// One counter per label value of a label fixed at construction.
class CounterFamily {
 public:
  CounterFamily(std::string labelName, std::vector<std::string> labelValues);
  Counter& At(std::size_t index);
  const std::string& LabelName() const { return labelName_; }
  std::span<const std::string> LabelValues() const { return labelValues_; }
  std::uint64_t ValueAt(std::size_t index) const { return counters_[index].Value(); }

 private:
  std::string labelName_;
  std::vector<std::string> labelValues_;
  std::unique_ptr<Counter[]> counters_;
};

}  // namespace toolkit::metrics
