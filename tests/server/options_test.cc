// The server's command line: --stall-limit, how long an ending data connection may move nothing
// towards its client before it is reset; --store and its password file; the address ranges of
// --trusted-proxy and --accept-proxy-protocol; --account-rate.
#include "options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexlin::test {
namespace {

// Both ends of the range are tried from each side: 1 and 3600 are taken, 0 and 3601 are refused. A
// change of the limits has to move the accepted rows and the error texts together.
TEST(ServerStallLimitOptionTest, TakesSecondsFromOneToAnHourAndDefaultsToAMinute) {
  auto defaults = server::parseOptions({});
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(std::chrono::seconds(60), defaults->stallLimit);

  // An option's value may be the next argument or follow an equals sign, so one row uses each
  // spelling.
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

  // The number must be the whole value: "1m" is refused, not read as 1. The last row has no
  // argument after the option, which gives an error of its own instead of the range text.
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
    // ASSERT ends the test here if the options were accepted, because the next line reads an error
    // that exists only after a refusal.
    ASSERT_FALSE(options) << r.error;
    EXPECT_EQ(r.error, options.error().message());
  }
}

// A rate of 0 stands for unlimited, so the default and the word "unlimited" both come out as 0. A
// plain 0 can't be confused with a real rate, as rates start at 1000.
TEST(ServerAccountRateOptionTest, TakesBytesPerSecondOrUnlimitedWhichIsTheDefault) {
  EXPECT_EQ(0u, server::parseOptions({}).value().accountRate);
  // MiB counts in powers of two and k in thousands: 10MiB/s is 10 * 1048576 = 10485760, while 500k
  // is 500000. The last row gives the option twice, and the later value wins: 5M is replaced by
  // unlimited, thus 0.
  struct Given {
    std::vector<std::string> args;
    std::uint64_t rate;
  } given[] = {
      {{"--account-rate", "10MiB/s"}, 10u << 20},
      {{"--account-rate=500k"}, 500'000},
      {{"--account-rate", "1000"}, 1000},
      {{"--account-rate", "5M", "--account-rate", "unlimited"}, 0},
  };
  for (const Given& g : given) {
    auto options = server::parseOptions(g.args);
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(g.rate, options->accountRate) << g.args.back();
  }
  // 999 lies one below the smallest rate, whose accepted twin is the 1000 above. "10Mbit" has a
  // number and a letter that would do alone, but the rest of the unit is not known, so the whole
  // value is refused.
  struct Refused {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--account-rate", "999"},
       "--account-rate: expected bytes per second such as 10MiB/s, 500k or 1250000, from 1000 "
       "to 1TiB/s, got \"999\" (or unlimited)"},
      {{"--account-rate=10Mbit"},
       "--account-rate: expected bytes per second such as 10MiB/s, 500k or 1250000, from 1000 "
       "to 1TiB/s, got \"10Mbit\" (or unlimited)"},
      {{"--account-rate"}, "--account-rate needs a value"},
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
  // The store's two options are given in the two spellings, after a --state that must not make the
  // parser refuse the combination.
  auto options = server::parseOptions(
      {"--state", "s.db", "--store", "postgresql://u@db/state", "--store-password-file=/etc/pw"});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ("postgresql://u@db/state", options->store);
  EXPECT_EQ("/etc/pw", options->storePasswordFile);

  // Neither a file path nor a keyword string of the "host=... dbname=..." kind passes for a URI.
  // An empty value after the equals sign counts as a missing one, so "--store=" gets the "needs a
  // value" text and not the URI one.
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

// Two --trusted-proxy options must add up to two ranges, not replace each other, and
// --accept-proxy-protocol must fill a list of its own. The counts are asserted first, so that a
// lost range shows up as such and not as a row of wrong matches.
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
  // The refused texts are a prefix longer than the address (33 of 32 bits, 129 of 128), a slash
  // with no number or a negative one, an address of three parts, a host name and an address with a
  // zone.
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

// A node of several takes an id, an address for the other nodes, the shared secret's file and a
// lease; all of them go with --store, and the id needs the secret.
TEST(ServerNodeOptionTest, NodeOptionsGoWithTheStoreAndTheIdWithTheSecret) {
  const std::vector<std::string> store = {"--store", "postgresql://u@db/state"};
  // Puts the store's two arguments before a row's own, so that the row gets past the "goes with
  // --store" checks and fails for the reason it is about. The arguments are taken by value, as the
  // insertion changes them.
  auto with = [&store](std::vector<std::string> args) {
    args.insert(args.begin(), store.begin(), store.end());
    return args;
  };
  // A store without a node id is a valid single server: the id stays empty and the lease keeps its
  // default of ten seconds.
  auto single = server::parseOptions(store);
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ("", single->nodeId);
  EXPECT_EQ(std::chrono::milliseconds(10000), single->lease);

  auto node = server::parseOptions(with({"--node-id", "Node7", "--node-address=10.0.0.7:7080",
                                         "--cluster-secret-file", "/etc/s", "--lease=600ms"}));
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ("Node7", node->nodeId);
  EXPECT_EQ("10.0.0.7:7080", node->nodeAddress);
  EXPECT_EQ("/etc/s", node->clusterSecretFile);
  EXPECT_EQ(std::chrono::milliseconds(600), node->lease);
  // A bare number is in seconds, as with "s": "10" gives 10000 ms. 100ms and 3600s are the ends of
  // the range, with 99ms and 3601s just outside. 0 can mark a refusal here because no accepted
  // lease is that short.
  struct Lease {
    const char* text;
    long long ms;  // 0: refused
  } leases[] = {{"10", 10000}, {"2s", 2000}, {"100ms", 100}, {"3600s", 3600000}, {"99ms", 0},
                {"0", 0},      {"3601s", 0}, {"1m", 0},      {"ms", 0}};
  for (const Lease& l : leases) {
    auto parsed = server::parseLease(l.text);
    // Checks acceptance and refusal in one comparison; the count is read only when there is a
    // value.
    EXPECT_EQ(l.ms != 0, parsed.has_value()) << l.text;
    if (parsed) {
      EXPECT_EQ(l.ms, parsed->count()) << l.text;
    }
  }

  const std::vector<std::string> secret = {"--cluster-secret-file", "/etc/s"};
  // The rows also fix which error comes first when several apply. Without a store, "--node-id a"
  // is told about the store, not the missing secret. With a store, a malformed id, address or
  // lease is reported before the option it lacks: "--lease 50ms" names its range although there is
  // no --node-id either. "n1234567890123456" has 17 characters, one too many.
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--node-id", "a"}, "--node-id goes with --store (the nodes share its database)"},
      {{"--node-address", "h:1"},
       "--node-address goes with --store (the nodes share its database)"},
      {{"--cluster-secret-file", "/etc/s"},
       "--cluster-secret-file goes with --store (the nodes share its database)"},
      {{"--lease", "5s"}, "--lease goes with --store (the nodes share its database)"},
      {with({"--lease", "5s"}), "--lease goes with --node-id"},
      {with({"--node-address", "h:1"}), "--node-address goes with --node-id"},
      {with(secret), "--cluster-secret-file goes with --node-id"},
      {with({"--node-id", "a"}),
       "--node-id needs --cluster-secret-file (the secret the nodes share)"},
      {with({"--node-id", "node-1"}),
       "--node-id: expected letters and digits, at most 16, got \"node-1\""},
      {with({"--node-id", "n1234567890123456"}),
       "--node-id: expected letters and digits, at most 16, got \"n1234567890123456\""},
      {with({"--node-id="}), "--node-id: expected letters and digits, at most 16, got \"\""},
      {with({"--node-id", "a", "--node-address", "nowhere"}),
       "--node-address: expected HOST:PORT, got \"nowhere\""},
      {with({"--lease", "50ms"}),
       "--lease: expected a duration from 100ms to 3600s, such as 10s or 600ms, got \"50ms\""},
  };
  for (const Refused& r : refused) {
    auto options = server::parseOptions(r.args);
    ASSERT_FALSE(options) << r.error;
    EXPECT_EQ(r.error, options.error().message());
  }
  // At most 16 characters is 16 still.
  EXPECT_TRUE(server::parseOptions(
      with({"--node-id", "n123456789012345", "--cluster-secret-file", "/etc/s"})));
}

}  // namespace
}  // namespace vexlin::test
