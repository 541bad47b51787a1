// The server's command line: --stall-limit, how long an ending data connection may move nothing
// towards its client before it is reset; --store and its password file.
#include "options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexlin::test {
namespace {

TEST(ServerStallLimitOptionTest, TakesSecondsFromOneToAnHourAndDefaultsToAMinute) {
  auto defaults = server::parseOptions({});
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(std::chrono::seconds(60), defaults->stallLimit);

  struct Given {
    std::vector<std::string> args;
    std::chrono::seconds limit;
  } given[] = {
      {{"--stall-limit", "1"}, std::chrono::seconds(1)},
      {{"--stall-limit=3600"}, std::chrono::seconds(3600)},
  };
  for (const Given& g : given) {
    auto options = server::parseOptions(g.args);
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(g.limit, options->stallLimit) << g.args.back();
  }

  struct Refused {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--stall-limit", "0"}, "--stall-limit: expected seconds from 1 to 3600, got \"0\""},
      {{"--stall-limit=3601"}, "--stall-limit: expected seconds from 1 to 3600, got \"3601\""},
      {{"--stall-limit", "1m"}, "--stall-limit: expected seconds from 1 to 3600, got \"1m\""},
      {{"--stall-limit"}, "--stall-limit needs a value"},
  };
  for (const Refused& r : refused) {
    auto options = server::parseOptions(r.args);
    ASSERT_FALSE(options) << r.error;
    EXPECT_EQ(r.error, options.error().message());
  }
}

// --store takes a PostgreSQL URI, and --store-password-file goes with it; --state may stay (the
// service's unit gives it always) and is then not used.
TEST(ServerStoreOptionTest, TakesAPostgresqlUriAndItsPasswordFile) {
  auto options = server::parseOptions(
      {"--state", "s.db", "--store", "postgresql://u@db/state", "--store-password-file=/etc/pw"});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ("postgresql://u@db/state", options->store);
  EXPECT_EQ("/etc/pw", options->storePasswordFile);

  struct Refused {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--store", "/var/lib/state.db"},
       "--store: expected a PostgreSQL URI, postgresql://USER@HOST/DATABASE"},
      {{"--store", "host=db dbname=state"},
       "--store: expected a PostgreSQL URI, postgresql://USER@HOST/DATABASE"},
      {{"--store-password-file", "/etc/pw"}, "--store-password-file goes with --store"},
      {{"--store="}, "--store needs a value"},
  };
  for (const Refused& r : refused) {
    auto refusedOptions = server::parseOptions(r.args);
    ASSERT_FALSE(refusedOptions) << r.error;
    EXPECT_EQ(r.error, refusedOptions.error().message());
  }
}

}  // namespace
}  // namespace vexlin::test
