// A name's policy from outside text: an htpasswd file (the operator's --basic-auth-file) and a
// PUT body of the account API, over arbitrary bytes. Besides not crashing:
//   - a policy either parses or is refused, whole: the htpasswd refusal names a line that exists;
//   - what parses, kept as the store keeps it, reads back equal;
//   - no user parsed holds a character that would break the htpasswd line it is kept in.
#include <string>
#include <string_view>

#include "fields.h"
#include "listeners/routes.h"
#include "state/policy.h"

using vexlin::fuzz::require;
namespace server = vexlin::server;

namespace {

void keptAlike(const server::NamePolicy& policy) {
  const auto again = server::policyFromTexts(server::policyTexts(policy));
  require(again.has_value(), "a policy kept by a store reads back");
  require(*again == policy, "a policy kept by a store reads back equal");
  for (const server::BasicAuthUser& entry : policy.basicAuth) {
    require(entry.user.find_first_of(":\n\r") == std::string::npos,
            "a user name fits an htpasswd line");
    require(entry.hash.starts_with("$"), "a hash is in crypt()'s modular form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vexlin::fuzz::text(data, size);

  const auto users = server::parseHtpasswd(input);
  if (users) {
    keptAlike(server::NamePolicy{.basicAuth = *users});
  } else {
    const std::string& message = users.error().message();
    require(message.starts_with("line "), "an htpasswd refusal names its line");
    const std::size_t line = std::stoul(message.substr(5));
    std::size_t lines = 1;
    for (char c : input) lines += c == '\n' ? 1 : 0;
    require(line >= 1 && line <= lines, "the line named exists");
  }

  const auto policy = server::parsePolicyJson(input);
  if (policy) keptAlike(*policy);
  return 0;
}
