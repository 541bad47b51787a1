/*
 * Compares the text helpers with tables of exact bytes: JSON strings, base64, UTF-8, percent
 * escapes, hex and ASCII rules. Refusal is part of each result, as nullopt, a length of 0 or -1,
 * so bad input sits beside good. Round trips are backed by fixed outputs, since an encoder and
 * decoder could agree on a wrong form.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_writer.h"

namespace vexlin {
namespace {

// In these rows a surrogate's three bytes become three U+FFFD and a lone lead byte becomes one.
// Valid multi-byte text and DEL pass through unchanged.
TEST(JsonWriter, EscapesForHtmlAndReplacesBadUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\x7F", "\"\x7F\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // raw() puts its text in without quotes, so the caller must hand it valid JSON.
  EXPECT_EQ(JsonObjectWriter().string("a", "1").raw("b", "2").finish(), R"({"a":"1","b":2})");
}

// CR and LF are skipped, even after the padding, but a space is refused, as are missing padding,
// data after padding and the URL alphabet's - and _.
TEST(Base64, RoundTripsAndRejectsWhatIsNotStrictPaddedBase64) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x10"}) {
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(base64Decode("Zm8=\n"), "fo");
  for (const char* bad :
       {"Zm8", "Zm9vY", "Zm8=Zm8=", "Z===", "Zm9v YmFy", "Zm-v", "Zm_v", "=Zm8", "Zm=8"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(Text, DecodesUtf8ToCodePointsAndRefusesInvalidForms) {
  struct Case {
    std::string in;
    char32_t code;
    std::size_t length;
  } cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // continuation byte first
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    Utf8Char u = decodeUtf8(c.in);
    EXPECT_EQ(c.length, u.length) << c.in;
    EXPECT_EQ(c.code, u.code) << c.in;
    // The leading "x" makes the helper work at an offset. For the empty row, position 1 is the end
    // of the string and the length must be 0.
    EXPECT_EQ(c.length, utf8SequenceLength("x" + c.in, 1)) << c.in;
  }
}

// Names the bytes percentEncode leaves alone; digits and capitals are escaped too.
bool keepLetters(unsigned char c) { return (c >= 'a' && c <= 'z') || c == '/'; }

// Decoding takes hex digits in either case and leaves "+" as it is. Empty input gives an empty
// string, not a refusal.
TEST(Text, PercentEscapesRoundTripAndMalformedOnesAreRefused) {
  EXPECT_EQ("/a%20b%FF%25", percentEncode("/a b\xFF%", keepLetters));
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(bytes, percentDecode(percentEncode(bytes, keepLetters)).value_or("<none>"));
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"a%2fb%2Fc+", "a/b/c+"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, percentDecode(c.in)) << c.in;
}

TEST(Text, LowerHexWritesTwoDigitsABytePaddedWithZero) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ("000fa0ff5c", lowerHex(bytes, sizeof bytes));
  EXPECT_EQ("", lowerHex(bytes, 0));
}

// Bytes above 0x7F are never folded, so the two cases of an accented letter stay different.
// allDigits is true for an empty string, so a caller that needs a number must check for that
// separately.
TEST(Text, AsciiCaseSpaceAndDigits) {
  EXPECT_EQ("content-type: \xC3\x89t\xC3\xA9", asciiLower("Content-TYPE: \xC3\x89T\xC3\xA9"));
  EXPECT_TRUE(equalsIgnoringCase("HTTPS", "https"));
  EXPECT_FALSE(equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_EQ("a b", trimSpace(" \t\r\na b\n "));
  EXPECT_EQ("", trimSpace(" \t "));
  EXPECT_EQ("\xC2\xA0x", trimSpace("\xC2\xA0x"));  // only ASCII white space
  EXPECT_TRUE(allDigits("0123456789"));
  EXPECT_TRUE(allDigits(""));
  EXPECT_FALSE(allDigits("12a"));
  EXPECT_FALSE(allDigits("-1"));
  EXPECT_EQ(15, hexValue('f'));
  EXPECT_EQ(10, hexValue('A'));
  EXPECT_EQ(-1, hexValue('g'));
}

}  // namespace
}  // namespace vexlin
