/*
 * Finds the end of a request head and checks its raw text for malformed lines and conflicting
 * headers. headLength and bareLineFeed also work on bytes still arriving, as readRequestHead uses
 * them; headFault needs a whole head and gives the text of the first fault it meets, or nothing.
 * It collects Host, Content-Length and the transfer coding in one walk and judges them afterwards,
 * because those rules concern combinations of lines.
 */
#include "wire/request_checks.h"

#include <string>

#include "base/text.h"

namespace vexlin::server {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An authority as a Host names it: lower case, without the scheme's default port.
std::string normalAuthority(std::string_view authority, std::string_view defaultPort) {
  std::string out = asciiLower(authority);
  std::string suffix = ":" + std::string(defaultPort);
  // For port 80, "Example.com:80" and "example.com" come out equal, while "example.com:443" keeps
  // its port.
  if (out.ends_with(suffix)) out.resize(out.size() - suffix.size());
  return out;
}

// The authority of an absolute-form target ("http://host:port/path"), or nothing for the other
// forms.
std::optional<std::string> targetAuthority(std::string_view target) {
  // Eight characters are enough for the longer of the two prefixes.
  std::string lower = asciiLower(target.substr(0, 8));
  std::string_view port;
  if (lower.starts_with("http://")) {
    target.remove_prefix(7);
    port = "80";
  } else if (lower.starts_with("https://")) {
    target.remove_prefix(8);
    port = "443";
  } else {
    return std::nullopt;
  }
  std::string_view authority = target.substr(0, target.find_first_of("/?#"));
  // User information before the host is no part of what a Host header names.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return normalAuthority(authority, port);
}

}  // namespace

std::size_t headLength(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  // 0 is free to mean "not whole yet", as a found end gives at least 4.
  return end == std::string_view::npos ? 0 : end + 4;
}

bool bareLineFeed(std::string_view bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return true;
  }
  return false;
}

std::optional<std::string_view> headFault(std::string_view head) {
  // Goes first because the walk below splits at CRLF only: a bare line feed would stay hidden
  // inside a value.
  if (bareLineFeed(head)) return "a line ends without its carriage return";
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::string_view target = requestLine.substr(requestLine.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  int hosts = 0;
  std::string_view host;
  bool length = false;
  std::string_view coding;  // the last of every Transfer-Encoding
  std::size_t at = lineEnd + 2;
  for (;;) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view line = head.substr(at, end - at);
    // Moved on before the checks, so that `continue` goes to the next line.
    at = end + 2;
    if (line.front() == ' ' || line.front() == '\t') return "a header line is folded";
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the parser refuses it on its own
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "host")) {
      ++hosts;
      host = value;
    } else if (equalsIgnoringCase(name, "content-length")) {
      length = true;
    } else if (equalsIgnoringCase(name, "transfer-encoding")) {
      std::size_t comma = value.rfind(',');
      coding = comma == std::string_view::npos ? value : trimmed(value.substr(comma + 1));
      // Marks a header that is there but names no last coding, as in "gzip,". Left empty, it would
      // pass below as if no such header had come.
      if (coding.empty()) coding = "?";
    }
  }
  if (hosts > 1) return "more than one Host header";
  if (!coding.empty()) {
    if (length) return "both Content-Length and Transfer-Encoding";
    // Only the last coding counts: "gzip, chunked" passes, "chunked, gzip" does not.
    if (!equalsIgnoringCase(coding, "chunked")) return "a Transfer-Encoding that is not chunked";
  }
  if (auto authority = targetAuthority(target)) {
    std::string_view port = asciiLower(target.substr(0, 5)) == "https" ? "443" : "80";
    if (hosts == 0 || normalAuthority(host, port) != *authority)
      return "the Host header is not the request target's host";
  }
  return std::nullopt;
}

}  // namespace vexlin::server
