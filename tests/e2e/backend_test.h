// A fixture for tests over every backend: a service folder with a database of the parameter's
// backend, the shipped schema applied and the datasource file written; skipped when the
// backend is not available here.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"

namespace e2e {

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  explicit BackendTest(std::int64_t sidOffset = 0) : service_(sidOffset) {}

  void SetUp() override {
    std::string reason;
    db_ = TestDatabase::Make(GetParam(), service_.Folder(), reason);
    if (!db_) GTEST_SKIP() << reason;
    ASSERT_FALSE(db_->ApplySchema());
    service_.WriteDatasourceFile(db_->DatasourceFile());
  }

  IngestService service_;
  std::unique_ptr<TestDatabase> db_;
};

}  // namespace e2e
