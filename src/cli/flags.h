#pragma once

// The command-line option parser: options with one or two leading dashes, values joined by "="
// or in the next argument, parsing stops at the first non-option, at a lone "-" or after "--".
// Its messages and the option listing are written to the output given (standard error by
// default) and the message comes back as the error.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlin {

// Reads an integer: optional sign, then decimal, hexadecimal after 0x, octal after 0o or a
// leading 0, binary after 0b (prefix letters in either case), single underscores between digits.
// The error is the reason shown to the user: "parse error" or "value out of range".
std::expected<std::int64_t, std::string> parseInteger(std::string_view text);

// True for a token option with its value joined in any spelling the parser sees as an option
// (-token=T, --token=T, --=token=T, ---token=T): such an argument is never taken as another
// option's value, and the parser's messages show it as "<prefix>token=...".
bool isJoinedTokenOption(std::string_view arg);

class OptionSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // name heads the listing ("Usage of <name>:"); output receives messages and the listing.
  explicit OptionSet(std::string name, Output output = {});

  void addText(std::string name, std::string defaultValue, std::string help);
  void addInteger(std::string name, std::int64_t defaultValue, std::string help);

  // Parses args. On an error the message and the listing have been written; for -h, -help,
  // --h and --help (when not defined) only the listing, and the error is "flag: help requested".
  // An option whose next argument is a joined token option has no value ("flag needs an
  // argument"), so that a forgotten value never sends the token as, say, the tunnel's name.
  // Messages never show what may be a token in a mistyped spelling: the word token in any case
  // followed by a separator or by the value ("-token:...", "-token..."), or a value after dashes
  // and "=" ("--=..."). Lower case letters alone read as a name and are shown, and so is what
  // follows "=" after such a name ("-tokens", "-tokens=VALUE", "--=x").
  Status parse(std::span<const std::string> args);

  // The value of an option (its default until parse sets it).
  const std::string& text(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;

  // The arguments after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <name>:" and each option, alphabetically, with its kind, help and default.
  std::string listing() const;

 private:
  struct Option {
    bool integer = false;
    std::string help;
    std::string defaultText;
    std::string text;
    std::int64_t number = 0;
    std::int64_t defaultNumber = 0;
  };

  Error fail(std::string message) const;

  std::string name_;
  Output output_;
  std::map<std::string, Option> options_;  // alphabetical, as the listing shows them
  std::vector<std::string> rest_;
};

}  // namespace vexlin
