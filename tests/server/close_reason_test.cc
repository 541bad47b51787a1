// Close reasons: whatever a client sends, the reason the server gives fits the 123 bytes of a
// close frame as a whole sentence of valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "state/names.h"
#include "wire/refusals.h"

namespace vexlin::server {
namespace {

// Such text is valid UTF-8 with one byte to a character. Bytes from 0x80 up fail either way: a
// signed char makes them negative, below 0x20, and an unsigned one puts them above 0x7e.
bool printableAscii(const std::string& text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

TEST(CloseReasonTest, InvalidNamesAreExplainedWithinTheBound) {
  const std::string rest =
      " is not valid: use lower-case letters, digits and hyphens, not starting or ending with a "
      "hyphen";
  const std::string unquoted = "name" + rest;
  // The longest bad name that can still be quoted: the sentence is exactly 123 bytes.
  std::size_t room = ws::kMaxCloseReason - std::string("name \"\"").size() - rest.size();
  // With the limit at 123, the 7 bytes of `name ""` and the 95 of `rest` leave 21 for the name.
  std::string atBound(room, 'X');
  // Sixty-four capitals break both rules and get the sentence about letters, so the length is
  // reported only for a name that is otherwise well spelled. A space, a quote or a byte outside
  // ASCII keeps even a short name from being quoted.
  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {"Bad_Name", "name \"Bad_Name\"" + rest},
      {"-web", "name \"-web\"" + rest},
      {atBound, "name \"" + atBound + "\"" + rest},
      {atBound + "X", unquoted},
      {std::string(64, 'a'), "name is too long: 64 characters, at most 63 are allowed"},
      {std::string(5000, 'a'), "name is too long: 5000 characters, at most 63 are allowed"},
      {std::string(64, 'A'), unquoted},
      {"caf\xc3\xa9", unquoted},
      {"bad\xff", unquoted},
      {"a\"b", unquoted},
      {"a b", unquoted},
  };
  for (const Case& c : cases) {
    std::string reason = invalidNameReason(c.name);
    EXPECT_EQ(c.reason, reason) << c.name.size();
    EXPECT_LE(reason.size(), ws::kMaxCloseReason);
    EXPECT_TRUE(printableAscii(reason));
  }
  EXPECT_EQ(ws::kMaxCloseReason, invalidNameReason(atBound).size());
}

TEST(CloseReasonTest, NameSentencesQuoteOnlyWhatFits) {
  std::string valid(63, 'n');
  // 6 + 63 + 2 + 26 bytes make 97, so a name of the full 63 characters is still quoted.
  EXPECT_EQ("name \"" + valid + "\" belongs to another account",
            nameSentence(valid, "belongs to another account"));
  std::string rest(ws::kMaxCloseReason - 8 - 5, 'r');  // `name "` + `" ` around a 5-byte name
  EXPECT_EQ(ws::kMaxCloseReason, nameSentence("abcde", rest).size());
  // One more byte in the name would make 124, so the whole name is dropped and `rest` stays uncut.
  EXPECT_EQ("name " + rest, nameSentence("abcdef", rest));
}

TEST(CloseReasonTest, ATextTooLongForAFrameIsReplacedNotCut) {
  struct Case {
    ws::CloseCode code;
    std::string expected;
  } cases[] = {
      {ws::CloseCode::Malformed, "malformed open request"},
      {ws::CloseCode::NameRefused, "name refused"},
      {ws::CloseCode::NoRoom, "no room for this tunnel on the server"},
  };
  for (const Case& c : cases) {
    // One byte over the limit is enough: the code's own short sentence takes the place of the
    // text.
    EXPECT_EQ(c.expected, closeReason(ws::closingError(c.code, std::string(124, 'x'))));
    std::string fits(123, 'y');
    EXPECT_EQ(fits, closeReason(ws::closingError(c.code, fits)));
  }
}

TEST(CloseReasonTest, MalformedRequestsGiveShortReasons) {
  // Deep nesting, an array left open, bytes that are not UTF-8 and an overlong type: input of any
  // size must not swell the message.
  for (std::string text :
       {std::string(100000, '{'), std::string("{\"op\":") + std::string(5000, '['),
        std::string("\xff\xfe"),
        std::string("{\"op\":\"open\",\"type\":\"") + std::string(500, 'h') + "\"}"}) {
    auto refused = parseOpenRequest(text);
    ASSERT_FALSE(refused);
    EXPECT_LE(refused.error().message().size(), ws::kMaxCloseReason) << refused.error().message();
  }
}

}  // namespace
}  // namespace vexlin::server
