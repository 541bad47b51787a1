#include "account/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>

#include "support/http_stub.h"

namespace vexlin {
namespace {

using test::httpResponse;
using test::HttpStub;
using test::StubRequest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "tok-3f9a1c";

// Sends what the code under test writes to standard output into a file for the test to read.
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }

  std::string finish() {
    restore();
    std::string text;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

struct Outcome {
  Status status;
  std::string out;
};

Outcome runDoctor(const std::string& server, const std::string& token = kToken,
                  std::chrono::milliseconds limit = kDoctorLimit) {
  Config config;
  config.Server = server;
  config.Token = token;
  StdoutCapture capture;
  Status status = doctor(config, limit);
  return {std::move(status), capture.finish()};
}

// Requests from the tests go straight to the loopback stubs whatever proxy the machine uses.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }
};

TEST_F(DoctorTest, PrintsTheAccountOfTheTokenWithTheServerAsConfigured) {
  HttpStub stub([](const StubRequest&) {
    return httpResponse(200, R"({"id":1,"Email":"ann@example.com"})",
                        {{"Content-Type", "application/json"}});
  });
  // One trailing slash is dropped from the request, and only one; the line shows the URL as given.
  struct Case {
    std::string suffix;
    std::string target;
  } cases[] = {{"", "/api/me"}, {"/", "/api/me"}, {"//", "//api/me"}};
  for (const auto& c : cases) {
    Outcome outcome = runDoctor(stub.url() + c.suffix);
    ASSERT_FALSE(outcome.status) << outcome.status->message();
    EXPECT_EQ("Connected: " + stub.url() + c.suffix + " Account: ann@example.com\n", outcome.out);
    StubRequest request = stub.requests().back();
    EXPECT_EQ("GET", request.method);
    EXPECT_EQ(c.target, request.target);
    EXPECT_EQ(std::string("Bearer ") + kToken, request.header("Authorization"));
  }
  // Nothing but the Authorization header is added to what the client sends by itself.
  std::set<std::string> names;
  StubRequest last = stub.requests().back();
  for (const auto& [name, value] : last.headers) names.insert(name);
  EXPECT_EQ((std::set<std::string>{"Host", "Accept", "Authorization"}), names);
}

TEST_F(DoctorTest, AnswersOtherThanAnAccountFailWithoutPrintingAnything) {
  struct Case {
    std::string answer;
    std::string message;  // empty: success with an empty address
  } cases[] = {
      {httpResponse(200, "{}"), ""},
      {httpResponse(200, R"({"email":null})"), ""},
      {httpResponse(200, "null"), ""},
      {httpResponse(200, ""), "EOF"},
      {httpResponse(200, R"(["ann@example.com"])"), "value is not an object"},
      {httpResponse(200, R"({"email":7})"), "value is not a string"},
      {httpResponse(200, "<html></html>"), "syntax error"},
      {httpResponse(403, R"({"email":"ann@example.com"})"), "authentication failed: HTTP 403"},
      {httpResponse(401, ""), "authentication failed: HTTP 401"},
      {httpResponse(500, "oops"), "authentication failed: HTTP 500"},
      {httpResponse(204, ""), "authentication failed: HTTP 204"},
      // A redirect status without a place to go is a final answer.
      {httpResponse(302, ""), "authentication failed: HTTP 302"},
      // The body of a refusal is never read: one that never arrives does not hold the answer up.
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 1000000\r\n\r\n{",
       "authentication failed: HTTP 403"},
      // A chunked body that ends without a value.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "EOF"},
  };
  for (const auto& c : cases) {
    std::string answer = c.answer;
    HttpStub stub([&answer](const StubRequest&) { return answer; });
    Outcome outcome = runDoctor(stub.url());
    if (c.message.empty()) {
      ASSERT_FALSE(outcome.status) << c.answer;
      EXPECT_EQ("Connected: " + stub.url() + " Account: \n", outcome.out);
    } else {
      ASSERT_TRUE(outcome.status) << c.answer;
      EXPECT_EQ(c.message, outcome.status->message()) << c.answer;
      EXPECT_EQ("", outcome.out) << c.answer;
    }
  }
}

TEST_F(DoctorTest, ReadsOnlyTheFirstValueOfABodyThatKeepsComing) {
  // The value is complete but the body announces far more: the check ends without waiting.
  HttpStub stub([](const StubRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{\"email\":\"ann@example.com\"} ";
  });
  Outcome outcome = runDoctor(stub.url());
  ASSERT_FALSE(outcome.status) << outcome.status->message();
  EXPECT_EQ("Connected: " + stub.url() + " Account: ann@example.com\n", outcome.out);
}

TEST_F(DoctorTest, ConnectionFailureGivesTheClientsErrorWithoutTheToken) {
  std::string server;
  {
    HttpStub closed([](const StubRequest&) { return std::string(); });
    server = closed.url();
  }  // nothing listens on that port any more
  Outcome outcome = runDoctor(server);
  ASSERT_TRUE(outcome.status);
  EXPECT_THAT(outcome.status->message(), HasSubstr("onnect"));
  EXPECT_THAT(outcome.status->message(), Not(HasSubstr(kToken)));
  EXPECT_EQ("", outcome.out);
}

// Two stubs on different loopback addresses stand for two hosts.
class RedirectTest : public DoctorTest {
 protected:
  static std::optional<std::string> answer(const StubRequest& request,
                                           const std::string* location) {
    if (request.target == "/api/me" || request.target == "/bounce")
      return httpResponse(302, "", {{"Location", *location}});
    return httpResponse(200, R"({"email":"ann@example.com"})");
  }
};

TEST_F(RedirectTest, CarriesTheTokenToTheFirstHostOnly) {
  std::string firstLocation;
  std::string secondLocation;
  HttpStub first([&](const StubRequest& r) { return answer(r, &firstLocation); }, "127.0.0.1");
  HttpStub second([&](const StubRequest& r) { return answer(r, &secondLocation); }, "127.0.0.2");
  struct Case {
    std::string firstLocation;           // where the first host sends /api/me and /bounce
    std::string secondLocation;          // where the second host sends /api/me and /bounce
    std::vector<std::string> withToken;  // "1" or "2" per request: which host got the token
    std::vector<std::string> path;       // "1" or "2" per request: which host was asked
  } cases[] = {
      {"/v2/me", "", {"1", "1"}, {"1", "1"}},
      {first.url() + "/v2/me", "", {"1", "1"}, {"1", "1"}},
      {second.url() + "/v2/me", "", {"1", ""}, {"1", "2"}},
      {second.url() + "/bounce", first.url() + "/v2/me", {"1", "", "1"}, {"1", "2", "1"}},
  };
  std::size_t seenFirst = 0;
  std::size_t seenSecond = 0;
  for (const auto& c : cases) {
    firstLocation = c.firstLocation;
    secondLocation = c.secondLocation;
    Outcome outcome = runDoctor(first.url());
    ASSERT_FALSE(outcome.status) << c.firstLocation << ": " << outcome.status->message();
    EXPECT_EQ("Connected: " + first.url() + " Account: ann@example.com\n", outcome.out);
    auto firstRequests = first.requests();
    auto secondRequests = second.requests();
    std::vector<std::string> withToken;
    const std::string bearer = "Bearer " + std::string(kToken);
    for (const std::string& host : c.path) {
      const StubRequest& request =
          host == "1" ? firstRequests.at(seenFirst++) : secondRequests.at(seenSecond++);
      withToken.push_back(request.header("Authorization") == bearer
                              ? host
                              : (request.header("Authorization") ? "wrong" : ""));
    }
    EXPECT_EQ(c.withToken, withToken) << c.firstLocation;
    EXPECT_EQ(seenFirst, firstRequests.size()) << c.firstLocation;
    EXPECT_EQ(seenSecond, secondRequests.size()) << c.firstLocation;
  }
}

TEST_F(RedirectTest, CarriesTheTokenToSubdomainsOfTheFirstHost) {
  // Names under localhost are loopback names of their own to the client.
  std::string location;
  HttpStub stub([&](const StubRequest& r) { return answer(r, &location); });
  std::string port = std::to_string(stub.port());
  struct Case {
    std::string server;
    std::string location;
    bool keeps;
  } cases[] = {
      {"http://localhost:" + port, "http://api.localhost:" + port + "/v2/me", true},
      {"http://api.localhost:" + port, "http://localhost:" + port + "/v2/me", false},
      {"http://localhost:" + port, "http://127.0.0.1:" + port + "/v2/me", false},
  };
  for (const auto& c : cases) {
    location = c.location;
    Outcome outcome = runDoctor(c.server);
    ASSERT_FALSE(outcome.status) << c.location << ": " << outcome.status->message();
    StubRequest redirected = stub.requests().back();
    EXPECT_EQ("/v2/me", redirected.target);
    EXPECT_EQ(c.keeps, redirected.header("Authorization").has_value()) << c.location;
  }
}

TEST_F(RedirectTest, StopsAfterTenRedirects) {
  std::string location = "/bounce";
  HttpStub stub([&](const StubRequest& r) { return answer(r, &location); });
  Outcome outcome = runDoctor(stub.url());
  ASSERT_TRUE(outcome.status);
  EXPECT_EQ("Number of redirects hit maximum amount", outcome.status->message());
  EXPECT_EQ(11u, stub.requests().size());
  EXPECT_EQ("", outcome.out);
}

TEST_F(DoctorTest, GivesUpOnAReplyThatNeverComesWhenItsLimitPasses) {
  EXPECT_EQ(std::chrono::seconds(10), kDoctorLimit);  // what the command uses
  std::promise<void> arrived;
  auto arrival = arrived.get_future();
  std::atomic<int> calls{0};
  HttpStub silent([&](const StubRequest&) -> std::optional<std::string> {
    if (calls++ == 0) arrived.set_value();
    return std::nullopt;
  });
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = runDoctor(silent.url(), kToken, std::chrono::milliseconds(300));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome.status);
  EXPECT_THAT(outcome.status->message(), HasSubstr("timed out"));
  EXPECT_EQ("", outcome.out);
  // The limit is the whole request's: never shorter than given (libcurl alone ends up to a
  // millisecond early).
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The stub's thread may take its time to read the request on a busy machine.
  ASSERT_EQ(std::future_status::ready, arrival.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(1u, silent.requests().size());
}

}  // namespace
}  // namespace vexlin
