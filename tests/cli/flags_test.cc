/*
 * Pins down how command line text becomes integers and options, and what the user is shown when it
 * can't. The integer tests give parseInteger a table of accepted forms and one of refusals with
 * their reasons. The option tests go through parseArgs, which builds a new OptionSet for each case
 * and keeps both the returned error and the text written. Both are compared in full, because a
 * token could leak through either one.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexlin {
namespace {

// The prefix picks the base: 0x is 16, 0b is 2, 0o or a bare leading 0 is 8, so "017" is 1*8+7 =
// 15. One underscore may stand between digits or right after the prefix. The minimum has a
// magnitude one above the maximum, so it can't be read as a positive int64 and then negated.
TEST(ParseInteger, ReadsEveryForm) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"0", 0},
      {"3000", 3000},
      {"+3000", 3000},
      {"-3000", -3000},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"-1_2_3", -123},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto value = parseInteger(c.text);
    // Ends the test on a refusal, so the next line never dereferences a missing value.
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

// Tells bad spelling from a number that doesn't fit. "08" fails because the leading 0 makes it
// octal, and a prefix alone has no digits. Underscores may not lead, trail, double up or split the
// prefix. 18446744073709551616 and 0x10000000000000000 are both 2^64, which would wrap to 0 in an
// unsigned 64-bit sum that didn't check for overflow.
TEST(ParseInteger, RefusesWithTheReason) {
  const char* kParse = "parse error";
  const char* kRange = "value out of range";
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", kParse},
      {"x", kParse},
      {"-", kParse},
      {"+-1", kParse},
      {" 1", kParse},
      {"1 ", kParse},
      {"1.5", kParse},
      {"08", kParse},
      {"0x", kParse},
      {"0b", kParse},
      {"0b102", kParse},
      {"0o8", kParse},
      {"0xg", kParse},
      {"_1", kParse},
      {"1_", kParse},
      {"1__0", kParse},
      {"0_x1", kParse},
      {"١", kParse},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551616", kRange},
      {"0x10000000000000000", kRange},
      {"99999999999999999999x", kRange},  // the overflow is found before the bad character
  };
  for (const auto& c : cases) {
    auto value = parseInteger(c.text);
    // The streamed *value is evaluated only if the assertion fails, which is when a value exists.
    ASSERT_FALSE(value) << c.text << " read as " << *value;
    EXPECT_EQ(value.error(), c.reason) << c.text;
  }
}

// The exact listing for the options parseArgs adds; the two must change together. Options are
// sorted by name, not in the order added. A text default is quoted, a number is not, and an empty
// default is left out.
const char* kListing =
    "Usage of vexlin http:\n"
    "  -config string\n"
    "    \tconfig path (default \"/home/u/.config/vexlin/config.yml\")\n"
    "  -endpoint string\n"
    "    \tendpoint ID\n"
    "  -name string\n"
    "    \treserved name\n"
    "  -port int\n"
    "    \tdemo listen port (default 3000)\n"
    "  -token string\n"
    "    \ttoken (prefer VEXLIN_TOKEN)\n";

// The output sits behind a shared_ptr so that the writer held by the option set keeps pointing at
// the same string when this struct is moved or returned.
struct Parsed {
  std::shared_ptr<std::string> output = std::make_shared<std::string>();  // what the parser wrote
  std::optional<OptionSet> options;
  Status error;
};

// Parses args with the dispatcher's option set.
Parsed parseArgs(const std::vector<std::string>& args,
                 const std::string& configDefault = "/home/u/.config/vexlin/config.yml") {
  Parsed p;
  // The writer captures a copy of the pointer rather than a reference to p, which is local to this
  // function.
  p.options.emplace("vexlin http", [out = p.output](std::string_view text) { *out += text; });
  p.options->addText("token", "", "token (prefer VEXLIN_TOKEN)");
  p.options->addText("name", "", "reserved name");
  p.options->addText("endpoint", "", "endpoint ID");
  p.options->addText("config", configDefault, "config path");
  p.options->addInteger("port", 3000, "demo listen port");
  // Options must all be added before this call, since a name not yet known is an error. The status
  // is empty on success.
  p.error = p.options->parse(args);
  return p;
}

// Parsing stops at the first argument that isn't an option: "rest", "-" and "" stay in rest(),
// while "--" is dropped. A separate value is taken even if it starts with a dash, so --name -dash
// --token --port sets name to "-dash" and token to "--port". A joined value starts after the first
// "=", so -name=a=b gives "a=b".
TEST(OptionSet, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    const char* token;
    std::int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "", 3000, {}},
      {{"--name", "demo"}, "demo", "", 3000, {}},
      {{"-name", "demo"}, "demo", "", 3000, {}},
      {{"--name=demo"}, "demo", "", 3000, {}},
      {{"-name=a=b"}, "a=b", "", 3000, {}},
      {{"--name="}, "", "", 3000, {}},
      {{"--name", "-dash", "--token", "--port"}, "-dash", "--port", 3000, {}},
      {{"--name", "a", "--name", "b"}, "b", "", 3000, {}},  // the last one wins
      {{"--port", "0x1f", "-port=-8"}, "", "", -8, {}},
      {{"--name", "a", "rest", "--token", "t"}, "a", "", 3000, {"rest", "--token", "t"}},
      {{"--name", "a", "-", "b"}, "a", "", 3000, {"-", "b"}},
      {{"--", "--name", "a"}, "", "", 3000, {"--name", "a"}},
      {{"--name", "a", "--"}, "a", "", 3000, {}},
      {{"", "--name", "a"}, "", "", 3000, {"", "--name", "a"}},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    // The first row has no arguments, so args[0] would be out of range there.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_FALSE(p.error) << label << ": " << p.error->message();
    EXPECT_EQ(*p.output, "") << label;
    EXPECT_EQ(p.options->text("name"), c.name) << label;
    EXPECT_EQ(p.options->text("token"), c.token) << label;
    EXPECT_EQ(p.options->integer("port"), c.port) << label;
    EXPECT_EQ(p.options->rest(), c.rest) << label;
  }
}

// Messages name an option with one dash however it was typed, and without its joined value:
// -nope=1 is reported as -nope. A syntax error shows the argument as typed, apart from a token.
// Names are case sensitive, and bad values are quoted with escapes. Help comes back as an error
// too, and it ends the parse, so the --nope after it is never reported.
TEST(OptionSet, WritesItsMessageAndListingOnErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
    bool messageWritten;  // false: only the listing is written
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope", true},
      {{"-nope=1"}, "flag provided but not defined: -nope", true},
      {{"--Name", "x"}, "flag provided but not defined: -Name", true},
      {{"---name", "x"}, "bad flag syntax: ---name", true},
      {{"--=x"}, "bad flag syntax: --=x", true},
      {{"-=x"}, "bad flag syntax: -=x", true},
      {{"---token=secret"}, "bad flag syntax: ---token=...", true},  // the token stays hidden
      {{"--name"}, "flag needs an argument: -name", true},
      {{"--token", "t", "-port"}, "flag needs an argument: -port", true},
      {{"--port", "x"}, "invalid value \"x\" for flag -port: parse error", true},
      {{"--port="}, "invalid value \"\" for flag -port: parse error", true},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range",
       true},
      {{"--port", "\"q\"\t"}, "invalid value \"\\\"q\\\"\\t\" for flag -port: parse error", true},
      {{"-h"}, "flag: help requested", false},
      {{"-help"}, "flag: help requested", false},
      {{"--h"}, "flag: help requested", false},
      {{"--help"}, "flag: help requested", false},
      {{"--help=yes"}, "flag: help requested", false},
      {{"--name", "a", "--help", "--nope"}, "flag: help requested", false},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    ASSERT_TRUE(p.error) << c.args[0];
    EXPECT_EQ(p.error->message(), c.error);
    // The message comes first on a line of its own, then the listing; for help the listing stands
    // alone.
    std::string expected = c.messageWritten ? std::string(c.error) + "\n" + kListing : kListing;
    EXPECT_EQ(*p.output, expected) << c.args[0];
  }
}

// Extra dashes or equals signs before token= don't defeat the hiding: all that follows token=
// becomes "...". With --port --token=s3cret, the second argument is not taken as the port, so the
// error is a missing argument and the token isn't quoted at all. Without a dash, or under the
// longer name tokens, the text is ordinary and shown in full.
TEST(OptionSet, NeverShowsOrMisplacesATokenGivenInAnySpelling) {
  const std::string secret = "s3cret";
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"---token=" + secret}, "bad flag syntax: ---token=..."},
      {{"--=token=" + secret}, "bad flag syntax: --=token=..."},
      {{"-=token=" + secret}, "bad flag syntax: -=token=..."},
      {{"--==token=" + secret}, "bad flag syntax: --==token=..."},
      {{"--port=--token=" + secret}, "invalid value \"--token=...\" for flag -port: parse error"},
      {{"-port=-token=" + secret}, "invalid value \"-token=...\" for flag -port: parse error"},
      {{"--port=--=token=" + secret}, "invalid value \"--=token=...\" for flag -port: parse error"},
      // A joined token option is never another option's value: that one has none.
      {{"--port", "--token=" + secret}, "flag needs an argument: -port"},
      {{"--name", "--token=" + secret}, "flag needs an argument: -name"},
      {{"-name", "-token=" + secret}, "flag needs an argument: -name"},
      {{"--endpoint", "--=token=" + secret}, "flag needs an argument: -endpoint"},
      {{"--config", "---token=" + secret}, "flag needs an argument: -config"},
      // Other arguments are shown as they are.
      {{"--port=token=" + secret}, "invalid value \"token=s3cret\" for flag -port: parse error"},
      {{"--port", "-tokens=" + secret},
       "invalid value \"-tokens=s3cret\" for flag -port: parse error"},
      {{"--=tokens"}, "bad flag syntax: --=tokens"},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    // The last argument is the one that tells these rows apart; several share the same first one.
    std::string label = c.args.back();
    ASSERT_TRUE(p.error) << label;
    EXPECT_EQ(p.error->message(), c.error) << label;
    EXPECT_EQ(*p.output, std::string(c.error) + "\n" + kListing) << label;
  }

  // A value given by itself is taken as it is, dashes and all.
  auto p = parseArgs({"--name", "--token", "--token=" + secret});
  ASSERT_FALSE(p.error) << p.error->message();
  // A bare --token has no joined value, so --name takes it as its own value, and the argument
  // after it still sets the token.
  EXPECT_EQ(p.options->text("name"), "--token");
  EXPECT_EQ(p.options->text("token"), secret);
}

// The word token followed by a separator or by the value, in any case, and a value after dashes
// and "=": the part that may be the token is left out, the rest of the message is unchanged.
TEST(OptionSet, HidesATokenInMistypedSpellings) {
  // The digit matters: it keeps "tokens3cret" from reading as a plain lower case name like
  // "tokens", which is shown. A separator after the word is kept, so --token:s3cret gives
  // "-token:...", and a dot gives four dots in a row. If a letter follows, as in --tokens:s3cret,
  // everything after "token" goes. In --Token=s3cret the "=" ends the name, and the value isn't
  // part of the message.
  const std::string secret = "s3cret";
  const std::string undefined = "flag provided but not defined: ";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--token:" + secret}, undefined + "-token:..."},
      {{"-token:" + secret}, undefined + "-token:..."},
      {{"--token;" + secret}, undefined + "-token;..."},
      {{"--token/" + secret}, undefined + "-token/..."},
      {{"--token." + secret}, undefined + "-token...."},
      {{"--token " + secret}, undefined + "-token ..."},
      {{"--token:" + secret + "=x"}, undefined + "-token:..."},
      {{"--token" + secret}, undefined + "-token..."},
      {{"--tokenS" + secret}, undefined + "-token..."},
      {{"--tokens:" + secret}, undefined + "-token..."},
      {{"--token\xe2\x80\x94" + secret}, undefined + "-token..."},  // no split UTF-8 sequence
      {{"--TOKEN" + secret}, undefined + "-TOKEN..."},
      {{"-Token:" + secret}, undefined + "-Token:..."},
      {{"---Token=" + secret}, "bad flag syntax: ---Token=..."},
      {{"--=" + secret}, "bad flag syntax: --=..."},
      {{"-=" + secret}, "bad flag syntax: -=..."},
      {{"--==" + secret}, "bad flag syntax: --==..."},
      {{"--=tokens=" + secret}, "bad flag syntax: --=..."},
      {{"--=Token" + secret}, "bad flag syntax: --=Token..."},
      {{"--port", "--token:" + secret},
       "invalid value \"--token:...\" for flag -port: parse error"},
      {{"--port", "--TOKEN=" + secret},
       "invalid value \"--TOKEN=...\" for flag -port: parse error"},
      {{"-port=-=" + secret}, "invalid value \"-=...\" for flag -port: parse error"},
      {{"--port", "--=" + secret}, "invalid value \"--=...\" for flag -port: parse error"},
      // Lower case letters read as a name and are shown.
      {{"--Token=" + secret}, undefined + "-Token"},
      {{"--tokens"}, undefined + "-tokens"},
      {{"--port", "--=name"}, "invalid value \"--=name\" for flag -port: parse error"},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    std::string label = c.args.back();
    ASSERT_TRUE(p.error) << label;
    EXPECT_EQ(p.error->message(), c.error) << label;
    EXPECT_EQ(*p.output, c.error + "\n" + kListing) << label;
    // Doesn't depend on the expected texts, so a row that spelled out the secret by mistake would
    // still fail here.
    EXPECT_EQ(p.output->find(secret), std::string::npos) << label;
  }
}

// Backslashes and quotes in the default are escaped, so C:\Users is listed as C:\\Users.
TEST(OptionSet, ListingQuotesTheDefaultPath) {
  auto p = parseArgs({"--help"}, "C:\\Users\\u \"x\"\\config.yml");
  EXPECT_NE(
      p.output->find("    \tconfig path (default \"C:\\\\Users\\\\u \\\"x\\\"\\\\config.yml\")\n"),
      std::string::npos)
      << *p.output;
  p = parseArgs({"--help"}, "");
  // The match runs on into the next option's line, so an empty "(default ...)" after the
  // description would break it.
  EXPECT_NE(p.output->find("  -config string\n    \tconfig path\n  -endpoint"), std::string::npos)
      << *p.output;
}

}  // namespace
}  // namespace vexlin
