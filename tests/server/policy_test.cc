// A name's policy from outside text to a verdict: the address rule, the htpasswd lines, the texts
// a store keeps, the API's JSON, the password check, and what the exchange follower and the
// forwarding headers do with a visitor's credentials.
#include "state/policy.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "listeners/routes.h"
#include "state/access.h"
#include "state/names.h"
#include "wire/exchange_follower.h"
#include "wire/forwarded_headers.h"

namespace vexlin::test {
namespace {

using boost::asio::ip::make_address;
using namespace vexlin::server;

// Takes each text's value without a check, so it is meant for ranges known to be valid.
std::vector<AddressRange> ranges(std::initializer_list<const char*> texts) {
  std::vector<AddressRange> out;
  for (const char* text : texts) out.push_back(parseAddressRange(text).value());
  return out;
}

// A hash of `password` by `prefix`'s method ("$2b$" bcrypt with cost 5, "$y$" yescrypt, "$6$").
std::string hashOf(const std::string& password, const char* prefix, unsigned long cost = 0) {
  // libxcrypt's own constant for the longest setting string, so any of the methods used here fits.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt fetches its own, so the salt and the hash differ
  // from run to run and tests can't compare against a fixed text. Cost 0 selects the method's
  // default.
  EXPECT_NE(nullptr, crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting));
  // Must be zeroed before its first use by crypt_rn, which keeps its working state in it.
  crypt_data data{};
  // The result points into data, a local, so it has to be copied into the returned string before
  // the function ends.
  const char* hashed = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't stand in a function that
  // returns one. The test goes on after a failure, hence the null check in the return.
  EXPECT_NE(nullptr, hashed);
  return hashed ? hashed : "";
}

// Builds the header value a browser sends for USER:PASSWORD. The text is encoded as it is given,
// so a test can leave out the colon or the user.
std::string basic(const std::string& userAndPassword) {
  return "Basic " + base64Encode(userAndPassword);
}

TEST(NamePolicyTest, DenyWinsAndANonEmptyAllowListAdmitsOnlyItsRanges) {
  NamePolicy open;
  NamePolicy allowOnly{.allow = ranges({"10.0.0.0/8", "2001:db8::/32"})};
  NamePolicy denyOnly{.deny = ranges({"192.0.2.0/24", "::1"})};
  NamePolicy both{.allow = ranges({"10.0.0.0/8"}), .deny = ranges({"10.1.0.0/16"})};
  struct Case {
    // Points at one of the four policies above, which outlive the table.
    const NamePolicy* policy;
    const char* address;
    bool admitted;
  } cases[] = {
      {&open, "203.0.113.9", true},
      {&allowOnly, "10.200.3.4", true},
      {&allowOnly, "11.0.0.1", false},
      {&allowOnly, "2001:db8:ffff::1", true},
      {&allowOnly, "2001:db9::1", false},
      {&allowOnly, "::ffff:10.0.0.1", true},  // IPv4-mapped: matched as IPv4
      {&allowOnly, "::ffff:11.0.0.1", false},
      {&denyOnly, "192.0.2.255", false},
      {&denyOnly, "::ffff:192.0.2.1", false},
      {&denyOnly, "192.0.3.0", true},
      {&denyOnly, "::1", false},
      {&denyOnly, "::2", true},
      {&both, "10.2.0.1", true},
      {&both, "10.1.255.255", false},  // in both lists: denied
      {&both, "172.16.0.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.admitted, c.policy->admits(make_address(c.address))) << c.address;
}

// The accepted text mixes what real files hold: a comment, blank lines, one of them with spaces, a
// CRLF ending and a last line without a newline. The users come back in the order of their lines.
TEST(NamePolicyTest, HtpasswdLinesAreUsersAndBadOnesAreRefusedWithTheirNumber) {
  const std::string bcrypt = "$2b$05$PpR52L7PXw0jZEohBB9djuXd5i4Q1dx8zX5sfSVxt6S0dC9y083ca";
  const std::string yescrypt =
      "$y$j9T$Qrhzh1vevKK4psUIUNHeC.$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  // 86 characters is the length of a SHA-512 crypt result. The repeated letter is enough because
  // parsing judges the form of a hash and has no password to check it with.
  const std::string sha512 = "$6$salt$" + std::string(86, 'a');
  auto users =
      parseHtpasswd("# users\n\nalice:" + bcrypt + "\r\nbob:" + yescrypt + "\n  \ncarol:" + sha512);
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(3u, users->size());
  EXPECT_EQ((BasicAuthUser{"alice", bcrypt}), (*users)[0]);
  EXPECT_EQ((BasicAuthUser{"bob", yescrypt}), (*users)[1]);
  EXPECT_EQ("carol", (*users)[2].user);

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"alice:" + bcrypt + "\nbob", "line 2: expected USER:HASH"},
      {"#\n:" + bcrypt, "line 2: the user name is empty"},
      {"al ice:" + bcrypt, "line 1: the user name holds a space or a control character"},
      {"alice:secret",
       "line 1: the hash of alice is not one crypt() knows (expected $y$..., $2b$..., $6$..., "
       "not a password)"},
      {"alice:$apr1$xyz$abc",
       "line 1: the hash of alice is not one crypt() knows (expected $y$..., $2b$..., $6$..., "
       "not a password)"},
      {"alice:" + bcrypt + " trailing",
       "line 1: the hash of alice holds a space, ':' or a control character"},
      {"alice:" + bcrypt + "\n\nalice:" + yescrypt, "line 3: the user alice is named twice"},
  };
  for (const Case& c : cases) {
    auto parsed = parseHtpasswd(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(c.error, parsed.error().message());
  }
}

TEST(NamePolicyTest, WhatAStoreKeepsComesBackEqual) {
  NamePolicy policy{.allow = ranges({"10.1.2.3/8", "2001:db8::1/32"}),
                    .deny = ranges({"10.9.9.9"}),
                    .basicAuth = {{"alice", "$2b$05$PpR52L7PXw0jZEohBB9dju"}, {"bob", "$6$s$x"}},
                    .proxyProtocol = ProxyVersion::v2};
  PolicyTexts texts = policyTexts(policy);
  EXPECT_EQ("10.0.0.0/8 2001:db8::/32", texts.allow);  // host bits cleared
  EXPECT_EQ("10.9.9.9/32", texts.deny);
  EXPECT_EQ("v2", texts.proxyProtocol);
  auto back = policyFromTexts(texts);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(policy == *back);
  // Empty texts are a policy without rules, not an error; the two lines after it show that kept
  // texts are still parsed strictly and a bad one is refused.
  EXPECT_TRUE(policyFromTexts(PolicyTexts{})->empty());
  EXPECT_FALSE(policyFromTexts(PolicyTexts{.allow = "10.0.0.0/33"}));
  EXPECT_FALSE(policyFromTexts(PolicyTexts{.proxyProtocol = "v3"}));
}

// A user may be given as a "USER:HASH" string or as an object with "user" and "hash", and the two
// forms may be mixed in one array. The JSON that goes out is not a valid body to put back, since
// it lists user names only.
TEST(PolicyJsonTest, APutBodyIsAPolicyOrAReasonForA400) {
  const std::string hash = "$2b$05$PpR52L7PXw0jZEohBB9djuXd5i4Q1dx8zX5sfSVxt6S0dC9y083ca";
  auto policy =
      parsePolicyJson(R"({"allow":["10.0.0.0/8"],"deny":["::1"],"basic_auth":["alice:)" + hash +
                      R"(",{"user":"bob","hash":")" + hash + R"("}],"proxy_protocol":"v1"})");
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(1u, policy->allow.size());
  EXPECT_EQ(2u, policy->basicAuth.size());
  EXPECT_EQ(ProxyVersion::v1, policy->proxyProtocol);
  // The users go out, their hashes never do.
  EXPECT_EQ(
      R"({"name":"web","allow":["10.0.0.0/8"],"deny":["::1/128"],"basic_auth":["alice","bob"],)"
      R"("proxy_protocol":"v1"})",
      policyJson("web", *policy));
  // An empty object is accepted and yields the empty policy.
  EXPECT_TRUE(parsePolicyJson("{}")->empty());

  // Messages name the field and the index from 0, so the second of two equal users is
  // basic_auth[1]. A field that isn't known is refused, not ignored, so a misspelt rule can't be
  // lost unnoticed. A user name may not begin with '#', which in htpasswd text would make its line
  // a comment.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[]", "expected a JSON object"},
      {"{\"allow\":", "expected a JSON object"},
      {R"({"allow":"10.0.0.0/8"})", "allow: expected an array"},
      {R"({"deny":["10.0.0.0/40"]})",
       "deny[0]: expected an address range such as 10.0.0.0/8 or 2001:db8::/32, got "
       "\"10.0.0.0/40\""},
      {R"({"allow":[7]})", "allow[0]: expected a string"},
      {R"({"basic_auth":["alice:secret"]})",
       "basic_auth[0]: the hash of alice is not one crypt() knows (expected $y$..., $2b$..., "
       "$6$..., not a password)"},
      {R"({"basic_auth":[{"user":"alice","password":"secret"}]})",
       "basic_auth[0]: expected {\"user\":..., \"hash\":...}"},
      {R"({"basic_auth":["a:)" + hash + R"(","a:)" + hash + R"("]})",
       "basic_auth[1]: the user a is named twice"},
      {R"({"basic_auth":[{"user":"#alice","hash":")" + hash + R"("}]})",
       "basic_auth[0]: the user name begins with '#'"},
      {R"({"proxy_protocol":"v3"})", "proxy_protocol: expected v1, v2 or off, got \"v3\""},
      {R"({"allow":[],"colour":"red"})", "unknown field \"colour\""},
  };
  for (const Case& c : cases) {
    auto parsed = parsePolicyJson(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(c.error, parsed.error().message()) << c.body;
  }
}

// The name must be exactly one non-empty path segment between the prefix and "/policy". An empty
// result means the path is not a policy path, and a trailing slash is enough for that.
TEST(PolicyJsonTest, OnlyThePolicyPathOfOneNameIsOne) {
  EXPECT_EQ("web", policyPathName("/api/names/web/policy"));
  for (const char* path : {"/api/names//policy", "/api/names/a/b/policy", "/api/names/web",
                           "/api/names/web/policy/", "/api/tunnels"})
    EXPECT_EQ("", policyPathName(path)) << path;
}

TEST(AccessTest, OnlyTheRightPasswordOfAKnownUserPassesAndIsRemembered) {
  // One user for each hash method. The low bcrypt cost of 5, which is 32 rounds, keeps the test
  // quick.
  Access access(NamePolicy{.basicAuth = {{"alice", hashOf("s3cret", "$2b$", 5)},
                                         {"bob", hashOf("hunter2", "$y$")},
                                         {"carol", hashOf("pw:with:colons", "$6$")}}});
  // Only the first colon parts user from password, so carol's password keeps its own colons. The
  // scheme matches in any case and may be followed by more than one space. Each row needs a header
  // value not used before it, because the loop expects none of them to be remembered yet.
  struct Case {
    std::string authorization;
    bool good;
  } cases[] = {
      {basic("alice:s3cret"), true},
      {"bAsIc  " + base64Encode("bob:hunter2"), true},
      {basic("carol:pw:with:colons"), true},
      {basic("alice:S3cret"), false},
      {basic("alice:hunter2"), false},  // another user's password
      {basic("mallory:s3cret"), false},
      {basic("alice"), false},
      {basic(":s3cret"), false},
      {"Bearer " + base64Encode("alice:s3cret"), false},
      {"Basic", false},
      {"Basic !!!", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The order of the three calls is the point: nothing is known before verify(), and afterwards
    // only a good value is remembered. A wrong password leaves no trace that verifiedBefore()
    // would accept.
    EXPECT_FALSE(access.verifiedBefore(c.authorization)) << c.authorization;
    EXPECT_EQ(c.good, access.verify(c.authorization)) << c.authorization;
    EXPECT_EQ(c.good, access.verifiedBefore(c.authorization)) << c.authorization;
  }
  // Another policy object, even an equal one, remembers nothing of this one's.
  Access again(access.policy());
  EXPECT_FALSE(again.verifiedBefore(basic("alice:s3cret")));
}

// What is compared is the identity of the object in record.access. Applying an equal policy must
// keep the object, and with it the passwords already verified, which spares visitors another slow
// hash.
TEST(AccessTest, AnEqualPolicyKeepsWhatWasRememberedAndAnotherReplacesIt) {
  NameRecord record;
  NamePolicy policy{.basicAuth = {{"alice", hashOf("s3cret", "$2b$", 5)}}};
  applyPolicy(record, policy);
  auto first = record.access->get();
  ASSERT_TRUE(first);
  applyPolicy(record, policy);
  EXPECT_EQ(first, record.access->get());
  // Changing only the PROXY protocol version makes the policy unequal, so a new object takes over
  // although the users are the same.
  policy.proxyProtocol = ProxyVersion::v1;
  applyPolicy(record, policy);
  EXPECT_NE(first, record.access->get());
  // An empty policy leaves no object at all, so null means there is nothing to check.
  applyPolicy(record, NamePolicy{});
  EXPECT_EQ(nullptr, record.access->get());
}

TEST(ExchangeFollowerAdmitTest, EachLaterRequestIsAskedAndARefusedOneIsHeldBack) {
  std::vector<std::string> asked;
  ExchangeFollower follower("a.x");
  follower.admitWith([&asked](std::string_view authorization) {
    // Copies the value into a string, as the view may point at bytes that don't outlast the call.
    asked.emplace_back(authorization);
    return authorization == "Basic good";
  });
  const std::string first = "GET /1 HTTP/1.1\r\nHost: a.x\r\nAuthorization: Basic good\r\n\r\n";
  const std::string none = "GET /2 HTTP/1.1\r\nHost: a.x\r\n\r\n";
  // Both requests arrive in one piece. The first is admitted; the second has no Authorization, is
  // asked about with an empty value and is refused. So only the first one's bytes may be
  // delivered, and Reroute tells the caller that what remains must be handled anew.
  ExchangeFollower::Step step = follower.fromVisitor(first + none);
  EXPECT_EQ(first.size(), step.deliver);
  EXPECT_EQ(ExchangeFollower::Next::Reroute, step.next);

  // A second follower that writes to the same list and admits everything, so that only the value
  // it asks with matters.
  ExchangeFollower twice("a.x");
  twice.admitWith([&asked](std::string_view authorization) {
    asked.emplace_back(authorization);
    return true;
  });
  step = twice.fromVisitor(
      "GET / HTTP/1.1\r\nHost: a.x\r\nAuthorization: Basic good\r\nAuthorization: Basic "
      "good\r\n\r\n");
  // The first follower asked twice, with "Basic good" and with an empty value. The last empty
  // value is the second follower's: two Authorization headers in one request count as none, even
  // if they are equal, so there is no choice to make between them.
  EXPECT_EQ(std::vector<std::string>({"Basic good", "", ""}), asked);
}

TEST(ForwardedHeadersTest, ThePolicysCredentialsStopAtTheServer) {
  const std::string head =
      "GET / HTTP/1.1\r\nauthorization: Basic YTpi\r\nHost: a.x\r\nAUTHORIZATION: x\r\n\r\n";
  // Run for both kinds of peer, because dropping the credentials must not depend on whether the
  // visitor's address is a trusted proxy.
  for (bool trusted : {false, true}) {
    Forwarding forwarding = forwardingFor(make_address("192.0.2.1"), false, trusted);
    std::string kept;
    appendForwardedHead(head, forwarding, kept);
    EXPECT_NE(std::string::npos, kept.find("authorization: Basic YTpi\r\n"));
    // The same Forwarding is used again with just this flag changed, so the difference between the
    // two outputs comes from it.
    forwarding.dropAuthorization = true;
    std::string dropped;
    appendForwardedHead(head, forwarding, dropped);
    // The head has the header twice, in lower and in upper case; lowering the output finds a
    // leftover in either spelling.
    EXPECT_EQ(std::string::npos, asciiLower(dropped).find("authorization")) << dropped;
    // Host must follow the request line directly, so the dropped header leaves no empty line
    // behind, which would end the head early. Only the beginning is compared, up to the visitor's
    // address.
    EXPECT_TRUE(dropped.starts_with("GET / HTTP/1.1\r\nHost: a.x\r\nX-Forwarded-For: 192.0.2.1"))
        << dropped;
  }
}

}  // namespace
}  // namespace vexlin::test
