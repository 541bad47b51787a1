// GET and PUT /api/names/NAME/policy: the policy of one of the token's account's names, as JSON.
// Another account's name, or one not reserved, is not found. Password hashes go in, never out:
// GET and the answer to PUT name the users only.

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>

#include "base/deadline.h"
#include "base/json_writer.h"
#include "listeners/routes.h"
#include "state/state_worker.h"

namespace vexlin::server {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// What a PUT body may hold: a policy with a few thousand users is still far below it.
constexpr std::size_t kMaxPolicyBody = 256 * 1024;

// policyPathName matches a path against these two and cuts the name out from between them.
constexpr std::string_view kPrefix = "/api/names/";
constexpr std::string_view kSuffix = "/policy";
constexpr std::string_view kNotFound = "no such name is reserved by this account\n";

// The opening bracket is one character, so a longer `out` already holds an entry and needs a comma
// first. An empty list gives [].
std::string rangesJson(const std::vector<AddressRange>& ranges) {
  std::string out = "[";
  for (const AddressRange& range : ranges) {
    if (out.size() > 1) out += ',';
    appendJsonString(out, rangeText(range));
  }
  return out + "]";
}

}  // namespace

// Writes the answer for both GET and PUT. Of each basic auth entry it reads the user and leaves
// the hash alone.
std::string policyJson(const std::string& name, const NamePolicy& policy) {
  std::string users = "[";
  for (const BasicAuthUser& entry : policy.basicAuth) {
    if (users.size() > 1) users += ',';
    appendJsonString(users, entry.user);
  }
  users += "]";
  // The raw() members are arrays already written as JSON text; string() takes plain values.
  return JsonObjectWriter()
      .string("name", name)
      .raw("allow", rangesJson(policy.allow))
      .raw("deny", rangesJson(policy.deny))
      .raw("basic_auth", users)
      .string("proxy_protocol", proxyVersionName(policy.proxyProtocol))
      .finish();
}

// Starts from a default NamePolicy and sets the fields the body names, so a field left out goes
// back to its default: a PUT replaces the whole policy and merges nothing. The first error ends
// the parse and drops what was read so far.
Result<NamePolicy> parsePolicyJson(std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec || !value.is_object()) return fail("expected a JSON object");
  NamePolicy policy;
  // Walks an array member for the fields below. `each` gets the item and its index, which its
  // messages show, as in "allow[2]: expected a string".
  auto strings = [](const json::value& member, std::string_view key, auto each) -> Status {
    const json::array* array = member.if_array();
    if (!array) return Error(std::string(key) + ": expected an array");
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto error = each((*array)[i], i)) return error;
    }
    return std::nullopt;
  };
  for (const auto& [key, member] : value.as_object()) {
    const std::string_view name(key.data(), key.size());
    Status error;
    if (name == "allow" || name == "deny") {
      auto& ranges = name == "allow" ? policy.allow : policy.deny;
      error = strings(member, name, [&](const json::value& item, std::size_t i) -> Status {
        const json::string* text = item.if_string();
        if (!text)
          return Error(std::string(name) + "[" + std::to_string(i) + "]: expected a string");
        auto range = parseAddressRange(std::string(text->data(), text->size()));
        if (!range)
          return Error(std::string(name) + "[" + std::to_string(i) +
                       "]: " + range.error().message());
        ranges.push_back(*range);
        return std::nullopt;
      });
    } else if (name == "basic_auth") {
      error = strings(member, name, [&](const json::value& item, std::size_t i) -> Status {
        const std::string where = "basic_auth[" + std::to_string(i) + "]: ";
        std::string line;
        if (const json::string* text = item.if_string()) {
          line.assign(text->data(), text->size());
        } else if (const json::object* entry = item.if_object()) {
          const json::value* user = entry->if_contains("user");
          const json::value* hash = entry->if_contains("hash");
          // Two members in all, with both names present, leaves no room for an unknown third.
          if (entry->size() != 2 || !user || !hash || !user->is_string() || !hash->is_string())
            return Error(where + "expected {\"user\":..., \"hash\":...}");
          // Both forms end as one USER:HASH line, so parseBasicAuthUser judges them alike.
          line = std::string(user->as_string().c_str()) + ":" + hash->as_string().c_str();
        } else {
          return Error(where + "expected \"USER:HASH\" or {\"user\":..., \"hash\":...}");
        }
        // Checked on the decoded text, as a JSON escape can put a real line break into a string.
        if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
          return Error(where + "expected one line");
        auto parsed = parseBasicAuthUser(line);
        if (!parsed) return Error(where + parsed.error().message());
        // A user given twice is refused; neither the first nor the last entry wins silently.
        for (const BasicAuthUser& known : policy.basicAuth) {
          if (known.user == parsed->user)
            return Error(where + "the user " + parsed->user + " is named twice");
        }
        policy.basicAuth.push_back(std::move(*parsed));
        return std::nullopt;
      });
    } else if (name == "proxy_protocol") {
      const json::string* text = member.if_string();
      if (!text) {
        error = Error("proxy_protocol: expected \"v1\", \"v2\" or \"off\"");
      } else if (auto version = parseProxyVersion(std::string_view(text->data(), text->size()))) {
        policy.proxyProtocol = *version;
      } else {
        error = Error("proxy_protocol: " + version.error().message());
      }
    } else {
      // The key comes from the client, so the message repeats at most 64 bytes of it.
      error = Error("unknown field \"" + std::string(name.substr(0, 64)) + "\"");
    }
    if (error) return std::unexpected(*error);
  }
  return policy;
}

// The size test comes before the subtraction. "/api/names/policy" has 17 characters and passes
// both affix tests by sharing a slash, but 17 - 11 - 7 would wrap around. "/api/names/blog/policy"
// has 22, which leaves 4 for "blog". An empty name or one with a slash gives an empty view. The
// result points into `path` and must not outlive its storage.
std::string_view policyPathName(std::string_view path) {
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) ||
      path.size() <= kPrefix.size() + kSuffix.size())
    return {};
  std::string_view name =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return name.find('/') == std::string_view::npos ? name : std::string_view();
}

Task<void> serveNamePolicy(Server& server, ByteStream transport, RequestHead head, Account account,
                           std::string name) {
  Headers jsonType{{"Content-Type", "application/json"}};
  NameRecord* record = server.names.find(name);
  // Another account's name is answered as one nobody holds: which names exist is no one's
  // business but their owners'.
  if (!record || record->owner != account.id || !record->kept) {
    co_await answerAndClose(transport, 404, kNotFound);
    co_return;
  }
  const http::verb method = head.request.method();
  if (method == http::verb::get) {
    // Holding the shared_ptr keeps this policy alive while its text is written. A name without an
    // Access shows the default policy.
    std::shared_ptr<const Access> access = record->access->get();
    std::string body = policyJson(name, access ? access->policy() : NamePolicy{}) + "\n";
    co_await answerAndClose(transport, 200, body, std::move(jsonType));
    co_return;
  }
  if (method != http::verb::put) {
    Headers allow{{"Allow", "GET, PUT"}};
    co_await answerAndClose(transport, 405, "only GET and PUT are allowed here\n",
                            std::move(allow));
    co_return;
  }
  // The body: its whole length said first, and bounded.
  std::string_view lengthText = head.request[http::field::content_length];
  std::size_t length = 0;
  // The number must fill the whole header: a missing value, "12x", "-1" and a number too big for
  // size_t all get 411.
  auto [end, parsed] =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  if (lengthText.empty() || parsed != std::errc() || end != lengthText.data() + lengthText.size()) {
    co_await answerAndClose(transport, 411, "a body with Content-Length is expected\n");
    co_return;
  }
  // Refused before any more of the body is read; exactly 262144 bytes still pass.
  if (length > kMaxPolicyBody) {
    const std::string text = "a policy has at most " + std::to_string(kMaxPolicyBody) + " bytes\n";
    co_await answerAndClose(transport, 413, text);
    co_return;
  }
  // Reading the head may have taken in the start of the body too: what follows the head's length
  // is kept here.
  std::string body = head.bytes.substr(head.length);
  {
    // When the time is up the transport is closed, the pending read fails and the coroutine ends
    // without an answer. The block keeps this limit to the reading, not the save after it.
    Deadline limit(server.executor, server.options.headTimeout,
                   [&transport] { transport.close(); });
    std::string chunk(16 * 1024, '\0');
    // Doesn't run when the body came whole with the head, or when the length is 0; an empty body
    // then fails to parse and gets 400.
    while (body.size() < length) {
      auto [ec, n] = co_await transport.async_read_some(asio::buffer(chunk), kAwait);
      body.append(chunk, 0, n);
      if (ec) co_return;
    }
  }
  // Cuts off bytes past the announced length; the body is never shorter here.
  body.resize(length);
  auto policy = parsePolicyJson(body);
  if (!policy) {
    const std::string text = "bad request: " + policy.error().message() + "\n";
    co_await answerAndClose(transport, 400, text);
    co_return;
  }
  // Shared with the job because `save` is moved away: the returned status tells whether the store
  // worked, this flag whether it had the name.
  auto found = std::make_shared<bool>(false);
  // The job owns copies of the name and policy; `policy` itself is still needed below.
  std::function<Status(Store&)> save = [name, stored = *policy, found](Store& db) -> Status {
    auto set = db.setPolicy(name, stored);
    if (!set) return set.error();
    *found = *set;
    return std::nullopt;
  };
  Status failed = co_await server.state.write(std::move(save));
  if (failed) {
    co_await answerAndClose(transport, 503, "the policy could not be saved; try again\n");
    co_return;
  }
  // The name may have been released meanwhile: look it up again.
  record = server.names.find(name);
  if (!*found || !record || record->owner != account.id) {
    co_await answerAndClose(transport, 404, kNotFound);
    co_return;
  }
  // Applied after the save has succeeded, so a 503 leaves the policy in force as it was.
  applyPolicy(*record, *policy);
  const std::string answer = policyJson(name, *policy) + "\n";
  co_await answerAndClose(transport, 200, answer, std::move(jsonType));
}

}  // namespace vexlin::server
