#pragma once

// The small text helpers every layer needs, written once: ASCII case, white space, digits,
// percent escapes and UTF-8. Bytes, not locales: the wire formats these serve are defined on
// ASCII and UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexlin {

// ASCII letters compared without regard to case; every other byte as it is. Header names, URL
// schemes and host names are compared this way.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// s with ASCII letters in lower case; every other byte as it is.
std::string asciiLower(std::string_view s);

// s without leading and trailing ASCII white space (space, tab, CR, LF).
std::string_view trimSpace(std::string_view s);

// True when every byte of s is an ASCII digit (so for an empty s too).
bool allDigits(std::string_view s);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexValue(char c);

// s with every "%XX" escape decoded ("+" stays "+"); nothing when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s);

// s with every byte for which keep() is false written as "%XX" (upper-case hexadecimal).
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char));

// The bytes as lower-case hexadecimal, two digits each (random identifiers, digests).
std::string lowerHex(const unsigned char* bytes, std::size_t size);

// One UTF-8 character: its code point and length in bytes; length 0 where the bytes are not a
// valid sequence (overlong forms, surrogates and code points beyond U+10FFFF are not valid).
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};

// Checks UTF-8 that arrives in pieces: a sequence may be split between two feeds. Every UTF-8
// rule of both programs is this one: no overlong forms, no surrogates, nothing above U+10FFFF.
class Utf8Stream {
 public:
  // How many of the bytes continue valid UTF-8 from what came before: size, or the index of the
  // first byte that cannot. After a fault the stream must be reset before it is fed again.
  std::size_t feed(const unsigned char* bytes, std::size_t size);
  std::size_t feed(std::string_view bytes) {
    return feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  // No sequence is left unfinished.
  bool complete() const { return need_ == 0; }
  void reset() { *this = Utf8Stream(); }

 private:
  int need_ = 0;                            // continuation bytes still to come
  unsigned char low_ = 0x80, high_ = 0xbf;  // the range of the next one
};

// Well-formed UTF-8, every sequence complete.
bool validUtf8(std::string_view text);

// Decodes the character that starts at s[i].
Utf8Char decodeUtf8(std::string_view s, std::size_t i = 0);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// s with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace vexlin
