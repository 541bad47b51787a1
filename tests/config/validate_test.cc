/*
 * Runs validate over a table of server and token pairs and compares the returned status with the
 * expected message, or with none where the settings are accepted. Three rules are covered: the
 * form of the server URL, HTTPS for servers that are not local, and a token that is not empty.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace vexlin {
namespace {

TEST(Validate, AppliesTheRulesInOrder) {
  const char* kUrl = "server must be an http(s) URL without a path";
  const char* kHttps = "remote server requires HTTPS";
  const char* kToken = "set VEXLIN_TOKEN or run vexlin auth";
  struct Case {
    const char* server;
    const char* token;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"https://tunnel.example.org", "t", nullptr},
      {"https://tunnel.example.org/", "t", nullptr},
      {"HTTPS://tunnel.example.org:8443", "t", nullptr},
      {"https://tunnel.example.org?", "t", nullptr},  // an empty query is none
      {"https://tunnel.example.org#", "t", nullptr},
      {"http://localhost", "t", nullptr},
      {"http://localhost:8080/", "t", nullptr},
      {"http://127.0.0.1:47110", "t", nullptr},
      {"http://[::1]:8080", "t", nullptr},
      {"Http://[::1]", "t", nullptr},
      {"https://tunnel.example.org/api", "t", kUrl},
      {"https://tunnel.example.org//", "t", kUrl},
      {"https://user@tunnel.example.org", "t", kUrl},
      {"https://user:pw@tunnel.example.org", "t", kUrl},
      {"https://tunnel.example.org?a=1", "t", kUrl},
      {"https://tunnel.example.org#top", "t", kUrl},
      {"https://tunnel.example.org:80abc", "t", kUrl},
      {"https://", "t", kUrl},
      {"https:tunnel.example.org", "t", kUrl},
      {"tunnel.example.org", "t", kUrl},
      {"", "t", kUrl},
      {"https://bad host", "t", kUrl},
      {"http://tunnel.example.org", "t", kHttps},
      {"http://LOCALHOST", "t", kHttps},  // host names compare case-sensitively
      {"http://127.0.0.2", "t", kHttps},
      {"http://[::2]", "t", kHttps},
      {"ftp://localhost", "t", kHttps},
      {"//tunnel.example.org", "t", kHttps},
      {"https://tunnel.example.org", "", kToken},
      {"http://localhost/path", "", kUrl},  // the first failing rule wins
      {"http://remote.example.org", "", kHttps},
  };
  for (const auto& c : cases) {
    Config config;
    config.Server = c.server;
    config.Token = c.token;
    Status err = validate(config);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.server << ": " << err->message();
    } else {
      // Ends the test here if there is no error, since the next line reads its message.
      ASSERT_TRUE(err) << c.server;
      EXPECT_EQ(err->message(), c.error) << c.server;
    }
  }
}

}  // namespace
}  // namespace vexlin
