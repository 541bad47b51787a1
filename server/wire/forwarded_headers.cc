/*
 * Turns a visitor's raw request head into the one passed on, copying stretches of its bytes
 * instead of rebuilding it from parsed fields. forwardingFor first puts the visitor's address and
 * scheme into a Forwarding; appendForwardedHead then walks the header lines once and sorts each by
 * name. For an untrusted visitor, forwarding lines are left out of the copy and fresh ones
 * appended; for a trusted one, the walk notes which are present, so that only missing ones are
 * added as new lines. The blank line is written last.
 */
#include "wire/forwarded_headers.h"

#include "base/text.h"

namespace vexlin::server {
namespace {

// Authorization is sorted here too, so that the same walk can drop it. A value added to this list
// falls into the branch of appendForwardedHead that drops an untrusted visitor's line, unless an
// earlier branch handles it.
enum class ForwardingField { Other, Host, For, Proto, ForwardedHost, Forwarded, Authorization };

// One comparison at most per line: the four names differ in length.
ForwardingField fieldOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      return equalsIgnoringCase(name, "host") ? ForwardingField::Host : ForwardingField::Other;
    case 9:
      return equalsIgnoringCase(name, "forwarded") ? ForwardingField::Forwarded
                                                   : ForwardingField::Other;
    case 13:
      return equalsIgnoringCase(name, "authorization") ? ForwardingField::Authorization
                                                       : ForwardingField::Other;
    case 15:
      return equalsIgnoringCase(name, "x-forwarded-for") ? ForwardingField::For
                                                         : ForwardingField::Other;
    case 16:
      return equalsIgnoringCase(name, "x-forwarded-host") ? ForwardingField::ForwardedHost
                                                          : ForwardingField::Other;
    case 17:
      return equalsIgnoringCase(name, "x-forwarded-proto") ? ForwardingField::Proto
                                                           : ForwardingField::Other;
    default:
      return ForwardingField::Other;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where the value of a header line ends in `head`, trailing whitespace left out.
std::size_t valueEnd(std::string_view head, std::size_t colon, std::size_t lineEnd) {
  while (lineEnd > colon + 1 && isBlank(head[lineEnd - 1])) --lineEnd;
  return lineEnd;
}

// The colon is not among these, so a host with a port goes out quoted: example:8080 becomes
// "example:8080", while example stays bare.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A Forwarded value: as it is when it is a token, else quoted.
void appendParameterValue(std::string_view value, std::string& out) {
  // An empty value is no token: it would go out as a bare pair of quotes.
  bool token = !value.empty();
  for (char c : value) token = token && isTokenChar(c);
  if (token) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// This hop's Forwarded element.
void appendElement(const Forwarding& forwarding, std::string_view host, std::string& out) {
  out += "for=";
  // An IPv6 node already has its quotes; appendParameterValue would escape them.
  out += forwarding.node;
  out += forwarding.tls ? ";proto=https" : ";proto=http";
  if (!host.empty()) {
    out += ";host=";
    appendParameterValue(host, out);
  }
}

}  // namespace

Forwarding forwardingFor(const boost::asio::ip::address& visitor, bool tls, bool trusted) {
  namespace ip = boost::asio::ip;
  ip::address address = visitor;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  Forwarding forwarding{.address = address.to_string(), .node = {}, .tls = tls, .trusted = trusted};
  // Brackets and colons are not token characters, so an IPv6 node has to be quoted.
  forwarding.node = address.is_v6() ? "\"[" + forwarding.address + "]\"" : forwarding.address;
  return forwarding;
}

void appendForwardedHead(std::string_view head, const Forwarding& forwarding, std::string& out) {
  std::size_t base = out.size();
  out.reserve(base + head.size() + 160 + 2 * forwarding.address.size());
  std::size_t at = head.find("\r\n") + 2;  // past the request line
  std::size_t copied = 0;                  // `head` up to here is in `out`
  std::string_view host;
  // For a trusted visitor: where the last X-Forwarded-For and Forwarded values end in `head`.
  std::size_t forEnd = 0, forwardedEnd = 0;
  bool forEmpty = false, forwardedEmpty = false, proto = false, forwardedHost = false;
  for (;;) {
    std::size_t end = head.find("\r\n", at);
    // `at` stays on the blank line here; the copy after the loop relies on that.
    if (end == at || end == std::string_view::npos) break;
    std::size_t colon = head.find(':', at);
    // The search runs past this line, so without a colon of its own it finds a later line's or
    // none; the cut at `end` keeps the name within the line.
    if (colon > end) colon = end;
    ForwardingField field = fieldOf(head.substr(at, colon - at));
    // Tested ahead of the untrusted branch, which would otherwise drop this line even with
    // dropAuthorization false.
    if (field == ForwardingField::Authorization) {
      if (forwarding.dropAuthorization) {
        out.append(head.substr(copied, at - copied));
        // When the next line is dropped too, its `at` equals `copied` and its append adds nothing.
        copied = end + 2;
      }
    } else if (field == ForwardingField::Host) {
      std::size_t from = colon + 1;
      while (from < end && isBlank(head[from])) ++from;
      host = head.substr(from, valueEnd(head, colon, end) - from);
    } else if (field != ForwardingField::Other && !forwarding.trusted) {
      // The visitor's own: dropped, with the lines before it copied as they are.
      out.append(head.substr(copied, at - copied));
      copied = end + 2;
    } else if (field == ForwardingField::For || field == ForwardingField::Forwarded) {
      // An end of 0 can stand for a missing line, since a value always lies behind the request
      // line.
      std::size_t valueAt = colon + 1;
      std::size_t valueStop = valueEnd(head, colon, end);
      bool empty = head.substr(valueAt, valueStop - valueAt).find_first_not_of(" \t") ==
                   std::string_view::npos;
      (field == ForwardingField::For ? forEnd : forwardedEnd) = valueStop;
      (field == ForwardingField::For ? forEmpty : forwardedEmpty) = empty;
    } else if (field == ForwardingField::Proto) {
      proto = true;
    } else if (field == ForwardingField::ForwardedHost) {
      forwardedHost = true;
    }
    at = end + 2;
  }
  std::size_t blank = at;  // the blank line that ends the head
  out.append(head.substr(copied, blank - copied));
  // A trusted proxy's chain goes on: the later insertion first, so the earlier one's place holds.
  if (forwarding.trusted) {
    auto extend = [&](std::size_t valueStop, bool empty, std::string_view addition) {
      // A list goes on with a comma: a becomes a, b. After an empty value a comma would leave an
      // empty first element, so only a space is used.
      std::string_view separator = empty ? " " : ", ";
      out.insert(base + valueStop, std::string(separator) + std::string(addition));
    };
    std::string element;
    appendElement(forwarding, host, element);
    // When this holds, forEnd cannot be 0 and needs no test; when neither line was seen, the other
    // branch does nothing.
    if (forEnd > forwardedEnd) {
      extend(forEnd, forEmpty, forwarding.address);
      if (forwardedEnd) extend(forwardedEnd, forwardedEmpty, element);
    } else {
      if (forwardedEnd) extend(forwardedEnd, forwardedEmpty, element);
      if (forEnd) extend(forEnd, forEmpty, forwarding.address);
    }
    if (!forEnd) out.append("X-Forwarded-For: ").append(forwarding.address).append("\r\n");
    if (!proto)
      out.append(forwarding.tls ? "X-Forwarded-Proto: https\r\n" : "X-Forwarded-Proto: http\r\n");
    if (!forwardedHost && !host.empty())
      out.append("X-Forwarded-Host: ").append(host).append("\r\n");
    if (!forwardedEnd) out.append("Forwarded: ").append(element).append("\r\n");
    // The copy stopped before the blank line, so the head is closed here, after the added lines.
    out.append("\r\n");
    return;
  }
  // No test for duplicates is needed: the walk has dropped each such line the visitor sent.
  out.append("X-Forwarded-For: ").append(forwarding.address).append("\r\n");
  out.append(forwarding.tls ? "X-Forwarded-Proto: https\r\n" : "X-Forwarded-Proto: http\r\n");
  if (!host.empty()) out.append("X-Forwarded-Host: ").append(host).append("\r\n");
  out.append("Forwarded: ");
  appendElement(forwarding, host, out);
  out.append("\r\n\r\n");
}

}  // namespace vexlin::server
