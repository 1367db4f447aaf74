/*
 * Keeps named metrics and renders them as Prometheus text. The Add functions build an Entry that
 * owns either a metric object or a callback, and Registry::Add admits it once its name is valid
 * and unused. Callers update the metric through the reference they got back, without touching the
 * registry's lock. Text takes that lock and lets the entries append themselves in registration
 * order, reading the current values as it goes.
 */
#include "toolkit/metrics/registry.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <variant>

namespace toolkit::metrics {
namespace {

// A type of its own, although it has the same member as GaugeFunc, so that the variant in Entry
// can tell which TYPE to print.
struct CounterFunc {
  std::function<double()> read;
};
struct GaugeFunc {
  std::function<double()> read;
};

// Letters, underscore and colon may stand anywhere, digits only after the first character:
// "http_2xx" passes, "2xx" and the empty name do not.
bool IsMetricName(std::string_view name) {
  auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  if (name.empty() || !first(name.front())) return false;
  for (char c : name) {
    if (!first(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double
    // (0.1 gives "0.1", 5.0 gives "5"), which always fits 32 characters. It ignores the locale, so
    // the decimal separator stays a point.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
  }
}

// The integer overloads print every digit; going through double would round counts above 2^53.
void AppendNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void AppendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

// Backslash and line feed are escaped in HELP texts and label values, double quotes in
// label values only.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  // A single pass over the input, so backslashes added here are not escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The labels arrive complete with braces and already escaped, or empty for a sample without
// labels.
template <class Number>
void AppendSample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out += name;
  out += labels;
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

}  // namespace

struct Registry::Entry {
  std::string name;
  std::string help;
  // Type() switches on the position of these alternatives, so reordering them or inserting one
  // means changing its case numbers too.
  std::variant<std::monostate, std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               std::unique_ptr<CounterFamily>, CounterFunc, GaugeFunc>
      metric;

  const char* Type() const {
    switch (metric.index()) {
      case 1:
      case 4:
      case 5:
        return "counter";
      case 3:
        return "histogram";
      // Covers Gauge (2) and GaugeFunc (6).
      default:
        return "gauge";
    }
  }

  void AppendTo(std::string& out) const {
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += Type();
    out += '\n';
    if (auto* counter = std::get_if<std::unique_ptr<Counter>>(&metric)) {
      AppendSample(out, name, "", (*counter)->Value());
    } else if (auto* gauge = std::get_if<std::unique_ptr<Gauge>>(&metric)) {
      AppendSample(out, name, "", (*gauge)->Value());
    } else if (auto* histogram = std::get_if<std::unique_ptr<Histogram>>(&metric)) {
      // All lines of the histogram come from this one snapshot, so the +Inf bucket and _count
      // agree even while other threads observe values.
      AppendHistogram(out, (*histogram)->Read());
    } else if (auto* family = std::get_if<std::unique_ptr<CounterFamily>>(&metric)) {
      const auto values = (*family)->LabelValues();
      for (std::size_t i = 0; i < values.size(); ++i) {
        std::string labels = "{" + (*family)->LabelName() + "=\"";
        AppendEscaped(labels, values[i], true);
        labels += "\"}";
        AppendSample(out, name, labels, (*family)->ValueAt(i));
      }
    } else if (auto* counterFunc = std::get_if<CounterFunc>(&metric)) {
      AppendSample(out, name, "", counterFunc->read());
    } else if (auto* gaugeFunc = std::get_if<GaugeFunc>(&metric)) {
      AppendSample(out, name, "", gaugeFunc->read());
    }
  }

  void AppendHistogram(std::string& out, const Histogram::Snapshot& snapshot) const {
    const std::string bucket = name + "_bucket";
    // The cumulative counts have one element more than the bounds. Bounds 1 and 5 with counts 2,
    // 3, 4 give le="1" 2, le="5" 3, le="+Inf" 4 and a _count of 4.
    for (std::size_t i = 0; i < snapshot.upperBounds.size(); ++i) {
      std::string labels = "{le=\"";
      AppendNumber(labels, snapshot.upperBounds[i]);
      labels += "\"}";
      AppendSample(out, bucket, labels, snapshot.cumulative[i]);
    }
    AppendSample(out, bucket, "{le=\"+Inf\"}", snapshot.cumulative.back());
    AppendSample(out, name + "_sum", "", snapshot.sum);
    AppendSample(out, name + "_count", "", snapshot.cumulative.back());
  }
};

// Defined here, where Entry is a complete type, as destroying the owned entries requires.
Registry::Registry() = default;
Registry::~Registry() = default;

// Throws std::invalid_argument for a bad or repeated name; the entry and its metric are then freed
// and the registry is unchanged.
void Registry::Add(std::unique_ptr<Entry> entry) {
  if (!IsMetricName(entry->name)) throw std::invalid_argument("not a metric name: " + entry->name);
  toolkit::base::MutexLock guard(lock_);
  for (const auto& known : entries_) {
    if (known->name == entry->name) throw std::invalid_argument("metric registered already: " + entry->name);
  }
  entries_.push_back(std::move(entry));
}

// Makes the metric, registers it under name and returns it.
template <class Metric, class... Args>
Metric& Registry::AddOwned(std::string name, std::string help, Args&&... args) {
  // A constructor that throws, as Histogram does for bounds that do not rise, leaves nothing
  // registered.
  auto metric = std::make_unique<Metric>(std::forward<Args>(args)...);
  // Taken before the pointer moves into the entry. The metric itself stays at its heap address, so
  // the reference remains valid while the registry lives.
  Metric& ref = *metric;
  Add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), std::move(metric)}));
  return ref;
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  return AddOwned<Counter>(std::move(name), std::move(help));
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  return AddOwned<Gauge>(std::move(name), std::move(help));
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> upperBounds) {
  return AddOwned<Histogram>(std::move(name), std::move(help), std::move(upperBounds));
}

CounterFamily& Registry::AddCounterFamily(std::string name, std::string help, std::string labelName,
                                          std::vector<std::string> labelValues) {
  return AddOwned<CounterFamily>(std::move(name), std::move(help), std::move(labelName), std::move(labelValues));
}

// The callback is first called by Text, not here, and on whichever thread calls Text; what it
// captures must live as long as the registry.
void Registry::AddCounterFunc(std::string name, std::string help, std::function<double()> read) {
  Add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), CounterFunc{std::move(read)}}));
}

void Registry::AddGaugeFunc(std::string name, std::string help, std::function<double()> read) {
  Add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), GaugeFunc{std::move(read)}}));
}

std::string Registry::Text() const {
  std::string out;
  // Held while the callbacks run, so a slow one delays registrations and other scrapes, and none
  // may register a metric here.
  toolkit::base::MutexLock guard(lock_);
  for (const auto& entry : entries_) entry->AppendTo(out);
  return out;
}

Registry& DefaultRegistry() {
  // Built on the first call, so initialisers of statics elsewhere can already register metrics.
  static Registry registry;
  return registry;
}

}  // namespace toolkit::metrics
