#include "local/demo.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "local/demo_routes.h"
#include "local/http_server.h"
#include "local/listing.h"

namespace vexlin {

const std::string_view kDemoPage =
    "<!doctype html>"
    "<html lang=\"ru\">"
    "<meta charset=\"utf-8\">"
    "<title>Vexlin — туннель работает</title>"
    "<style>body{font:20px system-ui;background:#172624;color:#c9f563;max-width:760px;"
    "margin:12vh auto;padding:30px}p{color:#ddd}a{color:inherit}</style>"
    "<h1>◈ Туннель работает.</h1>"
    "<p>Эта страница обслуживается приложением на вашем компьютере.</p>"
    "<p>HTTP-запрос прошёл через сервер Vexlin и вернулся по защищённому соединению клиента.</p>"
    "<a href=\"/api/echo\">Проверить JSON API →</a>"
    "</html>";

namespace {

// The parts of a request target: the path as sent, and the query when there is one.
struct TargetParts {
  std::string prefix;  // "scheme://authority" of a target in absolute form, else empty
  std::string_view rawPath;
  bool hasQuery = false;
  std::string_view rawQuery;
};

TargetParts splitTarget(std::string_view target) {
  TargetParts parts;
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    auto schemeEnd = target.find("://");
    if (schemeEnd != std::string_view::npos) {
      auto pathStart = target.find_first_of("/?", schemeEnd + 3);
      if (pathStart == std::string_view::npos) pathStart = target.size();
      std::string scheme = asciiLower(target.substr(0, schemeEnd));
      parts.prefix = scheme + std::string(target.substr(schemeEnd, pathStart - schemeEnd));
      rest = target.substr(pathStart);
    }
  }
  auto question = rest.find('?');
  parts.rawPath = rest.substr(0, question);
  if (question != std::string_view::npos) {
    parts.hasQuery = true;
    parts.rawQuery = rest.substr(question + 1);
  }
  return parts;
}

// The path with its percent escapes decoded; the server lets only valid escapes through, and
// a malformed one is kept as it is.
std::string decodePath(std::string_view raw) {
  return percentDecode(raw).value_or(std::string(raw));
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encodes a decoded path: everything but letters, digits and -_.~$&+,/:;=@.
std::string encodePath(std::string_view path) {
  return percentEncode(path, [](unsigned char c) {
    return unreserved(c) ||
           std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// True when the raw path is a valid encoding as the client sent it: only characters a path may
// carry as they are, and escapes.
bool validlyEncoded(std::string_view raw) {
  for (unsigned char c : raw) {
    if (unreserved(c) || c == '%') continue;
    if (std::string_view("!$&'()*+,;=:@[]/").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

// The path cleaned as a rooted file-system path is, its trailing slash kept; always begins with
// "/".
std::string cleanRequestPath(std::string_view path) {
  std::string clean = cleanPath("/" + std::string(path));
  if (clean != "/" && path.ends_with('/')) clean += '/';
  return clean;
}

// The moment as RFC 3339 text in UTC, the fraction of the second without trailing zeros.
std::string rfc3339(std::chrono::system_clock::time_point now) {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto nanos = (sinceEpoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = text;
  if (nanos > 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string_view f = fraction;
    while (f.ends_with('0')) f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

HttpResponse echo(const HttpRequest& request, const TargetParts& parts) {
  std::string url = parts.prefix;
  url += validlyEncoded(parts.rawPath) ? std::string(parts.rawPath)
                                       : encodePath(decodePath(parts.rawPath));
  if (parts.hasQuery) {
    url += '?';
    url += parts.rawQuery;
  }
  std::string_view body = request.body;
  if (body.size() > kDemoBodyLimit) body = body.substr(0, kDemoBodyLimit);
  std::string json = JsonObjectWriter()
                         .string("body", body)
                         .string("method", request.method)
                         .string("path", url)
                         .string("time", rfc3339(std::chrono::system_clock::now()))
                         .finish();
  json += '\n';
  HttpResponse response;
  response.setHeader("Content-Type", "application/json");
  response.body.push_back({.bytes = std::move(json)});
  return response;
}

HttpResponse page() {
  HttpResponse response;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.body.push_back({.bytes = std::string(kDemoPage)});
  return response;
}

HttpResponse redirect(const HttpRequest& request, std::string location) {
  HttpResponse response;
  response.status = 301;
  response.setHeader("Location", location);
  if (request.method == "GET" || request.method == "HEAD") {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (request.method == "GET") {
    response.body.push_back(
        {.bytes = "<a href=\"" + escapeHtmlText(location) + "\">Moved Permanently</a>.\n\n"});
  }
  return response;
}

}  // namespace

HttpResponse answerDemo(const HttpRequest& request) {
  TargetParts parts = splitTarget(request.target);
  std::string path = decodePath(parts.rawPath);
  std::string clean = cleanRequestPath(path);
  if (clean != path) {
    std::string location = encodePath(clean);
    if (!parts.rawQuery.empty()) {
      location += '?';
      location += parts.rawQuery;
    }
    return redirect(request, std::move(location));
  }
  // An escaped slash is part of a path element, not a separator: /api%2Fecho is not the echo.
  bool escapedSlash = parts.rawPath.find("%2F") != std::string_view::npos ||
                      parts.rawPath.find("%2f") != std::string_view::npos;
  if (path == "/api/echo" && !escapedSlash) return echo(request, parts);
  return page();
}

Task<Status> serveDemo(Scope scope, std::int64_t port) {
  HttpServer server(answerDemo, {.bodyLimit = kDemoBodyLimit});
  // The line comes before the address is bound, so that it shows even when binding fails.
  writeOut("Demo app: http://localhost:" + std::to_string(port) + "\n");
  auto executor = co_await asio::this_coro::executor;
  auto listener = listenTcp(executor, "127.0.0.1", port);
  if (!listener) co_return listener.error();
  co_return co_await server.serve(std::move(scope), std::move(*listener));
}

}  // namespace vexlin
