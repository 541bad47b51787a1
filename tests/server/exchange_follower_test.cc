// Which requests of a kept-alive visitor connection go on in an http stream: the head checks and
// the exchange follower, from bytes alone.
#include "wire/exchange_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/http_head.h"
#include "wire/request_checks.h"

namespace vexlin::test {
namespace {

using server::ExchangeFollower;
using Next = ExchangeFollower::Next;

TEST(HeadFaultTest, RefusesHeadsThatTwoReadersCouldTakeDifferently) {
  struct Case {
    const char* head;
    bool refused;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a.x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a.x\r\nHost: a.x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nhost: a.x\r\nHOST: b.x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a.x\r\nX-Long: one\r\n two\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a.x\r\nX-Long: one\r\n\ttwo\r\n\r\n", true},
      {"GET / HTTP/1.1\nHost: a.x\r\n\r\n", true},
      {"GET http://a.x/p HTTP/1.1\r\nHost: a.x\r\n\r\n", false},
      {"GET http://A.X:80/p HTTP/1.1\r\nHost: a.x\r\n\r\n", false},
      {"GET https://a.x:443 HTTP/1.1\r\nHost: a.x\r\n\r\n", false},
      {"GET http://b.x/p HTTP/1.1\r\nHost: a.x\r\n\r\n", true},
      {"GET http://a.x:81/p HTTP/1.1\r\nHost: a.x\r\n\r\n", true},
      {"GET http://u@b.x/p HTTP/1.1\r\nHost: a.x\r\n\r\n", true},
      {"GET http://a.x/p HTTP/1.1\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: a.x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"POST / HTTP/1.1\r\nHost: a.x\r\nTransfer-Encoding: gzip\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: a.x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"
       "\r\n",
       true},
      {"POST / HTTP/1.1\r\nHost: a.x\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", false},
  };
  // Only whether there is a fault is compared, not which one, so a case can pass for another
  // reason than the one it was written for.
  for (const Case& c : cases) EXPECT_EQ(c.refused, server::headFault(c.head).has_value()) << c.head;
}

// The stream's host is a.x. Each case feeds the visitor's bytes and the client's answers in turn
// and says how many bytes go on.
struct Exchange {
  std::string visitor;
  // Counted from the first byte still held, not from this step's bytes, so it can be larger than
  // visitor.size().
  std::size_t deliver;
  Next next;
  std::string answer;  // what the client sends back after that, if anything
  // Read after the answer was fed: true when no request that went on still waits for its answer
  // and the connection can carry another.
  bool settled;        // afterwards
};

// One follower lives through all the steps, so each step depends on those before it. The bytes it
// does not deliver stay in held and are shown to it again, which is why a step with an empty
// visitor still asks something.
void play(const std::vector<Exchange>& steps, const char* name) {
  ExchangeFollower follower("a.x");
  std::string held;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Exchange& step = steps[i];
    held += step.visitor;
    // The follower gets everything held, old bytes first, and counts on the delivered ones being
    // gone at the next call; without the erase below it would take them twice.
    ExchangeFollower::Step got = follower.fromVisitor(held);
    EXPECT_EQ(step.deliver, got.deliver) << name << " step " << i;
    EXPECT_EQ(step.next, got.next) << name << " step " << i;
    held.erase(0, got.deliver);
    if (!step.answer.empty()) follower.fromClient(step.answer);
    EXPECT_EQ(step.settled, follower.settled()) << name << " step " << i;
  }
}

const std::string kGetA = "GET / HTTP/1.1\r\nHost: a.x\r\n\r\n";
const std::string kGetB = "GET / HTTP/1.1\r\nHost: b.x\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(ExchangeFollowerTest, KeepsTheStreamToItsOwnHost) {
  // Cutting at 70 leaves "5;ext" after the head. Those 5 bytes are held, so the second step
  // delivers the whole rest, chunkedA.size() - 65. The port in Host does not make it another host.
  const std::string chunkedA =
      "POST /up HTTP/1.1\r\nHost: a.x:7080\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n";
  // "A.X." counts as a.x: case and the final dot are ignored. The 10 body bytes are "GET /" and "
  // HTTP", 5 in each step.
  const std::string bodyA = "PUT / HTTP/1.1\r\nHost: A.X.\r\nContent-Length: 10\r\n\r\n";
  play({{kGetA, kGetA.size(), Next::Read, kOk, true},
        {kGetA + kGetA, 2 * kGetA.size(), Next::Read, kOk, false},
        {"", 0, Next::Read, kOk, true}},
       "two requests in one read, answered one by one");
  // The unfinished chunk line waits for the rest of itself (the head is 65 bytes).
  play({{chunkedA.substr(0, 70), 65, Next::Read, "", false},
        {chunkedA.substr(70), chunkedA.size() - 65, Next::Read, kOk, true}},
       "a chunked body cut inside a chunk line");
  // A body that looks like a head for another host is a body.
  play({{bodyA + "GET /", bodyA.size() + 5, Next::Read, "", false},
        {" HTTP", 5, Next::Read, kOk, true}},
       "a body that looks like a request");
  // Nothing has gone on after the first 10 bytes, so the follower is still settled; then all 29
  // bytes go at once.
  play({{kGetA.substr(0, 10), 0, Next::Read, "", true},
        {kGetA.substr(10), kGetA.size(), Next::Read, kOk, true}},
       "a head in two reads goes on whole");
  const std::string head = "HEAD / HTTP/1.1\r\nHost: a.x\r\n\r\n";
  play({{head, head.size(), Next::Read, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true}},
       "the answer to HEAD has no body");
  // The head is 71 bytes. The 100 leaves the exchange open, and only the 200 after the body
  // settles it.
  play({{"POST / HTTP/1.1\r\nHost: a.x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", 71,
         Next::Read, "HTTP/1.1 100 Continue\r\n\r\n", false},
        {"x", 1, Next::Read, kOk, true}},
       "an interim answer is not the answer");
}

TEST(ExchangeFollowerTest, HoldsBackARequestForAnotherHostUntilTheAnswersAreOut) {
  // Reroute alone does not allow the move: the caller also has to wait for settled. The first 20
  // bytes of kOk end inside the name Content-Length, so the answer is not complete until the rest
  // comes.
  play({{kGetA + kGetB, kGetA.size(), Next::Reroute, "", false},
        {"", 0, Next::Reroute, kOk.substr(0, 20), false},
        {"", 0, Next::Reroute, kOk.substr(20), true}},
       "pipelined: the answer before goes out first");
  play({{kGetA, kGetA.size(), Next::Read, kOk, true}, {kGetB, 0, Next::Reroute, "", true}},
       "kept alive: the next request is another host's");
  // Faulty heads are held back like those for another host, so none of their bytes reach this
  // stream. The last one in the loop has no blank line yet: its bare line feed is enough to
  // decide.
  const std::string twoHosts = "GET / HTTP/1.1\r\nHost: a.x\r\nHost: b.x\r\n\r\n";
  const std::string folded = "GET / HTTP/1.1\r\nHost: a.x\r\nX: 1\r\n 2\r\n\r\n";
  const std::string noHost = "GET / HTTP/1.0\r\n\r\n";
  for (const std::string& refused : {twoHosts, folded, noHost, std::string("GET /\nHost")})
    play({{kGetA, kGetA.size(), Next::Read, kOk, true}, {refused, 0, Next::Reroute, "", true}},
         refused.c_str());
  // At exactly kMaxHeadBytes without an end the follower stops asking for more, which bounds what
  // a caller has to hold.
  play({{kGetA, kGetA.size(), Next::Read, kOk, true},
        {std::string(server::kMaxHeadBytes, 'x'), 0, Next::Reroute, "", true}},
       "a head without end");
}

// In turn: the answer says close, has no length and so runs to the end of the connection, is
// HTTP/1.0 without keep-alive, or is not HTTP. None of them ever settles, so the held request
// cannot be moved.
TEST(ExchangeFollowerTest, AnAnswerThatEndsTheConnectionIsNeverFollowedByAnotherHost) {
  for (const std::string& answer :
       {std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"),
        std::string("HTTP/1.1 200 OK\r\n\r\nuntil the end"),
        std::string("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        std::string("garbage\r\n\r\n")})
    play({{kGetA, kGetA.size(), Next::Read, answer, false}, {kGetB, 0, Next::Reroute, "", false}},
         answer.c_str());
}

TEST(ExchangeFollowerTest, FollowsNothingAfterASwitchOfProtocols) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: a.x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // The 5 bytes of "frame" wait for the client's answer, as only that tells whether they are HTTP.
  // After the 101 they go on together with kGetB, though it names b.x, and the follower never
  // settles again.
  play({{upgrade + "frame", upgrade.size(), Next::Wait, switched, false},
        {kGetB, 5 + kGetB.size(), Next::Read, "anything", false}},
       "switched: every byte goes on");
  // The 400 ends the upgrade, so the held kGetA is read as an ordinary request without any new
  // bytes from the visitor.
  play({{upgrade + kGetA, upgrade.size(), Next::Wait,
         "HTTP/1.1 400 No\r\nContent-Length: 0\r\n\r\n", true},
        {"", kGetA.size(), Next::Read, kOk, true}},
       "refused: HTTP goes on");
  // A 200 to CONNECT opens the tunnel and its missing length means no body until the end, so the
  // bytes after it are no longer checked for a host.
  const std::string connect = "CONNECT a.x:443 HTTP/1.1\r\nHost: a.x\r\n\r\n";
  play({{connect, connect.size(), Next::Wait, "HTTP/1.1 200 OK\r\n\r\n", false},
        {kGetB, kGetB.size(), Next::Read, "", false}},
       "a tunnel");
}

}  // namespace
}  // namespace vexlin::test
