/*
 * Checks the console writer by pointing descriptor 1 at a file and comparing the bytes that
 * arrive. LogWrite hands a line over and may return before it is printed, so each test waits for
 * the expected output and only then restores the descriptor.
 */
#include "toolkit/log/console_writer.h"

#include <gtest/gtest.h>

#include "support/zone_guard.h"
#include "toolkit/log/fd_capture.h"
#include "toolkit/log/log_test_util.h"

namespace toolkit::log {
namespace {

using test::Record;
using test::WaitUntil;

TEST(ConsoleWriterTest, PrintsTheLaidOutBytesInOrder) {
  auto writer = NewLoggerConsoleWriter();
  writer->SetMsgFormat("%L|%M|%P\n");
  test::FdCapture stdoutCapture(1);
  std::string want;
  for (int i = 0; i < 200; ++i) {
    const std::string msg = "温度 " + std::to_string(i) + " ℃\t\xE2\x9C\x93";
    writer->LogWrite(Record(kLevelInfo, i % 2 ? "DB" : "", msg));
    want += "INFO|" + msg + "|" + (i % 2 ? "DB" : "") + "\n";
  }
  writer->Close();  // lines already posted are still printed
  // Sizes are compared in bytes, not characters, as the text holds multi-byte UTF-8; the exact
  // comparison follows once stdout is restored.
  EXPECT_TRUE(WaitUntil([&] { return stdoutCapture.Text().size() >= want.size(); }));
  stdoutCapture.Restore();
  EXPECT_EQ(stdoutCapture.Text(), want);
}

TEST(ConsoleWriterTest, DefaultFormatIsShortDateTimeAndSource) {
  test::ZoneGuard zone("UTC0");
  test::FdCapture stdoutCapture(1);
  // The test's handle to the writer is gone after this statement, yet the line must still arrive.
  NewLoggerConsoleWriter()->LogWrite(Record(kLevelWarn, "", "m"));
  ASSERT_TRUE(WaitUntil([&] { return !stdoutCapture.Text().empty(); }));
  stdoutCapture.Restore();
  EXPECT_EQ(stdoutCapture.Text(), "[07-03-09 14:05] [WARN] m (x.F:1)\r\n");
}

TEST(ConsoleWriterTest, LevelMatch) {
  struct Case {
    LogOp op;
    const char* printed;
  };
  // The writer's level is 4 (info) and the records run from 2 to 6, so GE leaves 4, 5 and 6. The
  // value 9 is no known match and lets everything through.
  const Case cases[] = {
      {LogOpGE, "456"}, {LogOpEQ, "4"}, {LogOpLE, "234"}, {LogOpAll, "23456"}, {9, "23456"},
  };
  for (const Case& c : cases) {
    auto writer = NewLoggerConsoleWriter();
    writer->SetMsgFormat("%M");
    writer->SetLvlFilter(kLevelInfo, c.op);
    test::FdCapture stdoutCapture(1);
    for (LogLevel level = 2; level <= 6; ++level) writer->LogWrite(Record(level, "", std::to_string(level)));
    writer->LogWrite(Record(kLevelInfo, "", "."));  // passes every case: marks the end
    // Lines are printed in order, so once the dot is there, every earlier record that passed the
    // filter is there too.
    ASSERT_TRUE(WaitUntil([&] { return stdoutCapture.Text().ends_with("."); })) << int(c.op);
    stdoutCapture.Restore();
    EXPECT_EQ(stdoutCapture.Text(), std::string(c.printed) + ".") << int(c.op);
  }
}

}  // namespace
}  // namespace toolkit::log
