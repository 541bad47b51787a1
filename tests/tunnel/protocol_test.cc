/*
 * Checks the text side of the control protocol without a socket: building WebSocket URLs, writing
 * the open request and decoding what the server sends, together with the delay between
 * reconnections. Apart from the delay, whose growth is one sequence, the functions are checked by
 * comparing fixed inputs with exact expected values. The URL cases pass the result of dataPath
 * into wsURL, so escaping of a stream id is seen in the final URL. A decoding result holds either
 * a message or an error, and the tests establish which one before they read it.
 */
#include "tunnel/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/reconnect_delay.h"

namespace vexlin {
namespace {

// The scheme is matched without regard to case and only https gives wss; the ftp row shows that
// anything else falls back to ws. The host keeps its case, and a slash at the end of the base is
// not doubled.
TEST(WsURL, SchemeHostPortAndPath) {
  struct Case {
    const char* base;
    std::string path;
    const char* want;
  } cases[] = {
      {"https://host", "/_control", "wss://host/_control"},
      {"https://host:8443", "/_control", "wss://host:8443/_control"},
      {"http://127.0.0.1:3000/", "/_control", "ws://127.0.0.1:3000/_control"},
      {"http://localhost:3000/", dataPath("s1"), "ws://localhost:3000/_data/s1"},
      {"HTTPS://Host.Example", "/_control", "wss://Host.Example/_control"},
      {"Http://[::1]:80", "/_control", "ws://[::1]:80/_control"},
      {"ftp://host", "/_control", "ws://host/_control"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, wsURL(c.base, c.path)) << c.base;
}

// Escaping works on bytes, so the two UTF-8 bytes of one accented letter become %C3%A9. The row
// with a NUL passes its length, 3, because a string built from the bare literal would end at the
// first byte.
TEST(WsURL, StreamIdsAreEscapedInThePath) {
  struct Case {
    std::string id;
    const char* want;
  } cases[] = {
      {"a b", "ws://h/_data/a%20b"},
      {"a?b", "ws://h/_data/a%3Fb"},
      {"a%b", "ws://h/_data/a%25b"},
      {"a/b:c", "ws://h/_data/a/b:c"},
      {"-_.~$&+,/:;=@", "ws://h/_data/-_.~$&+,/:;=@"},
      {"AZaz09", "ws://h/_data/AZaz09"},
      {"!'()*#[]\"", "ws://h/_data/%21%27%28%29%2A%23%5B%5D%22"},
      {std::string("\x00\x7f\xff", 3), "ws://h/_data/%00%7F%FF"},
      {"\xc3\xa9", "ws://h/_data/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, wsURL("http://h", dataPath(c.id))) << c.id;
}

TEST(OpenRequest, MembersInKeyOrderWithLineFeed) {
  struct Case {
    Tunnel tunnel;
    const char* want;
  } cases[] = {
      {{"tcp", "22", "ssh", ""},
       "{\"endpoint\":\"\",\"name\":\"ssh\",\"op\":\"open\",\"type\":\"tcp\"}\n"},
      {{"http", "3000", "demo", ""},
       "{\"endpoint\":\"\",\"name\":\"demo\",\"op\":\"open\",\"type\":\"http\"}\n"},
      {{"udp", "53", "", "ep-1"},
       "{\"endpoint\":\"ep-1\",\"name\":\"\",\"op\":\"open\",\"type\":\"udp\"}\n"},
      {{"http", "3000", "<b>&\"\\", ""},
       "{\"endpoint\":\"\",\"name\":\"\\u003cb\\u003e\\u0026\\\"\\\\\",\"op\":\"open\",\"type\":"
       "\"http\"}\n"},
      {{"http", "3000", "a\xff", "\t\x01"},
       "{\"endpoint\":\"\\t\\u0001\",\"name\":\"a\\ufffd\",\"op\":\"open\",\"type\":\"http\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, openRequest(c.tunnel)) << c.want;
}

TEST(OpenRequest, TargetIsNeverSent) {
  EXPECT_EQ(std::string::npos,
            openRequest({"http", "secret-target:3000", "n", "e"}).find("secret"));
}

// Keys match in any case, null leaves a field empty and unknown keys are skipped. Decoding stops
// after the first complete value, so even broken text behind it does no harm.
TEST(DecodeMessage, Fields) {
  struct Case {
    const char* text;
    Message want;
  } cases[] = {
      {R"({"op":"ready","url":"https://host/t1","extra":{"a":[1,2]}})",
       {"ready", "", "https://host/t1", "", ""}},
      {R"({"OP":"ready"})", {"ready", "", "", "", ""}},
      {R"({"Op":"stream","Id":"s1","PREFACE":"aGk="})", {"stream", "s1", "", "", "aGk="}},
      {R"({"op":"error","error":"quota exceeded"})", {"error", "", "", "quota exceeded", ""}},
      {R"({"op":null,"id":null,"url":"u"})", {"", "", "u", "", ""}},
      {"null", {"", "", "", "", ""}},
      {"{}", {"", "", "", "", ""}},
      {" \n{\"op\":\"ready\"} trailing garbage {", {"ready", "", "", "", ""}},
      {R"({"op":"ready"}{"op":"stream"})", {"ready", "", "", "", ""}},
      {R"({"op":"a\u003cb\n"})", {"a<b\n", "", "", "", ""}},
      {"{\"error\":\"caf\xe9\"}", {"", "", "", "caf\xEF\xBF\xBD", ""}},
      {R"({"Ready":"x","hello":1})", {"", "", "", "", ""}},
      // A lone surrogate escape is well-formed JSON and reads as U+FFFD; a pair is one character.
      {R"({"op":"error","error":"a\ud800b"})",
       {"error", "", "",
        "a\xEF\xBF\xBD"
        "b",
        ""}},
      {R"({"error":"\uDC00\ud800"})", {"", "", "", "\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
      {R"({"error":"\ud800\u0041\ud800\udc00"})",
       {"", "", "",
        "\xEF\xBF\xBD"
        "A\xF0\x90\x80\x80",
        ""}},
      {R"({"url":"\ud83d\ude00"})", {"", "", "\xF0\x9F\x98\x80", "", ""}},
      {R"({"url":"\\ud800"})", {"", "", "\\ud800", "", ""}},
      {R"({"url":"x"} "\ud800)", {"", "", "x", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = decodeMessage(c.text);
    // An assertion rather than an expectation, since the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(c.want.Op, got->Op) << c.text;
    EXPECT_EQ(c.want.ID, got->ID) << c.text;
    EXPECT_EQ(c.want.URL, got->URL) << c.text;
    EXPECT_EQ(c.want.Error, got->Error) << c.text;
    EXPECT_EQ(c.want.Preface, got->Preface) << c.text;
  }
}

TEST(DecodeMessage, Failures) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "unexpected EOF"},
      {" \t\r\n ", "unexpected EOF"},
      {R"({"op":5})", "value is not a string"},
      {R"({"url":["x"]})", "value is not a string"},
      {R"({"id":true})", "value is not a string"},
      {"[]", "value is not an object"},
      {"\"ready\"", "value is not an object"},
      {"42", "value is not an object"},
  };
  for (const auto& c : cases) {
    auto got = decodeMessage(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(c.want, got.error().message()) << c.text;
  }
}

TEST(DecodeMessage, MalformedJsonFailsWithTheReadersText) {
  // The wording belongs to the JSON reader, so only its presence is checked. Input cut off inside
  // a value, such as a lone brace, must still differ from the message for input holding no value.
  for (const char* text : {"{", "{\"op\":", "{op:1}", "nul", "}"}) {
    auto got = decodeMessage(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_FALSE(got.error().message().empty()) << text;
    EXPECT_NE("unexpected EOF", got.error().message()) << text;
  }
}

TEST(ReconnectDelay, DoublesBelowFifteenSecondsAndResets) {
  ReconnectDelay delay;
  std::vector<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    // The text is taken before growing, so the first entry is the initial delay. 8 is below 15 and
    // doubles to 16; 16 is not, and stays.
    seen.push_back(delay.text());
    delay.grow();
  }
  EXPECT_EQ((std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "16s", "16s", "16s"}), seen);
  delay.reset();
  EXPECT_EQ(std::chrono::seconds(1), delay.current());
  EXPECT_EQ("1s", delay.text());
}

}  // namespace
}  // namespace vexlin
