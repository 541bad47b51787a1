// The server's parsers, without a running server: the token table, the open request and the
// command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/messages.h"
#include "options.h"
#include "state/tokens.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Entries end at a newline or a semicolon, and a space or a tab parts token from address. Of the
// text below, the comment and the blank line are skipped and the spaces and carriage return around
// "t1 a@x" are dropped, which leaves three entries.
TEST(TokenTableTest, ReadsEntriesAndFindsTheirAccounts) {
  auto table = server::TokenTable::parse("# comment\n t1 a@x \r\n\nt2\tb@x;t3 c@x", "tokens");
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(3u, table->size());
  struct Case {
    const char* token;
    const char* email;  // nullptr: unknown
  } cases[] = {{"t1", "a@x"}, {"t2", "b@x"},    {"t3", "c@x"},  {"t4", nullptr},
               {"", nullptr}, {"t1 ", nullptr}, {"T1", nullptr}};
  // Lookups compare the token exactly: "t1 " with a space and "T1" in upper case are unknown, and
  // so is the empty token. A null e-mail marks those rows.
  for (const Case& c : cases) {
    auto account = table->find(c.token);
    if (c.email) {
      ASSERT_TRUE(account) << c.token;
      EXPECT_EQ(c.email, account->email);
    } else {
      EXPECT_FALSE(account) << c.token;
    }
  }
  // authorize() takes a whole Authorization value: the scheme matches in any case, the token after
  // it goes by the same table. Another scheme, a scheme without a token and a token without a
  // scheme all give no account.
  EXPECT_EQ("a@x", table->authorize("Bearer t1")->email);
  EXPECT_EQ("a@x", table->authorize("bearer t1")->email);
  EXPECT_FALSE(table->authorize("Basic t1"));
  EXPECT_FALSE(table->authorize("Bearer "));
  EXPECT_FALSE(table->authorize("t1"));
}

// Error messages may end up in logs, so they name the entry by its number and don't quote it.
// Entries count from 1; a duplicate is reported at its second appearance, even if the e-mail
// addresses differ.
TEST(TokenTableTest, RefusesBadFilesWithoutShowingTokens) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "f: no tokens"},
      {"# only a comment\n", "f: no tokens"},
      {"secret-only\n", "f: entry 1: expected a token, a space and an e-mail address"},
      {"a a@x\nb b@x c\n", "f: entry 2: expected a token, a space and an e-mail address"},
      {"same a@x;same b@x", "f: entry 2: the same token is listed twice"},
  };
  for (const Case& c : cases) {
    auto table = server::TokenTable::parse(c.text, "f");
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(c.error, table.error().message());
    // Has its effect in the row whose entry is "secret-only": a message that quoted the entry
    // would contain the word.
    EXPECT_THAT(table.error().message(), ::testing::Not(HasSubstr("secret")));
  }
}

// Two close codes are told apart: 4000 for a request that can't be read as one, 4001 for a
// well-formed one whose type isn't offered. The accepted request ends in a newline, which the
// parser has to put up with.
TEST(OpenRequestTest, AcceptsTheClientsRequestAndRefusesTheRest) {
  auto ok = parseOpenRequest(R"({"endpoint":"e1","name":"demo","op":"open","type":"udp"})"
                             "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ("udp", ok->type);
  EXPECT_EQ("demo", ok->name);
  EXPECT_EQ("e1", ok->endpoint);
  // "op" is looked at before the type, so a request with a good type but no "op" is still
  // malformed. Types are matched in lower case only, and a missing type is treated like an empty
  // one. The first two rows give just the beginning of the text, since the JSON parser's own words
  // may follow.
  struct Case {
    const char* text;
    int code;
    const char* reason;
  } cases[] = {
      {"", 4000, "malformed open request: "},
      {"not json", 4000, "malformed open request: "},
      {"[1,2]", 4000, "malformed open request: not a JSON object"},
      {R"({"op":"close","type":"http"})", 4000, "malformed open request: \"op\" must be \"open\""},
      {R"({"type":"http"})", 4000, "malformed open request: \"op\" must be \"open\""},
      {R"({"op":"open","type":"http","name":7})", 4000,
       "malformed open request: \"name\" must be a string"},
      {R"({"op":"open","type":"HTTP"})", 4001, "type must be http, tcp or udp"},
      {R"({"op":"open","type":""})", 4001, "type must be http, tcp or udp"},
      {R"({"op":"open"})", 4001, "type must be http, tcp or udp"},
  };
  for (const Case& c : cases) {
    auto refused = parseOpenRequest(c.text);
    ASSERT_FALSE(refused) << c.text;
    // The refusal must carry a close code and text, not a message alone; without this check the
    // next lines could read through an empty result.
    ASSERT_TRUE(refused.error().close()) << c.text;
    EXPECT_EQ(c.code, refused.error().close()->code) << c.text;
    EXPECT_THAT(refused.error().close()->text, StartsWith(c.reason)) << c.text;
    // What the peer is told on closing and what the error says locally are the same text.
    EXPECT_EQ(refused.error().close()->text, refused.error().message()) << c.text;
  }
}

TEST(ServerOptionsTest, ParsesAndRefuses) {
  // These defaults are taken before the test changes its CPU affinity; the thread count in them is
  // compared with the original mask further down.
  auto defaults = server::parseOptions({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(std::chrono::seconds(10), defaults->headTimeout);
  EXPECT_EQ(std::chrono::seconds(10), defaults->streamWait);
  auto options = server::parseOptions({"--listen", "0.0.0.0:0", "--tcp-ports=30000-30010",
                                       "--udp-ports", "31000-31000", "--domain", "t.example",
                                       "--head-timeout", "3", "--stream-wait=4"});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(std::chrono::seconds(3), options->headTimeout);
  EXPECT_EQ(std::chrono::seconds(4), options->streamWait);
  EXPECT_EQ("0.0.0.0", options->listenHost);
  EXPECT_EQ(0, options->listenPort);
  EXPECT_EQ(30010, options->tcpPorts.last);
  EXPECT_EQ(31000, options->udpPorts.first);
  EXPECT_EQ("t.example", options->domain);
  EXPECT_EQ(256, defaults->maxPendingStreams);
  EXPECT_EQ(1024, defaults->maxUdpFlows);
  EXPECT_EQ(256, defaults->udpQueue);
  EXPECT_EQ(1u << 20, defaults->controlQueue);
  // 32768 is the smallest control queue allowed, and 32767 is among the refused values below.
  auto caps = server::parseOptions({"--max-pending-streams", "2", "--max-udp-flows=3",
                                    "--udp-queue", "4", "--control-queue", "32768"});
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_EQ(2, caps->maxPendingStreams);
  EXPECT_EQ(3, caps->maxUdpFlows);
  EXPECT_EQ(4, caps->udpQueue);
  EXPECT_EQ(32768, caps->controlQueue);
  // One event loop per core the process may run on unless told (taskset, cpusets): here, one.
  cpu_set_t all;
  // Process id 0 means the calling thread. The mask is kept, both to know the expected thread
  // count and to put it back later.
  ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
  EXPECT_EQ(static_cast<std::size_t>(CPU_COUNT(&all)), defaults->threads);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the first CPU of the present mask instead of CPU 0, which may be outside it: with CPUs 2
  // and 3 allowed, the new mask holds 2.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  auto pinned = server::parseOptions({});
  // The mask is restored before anything is asserted about the result. An ASSERT that fails leaves
  // the test at once, and the tests after it would then run on a single core.
  ASSERT_EQ(0, sched_setaffinity(0, sizeof all, &all));
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(1, pinned->threads);
  // An explicit count wins over the number of cores.
  auto threads = server::parseOptions({"--threads", "3"});
  ASSERT_TRUE(threads) << threads.error().message();
  EXPECT_EQ(3, threads->threads);
  // 0: the system picks each tunnel's port.
  auto systemPicks = server::parseOptions({"--tcp-ports", "0", "--udp-ports=0"});
  ASSERT_TRUE(systemPicks) << systemPicks.error().message();
  EXPECT_EQ(0, systemPicks->tcpPorts.first);
  EXPECT_EQ(0, systemPicks->udpPorts.last);
  // A lone 0 is a valid port setting, but 0 can't be an end of a range, so "0-10" and "0-0" are
  // refused, as is a range that runs backwards. Port 70800 is over 65535. Numbers are plain
  // digits, so "1e3" fails. Certificates and keys must be equal in number: two certificates with
  // one key are refused like one without any.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--listen", "7080"}, "--listen: expected HOST:PORT, got \"7080\""},
      {{"--listen", "127.0.0.1:70800"}, "--listen: expected HOST:PORT, got \"127.0.0.1:70800\""},
      {{"--tcp-ports", "20-10"},
       "--tcp-ports: expected a port range FIRST-LAST or 0, got \"20-10\""},
      {{"--udp-ports", "0-10"}, "--udp-ports: expected a port range FIRST-LAST or 0, got \"0-10\""},
      {{"--udp-ports", "0-0"}, "--udp-ports: expected a port range FIRST-LAST or 0, got \"0-0\""},
      {{"--tokens"}, "--tokens needs a value"},
      {{"--udp-queue", "0"}, "--udp-queue: expected a number from 1 to 100000, got \"0\""},
      {{"--control-queue", "32767"},
       "--control-queue: expected bytes from 32768 to 1073741824, got \"32767\""},
      {{"--max-pending-streams", "1e3"},
       "--max-pending-streams: expected a number from 1 to 100000, got \"1e3\""},
      {{"--stream-wait", "0"}, "--stream-wait: expected seconds from 1 to 3600, got \"0\""},
      {{"--head-timeout", "x"}, "--head-timeout: expected seconds from 1 to 3600, got \"x\""},
      {{"--threads", "0"}, "--threads: expected a number from 1 to 1024, got \"0\""},
      {{"--threads=1025"}, "--threads: expected a number from 1 to 1024, got \"1025\""},
      {{"--tls-cert", "c.pem"},
       "--tls-cert and --tls-key go together, one key for each certificate"},
      {{"--tls-cert", "a.pem", "--tls-key", "a.key", "--tls-cert", "b.pem"},
       "--tls-cert and --tls-key go together, one key for each certificate"},
      {{"--tls-dir", "certs", "--tls-cert", "a.pem", "--tls-key", "a.key"},
       "--tls-dir and --tls-cert don't go together"},
      {{"--tls-dir="}, "--tls-dir needs a value"},
      {{"--verbose"}, "unknown option --verbose (see --help)"},
  };
  for (const Case& c : cases) {
    auto refused = server::parseOptions(c.args);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(c.error, refused.error().message());
  }
}

}  // namespace
}  // namespace vexlin::test
