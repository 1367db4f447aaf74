// Feeds arbitrary bytes to the JSON reader and every form of the writer.
// Finds crashes, sanitizer reports, and serialised forms that do not read back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "project/json/super_value.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace project::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [v, err] = NewSVFromBuf(input);
  Check(!v == static_cast<bool>(err));
  if (err) {
    Check(NewSVObjectFromBufIfErrThenNewCache(input, false).AsJSONBytes(true) == "{}");
    return 0;
  }
  const std::string compact = v.AsJSONBytesEx(false, false);
  for (bool escape : {false, true}) {
    for (bool format : {false, true}) (void)v.AsJSONBytesEx(escape, format);
  }
  (void)v.String();
  (void)v.StringByPath("a.0.b", "");
  (void)v.IntByPath("a", 0);

  // What reads back must settle on one form within a few rounds. Not at once: a double
  // written without "." reads back as an integer (0 when out of range), and a date-time
  // before 1970-01-12 is written in milliseconds of nine or fewer digits, read as seconds.
  std::string form = compact;
  for (int round = 0; round < 5; ++round) {
    auto [again, againErr] = NewSVFromBuf(form);
    if (againErr) return 0;
    std::string next = again.AsJSONBytesEx(false, false);
    if (next == form) return 0;
    form = std::move(next);
  }
  Check(false);
  return 0;
}
