// The metric types and the page the registry writes, read back with an independent parser.
#include "toolkit/metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "toolkit/metrics/prometheus_text.h"

namespace toolkit::metrics {
namespace {

TEST(RegistryTest, PageParsesAndShowsEveryKindOfMetric) {
  Registry registry;
  registry.AddCounter("jobs_total", "Jobs done.").Add(3);
  Gauge& gauge = registry.AddGauge("queue_length", "Waiting.\nSecond line \\ here");
  gauge.Add(5);
  gauge.Sub(7);
  Histogram& histogram = registry.AddHistogram("latency_seconds", "Latency.", {0.1, 1});
  // Buckets are cumulative: 0.05 and 0.1 count up to 0.1, 0.5 raises the next one to 3, and 3.0
  // lies above both bounds and shows only in +Inf, making 4.
  for (double v : {0.05, 0.1, 0.5, 3.0}) histogram.Observe(v);
  // The label values are fixed on creation, and At takes a position in this list, so At(1) is the
  // value with the quote and the backslash.
  CounterFamily& family = registry.AddCounterFamily("replies_total", "Replies.", "code", {"200", "a\"b\\c"});
  family.At(0).Add(2);
  family.At(1).Add();
  // The function is called while the page is written, so the value needs no update call.
  registry.AddCounterFunc("taken_total", "Read at scrape.", [] { return 42.0; });
  registry.AddGaugeFunc("ratio", "Read at scrape.", [] { return 0.25; });

  test::PromPage page;
  // ParseProm returns an empty text on success and otherwise the reason, which the failed
  // assertion then shows with the page.
  ASSERT_EQ(test::ParseProm(registry.Text(), page), "") << registry.Text();
  EXPECT_EQ(page.types["jobs_total"], "counter");
  EXPECT_EQ(page.types["queue_length"], "gauge");
  EXPECT_EQ(page.types["latency_seconds"], "histogram");
  EXPECT_EQ(page.types["replies_total"], "counter");
  EXPECT_EQ(page.types["taken_total"], "counter");
  EXPECT_EQ(page.types["ratio"], "gauge");
  // The parser keeps help text as it stands on the page, so the escapes are expected here. Label
  // values are unescaped by it, so those further down are compared in their raw form.
  EXPECT_EQ(page.help["queue_length"], "Waiting.\\nSecond line \\\\ here");
  EXPECT_EQ(page.Value("jobs_total"), 3);
  // A gauge may go below zero: 5 - 7 = -2.
  EXPECT_EQ(page.Value("queue_length"), -2);
  EXPECT_EQ(page.Value("latency_seconds_bucket", {{"le", "0.1"}}), 2);  // bounds are inclusive
  EXPECT_EQ(page.Value("latency_seconds_bucket", {{"le", "1"}}), 3);
  EXPECT_EQ(page.Value("latency_seconds_bucket", {{"le", "+Inf"}}), 4);
  // The sum of 0.05, 0.1, 0.5 and 3.0 may be off by a rounding step in binary, so it is compared
  // with a tolerance.
  EXPECT_DOUBLE_EQ(*page.Value("latency_seconds_sum"), 3.65);
  EXPECT_EQ(page.Value("replies_total", {{"code", "200"}}), 2);
  EXPECT_EQ(page.Value("replies_total", {{"code", "a\"b\\c"}}), 1);
  EXPECT_EQ(page.Value("taken_total"), 42);
  EXPECT_EQ(page.Value("ratio"), 0.25);
}

TEST(RegistryTest, FaultsInTheCallingCodeThrow) {
  Registry registry;
  registry.AddCounter("taken", "x");
  // Names are shared by all metric types, so a gauge cannot reuse the name of a counter.
  EXPECT_THROW(registry.AddGauge("taken", "x"), std::invalid_argument);
  // A name may not start with a digit, nor contain a dash as in the next case.
  EXPECT_THROW(registry.AddCounter("9lives", "x"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("has-dash", "x"), std::invalid_argument);
  // Bounds must rise strictly; two equal ones are refused.
  EXPECT_THROW(registry.AddHistogram("h", "x", {1, 1}), std::invalid_argument);
  EXPECT_THROW(registry.AddCounterFamily("f", "x", "l", {}), std::invalid_argument);
  // Creating this family succeeds; it is the position 1, one past its single value, that throws,
  // and with a different exception type.
  EXPECT_THROW(registry.AddCounterFamily("g", "x", "l", {"a"}).At(1), std::out_of_range);
}

// Updates from many threads while the page is scraped: nothing is lost, and every scrape
// parses with +Inf equal to the count.
TEST(RegistryTest, ConcurrentUpdatesAreAllCounted) {
  Registry registry;
  // This reference is used after the histogram is added, so it has to stay valid across later
  // registrations.
  Counter& counter = registry.AddCounter("c_total", "x");
  Histogram& histogram = registry.AddHistogram("h_seconds", "x", {0.5});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        // Odd rounds observe 0.25 and even rounds 1.0, so exactly half of the values fall within
        // the 0.5 bound.
        histogram.Observe(i % 2 ? 0.25 : 1.0);
      }
    });
  }
  // These scrapes run alongside the updates, so only the page's consistency is checked here and no
  // totals.
  for (int scrape = 0; scrape < 50; ++scrape) {
    test::PromPage page;
    ASSERT_EQ(test::ParseProm(registry.Text(), page), "");
  }
  // The totals are exact only after every thread has finished: 4 * 20000 = 80000 updates, 40000 of
  // them in the 0.5 bucket.
  for (auto& t : threads) t.join();
  test::PromPage page;
  ASSERT_EQ(test::ParseProm(registry.Text(), page), "");
  EXPECT_EQ(page.Value("c_total"), kThreads * kEach);
  EXPECT_EQ(page.Value("h_seconds_count"), kThreads * kEach);
  EXPECT_EQ(page.Value("h_seconds_bucket", {{"le", "0.5"}}), kThreads * kEach / 2);
}

}  // namespace
}  // namespace toolkit::metrics
