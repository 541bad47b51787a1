/*
 * Converts a name's policy between its typed form and the four texts of PolicyTexts, and decides
 * which addresses the policy admits. policyTexts joins ranges with spaces and users into htpasswd
 * lines; policyFromTexts reads them back through the same parsers that check single values, so a
 * text that breaks a rule gives an error. The functions share no state, but writer and reader must
 * agree on separators.
 */
#include "state/policy.h"

#include <crypt.h>

#include <set>

namespace vexlin::server {
namespace {

// Compares position by position, so the same ranges in another order count as different. The size
// check keeps b[i] in bounds.
bool sameRanges(const std::vector<AddressRange>& a, const std::vector<AddressRange>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].network != b[i].network || a[i].prefix != b[i].prefix) return false;
  return true;
}

std::string spacedRanges(const std::vector<AddressRange>& ranges) {
  std::string out;
  for (const AddressRange& range : ranges) out += (out.empty() ? "" : " ") + rangeText(range);
  return out;
}

// Undoes spacedRanges. Empty words from leading or doubled spaces are skipped, an empty text gives
// an empty list, and the first bad range ends the parse with its error.
Result<std::vector<AddressRange>> rangesFrom(std::string_view text) {
  std::vector<AddressRange> out;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    if (!word.empty()) {
      auto range = parseAddressRange(std::string(word));
      if (!range) return std::unexpected(range.error());
      out.push_back(*range);
    }
    // After the last word `space` is npos, and npos + 1 wraps to 0: without this break nothing
    // would be removed and the loop would not end.
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

bool NamePolicy::operator==(const NamePolicy& other) const {
  return sameRanges(allow, other.allow) && sameRanges(deny, other.deny) &&
         basicAuth == other.basicAuth && proxyProtocol == other.proxyProtocol;
}

bool NamePolicy::empty() const {
  return allow.empty() && deny.empty() && basicAuth.empty() && proxyProtocol == ProxyVersion::off;
}

bool NamePolicy::admits(const boost::asio::ip::address& address) const {
  if (inAnyRange(deny, address)) return false;
  // An empty allow list admits every address that was not denied.
  return allow.empty() || inAnyRange(allow, address);
}

Result<BasicAuthUser> parseBasicAuthUser(std::string_view line) {
  // Splits at the first colon; a second one lands in the hash and is refused there.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("expected USER:HASH");
  std::string_view user = line.substr(0, colon);
  std::string_view hash = line.substr(colon + 1);
  if (user.empty()) return fail("the user name is empty");
  // Kept as an htpasswd line, where '#' begins a comment: such a user would vanish on reading.
  if (user.front() == '#') return fail("the user name begins with '#'");
  // Unsigned, so that bytes from 0x80 up (UTF-8 names) compare above 0x20 and pass.
  for (unsigned char c : user) {
    if (c <= 0x20 || c == 0x7f) return fail("the user name holds a space or a control character");
  }
  // Only the modular "$id$" forms: a plain password is never taken for a hash.
  for (unsigned char c : hash) {
    if (c <= 0x20 || c == 0x7f || c == ':')
      return fail("the hash of " + std::string(user) +
                  " holds a space, ':' or a control character");
  }
  // crypt_checksalt needs a terminated string, which a string_view does not promise.
  std::string text(hash);
  int verdict = hash.starts_with('$') ? crypt_checksalt(text.c_str()) : CRYPT_SALT_INVALID;
  // Legacy and cheap methods are accepted, so older hashes still load.
  if (verdict != CRYPT_SALT_OK && verdict != CRYPT_SALT_METHOD_LEGACY &&
      verdict != CRYPT_SALT_TOO_CHEAP) {
    return fail("the hash of " + std::string(user) +
                " is not one crypt() knows (expected $y$..., $2b$..., $6$..., not a password)");
  }
  return BasicAuthUser{std::string(user), std::move(text)};
}

Result<std::vector<BasicAuthUser>> parseHtpasswd(std::string_view text) {
  std::vector<BasicAuthUser> out;
  std::set<std::string, std::less<>> users;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // text.
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    auto entry = parseBasicAuthUser(line);
    if (!entry) return fail("line " + std::to_string(number) + ": " + entry.error().message());
    // The set keeps its own copy of the name, as the entry is moved away below.
    if (!users.insert(entry->user).second)
      return fail("line " + std::to_string(number) + ": the user " + entry->user +
                  " is named twice");
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<ProxyVersion> parseProxyVersion(std::string_view text) {
  if (text == "v1") return ProxyVersion::v1;
  if (text == "v2") return ProxyVersion::v2;
  if (text == "off") return ProxyVersion::off;
  return fail("expected v1, v2 or off, got \"" + std::string(text) + "\"");
}

const char* proxyVersionName(ProxyVersion version) {
  switch (version) {
    case ProxyVersion::v1:
      return "v1";
    case ProxyVersion::v2:
      return "v2";
    case ProxyVersion::off:
      break;
  }
  return "off";
}

std::string rangeText(const AddressRange& range) {
  return range.network.to_string() + "/" + std::to_string(range.prefix);
}

PolicyTexts policyTexts(const NamePolicy& policy) {
  PolicyTexts texts;
  texts.allow = spacedRanges(policy.allow);
  texts.deny = spacedRanges(policy.deny);
  // The newline goes between entries only. Parsed users hold no colon or newline, so each line
  // splits back into the same pair.
  for (const BasicAuthUser& entry : policy.basicAuth)
    texts.basicAuth += (texts.basicAuth.empty() ? "" : "\n") + entry.user + ":" + entry.hash;
  texts.proxyProtocol = proxyVersionName(policy.proxyProtocol);
  return texts;
}

Result<NamePolicy> policyFromTexts(const PolicyTexts& texts) {
  NamePolicy policy;
  auto allow = rangesFrom(texts.allow);
  if (!allow) return std::unexpected(allow.error());
  auto deny = rangesFrom(texts.deny);
  if (!deny) return std::unexpected(deny.error());
  auto users = parseHtpasswd(texts.basicAuth);
  if (!users) return std::unexpected(users.error());
  // The text must be one of the three words; an empty one is an error, not off.
  auto proxy = parseProxyVersion(texts.proxyProtocol);
  if (!proxy) return std::unexpected(proxy.error());
  policy.allow = std::move(*allow);
  policy.deny = std::move(*deny);
  policy.basicAuth = std::move(*users);
  policy.proxyProtocol = *proxy;
  return policy;
}

}  // namespace vexlin::server
