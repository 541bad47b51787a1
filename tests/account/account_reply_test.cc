/*
 * Checks how an email is read from an account reply and when a redirect keeps the authorization. A
 * table of bodies goes through AccountReplyReader twice, whole and a byte at a time, and both ways
 * must give the same address or error text. Two smaller tables call keepsAuthorization, one
 * varying the host under https, the other the scheme on one host.
 */
#include "account/account_reply.h"

#include <gtest/gtest.h>

#include "account/redirect_policy.h"

namespace vexlin {
namespace {

// A row sets either email or error. The test branches on email being null, so a success that finds
// no address still needs a non-null email.
struct ReplyCase {
  const char* body;
  const char* email;  // expected address, or nullptr when an error is expected
  const char* error;
};

// An exact "email" key wins in either order; among keys that differ from it in case, the last
// wins. What follows the first complete value is ignored, but a body cut short is an error.
const ReplyCase kReplies[] = {
    {R"({"email":"ann@example.com"})", "ann@example.com", nullptr},
    {R"({"id":7,"email":"ann@example.com","teams":[{"email":1}]})", "ann@example.com", nullptr},
    {R"({"Email":"a@x"})", "a@x", nullptr},
    {R"({"EMAIL":"a@x"})", "a@x", nullptr},
    {R"({"eMaIl":"a@x"})", "a@x", nullptr},
    {R"({"EMAIL":"upper@x","email":"exact@x"})", "exact@x", nullptr},
    {R"({"email":"exact@x","EMAIL":"upper@x"})", "exact@x", nullptr},
    {R"({"Email":"first@x","EMAIL":"last@x"})", "last@x", nullptr},
    {R"({"e-mail":"a@x","emails":"b@x"})", "", nullptr},
    {R"({})", "", nullptr},
    {R"({"email":null})", "", nullptr},
    {"null", "", nullptr},
    {" \r\n\t{\"email\":\"a@x\"}", "a@x", nullptr},
    {R"({"email":"a@x"} and then anything at all)", "a@x", nullptr},
    {R"({"email":"a@x"}{"email":"b@x"})", "a@x", nullptr},
    {R"({"email":"caf\u00e9@x"})", "caf\xc3\xa9@x", nullptr},
    {"{\"email\":\"a\xff@x\"}", "a\xef\xbf\xbd@x", nullptr},
    {"", nullptr, "EOF"},
    {"  \r\n ", nullptr, "EOF"},
    {R"([{"email":"a@x"}])", nullptr, "value is not an object"},
    {R"("a@x")", nullptr, "value is not an object"},
    {"42", nullptr, "value is not an object"},
    {"true", nullptr, "value is not an object"},
    {R"({"email":42})", nullptr, "value is not a string"},
    {R"({"email":{"address":"a@x"}})", nullptr, "value is not a string"},
    {R"({"EMAIL":["a@x"]})", nullptr, "value is not a string"},
    {"<html>forbidden</html>", nullptr, "syntax error"},
    {R"({"email":"a@x")", nullptr, "incomplete JSON"},
};

Result<std::string> readWhole(std::string_view body) {
  AccountReplyReader reader;
  reader.write(body);
  return reader.finish();
}

// The body may arrive in pieces of any size: a byte at a time is the hardest split.
Result<std::string> readBytewise(std::string_view body) {
  AccountReplyReader reader;
  for (char c : body) {
    // False means the reader wants no more; finish() still gives the value or the error.
    if (!reader.write(std::string_view(&c, 1))) break;
  }
  return reader.finish();
}

TEST(AccountReplyTest, TakesTheEmailOfTheFirstValueOrGivesTheReadersError) {
  for (const auto& c : kReplies) {
    for (auto* read : {&readWhole, &readBytewise}) {
      auto result = read(c.body);
      // ASSERT guards the access after it, since a result holds either a value or an error; EXPECT
      // lets the remaining rows run.
      if (c.email != nullptr) {
        ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error().message();
        EXPECT_EQ(c.email, *result) << c.body;
      } else {
        ASSERT_FALSE(result.has_value()) << c.body;
        EXPECT_EQ(c.error, result.error().message()) << c.body;
      }
    }
  }
}

TEST(AccountReplyTest, WantsNoMoreOnceTheFirstValueIsComplete) {
  AccountReplyReader reader;
  EXPECT_TRUE(reader.write(R"({"email":)"));
  // This piece completes the first object, so the b@x object behind it must not replace a@x.
  EXPECT_FALSE(reader.write(R"("a@x"} {"email":"b@x"})"));
  EXPECT_FALSE(reader.write("more"));
  EXPECT_EQ("a@x", reader.finish().value_or("error"));
}

TEST(RedirectPolicyTest, KeepsTheTokenForTheSameHostAndItsSubdomainsOnly) {
  struct Case {
    const char* from;
    const char* to;
    bool keeps;
  } cases[] = {
      {"api.example.com", "api.example.com", true},
      {"api.example.com", "API.Example.COM", true},
      {"example.com", "api.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"api.example.com", "example.com", false},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"example.com", "other.net", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.1", "127.0.0.1", false},
      {"[::1]", "[::1]", true},
      {"::1", "a:::1", false},
      {"example.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.keeps, keepsAuthorization({"https", c.from}, {"https", c.to}))
        << c.from << " -> " << c.to;
  }
}

// The host stays the same, so the scheme alone decides: http to https keeps the token.
TEST(RedirectPolicyTest, NeverSendsTheTokenInTheClearAfterHttps) {
  struct Case {
    const char* from;
    const char* to;
    bool keeps;
  } cases[] = {
      {"https", "https", true},
      {"http", "http", true},
      {"http", "https", true},
      {"https", "http", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.keeps, keepsAuthorization({c.from, "example.com"}, {c.to, "example.com"}))
        << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace vexlin
