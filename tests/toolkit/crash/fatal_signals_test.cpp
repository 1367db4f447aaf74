#include "toolkit/crash/fatal_signals.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <string>

#include "child_process.h"
#include "support/temp_dir.h"

namespace {

struct FatalCase {
  const char* scenario;
  int signal;              // POSIX: the process dies by the failure's signal
  unsigned long exitCode;  // Windows: the process ends with the exception's code (abort's 3)
  const char* header;      // the report's first line up to ", pid"
  bool addressFollows;     // the header ends with "0x" and the faulting instruction's address
  const char* frame;       // the failing function, as the named call stack shows it
};

#ifdef _WIN32
// The raw frames name the module: "<path>\crash_child.exe+0x<offset> [0x<address>]".
constexpr const char* kChildRawFrame = "crash_child.exe+0x";
constexpr const char* kFaultHeader = "fatal error: exception 0xC0000005 (access violation) at address 0x";
constexpr bool kFaultAddressFollows = true;
#else
// The raw frames name the binary: "<path>/crash_child(<symbol>+0x<offset>) [0x<address>]".
constexpr const char* kChildRawFrame = "crash_child(";
constexpr const char* kFaultHeader = "fatal error: signal SIGSEGV (segmentation violation) at address 0x0";
constexpr bool kFaultAddressFollows = false;
#endif

class FatalSignalTest : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalSignalTest, ReportWithCallStackLandsInTheFatalDumpAndTheProcessDiesAsBefore) {
  const FatalCase& c = GetParam();
  test::TempDir dir;
  test::ChildResult run = test::RunCrashChild(c.scenario, dir.Path(), test::SignalChildEnv());
#ifdef _WIN32
  EXPECT_TRUE(run.status.ExitedWith(c.exitCode)) << run.status << "\n" << run.err;
#else
  ASSERT_NE(run.status.signal, 0) << run.status << "\n" << run.err;
  EXPECT_EQ(run.status.signal, c.signal);
#endif

  const std::string dump = test::ReadDump(run, [&](const std::string& date) {
    return dir.Path() + "/log/crash_child-" + std::to_string(run.pid) + "-" + date + "-fatal-dump.log";
  });
  const std::string header = std::string("\n") + c.header;
  ASSERT_EQ(dump.rfind(header, 0), 0u) << dump;
  std::size_t rest = header.size();
  while (c.addressFollows && rest < dump.size() && std::isxdigit(static_cast<unsigned char>(dump[rest]))) ++rest;
  const std::string ids = ", pid " + std::to_string(run.pid) + ", thread ";
  EXPECT_EQ(dump.compare(rest, ids.size(), ids), 0) << dump;
  // First the raw frames, written without allocating: the binary and an offset each.
  const std::size_t raw = dump.find("\nraw frames:\n");
  ASSERT_NE(raw, std::string::npos) << dump;
  const std::size_t named = dump.find("\ncall stack:\n", raw);
  ASSERT_NE(named, std::string::npos) << dump;
  EXPECT_NE(dump.substr(raw, named - raw).find(kChildRawFrame), std::string::npos) << dump;
#ifdef _WIN32
  // Windows names no frame: the call stack gives module and address ("0x... in <module>"),
  // which addr2line names from the .exe's debug information.
  EXPECT_NE(dump.find("crash_child.exe\n", named), std::string::npos) << dump;
#else
  // Then the frames by name, with the source file where the binary has debug information.
  const std::size_t frame = dump.find(std::string("# ") + c.frame + " ", named);
  ASSERT_NE(frame, std::string::npos) << dump;
#ifdef CRASH_CHILD_HAS_DEBUG_INFO
  const std::string frameLine = dump.substr(frame, dump.find('\n', frame) - frame);
  EXPECT_NE(frameLine.find(" at "), std::string::npos) << frameLine;
  EXPECT_NE(frameLine.find("/crash_child.cpp:"), std::string::npos) << frameLine;
#endif
#endif
  // One report only, even when the report's own abort follows.
  EXPECT_EQ(dump.find("fatal error:", 2), std::string::npos) << dump;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FatalSignalTest,
    testing::Values(FatalCase{"segv", SIGSEGV, 0xC0000005, kFaultHeader, kFaultAddressFollows, "DereferenceNull()"},
                    FatalCase{"abort", SIGABRT, 3, "fatal error: signal SIGABRT (abort)", false, "AbortNow()"},
                    FatalCase{"terminate", SIGABRT, 3,
                              "fatal error: terminate called after throwing: nobody catches this", false,
                              "ThrowFromThread()"}),
    [](const testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.scenario); });

}  // namespace
