// Code locations with made-up file names and lines (set with #line in fixed_locations.cpp).
#pragma once

#include <source_location>

namespace test {

std::source_location LineSevenOfM();      // file "m", line 7
std::source_location Line12345OfM();      // file "m", line 12345
std::source_location LineOneOfFolder();   // file "dir/sub//", line 1
std::source_location LineOneOfSlashes();  // file "///", line 1
std::source_location LineOneOfNoFile();   // file "", line 1
std::source_location InsideLambda();      // a lambda inside the function RunsLambda

}  // namespace test
