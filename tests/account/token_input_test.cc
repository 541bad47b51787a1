#include "account/token_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vexlin {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"tok", "tok"},
      {"  tok \r\n", "tok"},
      {"\t\v\f tok\r", "tok"},
      {"tok en", "tok en"},
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A "
       "tok\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
       "tok"},
      {"tok\xE2\x80\x8B", "tok\xE2\x80\x8B"},  // zero width space is not white space
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},
      {"tok\x85", "tok\x85"},  // a stray byte is not U+0085
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {" \r\n\xC2\xA0 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, trimSpace(c.in)) << c.in;
}

// Feeds text into a pipe, closes its writing end, and reads one line from it.
std::string lineFrom(const std::string& input) {
  int ends[2];
  EXPECT_EQ(0, ::pipe(ends));
  std::thread writer([&] {
    for (std::size_t done = 0; done < input.size();) {
      ssize_t n = ::write(ends[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  auto line = readLine(ends[0]);
  writer.join();
  ::close(ends[0]);
  EXPECT_TRUE(line.has_value());
  return line.value_or("<error>");
}

TEST(ReadLineTest, ReadsUpToTheFirstLineFeedOrTheEndOfInput) {
  struct Case {
    std::string input;
    std::string line;
  } cases[] = {
      {"tok\nsecond\n", "tok\n"},
      {"  tok \r\n", "  tok \r\n"},
      {"no line feed", "no line feed"},
      {"", ""},
      {"\n", "\n"},
      {std::string(200000, 'x') + "\nmore", std::string(200000, 'x') + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, lineFrom(c.input)) << c.input.substr(0, 20);
}

TEST(ReadLineTest, AFailedReadIsAnError) {
  auto line = readLine(-1);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ("read standard input: Bad file descriptor", line.error().message());
}

}  // namespace
}  // namespace vexlin
