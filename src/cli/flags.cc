#include "cli/flags.h"

#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "config/quote.h"

namespace vexlin {
namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresFit(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Where a joined token option's value starts, after "token=".
std::optional<std::size_t> tokenValueAt(std::string_view arg) {
  if (!arg.starts_with('-')) return std::nullopt;
  const std::size_t name = arg.find_first_not_of("-=");
  if (name == std::string_view::npos || !arg.substr(name).starts_with("token=")) {
    return std::nullopt;
  }
  return name + 6;
}

constexpr std::string_view kLowerLetters = "abcdefghijklmnopqrstuvwxyz";

// Where the part of an argument that may be a token starts, for the spellings a user may type
// instead of "--token=T": the word token in any case followed by a separator (hidden after it:
// "-token:...", "--TOKEN=...") or by the value itself (hidden after the word: "-token..."), and a
// value after dashes and "=" ("--=..."). Lower case letters alone read as an option's name, not
// as a token, and are shown: "-tokens", "-tokens=v", "--=x".
std::optional<std::size_t> flagSecretAt(std::string_view arg) {
  if (!arg.starts_with('-')) return std::nullopt;
  const std::size_t start = arg.find_first_not_of("-=");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = arg.substr(start);
  if (rest.size() > 5 && equalsIgnoringCase(rest.substr(0, 5), "token")) {
    const char next = rest[5];
    const bool letterOrDigit =
        (next >= '0' && next <= '9') || (lower(next) >= 'a' && lower(next) <= 'z');
    if (static_cast<unsigned char>(next) < 0x80 && !letterOrDigit) return start + 6;
    const std::size_t wordEnd = rest.find_first_not_of(kLowerLetters, 5);
    if (wordEnd == 5 || (wordEnd != std::string_view::npos && rest[wordEnd] != '=')) {
      return start + 5;
    }
  }
  const bool bareValue = arg.substr(0, start).find('=') != std::string_view::npos;
  if (bareValue && rest.find_first_not_of(kLowerLetters) != std::string_view::npos) return start;
  return std::nullopt;
}

// The argument as the parser's messages show it: whatever may be a token hidden.
std::string shown(std::string_view arg) {
  if (auto at = flagSecretAt(arg)) return std::string(arg.substr(0, *at)) + "...";
  return std::string(arg);
}

}  // namespace

bool isJoinedTokenOption(std::string_view arg) { return tokenValueAt(arg).has_value(); }

std::expected<std::int64_t, std::string> parseInteger(std::string_view text) {
  const std::unexpected<std::string> parseError("parse error");
  const std::unexpected<std::string> rangeError("value out of range");
  std::string_view s = text;
  if (s.empty()) return parseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view digitsWithPrefix = s;
  if (s.empty()) return parseError;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The magnitude is read as an unsigned 64-bit number first; the first digit that overflows it
  // makes the value out of range, as a later bad character no longer matters then.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return parseError;
    }
    if (d >= base) return parseError;
    if (n >= cutoff) return rangeError;
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return rangeError;
    n = n1;
  }
  if (underscores && !underscoresFit(digitsWithPrefix)) return parseError;
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && n >= limit) return rangeError;
  if (negative && n > limit) return rangeError;
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

OptionSet::OptionSet(std::string name, Output output)
    : name_(std::move(name)), output_(output ? std::move(output) : Output(writeErr)) {}

void OptionSet::addText(std::string name, std::string defaultValue, std::string help) {
  Option option;
  option.help = std::move(help);
  option.defaultText = defaultValue;
  option.text = std::move(defaultValue);
  options_[std::move(name)] = std::move(option);
}

void OptionSet::addInteger(std::string name, std::int64_t defaultValue, std::string help) {
  Option option;
  option.integer = true;
  option.help = std::move(help);
  option.defaultNumber = defaultValue;
  option.number = defaultValue;
  options_[std::move(name)] = std::move(option);
}

const std::string& OptionSet::text(const std::string& name) const { return options_.at(name).text; }

std::int64_t OptionSet::integer(const std::string& name) const { return options_.at(name).number; }

std::string OptionSet::listing() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + (option.integer ? " int" : " string") + "\n    \t" + option.help;
    if (option.integer && option.defaultNumber != 0) {
      out += " (default " + std::to_string(option.defaultNumber) + ")";
    } else if (!option.integer && !option.defaultText.empty()) {
      out += " (default " + quoteText(option.defaultText) + ")";
    }
    out += "\n";
  }
  return out;
}

Error OptionSet::fail(std::string message) const {
  output_(message + "\n" + listing());
  return Error(std::move(message));
}

Status OptionSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + shown(arg));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto found = options_.find(std::string(name));
    if (found == options_.end()) {
      if (name == "help" || name == "h") {
        output_(listing());
        return Error("flag: help requested");
      }
      return fail("flag provided but not defined: " + shown("-" + std::string(name)));
    }
    if (!hasValue && i < args.size() && !isJoinedTokenOption(args[i])) {
      value = args[i++];  // even one that begins with a dash
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    Option& option = found->second;
    if (option.integer) {
      auto number = parseInteger(value);
      if (!number) {
        return fail("invalid value " + quoteText(shown(value)) + " for flag -" + std::string(name) +
                    ": " + number.error());
      }
      option.number = *number;
    } else {
      option.text = std::move(value);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace vexlin
