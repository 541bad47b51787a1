/*
 * Byte-level text helpers that do not depend on the locale. The UTF-8 rules sit in
 * Utf8Stream::feed alone: validUtf8 runs a whole text through it, and decodeUtf8 feeds it byte by
 * byte to find where one character ends. utf8SequenceLength and replaceInvalidUtf8 build on
 * decodeUtf8, so a change to feed changes what all of them accept.
 */
#include "base/text.h"

namespace vexlin {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: "%4" has i + 2 == size and fails, while "%41" passes and
    // gives 4 * 16 + 1 = 65, 'A'. The decoded bytes may be anything, zero and invalid UTF-8
    // included.
    if (i + 2 >= s.size()) return std::nullopt;
    int high = hexValue(s[i + 1]);
    int low = hexValue(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 rather than negative ones:
    // 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::size_t Utf8Stream::feed(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = bytes[i];
    if (need_ > 0) {
      // The offending byte is not consumed, and need_ stays set, which is why the stream needs a
      // reset after a fault.
      if (c < low_ || c > high_) return i;
      // A lead byte narrows the range for the second byte only; later ones may be anything from 80
      // to BF.
      low_ = 0x80;
      high_ = 0xbf;
      --need_;
    } else if (c >= 0x80) {
      // C0 and C1 are left out because they could only start overlong forms of ASCII.
      if (c >= 0xc2 && c <= 0xdf) {
        need_ = 1;
      } else if (c >= 0xe0 && c <= 0xef) {
        need_ = 2;
        if (c == 0xe0) low_ = 0xa0;   // no overlong forms
        if (c == 0xed) high_ = 0x9f;  // no surrogates
      } else if (c >= 0xf0 && c <= 0xf4) {
        need_ = 3;
        // F0 80 to F0 8F would be overlong forms of code points below U+10000.
        if (c == 0xf0) low_ = 0x90;
        if (c == 0xf4) high_ = 0x8f;  // nothing above U+10FFFF
      } else {
        // A continuation byte with no lead (80 to BF), or a byte that UTF-8 never uses (C0, C1, F5
        // to FF).
        return i;
      }
    }
  }
  return size;
}

bool validUtf8(std::string_view text) {
  Utf8Stream check;
  // Both checks are needed: a text ending in E2 82 is accepted to its last byte but leaves a
  // sequence open.
  return check.feed(text) == text.size() && check.complete();
}

Utf8Char decodeUtf8(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t room = s.size() - i;
  Utf8Stream check;
  // A fresh stream accepts only an ASCII or lead byte here, so an index in the middle of a
  // character gives length 0.
  if (check.feed(bytes, 1) == 0) return {};
  // The lead byte's payload bits: all of an ASCII byte, fewer the longer the sequence.
  const unsigned char b0 = bytes[0];
  char32_t code = b0 < 0x80    ? b0
                  : b0 >= 0xf0 ? (b0 & 0x07)
                  : b0 >= 0xe0 ? (b0 & 0x0f)
                               : (b0 & 0x1f);
  std::size_t length = 1;
  // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC, with
  // length 3. An ASCII byte is complete at once and skips the loop.
  for (; !check.complete(); ++length) {
    // The room check comes first, so that no byte past the end of s is read.
    if (length == room || check.feed(bytes + length, 1) == 0) return {};
    code = (code << 6) | (bytes[length] & 0x3f);
  }
  return {code, length};
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  return decodeUtf8(s, i).length;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // U+FFFD in UTF-8. Scanning resumes at the very next byte, so E2 82 41 gives two
      // replacements and keeps the 'A'.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vexlin
