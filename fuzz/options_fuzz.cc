// The option parser over arbitrary command lines: the input is the argument list, split at NUL
// bytes, parsed with the option set every command has. Besides not crashing: what is left after
// the options is a tail of the arguments, a failure says why, and every integer read back from
// its decimal form is the same integer.
#include <string>
#include <vector>

#include "cli/flags.h"
#include "fields.h"

using vexlin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = vexlin::fuzz::split(vexlin::fuzz::text(data, size), '\0');
  std::vector<std::string> args(pieces.begin(), pieces.end());

  std::string written;
  vexlin::OptionSet options("vexlin http", [&written](std::string_view text) { written += text; });
  options.addText("token", "", "token (prefer VEXLIN_TOKEN)");
  options.addText("name", "", "reserved name");
  options.addText("endpoint", "", "endpoint ID");
  options.addText("config", "/home/someone/.config/vexlin/config.yml", "config path");
  options.addInteger("port", 3000, "demo listen port");

  if (vexlin::Status err = options.parse(args)) {
    require(!err->message().empty(), "a failure has a message");
    require(written.find(options.listing()) != std::string::npos,
            "a failure shows the option listing");
  } else {
    const auto& rest = options.rest();
    require(rest.size() <= args.size(), "no more arguments left than given");
    require(std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())),
            "the arguments left are the tail of the command line");
    auto port = vexlin::parseInteger(std::to_string(options.integer("port")));
    require(port && *port == options.integer("port"), "the port reads back from its decimal form");
  }

  for (const std::string& arg : args) {
    auto number = vexlin::parseInteger(arg);
    if (!number) {
      require(number.error() == "parse error" || number.error() == "value out of range",
              "an integer error is one of the two reasons");
      continue;
    }
    auto again = vexlin::parseInteger(std::to_string(*number));
    require(again && *again == *number, "an integer reads back from its decimal form");
  }
  return 0;
}
