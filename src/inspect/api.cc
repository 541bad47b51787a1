/*
 * Answers the requests of the inspector's page. handle() first checks who is asking, by the Host
 * header for every request and by token and Origin for anything but GET and HEAD, and only then
 * lets route() choose by path and method. Exchanges come from the shared store, while replays and
 * event feeds are left to the two hooks. The small helpers build the responses, so refusals, JSON
 * and the page itself carry one common set of headers.
 */
#include "inspect/api.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

#include "base/text.h"
#include "inspect/json.h"
#include "inspect/page.h"

namespace vexlin {
namespace {

// Headers every answer carries: nothing is cached, nothing sniffed, nothing framed.
HttpResponse answer(unsigned status, std::string contentType, std::string body) {
  HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", std::move(contentType));
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("Referrer-Policy", "no-referrer");
  // The server adds the length (none for a feed).
  if (!body.empty()) response.body.push_back({.bytes = std::move(body)});
  return response;
}

HttpResponse text(unsigned status, std::string message) {
  return answer(status, "text/plain; charset=utf-8", std::move(message) + "\n");
}

HttpResponse json(unsigned status, std::string body) {
  return answer(status, "application/json", std::move(body));
}

HttpResponse methodNotAllowed(std::string allow) {
  HttpResponse response = text(405, "method not allowed");
  response.setHeader("Allow", std::move(allow));
  return response;
}

// The decimal id at the start of s, and what follows it.
std::optional<std::uint64_t> leadingId(std::string_view s, std::string_view* rest) {
  // from_chars takes no plus sign, space or prefix, and a number beyond 64 bits is an error.
  // "12/replay" gives 12 with "/replay" as the rest; rest is written only on success.
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  *rest = s.substr(end - s.data());
  return id;
}

// Compares without leaking, through its time, how much of the token was right.
bool sameToken(std::string_view given, const std::string& token) {
  // The lengths must match first, since CRYPTO_memcmp reads token.size() bytes from both sides.
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

std::string makeInspectorToken() {
  unsigned char bytes[16];
  // RAND_bytes reports success only with 1; going on after a failure could hand out a guessable
  // token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  return lowerHex(bytes, sizeof bytes);
}

InspectorApi::InspectorApi(std::shared_ptr<ExchangeStore> store, std::vector<std::string> hosts,
                           std::string token, Hooks hooks)
    : store_(std::move(store)),
      hosts_(std::move(hosts)),
      token_(std::move(token)),
      hooks_(std::move(hooks)) {}

HttpResponse InspectorApi::handle(const HttpRequest& request) const {
  auto host = request.header("Host");
  bool known = false;
  for (const auto& name : hosts_) known = known || (host && equalsIgnoringCase(*host, name));
  if (!known) return text(403, "forbidden: the Host header does not name this inspector");

  bool reading = request.method == "GET" || request.method == "HEAD";
  if (!reading) {
    auto token = request.header(kTokenHeader);
    bool sameOrigin = true;
    if (auto origin = request.header("Origin")) {
      sameOrigin = false;
      for (const auto& name : hosts_) {
        sameOrigin = sameOrigin || equalsIgnoringCase(*origin, "http://" + name);
      }
    }
    if (!token || !sameToken(*token, token_) || !sameOrigin) {
      return text(403, "forbidden: only the inspector's own page may change something");
    }
  }
  // The view points into request.target, so it lasts only as long as the request.
  // "/api/exchanges?x=1" is routed as "/api/exchanges".
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  return route(request, path);
}

HttpResponse InspectorApi::route(const HttpRequest& request, std::string_view path) const {
  const std::string& method = request.method;
  bool get = method == "GET" || method == "HEAD";
  if (path == "/") {
    if (!get) return methodNotAllowed("GET, HEAD");
    HttpResponse page = answer(200, "text/html; charset=utf-8", inspectorPage(token_));
    // Script and style stand inline in the page, hence 'unsafe-inline'; connect-src 'self' is what
    // lets its fetch calls and its EventSource reach this API.
    page.setHeader("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    return page;
  }
  if (path == "/api/events") {
    if (!get) return methodNotAllowed("GET, HEAD");
    HttpResponse response = answer(200, "text/event-stream", "");
    // HEAD gets the headers alone, without a feed being opened for it.
    if (method == "GET") response.stream = hooks_.feed();
    return response;
  }
  if (path == "/api/exchanges") {
    if (get) return json(200, exchangeListJson(store_->newestFirst()));
    if (method == "DELETE") {
      store_->clear();
      return answer(204, "text/plain; charset=utf-8", "");
    }
    return methodNotAllowed("GET, HEAD, DELETE");
  }
  std::string_view rest;
  constexpr std::string_view kPrefix = "/api/exchanges/";
  if (path.starts_with(kPrefix)) {
    auto id = leadingId(path.substr(kPrefix.size()), &rest);
    if (id && (rest.empty() || rest == "/replay")) {
      // The lookup comes before the method check, so an unknown id answers 404 whatever the
      // method.
      auto exchange = store_->find(*id);
      if (!exchange) return text(404, "no exchange " + std::to_string(*id));
      if (rest.empty()) {
        if (!get) return methodNotAllowed("GET, HEAD");
        return json(200, exchangeDetailJson(*exchange));
      }
      if (method != "POST") return methodNotAllowed("POST");
      auto replayed = hooks_.replay(*exchange);
      if (!replayed) return text(409, replayed.error().message());
      // 202 rather than 200, because the replay has only been started; the page selects the new
      // exchange by this id.
      return json(202, "{\"id\":" + std::to_string(*replayed) + "}");
    }
  }
  // Also reached by an id with anything else after it, such as "7x" or "7/".
  return text(404, "404 page not found");
}

}  // namespace vexlin
