#include "project/conf/project.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/wait.h"
#include "toolkit/concurrent/gate.h"
#include "toolkit/concurrent/multi_group_task.h"
#include "toolkit/log/safe_logger.h"
#include "toolkit/log/test_writers.h"

namespace project::conf {
namespace {

using namespace std::chrono_literals;
using toolkit::base::Any;

// Records held in the logger's cache and console lines held in the default executor are
// both written before DeferProj closes the logger.
TEST(DeferProjTest, DrainForWaitsForTheCacheAndTheConsoleQueue) {
  auto logger = toolkit::log::NewSafeLogger(0);
  auto writer = std::make_shared<test::BlockingWriter>();
  logger->AddWriter(writer);
  ProjLogger = logger;
  const toolkit::log::Where here = toolkit::log::Where::current();
  logger->Info({}, here);
  ASSERT_TRUE(writer->WaitHeld());
  for (int i = 0; i < 5; ++i) logger->Info({}, here);

  toolkit::concurrent::MultiGroupTask& console = toolkit::concurrent::DefaultWorkers();
  auto gate = std::make_shared<test::Gate>();  // the last task may still be leaving it after the test
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(console.PostTaskFunc(Any("console"), [gate] { gate->Wait(); }));

  // The writer first, then the console once every record has reached the writer: DeferProj
  // must wait through both. Released before DeferProj waits, the drain is merely quick.
  std::atomic<bool> deferring{false};
  std::thread releaser([&] {
    EXPECT_TRUE(test::WaitUntil([&] { return deferring.load(); }));
    writer->Release();
    EXPECT_TRUE(test::WaitUntil([&] { return writer->Received() == 6; }));
    gate->Open();
  });
  deferring = true;
  DeferProj(10s);
  EXPECT_EQ(console.TaskCnt(), 0);
  EXPECT_EQ(writer->Received(), 6);
  EXPECT_TRUE(writer->Closed());
  releaser.join();
  ProjLogger.reset();
}

}  // namespace
}  // namespace project::conf
