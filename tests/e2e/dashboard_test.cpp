// The Grafana dashboard of conf/grafana and the Prometheus example of conf/prometheus against
// a running service: every metric the dashboard's queries read, and every label they group
// by, is on the service's metrics page, and the scrape example asks for that page.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "project/json/super_value.h"

namespace {

using project::json::SuperValue;

const std::string kConf = std::string(INGEST_SOURCE_DIR) + "/conf/";

// What one query of the dashboard reads.
struct Query {
  std::string where;  // the panel's title or the variable's name, for messages
  std::string expr;
  std::set<std::string> metrics;
  std::set<std::string> groupLabels;  // of by (...), without (...), on (...), ignoring (...)
  std::set<std::string> variables;    // $name, without Grafana's own $__ ones
};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// The index just past the string literal, label matchers or range that starts at i.
std::size_t SkipBracketed(const std::string& s, std::size_t i) {
  const char open = s[i];
  if (open == '"' || open == '\'') {
    for (++i; i < s.size() && s[i] != open; ++i) {
      if (s[i] == '\\') ++i;
    }
    return i + 1;
  }
  const char close = open == '{' ? '}' : ']';
  for (++i; i < s.size() && s[i] != close; ++i) {
    if (s[i] == '"' || s[i] == '\'') i = SkipBracketed(s, i) - 1;
  }
  return i + 1;
}

// Reads the metrics, grouping labels and variables ($name, also inside label matchers and
// ranges) of a PromQL expression. Outside strings, matchers and ranges, a name followed by "("
// is a function, the words below are operators and keywords, every other name is a metric.
void Scan(Query& q) {
  static const std::set<std::string> kWords = {
      "sum",          "min",   "max", "avg", "count",  "stddev", "stdvar", "topk", "bottomk", "quantile",
      "count_values", "group", "and", "or",  "unless", "bool",   "offset", "inf",  "nan"};
  static const std::set<std::string> kGrouping = {"by", "without", "on", "ignoring", "group_left", "group_right"};
  static const std::regex variable(R"(\$\{?([a-zA-Z_][a-zA-Z0-9_]*))");
  const std::string& s = q.expr;
  for (std::sregex_iterator it(s.begin(), s.end(), variable), end; it != end; ++it) {
    if (!(*it)[1].str().starts_with("__")) q.variables.insert((*it)[1]);
  }
  std::size_t i = 0;
  auto nextNonSpace = [&](std::size_t from) {
    while (from < s.size() && std::isspace(static_cast<unsigned char>(s[from]))) ++from;
    return from;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '{' || c == '[') {
      i = SkipBracketed(s, i);
    } else if (c == '$') {
      do ++i;
      while (i < s.size() && IsNameChar(s[i]));
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < s.size() && (IsNameChar(s[i]) || s[i] == '.')) ++i;
    } else if (IsNameChar(c)) {
      std::size_t end = i;
      while (end < s.size() && IsNameChar(s[end])) ++end;
      const std::string word = s.substr(i, end - i);
      const std::size_t next = nextNonSpace(end);
      i = end;
      if (kGrouping.contains(word)) {
        if (next >= s.size() || s[next] != '(') continue;
        const std::size_t close = s.find(')', next);
        std::istringstream labels(s.substr(next + 1, close - next - 1));
        for (std::string label; std::getline(labels, label, ',');) {
          label.erase(0, label.find_first_not_of(" \t"));
          label.erase(label.find_last_not_of(" \t") + 1);
          if (!label.empty()) q.groupLabels.insert(label);
        }
        i = close == std::string::npos ? s.size() : close + 1;
      } else if ((next >= s.size() || s[next] != '(') && !kWords.contains(word)) {
        q.metrics.insert(word);
      }
    } else {
      ++i;
    }
  }
}

// The queries of the dashboard's panels, and of its variables ("label_values(expr, label)").
std::vector<Query> DashboardQueries(const SuperValue& dashboard) {
  std::vector<Query> queries;
  const SuperValue panels = dashboard.ValueByName("panels");
  for (std::size_t p = 0; p < panels.Count(); ++p) {
    const SuperValue targets = panels.ValueByIndex(p).ValueByName("targets");
    for (std::size_t t = 0; t < targets.Count(); ++t) {
      Query q{panels.ValueByIndex(p).StringByName("title", ""), targets.ValueByIndex(t).StringByName("expr", "")};
      Scan(q);
      queries.push_back(q);
    }
  }
  static const std::regex labelValues(R"(label_values\((.+),\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\))");
  const SuperValue variables = dashboard.ValueByPath("templating.list");
  for (std::size_t v = 0; v < variables.Count(); ++v) {
    const SuperValue variable = variables.ValueByIndex(v);
    if (variable.StringByName("type", "") != "query") continue;
    const std::string text = variable.StringByPath("query.query", "");
    std::smatch m;
    Query q{"variable " + variable.StringByName("name", ""), text};
    if (std::regex_match(text, m, labelValues)) {
      q.expr = m[1];
      q.groupLabels.insert(m[2]);
    }
    Scan(q);
    queries.push_back(q);
  }
  return queries;
}

SuperValue ReadDashboard() {
  auto [dashboard, err] = project::json::NewSVFromFile(kConf + "grafana/device-ingest.json");
  EXPECT_FALSE(err) << err.Message();
  return dashboard;
}

// Metric name -> the label names its samples carry, from a Prometheus text page.
std::map<std::string, std::set<std::string>> PageMetrics(const std::string& page) {
  static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+)");
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)=")");
  std::map<std::string, std::set<std::string>> metrics;
  std::istringstream lines(page);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#') || !std::regex_match(line, m, sample)) continue;
    std::set<std::string>& labels = metrics[m[1]];
    const std::string matchers = m[3];
    for (std::sregex_iterator it(matchers.begin(), matchers.end(), label), end; it != end; ++it) {
      labels.insert((*it)[1]);
    }
  }
  return metrics;
}

TEST(DashboardTest, EveryMetricAndLabelTheQueriesReadIsOnTheServicesMetricsPage) {
  const std::vector<Query> queries = DashboardQueries(ReadDashboard());
  ASSERT_FALSE(queries.empty());

  e2e::IngestService service;
  std::string reason;
  auto db = e2e::TestDatabase::Make(e2e::AllBackends()[0], service.Folder(), reason);
  ASSERT_TRUE(db) << reason;
  ASSERT_FALSE(db->ApplySchema());
  service.WriteDatasourceFile(db->DatasourceFile());
  service.WriteAppConfig(R"("metrics-path":"/metrics")");
  ASSERT_TRUE(service.Start()) << service.Logs();
  auto reply = service.Post(e2e::DataBody("0010:temp\nt:21.5\nh:40.2"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body, R"({"code":0})");
  auto page = test::HttpClient(service.Port()).Do("GET", "/metrics");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const auto metrics = PageMetrics(page->body);

  // Prometheus adds these to every sample it scrapes; the page itself has none.
  const std::set<std::string> targetLabels = {"instance", "job"};
  for (const Query& q : queries) {
    SCOPED_TRACE(q.where + ": " + q.expr);
    EXPECT_FALSE(q.metrics.empty());
    for (const std::string& metric : q.metrics) EXPECT_TRUE(metrics.contains(metric)) << metric;
    for (const std::string& label : q.groupLabels) {
      if (targetLabels.contains(label)) continue;
      bool carried = false;
      for (const std::string& metric : q.metrics) {
        carried = carried || (metrics.contains(metric) && metrics.at(metric).contains(label));
      }
      EXPECT_TRUE(carried) << "no metric of the query carries the label " << label;
    }
  }
}

// Grafana keys panels by id, and a query naming a variable the dashboard lacks shows nothing.
TEST(DashboardTest, PanelIdsAreDistinctAndQueriesNameOnlyItsVariables) {
  const SuperValue dashboard = ReadDashboard();
  std::set<std::string> variables;
  const SuperValue list = dashboard.ValueByPath("templating.list");
  for (std::size_t v = 0; v < list.Count(); ++v) variables.insert(list.ValueByIndex(v).StringByName("name", ""));
  std::set<std::int64_t> ids;
  const SuperValue panels = dashboard.ValueByName("panels");
  for (std::size_t p = 0; p < panels.Count(); ++p) {
    EXPECT_TRUE(ids.insert(panels.ValueByIndex(p).IntByPath("id", 0)).second)
        << panels.ValueByIndex(p).StringByName("title", "");
  }
  for (const Query& q : DashboardQueries(dashboard)) {
    for (const std::string& name : q.variables) EXPECT_TRUE(variables.contains(name)) << q.where << ": $" << name;
  }
}

// The scrape example asks for the path and address the shipped configuration serves.
TEST(DashboardTest, ScrapeExampleAsksForTheShippedMetricsPage) {
  auto [app, err] = project::json::NewSVFromFile(kConf + "app.config.json");
  ASSERT_FALSE(err) << err.Message();
  const std::string scrape = test::Process::ReadAll(kConf + "prometheus/device-ingest.yml");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(scrape, m, std::regex(R"re(\n\s*metrics_path: (\S+))re")));
  EXPECT_EQ(m[1], app.StringByPath("http.metrics-path", ""));
  ASSERT_TRUE(std::regex_search(scrape, m, std::regex(R"re(\n\s*- targets: \["([^"]+)"\])re")));
  EXPECT_EQ(m[1], app.StringByPath("http.addr", ""));
}

}  // namespace
