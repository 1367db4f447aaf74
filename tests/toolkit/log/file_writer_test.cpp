/*
 * Checks the file writer from the name pattern to the bytes on disk. A record's type and creation
 * time choose its file; the writer makes missing folders, moves an existing file aside, and writes
 * at once or through a buffer. That work runs apart from the caller, so the tests poll the files
 * with WaitUntil, and Close is the point after which all records handed over earlier must be on
 * disk. Failures show up as lines on stderr, not as results of LogWrite.
 */
#include "toolkit/log/file_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/zone_guard.h"
#include "toolkit/log/fd_capture.h"
#include "toolkit/log/log_test_util.h"
#include "toolkit/log/rotate.h"
#include "toolkit/log/safe_logger.h"

namespace toolkit::log {
namespace {

namespace fs = std::filesystem;
using test::Record;
using test::Slurp;
using test::WaitUntil;

// Binary mode keeps line ends as given, and the stream is closed on return, so the writer under
// test finds a finished file.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class FileWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<LoggerTypeFileWriter> NewWriter(const std::string& name, std::string format = "%L %M\n") {
    auto writer = NewLoggerTypeFileWriter(dir.Path() + "/" + name);
    writer->SetMsgFormat(std::move(format));
    return writer;
  }
  std::string In(const std::string& name) const { return dir.Path() + "/" + name; }

  // File names and lines carry the local date and time, so the zone is fixed: the standard record
  // then belongs to 20070309 wherever the test runs.
  test::ZoneGuard zone{"UTC0"};
  test::TempDir dir;
};

TEST(FileWriterNameTest, PatternAndExtension) {
  struct Case {
    const char* filename;
    const char* pattern;
    const char* ext;
  };
  // The extension starts at the last dot, unless a slash comes after it: "a.b/c" has none. A
  // backslash doesn't count as a separator, so "a.b\c" splits at its dot.
  const Case cases[] = {
      {"log/%E.log", "log/%E", ".log"}, {"log/name", "log/name", ""}, {"a.b/c", "a.b/c", ""},
      {"a.b\\c", "a", ".b\\c"},         {".log", "", ".log"},         {"x.tar.gz", "x.tar", ".gz"},
  };
  for (const Case& c : cases) {
    auto writer = NewLoggerTypeFileWriter(c.filename);
    EXPECT_EQ(writer->FileNameFormat(), c.pattern) << c.filename;
    EXPECT_EQ(writer->FileExt(), c.ext) << c.filename;
    writer->Close();
  }
}

// A type is put between pattern and extension as "-DB", while an empty type adds nothing, not even
// the dash. The date comes from the record's own time, so one writer can fill files for two days.
TEST_F(FileWriterTest, OneFilePerTypeNamedByTheRecord) {
  auto writer = NewWriter("log/%E.log");
  writer->LogWrite(Record(5, "DB", "db one"));
  writer->LogWrite(Record(4, "", "plain"));
  writer->LogWrite(Record(6, "DB", "db two"));
  writer->LogWrite(Record(6, "DB", "next day", test::FixedTime(1)));
  const std::string db = In("log/20070309-DB.log");
  const std::string nextDay = In("log/20070310-DB.log");
  const std::string untyped = In("log/20070309.log");
  // Every record is flushed at once, so the files fill while the writer runs.
  ASSERT_TRUE(WaitUntil([&] { return Slurp(nextDay) == "EROR next day\n" && Slurp(untyped) == "INFO plain\n"; }));
  // This file needs no wait of its own: its records came before the next-day record of the same
  // type, and a type's records are written in order.
  EXPECT_EQ(Slurp(db), "WARN db one\nEROR db two\n");
  writer->Close();
  // Records after Close are not written.
  writer->LogWrite(Record(4, "", "late"));
  EXPECT_EQ(Slurp(untyped), "INFO plain\n");
}

TEST_F(FileWriterTest, LevelMatchAndDefaultFormat) {
  auto writer = NewLoggerTypeFileWriter(In("f.log"));
  // Of the levels 4, 5 and 6 only 5 equals the writer's level, so exactly one line is expected.
  writer->SetLvlFilter(kLevelWarn, LogOpEQ);
  for (LogLevel level : {4, 5, 6}) writer->LogWrite(Record(level, "", "m"));
  ASSERT_TRUE(WaitUntil([&] { return !Slurp(In("f.log")).empty(); }));
  writer->Close();
  EXPECT_EQ(Slurp(In("f.log")),
            "[2007-03-09 14:05:09 " + test::ZoneAbbreviation("UTC", false) + "] [WARN] m (app/x.F:1)\r\n");
}

TEST_F(FileWriterTest, SizeLimitClosesAndRotates) {
  auto writer = NewWriter("s.log", "%M\n");
  writer->ConfigMaxFileSize(100);
  const std::string line(59, 'x');  // 60 bytes with the line end
  // The limit takes effect after a write and never splits a record: a brings the file to 60 bytes,
  // b to 120, which passes 100, and c starts a new file while the full one becomes ".1".
  for (char c : {'a', 'b', 'c'}) writer->LogWrite(Record(4, "T", std::string(1, c) + line.substr(1)));
  const std::string path = In("s-T.log");
  ASSERT_TRUE(WaitUntil([&] { return test::FileSize(path) == 60 && test::FileSize(path + ".1") == 120; }));
  writer->Close();
  // Offsets 0 and 60 are the first bytes of the two records in the rotated file.
  EXPECT_EQ(Slurp(path + ".1").substr(0, 1) + Slurp(path + ".1").substr(60, 1), "ab");
  EXPECT_EQ(Slurp(path)[0], 'c');
}

// Older files must move first: ".1" becomes ".2" before the current file becomes ".1", or "older"
// would be overwritten.
TEST_F(FileWriterTest, ExistingFileIsRotatedBeforeOpening) {
  const std::string path = In("20070309.log");
  WriteFile(path, "old\n");
  WriteFile(path + ".1", "older\n");
  auto writer = NewWriter("%E.log", "%M\n");
  writer->LogWrite(Record(4, "", "new"));
  // The rotated files are there and the new one holds "new\n".
  ASSERT_TRUE(
      WaitUntil([&] { return fs::exists(path + ".2") && fs::exists(path + ".1") && test::FileSize(path) == 4; }));
  EXPECT_EQ(Slurp(path), "new\n");
  writer->Close();
  EXPECT_EQ(Slurp(path + ".1"), "old\n");
  EXPECT_EQ(Slurp(path + ".2"), "older\n");
}

TEST_F(FileWriterTest, BufferedModeKeepsBytesUntilFullOrClose) {
  auto writer = NewWriter("b.log", "%M");
  writer->ConfigFileCacheSize(8192);
  for (int i = 0; i < 9; ++i) writer->LogWrite(Record(4, "", std::string(1000, static_cast<char>('0' + i))));
  // The ninth record fills the buffer: exactly 8192 bytes reach the file, 808 stay behind.
  const std::string path = In("b.log");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(path) && fs::file_size(path) == 8192; }));
  // Leaves time for an unwanted early flush to show before the size is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fs::file_size(path), 8192u);
  writer->Close();
  const std::string content = Slurp(path);
  ASSERT_EQ(content.size(), 9000u);
  // The ninth record covers bytes 8000 to 8999: 192 of them were written with the full buffer and
  // 808 by Close, so this checks the seam between the two writes.
  EXPECT_EQ(content.substr(8000), std::string(1000, '8'));
}

TEST_F(FileWriterTest, NameThatLaysOutToNothingIsAnErrorLine) {
  const fs::path previous = fs::current_path();
  // The name is relative, so a file made by mistake would land in this folder, where the emptiness
  // check below finds it.
  fs::current_path(dir.Path());
  auto writer = NewLoggerTypeFileWriter("%X.log");  // '%X' is no token: the name is empty
  test::FdCapture stderrCapture(2);
  // The type doesn't rescue the name: no "-DB.log" is made when the pattern itself is empty.
  writer->LogWrite(Record(4, "DB", "m"));
  const std::string want = "FileLogWriter(\"%X\"): the file name pattern lays out to empty text\n";
  ASSERT_TRUE(WaitUntil([&] { return stderrCapture.Text() == want; })) << stderrCapture.Text();
  writer->Close();
  stderrCapture.Restore();
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(previous);
}

// The failure isn't remembered: the second record tries the folder again, giving two equal lines.
// The message quotes the pattern without its extension and names the path component that blocked
// mkdir.
TEST_F(FileWriterTest, FolderThatCannotBeMadeIsReportedPerRecord) {
  WriteFile(In("blocker"), "a file, not a folder");
  auto writer = NewWriter("blocker/sub/f.log");
  test::FdCapture stderrCapture(2);
  writer->LogWrite(Record(4, "", "one"));
  writer->LogWrite(Record(4, "", "two"));
  const std::string line =
      "FileLogWriter(\"" + In("blocker/sub/f") + "\"): mkdir " + In("blocker") + ": Not a directory\n";
  ASSERT_TRUE(WaitUntil([&] { return stderrCapture.Text() == line + line; })) << stderrCapture.Text();
  writer->Close();
}

TEST_F(FileWriterTest, CloseWritesEveryRecordAlreadyHandedOver) {
  // Stopping the executor alone would drop drains not yet begun; Close waits for them.
  for (int round = 0; round < 10; ++round) {
    auto writer = NewWriter("c" + std::to_string(round) + ".log", "%M\n");
    // Odd numbers go to A and even ones to B, so each file must hold 1000 lines. There is no wait
    // here, as Close alone has to guarantee them.
    for (int i = 0; i < 2000; ++i) writer->LogWrite(Record(4, i % 2 ? "A" : "B", std::to_string(i)));
    writer->Close();
    for (const char* type : {"A", "B"}) {
      const std::string content = Slurp(In("c" + std::to_string(round) + "-" + type + ".log"));
      EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1000) << round << type;
    }
  }
}

// Threads may interleave freely within a file, but the records of one thread must keep their order
// in each type's file.
TEST_F(FileWriterTest, TypesFromManyThreadsKeepRecordOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  constexpr int kTypes = 4;
  auto logger = NewSafeLogger(0);
  logger->AddWriter(NewWriter("m/app.log", "%M\n"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::array<Any, 2> args{Any(t), Any(i)};
        logger->WarnTypef("T" + std::to_string(i % kTypes), "%d %d", args, Where::current());
      }
    });
  for (auto& thread : threads) thread.join();
  auto lineCount = [&](int type) {
    std::string content = Slurp(In("m/app-T" + std::to_string(type) + ".log"));
    return std::count(content.begin(), content.end(), '\n');
  };
  ASSERT_TRUE(WaitUntil([&] {
    long total = 0;
    for (int type = 0; type < kTypes; ++type) total += lineCount(type);
    return total == kThreads * kPerThread;
  }));
  logger->Close();
  for (int type = 0; type < kTypes; ++type) {
    std::istringstream in(Slurp(In("m/app-T" + std::to_string(type) + ".log")));
    // File k holds from each thread the numbers k, k+4, k+8 and so on; for type 1 that is 1, 5, 9.
    // A gap, a repeat or a swap breaks the expected next number.
    std::vector<int> next(kThreads, type);
    for (int t = 0, i = 0; in >> t >> i;) {
      ASSERT_EQ(i, next[t]) << "type " << type << " thread " << t;
      next[t] += kTypes;
    }
  }
}

}  // namespace
}  // namespace toolkit::log
