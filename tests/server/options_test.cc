// The server's command line: --stall-limit, how long an ending data connection may move nothing
// towards its client before it is reset; --store and its password file; the address ranges of
// --trusted-proxy and --accept-proxy-protocol.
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

TEST(ServerAddressRangeOptionTest, RangesAreRepeatableAndMatchTheirAddressesOnly) {
  auto options = server::parseOptions({"--trusted-proxy", "10.1.2.3/8", "--trusted-proxy=::1",
                                       "--accept-proxy-protocol", "2001:db8::/32"});
  ASSERT_TRUE(options) << options.error().message();
  ASSERT_EQ(2u, options->trustedProxies.size());
  ASSERT_EQ(1u, options->proxyProtocolFrom.size());
  using boost::asio::ip::make_address;
  struct Case {
    const char* address;
    bool trusted;
    bool proxied;
  } cases[] = {
      {"10.0.0.0", true, false},
      {"10.255.255.255", true, false},
      {"11.0.0.0", false, false},
      {"9.255.255.255", false, false},
      {"::ffff:10.9.9.9", true, false},
      {"::1", true, false},
      {"::2", false, false},
      {"2001:db8:ffff::1", false, true},
      {"2001:db9::1", false, false},
      {"0.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.trusted, server::inAnyRange(options->trustedProxies, make_address(c.address)))
        << c.address;
    EXPECT_EQ(c.proxied, server::inAnyRange(options->proxyProtocolFrom, make_address(c.address)))
        << c.address;
  }
  struct Prefix {
    const char* range;
    const char* in;
    const char* out;
  } prefixes[] = {
      {"0.0.0.0/0", "255.1.2.3", "::1"},
      {"192.168.1.128/25", "192.168.1.255", "192.168.1.127"},
      {"192.168.1.7", "192.168.1.7", "192.168.1.6"},
      {"fe80::/10", "febf::1", "fec0::1"},
  };
  for (const Prefix& p : prefixes) {
    auto range = server::parseAddressRange(p.range);
    ASSERT_TRUE(range) << p.range;
    EXPECT_TRUE(range->contains(make_address(p.in))) << p.range;
    EXPECT_FALSE(range->contains(make_address(p.out))) << p.range;
  }
  for (const char* bad :
       {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "host", "::1%lo/128", "10.0.0.0/-1"}) {
    auto parsed = server::parseOptions({"--trusted-proxy", bad});
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(std::string("--trusted-proxy: expected an address range such as 10.0.0.0/8 or "
                          "2001:db8::/32, got \"") +
                  bad + "\"",
              parsed.error().message());
  }
}

}  // namespace
}  // namespace vexlin::test
