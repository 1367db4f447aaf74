#include "toolkit/base/platform.h"

#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <sched.h>
#endif

namespace toolkit::base {
namespace {

// Thread counts follow the processors the process may run on (taskset, a cpuset), not the
// machine's: a thread confined to one or two of them counts those.
TEST(PlatformTest, UsableCoresCountsTheProcessorsAllowed) {
#ifdef _WIN32
  GTEST_SKIP() << "the affinity is the process's on Windows; changing it would confine the whole test program";
#else
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int wanted : {1, 2}) {
    if (CPU_COUNT(&allowed) < wanted) continue;
    SCOPED_TRACE(wanted);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; taken < wanted; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    int counted = 0;
    // A thread of its own, so that the test's own thread keeps every processor.
    std::thread confined([&] {
      if (::sched_setaffinity(0, sizeof some, &some) == 0) counted = UsableCores();
    });
    confined.join();
    EXPECT_EQ(counted, wanted);
  }
#endif
}

}  // namespace
}  // namespace toolkit::base
