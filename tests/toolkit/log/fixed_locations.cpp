/*
 * Returns code locations whose file name and line are set by #line, so that tests can expect fixed
 * values. A directive numbers the very next line, so nothing may come between it and its function.
 */
#include "toolkit/log/fixed_locations.h"

namespace test {

// A test file's own name and lines are not fixed; these are.
#line 7 "m"
std::source_location LineSevenOfM() { return std::source_location::current(); }
#line 12345 "m"
std::source_location Line12345OfM() { return std::source_location::current(); }
#line 1 "dir/sub//"
std::source_location LineOneOfFolder() { return std::source_location::current(); }
#line 1 "///"
std::source_location LineOneOfSlashes() { return std::source_location::current(); }
#line 1 ""
std::source_location LineOneOfNoFile() { return std::source_location::current(); }
#line 40 "/work/src/app/ingest.cpp"
std::source_location RunsLambda() {
  return [] { return std::source_location::current(); }();
}
// The location is taken in the lambda's body, so it doesn't name this function.
std::source_location InsideLambda() { return RunsLambda(); }

}  // namespace test
