// Reading and writing request bodies: a typical post of ten readings, a 1 MB post, and
// 1 MB of small objects (many nodes). Throughput is reported as bytes per second of JSON.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "project/json/super_value.h"

namespace {

using project::json::NewSVFromBuf;

// {"data":"0010:temp\nt:21.5\nh:40.2\n..."} with the given number of readings.
std::string ReadingsBody(int readings) {
  std::string data;
  char line[96];
  for (int i = 0; i < readings; ++i) {
    std::snprintf(line, sizeof line, "%04X:temp\\nt:%d.%d\\nh:%d.%d\\n", i % 0x10000, 15 + i % 20, i % 10, 30 + i % 50,
                  (i * 7) % 10);
    data += line;
  }
  return "{\"data\":\"" + data + "\"}";
}

// [{"addr":"0010","t":21.5,"h":40.2,"ok":true},...] of about the given size.
std::string ObjectsBody(std::size_t bytes) {
  std::string body = "[";
  char item[96];
  // The size is tested before each append, so the body ends at or just past the requested size,
  // and 0 gives an empty array. Here h is a whole number: item 16 has t 31.6 and h 46.
  for (int i = 0; body.size() < bytes; ++i) {
    std::snprintf(item, sizeof item, "%s{\"addr\":\"%04X\",\"t\":%d.%d,\"h\":%d,\"ok\":true}", i ? "," : "",
                  i % 0x10000, 15 + i % 20, i % 10, 30 + i % 50);
    body += item;
  }
  return body + "]";
}

// Doubles n while twice as many readings would still be too short, then adds 256 at a time until
// the body reaches 1 MiB. With 27 bytes per reading and 11 around them, doubling stops at 32768
// and 24 steps lead to 38912 readings, 1050635 bytes.
std::string OneMegabyteOfReadings() {
  int n = 1;
  while (ReadingsBody(n * 2).size() < (1u << 20)) n *= 2;
  while (ReadingsBody(n).size() < (1u << 20)) n += 256;
  return ReadingsBody(n);
}

void Parse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // Declared inside the loop, so destroying the parsed result is timed along with the parsing.
    auto parsed = NewSVFromBuf(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void Serialise(benchmark::State& state, const std::string& body, bool escape, bool format) {
  // Parsed once before the loop, so only the writing is timed; a body that fails to parse marks
  // the benchmark as failed.
  auto [value, err] = NewSVFromBuf(body);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.AsJSONBytesEx(escape, format);
    // Counts the bytes written, not those parsed, since the output's length depends on the escape
    // and format flags.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Built on the first call and kept, so repeated runs reuse the same text. The call is evaluated as
// an argument, before the timed loop starts.
const std::string& Typical() {
  static const std::string body = ReadingsBody(10);
  return body;
}
const std::string& Large() {
  static const std::string body = OneMegabyteOfReadings();
  return body;
}
const std::string& Objects() {
  static const std::string body = ObjectsBody(1u << 20);
  return body;
}

void BM_ParseTypicalBody(benchmark::State& s) { Parse(s, Typical()); }
void BM_ParseLargeBody(benchmark::State& s) { Parse(s, Large()); }
void BM_ParseManyObjects(benchmark::State& s) { Parse(s, Objects()); }
void BM_SerialiseTypicalCompactEscaped(benchmark::State& s) { Serialise(s, Typical(), true, false); }
void BM_SerialiseLargeCompactEscaped(benchmark::State& s) { Serialise(s, Large(), true, false); }
void BM_SerialiseLargePretty(benchmark::State& s) { Serialise(s, Large(), false, true); }
void BM_SerialiseManyObjectsCompactEscaped(benchmark::State& s) { Serialise(s, Objects(), true, false); }

BENCHMARK(BM_ParseTypicalBody);
BENCHMARK(BM_ParseLargeBody);
BENCHMARK(BM_ParseManyObjects);
BENCHMARK(BM_SerialiseTypicalCompactEscaped);
BENCHMARK(BM_SerialiseLargeCompactEscaped);
BENCHMARK(BM_SerialiseLargePretty);
BENCHMARK(BM_SerialiseManyObjectsCompactEscaped);

}  // namespace
