/*
 * Checks how a source location becomes the short text shown in a log line. ModulePath shortens the
 * file and BareFunctionName the signature, and SourceOf joins the two with the line number. getSrc
 * is the default logger's own layout, which shows a file and a line but no function. The locations
 * come from fixed_locations.h, so the expected line numbers do not move when this code is edited.
 */
#include "toolkit/log/source.h"

#include <gtest/gtest.h>

#include <thread>

#include "toolkit/log/default_logger.h"
#include "toolkit/log/fixed_locations.h"

namespace toolkit::log {
namespace {

TEST(SourceTest, ModulePath) {
  struct Case {
    const char* file;
    const char* want;
  };
  // Only the last extension is removed, so d.x.cpp becomes d.x. A name without folder or
  // extension, and an empty one, come back unchanged.
  const Case cases[] = {
      {"/work/main/src/app/ingest.cpp", "app/ingest"},
      {"/work/main/src/toolkit/log/logger.h", "toolkit/log/logger"},
      {"src/app/main.cpp", "app/main"},
      {"/a/src/b/src/c/d.x.cpp", "c/d.x"},                    // the last "src/" folder counts
      {"/work/main/tests/toolkit/log/x_test.cpp", "x_test"},  // outside src/: the base name
      {"/work/src/app.d/noext", "app.d/noext"},               // a '.' in a folder is no extension
      {"m", "m"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ModulePath(c.file), c.want) << c.file;
}

TEST(SourceTest, BareFunctionNameFromGccSignatures) {
  struct Case {
    const char* signature;
    const char* want;
  };
  // Return type, scopes, parameters, trailing qualifiers and the [with ...] list all have to go,
  // even where template arguments hold blanks or colons of their own. A lambda is joined to its
  // enclosing function with a dot, and stands alone when there is none. The name operators is
  // included because it merely begins like an operator.
  const Case cases[] = {
      {"main()", "main"},
      {"int main()", "main"},
      {"void app::HandleDeviceDataPost(project::http::Request&, std::function<void(int)>)", "HandleDeviceDataPost"},
      {"ns::A::A()", "A"},
      {"ns::A::~A()", "~A"},
      {"void ns::A::m() const", "m"},
      {"static void ns::A::s()", "s"},
      {"void ns::A::r() &&", "r"},
      {"void ns::A::operator()(int)", "operator()"},
      {"bool ns::A::operator<(const ns::A&) const", "operator<"},
      {"void Gl::operator<<(int)", "operator<<"},
      {"ns::A::operator bool() const", "operator bool"},
      {"static void* Gl::operator new(std::size_t)", "operator new"},
      {"void ns::operators(int)", "operators"},
      {"void ns::B<T>::f(U) [with U = std::__cxx11::basic_string<char>; T = int]", "f"},
      {"std::map<int, std::vector<int> > ns::tf(T) [with T = int]", "tf"},
      {"void ns::{anonymous}::anon()", "anon"},
      {"ns::mk()::<lambda()>", "mk.lambda"},
      {"main()::<lambda(auto:11)> [with auto:11 = int]", "main.lambda"},
      {"ns::<lambda()>", "lambda"},
      {"void f()::Local::m()", "m"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BareFunctionName(c.signature), c.want) << c.signature;
}

TEST(SourceTest, SourceOfCallers) {
  EXPECT_EQ(SourceOf(test::LineSevenOfM()), "m.LineSevenOfM:7");
  EXPECT_EQ(SourceOf(test::Line12345OfM()), "m.Line12345OfM:12345");
  EXPECT_EQ(SourceOf(test::InsideLambda()), "app/ingest.RunsLambda.lambda:41");
  // The same location from another thread, whose cache starts empty.
  std::string fromThread;
  // The join comes before the comparison, so fromThread is no longer being written when it is
  // read.
  std::thread([&] { fromThread = SourceOf(test::LineSevenOfM()); }).join();
  EXPECT_EQ(fromThread, "m.LineSevenOfM:7");
  // One line of this file: the test's own base name and TestBody.
  std::source_location here = std::source_location::current();
  // The line is taken from here itself, so edits above do not break the expectation.
  EXPECT_EQ(SourceOf(here), "source_test.TestBody:" + std::to_string(here.line()));
}

TEST(SourceTest, GetSrcOfDefaultLogger) {
  struct Case {
    std::source_location where;
    const char* want;
  };
  // The line number is padded to at least four digits: 7 becomes 0007, while 12345 keeps its five.
  // The file part is never left blank, as the cases giving / and . show.
  const Case cases[] = {
      {test::LineSevenOfM(), " (m:0007)"},      {test::Line12345OfM(), " (m:12345)"},
      {test::LineOneOfFolder(), " (sub:0001)"}, {test::LineOneOfSlashes(), " (/:0001)"},
      {test::LineOneOfNoFile(), " (.:0001)"},
  };
  for (const Case& c : cases) EXPECT_EQ(getSrc(c.where), c.want) << c.where.file_name();
}

}  // namespace
}  // namespace toolkit::log
