#include "tunnel/target.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>

#include "base/text.h"

namespace vexlin {

bool isDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Empty text or a lone sign ends here, so text.front() below has a character to read.
  if (digits.empty() || !allDigits(digits)) return false;
  // from_chars takes a leading minus but no plus; the range check is the same either way.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars fails on 9223372036854775808, one past the int64 range, so parseTarget doesn't take
  // such a text for a port.
  return ec == std::errc() && end == number.data() + number.size();
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const std::string quoted = "address " + std::string(address);
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail(quoted + ": missing ']' in address");
    // For "[::1]:443", close is 4 and rest is ":443", which gives "::1" and "443".
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail(quoted + ": missing port in address");
    return std::pair{std::string(address.substr(1, close - 1)), std::string(rest.substr(1))};
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(quoted + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  // The split is at the last colon, so one left in the host means an IPv6 literal without
  // brackets: "::1" fails here.
  if (host.find(':') != std::string_view::npos)
    return fail(quoted + ": too many colons in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

Result<TargetAddress> parseTarget(std::string_view target) {
  std::string address =
      isDecimalInteger(target) ? "127.0.0.1:" + std::string(target) : std::string(target);
  if (address.find("://") == std::string::npos) return TargetAddress{address, false, {}};

  auto url = boost::urls::parse_uri(address);
  if (!url) return fail("parse \"" + address + "\": " + url.error().message());
  // The URL parser stops a port at the first non-digit and takes the rest as a path.
  std::string_view path = url->encoded_path();
  if (!path.empty() && path.front() != '/') {
    return fail("parse \"" + address + "\": invalid port \":" + std::string(url->port()) +
                std::string(path) + "\" after host");
  }

  std::string_view scheme = url->scheme();
  bool tls = equalsIgnoringCase(scheme, "https");
  if (!tls && !equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "tcp"))
    return fail("unsupported target scheme");

  std::string hostName = url->host_address();  // decoded, IPv6 literal without brackets
  // host_address() drops the brackets; without them back, "::1:443" would not show where the port
  // starts.
  bool literal = url->host_type() == boost::urls::host_type::ipv6 ||
                 url->host_type() == boost::urls::host_type::ipvfuture;
  std::string host = literal ? "[" + hostName + "]" : hostName;
  std::string port = url->port();
  if (port.empty()) port = tls ? "443" : "80";
  return TargetAddress{host + ":" + port, tls, tls ? hostName : std::string()};
}

}  // namespace vexlin
