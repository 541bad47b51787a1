#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_writer.h"

namespace vexlin {
namespace {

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
      {"a\xFF" "b", R"("a\ufffdb")"},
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
  EXPECT_EQ(JsonObjectWriter().string("a", "1").raw("b", "2").finish(), R"({"a":"1","b":2})");
}

TEST(Base64, RoundTripsAndRejectsWhatIsNotStrictPaddedBase64) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x10"}) {
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(base64Decode("Zm8=\n"), "fo");
  for (const char* bad : {"Zm8", "Zm9vY", "Zm8=Zm8=", "Z===", "Zm9v YmFy", "Zm-v", "Zm_v", "=Zm8",
                          "Zm=8"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vexlin
