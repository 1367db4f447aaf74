#include "toolkit/base/text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

#include "toolkit/base/platform.h"
#include "toolkit/base/utf8.h"

namespace toolkit::base {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \r\n\t";
  std::size_t b = text.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(kBlanks);
  return text.substr(b, e - b + 1);
}

std::int64_t HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return static_cast<std::int64_t>(c) - 55;
}

std::int64_t HexToInt(std::string_view text) {
  std::uint64_t value = 0;  // unsigned arithmetic wraps without undefined behaviour
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t cp = DecodeUtf8(text.substr(i), len);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    value = value * 16 + static_cast<std::uint64_t>(HexValue(cp));
    i += len;
  }
  return static_cast<std::int64_t>(value);
}

namespace {

// One generator per thread, each seeded from the process-wide seed (time in nanoseconds)
// and a distinct counter: safe for concurrent use without a lock on the hot path.
std::mt19937_64& Generator() {
  static const std::uint64_t processSeed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
  static std::atomic<std::uint64_t> streams{0};
  thread_local std::mt19937_64 gen(processSeed ^ (0x9E3779B97F4A7C15ull * ++streams));
  return gen;
}

std::atomic<std::uint64_t> g_objectDNA{0};

}  // namespace

// One 64-bit draw gives 12 uniform base-36 digits: draws at or above the largest multiple
// of 36^12 that fits are thrown away (about one in four), the rest taken modulo 36^12.
std::string RandKeyString(int n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr int kDigitsPerDraw = 12;
  constexpr std::uint64_t kSpan = 4'738'381'338'321'616'896ull;  // 36^12
  constexpr std::uint64_t kLimit = kSpan * (std::numeric_limits<std::uint64_t>::max() / kSpan);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '0');
  auto& gen = Generator();
  std::uint64_t digits = 0;
  int left = 0;
  for (char& c : out) {
    if (left == 0) {
      do digits = gen();
      while (digits >= kLimit);
      digits %= kSpan;
      left = kDigitsPerDraw;
    }
    c = kAlphabet[digits % 36];
    digits /= 36;
    --left;
  }
  return out;
}

std::uint64_t NewObjectDNA64() { return g_objectDNA.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint64_t GetCurrentRoutineID() { return CurrentThreadId(); }

}  // namespace toolkit::base
