#pragma once

// The tests that hold for every store run on each: the SQLite state file, and a database of the
// test process's own PostgreSQL (skipped, saying why, where PostgreSQL is not installed).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "state/pg_store.h"
#include "state/state.h"
#include "state/store.h"
#include "support/postgres_instance.h"
#include "support/subprocess.h"

namespace vexlin::server {

enum class StoreKind { sqlite, postgresql };

class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::sqlite) return;
    std::string why;
    postgres_ = test::PostgresInstance::shared(&why);
    if (!postgres_) GTEST_SKIP() << why;
    uri_ = postgres_->uri(postgres_->createDatabase());
  }

  // Where the test's state is: a file in a directory of the test's, or a database of its own.
  StoreLocation location() const {
    if (GetParam() == StoreKind::sqlite) return StoreLocation{.stateFile = dir_ / "state.db"};
    return StoreLocation{.uri = uri_};
  }

  // A new connection to the test's store, as the server or another process opens it.
  std::unique_ptr<Store> open() const {
    auto store = openStore(location());
    EXPECT_TRUE(store) << store.error().message();
    return std::move(store).value();
  }

  test::TempDir dir_;
  test::PostgresInstance* postgres_ = nullptr;
  std::string uri_;
};

inline std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::sqlite ? "sqlite" : "postgresql";
}

#define VEXLIN_STORE_TESTS(suite) \
  INSTANTIATE_TEST_SUITE_P(       \
      Stores, suite, ::testing::Values(StoreKind::sqlite, StoreKind::postgresql), storeKindName)

}  // namespace vexlin::server
