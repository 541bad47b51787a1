/*
 * Judges request lines and targets and builds the opening bytes of answers, working on strings
 * alone. refusal gives a complete answer, body included, while responseHead writes only the head
 * and leaves the body to its caller. needsSniffing is the test responseHead itself applies, so a
 * caller can ask it first and put the body's first bytes in sniffStart when it says yes. The one
 * thing kept between calls is the formatted date, held per thread.
 */
#include "local/http_wire.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <ctime>

#include "base/text.h"
#include "local/conditional.h"
#include "local/sniff.h"

namespace vexlin {
namespace {

namespace http = boost::beast::http;

// True when every "%" of s starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: "%4" fails here, since 0 + 2 reaches its size of 2, while
    // "%41" passes.
    if (i + 2 >= s.size()) return false;
    if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string statusLine(unsigned version, unsigned status) {
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast returns this text for a number it has no name for, so 299 gives "HTTP/1.1 299 status
  // code 299".
  if (reason == "<unknown-status>") {
    line += "status code ";
    line += std::to_string(status);
  } else {
    line.append(reason.data(), reason.size());
  }
  line += "\r\n";
  return line;
}

void addField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// The Date field's value, formatted once a second rather than for every answer.
const std::string& currentHttpDate() {
  // One copy per thread needs no lock. The returned reference is to this thread's string, which a
  // later call may rewrite, so copy the text to keep it.
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    formatted = formatHttpDate(now);
    formattedAt = now;
  }
  return formatted;
}

}  // namespace

bool acceptableTarget(std::string_view target) {
  std::string_view path;
  if (target.starts_with('/')) {
    path = target.substr(0, target.find('?'));
  } else {
    auto colon = target.find("://");
    // "*" and "host:443" end here, as neither contains "://".
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = target[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!letter && (i == 0 || !other)) return false;
    }
    // The host is still at the front of this text, so a bad escape there is refused too. The query
    // is cut off and its escapes go unchecked.
    path = target.substr(colon + 3);
    path = path.substr(0, path.find('?'));
  }
  return validEscapes(path);
}

bool wellFormedVersion(std::string_view data) {
  auto end = data.find("\r\n");
  if (end == std::string_view::npos || end < 8) return false;
  // "GET / HTTP/2.0" has its two spaces and passes; a line with a third space fails even if its
  // last eight bytes are a version.
  if (std::count(data.begin(), data.begin() + end, ' ') != 2) return false;
  auto version = data.substr(end - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

std::string refusal(unsigned status) {
  std::string text = std::to_string(status) + " ";
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  text.append(reason.data(), reason.size());
  // The same text serves as status line and body: for 400 it is "400 Bad Request", with a
  // Content-Length of 15.
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

bool bodyAllowed(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

bool needsSniffing(const HttpResponse& response) {
  for (const auto& field : response.headers) {
    if (equalsIgnoringCase(field.first, "Content-Type")) return false;
  }
  return bodyAllowed(response.status) && response.bodyLength() > 0;
}

std::string responseHead(const HttpResponse& response, const HeadOptions& options) {
  std::string out = statusLine(options.version, response.status);
  bool hasDate = false;
  bool hasLength = false;
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoringCase(name, "Date")) hasDate = true;
    if (equalsIgnoringCase(name, "Content-Length")) hasLength = true;
    addField(out, name, value);
  }
  if (needsSniffing(response)) addField(out, "Content-Type", sniffContentType(options.sniffStart));
  if (!hasDate) addField(out, "Date", currentHttpDate());
  // bodyLength cannot announce a streamed body's size, and statuses such as 204 and 304 have no
  // body to measure. A length set by the handler has already been written above.
  if (!hasLength && bodyAllowed(response.status) && !response.stream) {
    addField(out, "Content-Length", std::to_string(response.bodyLength()));
  }
  if (!options.keepAlive) {
    addField(out, "Connection", "close");
  } else if (options.version == 10) {
    addField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

}  // namespace vexlin
