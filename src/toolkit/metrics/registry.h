// Registry: the metrics of a process by name, and their page in the Prometheus text
// exposition format 0.0.4 (ContentType).
//
// The registry owns what it makes; the references it hands out stay valid for its life, so
// a hot path keeps them and never looks a metric up. Callback metrics are read at scrape
// time, for values another component keeps (a queue length, a logger's counts); a callback
// must be cheap, must not throw and must not call back into the registry.
// Metrics appear on the page in the order they were added.
// Errors: an Add* with a name that is not a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or that
// is taken already throws std::invalid_argument: a fault in the calling code.
// Thread safety: every operation may be called from any thread; Add* and Text take the
// registry's lock, the metrics' own updates do not.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/base/mutex.h"
#include "toolkit/metrics/metrics.h"

namespace toolkit::metrics {

inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> upperBounds);
  CounterFamily& AddCounterFamily(std::string name, std::string help, std::string labelName,
                                  std::vector<std::string> labelValues);
  // A counter or gauge whose value read calls at scrape time.
  void AddCounterFunc(std::string name, std::string help, std::function<double()> read);
  void AddGaugeFunc(std::string name, std::string help, std::function<double()> read);

  // The page: "# HELP", "# TYPE" and the sample lines of every metric.
  std::string Text() const;

 private:
  struct Entry;
  void Add(std::unique_ptr<Entry> entry) EXCLUDES(lock_);
  template <class Metric, class... Args>
  Metric& AddOwned(std::string name, std::string help, Args&&... args);

  mutable toolkit::base::Mutex lock_;
  std::vector<std::unique_ptr<Entry>> entries_ GUARDED_BY(lock_);
};

// The process-wide registry the service's page shows.
Registry& DefaultRegistry();

}  // namespace toolkit::metrics
