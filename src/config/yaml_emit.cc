#include "config/yaml_emit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "config/quote.h"

namespace vexlin {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- Which plain texts a YAML reader takes for something other than text ---------------------

// Integer syntax with an optional sign and a 0x, 0o, 0b or leading-0 base prefix, within 64 bits
// (unsigned when there is no sign). base 0 means "from the prefix".
bool isInteger(std::string_view s, int base) {
  bool negative = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  if (base == 0) {
    if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s[0] == '0' && s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s[0] == '0') {
      base = 8, s.remove_prefix(1);
      if (s.empty()) return true;  // "0"
    } else {
      base = 10;
    }
  }
  unsigned __int128 value = 0;
  for (char c : s) {
    int d;
    if (isDigit(c)) {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    value = value * base + d;
    if (value > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  unsigned __int128 limit = !sign      ? (static_cast<unsigned __int128>(1) << 64) - 1
                            : negative ? (static_cast<unsigned __int128>(1) << 63)
                                       : (static_cast<unsigned __int128>(1) << 63) - 1;
  return value <= limit;
}

// Skips the digits (and '_' where allowed) from s[i]; how many there were.
std::size_t skipDigits(std::string_view s, std::size_t& i, bool underscores = false) {
  std::size_t start = i;
  while (i < s.size() && (isDigit(s[i]) || (underscores && s[i] == '_'))) ++i;
  return i - start;
}

// The form [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool floatForm(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (skipDigits(s, i) == 0) return false;
  } else {
    if (skipDigits(s, i) == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      skipDigits(s, i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skipDigits(s, i) == 0) return false;
  }
  return i == s.size();
}

bool isFloat(const std::string& s) {
  if (!floatForm(s)) return false;
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  return !(errno == ERANGE && std::isinf(v));  // an overflowing exponent does not read as a number
}

// Sexagesimal numbers of YAML 1.1 (1:20, 190:20:30.15).
// The form [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool isBase60(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  ++i;
  skipDigits(s, i, true);
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    char first = s[i++];
    if (i < s.size() && isDigit(s[i]) && first <= '5') ++i;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    skipDigits(s, i, true);
  }
  return i == s.size();
}

// Reads 1 or 2 digits.
bool number12(std::string_view& s, int& out) {
  if (s.empty() || !isDigit(s[0])) return false;
  out = s[0] - '0';
  s.remove_prefix(1);
  if (!s.empty() && isDigit(s[0])) {
    out = out * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  return true;
}

bool clock(std::string_view& s) {
  int h, m, sec;
  if (!number12(s, h) || h > 23 || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!number12(s, m) || m > 59 || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!number12(s, sec) || sec > 59) return false;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
    s.remove_prefix(1);
    while (!s.empty() && isDigit(s[0])) s.remove_prefix(1);
  }
  return true;
}

// Dates and times: 2001-12-14, 2001-12-14 21:59:43.10, 2001-12-14t21:59:43.10-05:00.
bool isTimestamp(std::string_view s) {
  if (s.size() < 5 || !isDigit(s[0]) || !isDigit(s[1]) || !isDigit(s[2]) || !isDigit(s[3]) ||
      s[4] != '-') {
    return false;
  }
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(5);
  int month, day;
  if (!number12(s, month) || month < 1 || month > 12 || s.empty() || s[0] != '-') return false;
  s.remove_prefix(1);
  if (!number12(s, day)) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > last) return false;
  if (s.empty()) return true;
  if (s[0] == ' ') {
    s.remove_prefix(1);
    return clock(s) && s.empty();
  }
  if (s[0] != 'T' && s[0] != 't') return false;
  s.remove_prefix(1);
  if (!clock(s)) return false;
  if (s == "Z") return true;
  return s.size() == 6 && (s[0] == '+' || s[0] == '-') && isDigit(s[1]) && isDigit(s[2]) &&
         s[3] == ':' && isDigit(s[4]) && isDigit(s[5]);
}

bool readsAsNonText(std::string_view s) {
  static const char* const kWords[] = {
      "", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", ".nan",
      ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
      // booleans of YAML 1.1, still read as such by some readers
      "y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO", "off", "Off",
      "OFF",
      // the merge key: a tunnel key written as a plain << would merge on reading, not name a tunnel
      "<<"};
  for (const char* word : kWords) {
    if (s == word) return true;
  }
  if (isBase60(s)) return true;
  char first = s[0];
  if (first == '.') return floatForm(s);  // .5, .5e3: no sign, as the first byte is the dot
  if (!isDigit(first) && first != '+' && first != '-') return false;
  if (isTimestamp(s)) return true;
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  if (isInteger(plain, 0) || isFloat(plain)) return true;
  std::string_view p = plain;
  for (std::string_view prefix : {"0b", "-0b", "0o", "-0o"}) {
    if (p.starts_with(prefix)) {
      bool negative = prefix[0] == '-';
      std::string digits = (negative ? "-" : "") + std::string(p.substr(prefix.size()));
      return isInteger(digits, prefix.back() == 'b' ? 2 : 8);
    }
  }
  return false;
}

// --- Whether a text can be written plain or in single quotes ----------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Characters that must be escaped in double quotes: control characters, line breaks of any
// kind, the byte order mark, non-characters and bytes that are not UTF-8.
bool needsEscape(std::string_view s, std::size_t& length, char32_t& code) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    length = 1;
    code = c;
    return c < 0x20 || c == 0x7F;
  }
  Utf8Char u = decodeUtf8(s);
  if (u.length == 0) {
    length = 1;
    code = c;
    return true;
  }
  length = u.length;
  code = u.code;
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || code == 0xFEFF ||
         code == 0xFFFE || code == 0xFFFF;
}

bool hasSpecialCharacters(std::string_view s) {
  std::size_t length;
  char32_t code;
  while (!s.empty()) {
    if (needsEscape(s, length, code)) return true;
    s.remove_prefix(length);
  }
  return false;
}

// Plain text is ruled out by indicators, leading or trailing spaces and document markers.
bool plainAllowed(std::string_view s) {
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  auto followedByBlank = [&](std::size_t i) { return i + 1 >= s.size() || isBlank(s[i + 1]); };
  switch (s.front()) {
    case '#':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    case '?':
    case ':':
    case '-':
      if (followedByBlank(0)) return false;
      break;
    default:
      break;
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':' && followedByBlank(i)) return false;
    if (s[i] == '#' && isBlank(s[i - 1])) return false;
  }
  return true;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  std::size_t length;
  char32_t code;
  while (!s.empty()) {
    bool escape = needsEscape(s, length, code);
    if (!escape && code != '"' && code != '\\') {
      out.append(s.substr(0, length));
    } else {
      switch (code) {
        case 0:
          out += "\\0";
          break;
        case 0x07:
          out += "\\a";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0A:
          out += "\\n";
          break;
        case 0x0B:
          out += "\\v";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x0D:
          out += "\\r";
          break;
        case 0x1B:
          out += "\\e";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case 0x85:
          out += "\\N";
          break;
        case 0x2028:
          out += "\\L";
          break;
        case 0x2029:
          out += "\\P";
          break;
        default:
          if (code <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(code));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(code));
          }
          out += buf;
      }
    }
    s.remove_prefix(length);
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// --- Natural order ----------------------------------------------------------------------------

bool isLetter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  static const std::optional<std::locale> utf8 = []() -> std::optional<std::locale> {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::nullopt;  // without the locale only ASCII letters count
    }
  }();
  if (!utf8) return false;
  return std::use_facet<std::ctype<wchar_t>>(*utf8).is(std::ctype_base::alpha,
                                                       static_cast<wchar_t>(c));
}

bool isDigitCode(char32_t c) { return c >= '0' && c <= '9'; }

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    Utf8Char u = decodeUtf8(s);
    if (u.length == 0) u = {static_cast<unsigned char>(s[0]) + 0xDC00u, 1};  // keeps bytes distinct
    out.push_back(u.code);
    s.remove_prefix(u.length);
  }
  return out;
}

}  // namespace

bool naturalLess(std::string_view aText, std::string_view bText) {
  std::vector<char32_t> a = codePoints(aText), b = codePoints(bText);
  bool digits = false;  // whether the equal character before the difference was a digit
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      digits = isDigitCode(a[i]);
      continue;
    }
    bool al = isLetter(a[i]), bl = isLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    // Neither is a letter: compare the runs of digits that start here as numbers (an empty run
    // is 0), then the shorter run, then the code points.
    std::uint64_t an = 0, bn = 0;
    std::size_t ai = i, bi = i;
    for (; ai < a.size() && isDigitCode(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && isDigitCode(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

std::string yamlScalar(std::string_view text) {
  // Bytes that are not UTF-8 can't be carried by any quoting: a \xNN escape reads back as the
  // character U+00NN, not the byte. They are kept exactly as Base64 under the binary tag.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return "!!binary " + base64Encode(text);
    i += length;
  }
  if (text.empty() || hasSpecialCharacters(text) || readsAsNonText(text)) {
    return doubleQuoted(text);
  }
  if (!plainAllowed(text)) return singleQuoted(text);
  return std::string(text);
}

std::string encodeConfig(const Config& config) {
  if (config.Token.empty() && config.Tunnels.empty()) return "{}\n";
  std::string out;
  if (!config.Token.empty()) out += "token: " + yamlScalar(config.Token) + "\n";
  if (!config.Tunnels.empty()) {
    std::vector<const std::pair<const std::string, Tunnel>*> entries;
    for (const auto& entry : config.Tunnels) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto* x, auto* y) { return naturalLess(x->first, y->first); });
    out += "tunnels:\n";
    for (const auto* entry : entries) {
      const Tunnel& t = entry->second;
      std::string key = yamlScalar(entry->first);
      // A reader takes "key:" as a key only within 1024 characters; a longer key is written in
      // the explicit form "? key" with the colon on the next line.
      std::size_t characters = std::count_if(key.begin(), key.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      });
      if (characters <= 1024) {
        out += "    " + key + ":\n";
      } else {
        out += "    ? " + key + "\n    :\n";
      }
      out += "        type: " + yamlScalar(t.Type) + "\n";
      out += "        target: " + yamlScalar(t.Target) + "\n";
      out += "        name: " + yamlScalar(t.Name) + "\n";
      out += "        endpoint: " + yamlScalar(t.Endpoint) + "\n";
    }
  }
  return out;
}

}  // namespace vexlin
