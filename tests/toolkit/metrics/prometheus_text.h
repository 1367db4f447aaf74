// A small reader of the Prometheus text exposition format 0.0.4 for tests: it parses a page
// and checks the rules a scraper relies on, independently of the writer under test.
// Parse returns the reason when a line is malformed, a sample comes before its family's
// HELP and TYPE, or a histogram's buckets are not cumulative or their +Inf bucket differs
// from its _count.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromPage {
  std::map<std::string, std::string> types;  // family -> "counter", "gauge", "histogram"
  std::map<std::string, std::string> help;
  std::vector<PromSample> samples;

  // The value of the sample with this name and exactly these labels.
  std::optional<double> Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
};

inline std::string ParseProm(const std::string& text, PromPage& page) {
  auto family = [&page](const std::string& name) -> std::string {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string s = suffix;
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        std::string base = name.substr(0, name.size() - s.size());
        if (page.types.count(base) && page.types[base] == "histogram") return base;
      }
    }
    return name;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) return "the page does not end with a line feed";
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      std::size_t blank = rest.find(' ');
      if (blank == std::string::npos) return "no text after the name: " + line;
      std::string name = rest.substr(0, blank);
      std::string value = rest.substr(blank + 1);
      if (line[2] == 'H') {
        page.help[name] = value;
      } else {
        if (value != "counter" && value != "gauge" && value != "histogram") return "unknown type: " + line;
        if (!page.help.count(name)) return "TYPE before HELP: " + line;
        page.types[name] = value;
      }
      continue;
    }
    PromSample sample;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    sample.name = line.substr(0, i);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t eq = line.find("=\"", i);
        if (eq == std::string::npos) return "bad label: " + line;
        std::string key = line.substr(i, eq - i);
        std::string value;
        i = eq + 2;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          value += line[i++];
        }
        if (i >= line.size()) return "unterminated label value: " + line;
        ++i;
        sample.labels[key] = value;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return "unterminated labels: " + line;
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return "no value: " + line;
    std::string number = line.substr(i + 1);
    char* end = nullptr;
    sample.value = number == "+Inf" ? HUGE_VAL : std::strtod(number.c_str(), &end);
    if (number != "+Inf" && (end == number.c_str() || *end != '\0')) return "bad value: " + line;
    std::string fam = family(sample.name);
    if (!page.types.count(fam)) return "sample before its TYPE: " + line;
    page.samples.push_back(std::move(sample));
  }
  for (const auto& [name, type] : page.types) {
    if (type != "histogram") continue;
    double last = 0;
    std::optional<double> inf;
    for (const auto& s : page.samples) {
      if (s.name != name + "_bucket") continue;
      if (s.value < last) return "buckets not cumulative in " + name;
      last = s.value;
      if (s.labels.count("le") && s.labels.at("le") == "+Inf") inf = s.value;
    }
    auto count = page.Value(name + "_count");
    if (!inf || !count || *inf != *count) return "+Inf bucket differs from the count in " + name;
  }
  return "";
}

}  // namespace test
