/*
 * Turns the server's command line into an Options value and holds the help text and the parsers
 * for ports, durations, leases and address ranges. parseOptions starts from the defaults in
 * Options, walks the arguments once from left to right and returns at the first bad one. Checks
 * that concern several options wait until that loop is done, so an option may come before the one
 * it depends on. Plain numbers go through parseNumber, which takes a whole decimal text up to a
 * limit, while the callers add lower bounds and units. parseAddressRange brings a range into the
 * one form that contains and inAnyRange compare against.
 */
#include "options.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "rate.h"
#include "state/store.h"

namespace vexlin::server {
namespace {

// The cores this process may run on (taskset, a cgroup's cpuset, systemd's CPUAffinity=), not
// every core of the machine: a loop more than there are cores only adds switching.
std::size_t usableCores() {
  // Process id 0 asks for the mask of the calling thread. With 2 of 16 cores allowed by taskset,
  // the count is 2. If the call fails or the mask is empty, the count comes from the standard
  // library instead.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  // hardware_concurrency may return 0 when it can't tell, and parseOptions uses this result as the
  // number of event loops, so it is raised to at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Reads `text` as one unsigned decimal number of at most `max`. from_chars skips no spaces and
// takes no sign, so " 80", "+80" and "-1" fail. `out` may have been written even when the result
// is false (70000 with a limit of 65535), so callers use it only after true.
bool parseNumber(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The comparison with the end of the text refuses trailing characters: "80x" parses as 80 but
  // stops before the x. A number too large for 64 bits is reported through `ec`.
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// Splits HOST:PORT and returns nullopt on success, or an error that names `option`. The outputs
// are assigned only at the end, so a failure leaves the caller's defaults as they were. Port 0 is
// accepted, which --listen documents as letting the system pick one.
Status parseHostPort(const std::string& option, const std::string& text, std::string& hostOut,
                     std::uint16_t& portOut) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:7080"
  // gives the host "[::1]" and the port 7080.
  std::size_t colon = text.rfind(':');
  std::uint64_t port = 0;
  if (colon == std::string::npos ||
      !parseNumber(std::string_view(text).substr(colon + 1), 65535, port))
    return Error(option + ": expected HOST:PORT, got \"" + text + "\"");
  std::string host = text.substr(0, colon);
  // The brackets only mark off an IPv6 address in the text and aren't part of it, so "[::1]"
  // becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // This test comes after the brackets are removed, so that "[]:80" is refused as well as ":80".
  if (host.empty()) return Error(option + ": expected HOST:PORT, got \"" + text + "\"");
  // Only the exact name "localhost" is replaced, by the IPv4 loopback address; another host name
  // is passed on as written.
  hostOut = host == "localhost" ? "127.0.0.1" : host;
  portOut = static_cast<std::uint16_t>(port);
  return std::nullopt;
}

namespace ip = boost::asio::ip;

ip::address plainAddress(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// The first `prefix` bits of each of `a` and `b` are the same.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned prefix) {
  // `prefix` counts the bits still to compare and drops by 8 for each byte, or to 0 when fewer are
  // left; without the min the unsigned value would wrap around. A prefix of 0 compares nothing, so
  // every pair matches.
  for (std::size_t i = 0; i < a.size() && prefix > 0; ++i, prefix -= std::min(prefix, 8u)) {
    unsigned mask = prefix >= 8 ? 0xFF : (0xFF << (8 - prefix)) & 0xFF;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  // Reached when the prefix has run out, or all the bytes have, without a difference.
  return true;
}

}  // namespace

// Only `address` is converted here; `network` is used as it stands, since parseAddressRange has
// already converted it. A range built some other way must hold an IPv4 network in its plain form,
// or IPv4 addresses won't match it.
bool AddressRange::contains(const ip::address& address) const {
  ip::address plain = plainAddress(address);
  if (plain.is_v4() != network.is_v4()) return false;
  if (plain.is_v4())
    return samePrefix(plain.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  return samePrefix(plain.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
}

// The order of the ranges and any overlap between them don't matter, as one match is enough. An
// empty list contains no address, so leaving out a repeatable option such as --trusted-proxy
// matches nobody.
bool inAnyRange(const std::vector<AddressRange>& ranges, const ip::address& address) {
  for (const AddressRange& range : ranges)
    if (range.contains(address)) return true;
  return false;
}

// Parses the address first, then the prefix length, whose limit depends on the family, and clears
// the host bits last. Without a slash the prefix is the full length, 32 or 128, which makes a
// range of one address.
Result<AddressRange> parseAddressRange(const std::string& text) {
  auto malformed = [&text] {
    return fail("expected an address range such as 10.0.0.0/8 or 2001:db8::/32, got \"" + text +
                "\"");
  };
  std::size_t slash = text.find('/');
  boost::system::error_code ec;
  // Without a slash, find gives npos and substr takes the whole text. The overload with an error
  // code reports a bad address through `ec` instead of throwing.
  ip::address address = ip::make_address(text.substr(0, slash), ec);
  if (ec || text.find('%') != std::string::npos) return malformed();  // no zones
  address = plainAddress(address);
  // `bits` is both the limit and the result of the call below: parseNumber takes the limit by
  // value, so writing the result doesn't change it. When no slash is given it stays at the full
  // length.
  std::uint64_t bits = address.is_v4() ? 32 : 128;
  if (slash != std::string::npos &&
      !parseNumber(std::string_view(text).substr(slash + 1), bits, bits))
    return malformed();
  AddressRange range{.network = address, .prefix = static_cast<unsigned>(bits)};
  // The host bits are cleared, so that 10.1.2.3/8 is 10.0.0.0/8.
  auto clear = [&](auto bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The comparison before the subtraction keeps the unsigned difference from wrapping for
      // bytes past the prefix, which would keep all their bits instead of none.
      unsigned keep = std::min<unsigned>(8, range.prefix > 8 * i ? range.prefix - 8 * i : 0);
      bytes[i] &= static_cast<unsigned char>((0xFF << (8 - keep)) & 0xFF);
    }
    return bytes;
  };
  if (address.is_v4())
    range.network = ip::address_v4(clear(address.to_v4().to_bytes()));
  else
    range.network = ip::address_v6(clear(address.to_v6().to_bytes()));
  return range;
}

// The text is a raw string, so its line breaks and spaces are printed as they stand, and a closing
// parenthesis directly followed by a double quote would end it early. The defaults and limits in
// it are written by hand: a change to Options or to a check in parseOptions needs the same change
// here.
const char* usageText() {
  return R"(Usage: vexlin-server [options]
       vexlin-server token add EMAIL | token list | token revoke EMAIL|PREFIX [STORE]
       vexlin-server name list | name release NAME | name policy NAME [POLICY] [STORE]
       vexlin-server account list | account show EMAIL [STORE]
       vexlin-server account set EMAIL --rate RATE|unlimited|default [STORE]
       STORE: --state FILE, or --store URI [--store-password-file FILE]
       POLICY: [--allow CIDR]... [--deny CIDR]... [--basic-auth-file FILE]
               [--proxy-protocol v1|v2|off] [--clear]

Runs a tunnel server for vexlin clients on one listener: the control and data WebSocket
connections (/_control, /_data/ID), the account check (/api/me), and the public HTTP
address of every http tunnel (http://NAME.DOMAIN:PORT/).

Options:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:7080; port 0 picks one)
  --tokens FILE          access tokens, one "TOKEN EMAIL" per line; without it the
                         variable VEXLIN_SERVER_TOKENS holds the same lines (or entries
                         separated by ';')
  --domain NAME          domain under which http tunnels are published (default localhost)
  --tcp-ports FIRST-LAST ports for tcp tunnels (default 20000-20099); 0 lets the system
                         pick each tunnel's port, which a reserved name keeps while no
                         other program takes it meanwhile
  --udp-ports FIRST-LAST ports for udp tunnels (default 20000-20099; 0 as for tcp)
  --udp-idle SECONDS     a UDP visitor silent this long loses its stream (default 60)
  --max-pending-streams N  streams of one tunnel that may wait for the client at once;
                         more visitors are turned away, http ones with 503 (default 256)
  --max-udp-flows N      visitors of one udp tunnel at once (default 1024)
  --udp-queue N          datagrams of one udp visitor that may wait for the client; more
                         are dropped (default 256)
  --control-queue BYTES  what may wait for one tunnel's client to read it (stream
                         announcements); more visitors are turned away, http ones with
                         503 (default 1048576, at least 32768)
  --head-timeout SECONDS a visitor's request head must be complete this long after it
                         connects, or the connection is closed (default 10)
  --stream-wait SECONDS  how long a stream waits for the client's data connection; an http
                         visitor then gets 502 (default 10)
  --stall-limit SECONDS  a stream whose visitor has gone still delivers what is on its
                         way to the client; a client that takes none of it this long
                         has its data connection reset (default 60)
  --tls-cert FILE        certificate chain (PEM): serve https and wss; repeatable, each
                         with its --tls-key, the one served chosen by the name the client
                         asks for (SNI), the first for any other; reloaded on SIGHUP and
                         when the files change
  --tls-key FILE         private key (PEM) of the --tls-cert before it
  --tls-dir DIR          instead of --tls-cert: every NAME.crt with a NAME.key in DIR
                         (by NAME; the first serves any other name)
  --trusted-proxy CIDR   a proxy in front whose X-Forwarded-For and Forwarded headers
                         are extended, not replaced (repeatable; e.g. 10.0.0.0/8)
  --accept-proxy-protocol CIDR  connections from these addresses begin with a PROXY
                         protocol header (v1 or v2) that names the visitor; on the
                         listener and the tcp tunnel ports (repeatable)
  --state FILE           the state file (SQLite): accounts, token digests, reserved
                         names and their ports (default $STATE_DIRECTORY/state.db,
                         else $XDG_STATE_HOME/vexlin-server/state.db, else
                         ~/.local/state/vexlin-server/state.db)
  --store URI            keep the state in PostgreSQL instead, which several servers can
                         share: a libpq URI postgresql://USER@HOST/DATABASE; the password
                         comes from PGPASSFILE (~/.pgpass) or --store-password-file
  --store-password-file FILE  the database password, on the file's first line; the file
                         must be readable by its owner only
  --node-id ID           run as one node of several that share the --store database: a
                         unique id of letters and digits, at most 16
  --node-address HOST:PORT  where the other nodes reach this one (default the --listen
                         address)
  --cluster-secret-file FILE  the secret the nodes share, on the file's first line; the
                         file must be readable by its owner only (needed with --node-id)
  --lease DURATION       how long a node holds its id unless it renews it, every third of
                         it (default 10s; 100ms to 1h; also ms)
  --max-names-per-account N    names one account may reserve (default 10)
  --max-tunnels-per-account N  tunnels one account may have open at once (default 10)
  --account-rate RATE    bytes per second each account may relay in each direction, shared
                         by all its streams (default unlimited); RATE such as 10MiB/s,
                         500k or 1250000 (k, M, G: powers of 1000; Ki, Mi, Gi: of 1024);
                         account set EMAIL --rate gives one account its own
  --name-ttl DURATION    a reservation unused this long lapses (default 30d; also h, m, s)
  --metrics HOST:PORT    serve GET /metrics (Prometheus text format) on this address
  --drain SECONDS        on SIGINT or SIGTERM, how long open streams may still run
                         before they are closed (default 5)
  --threads N            event loops: the first takes connections, the others relay the
                         streams in turn (default: one per core it may use; 1: all on one)
  --help                 this text
)";
}

// A last character of s, m, h or d sets the unit and is cut off; a bare number counts seconds.
// "90m" gives 90 * 60 = 5400 seconds. Zero and anything above 100 years of 365 days are refused.
Result<std::chrono::seconds> parseDuration(const std::string& text) {
  std::uint64_t unit = 1;
  std::string_view digits(text);
  if (!digits.empty()) {
    switch (digits.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        // 0 marks that no unit was recognised. The character then stays in `digits`: a digit is
        // part of the number, and something else, as in "5x", makes parseNumber fail.
        unit = 0;
    }
    if (unit != 0)
      digits.remove_suffix(1);
    else
      unit = 1;
  }
  std::uint64_t n = 0;
  // The number is limited before it is multiplied: at most 3153600000 times 86400 fits easily in
  // 64 bits, so the product can't wrap around and slip under the limit.
  if (!parseNumber(digits, 100ull * 365 * 86400, n) || n == 0 || n * unit > 100ull * 365 * 86400)
    return fail("expected a duration such as 30d, 12h, 90m or 45s, got \"" + text + "\"");
  return std::chrono::seconds(n * unit);
}

// Works in milliseconds throughout: "10" and "10s" give 10 * 1000 = 10000, and "600ms" gives 600.
// The range is checked on the product, so "99ms" is too short and "3601s" too long, whichever unit
// was written.
Result<std::chrono::milliseconds> parseLease(const std::string& text) {
  std::string_view digits(text);
  std::uint64_t unit = 1000;
  // "ms" must be tried before "s", since "600ms" ends with both; cutting off only the s would
  // leave "600m", which isn't a number.
  if (digits.ends_with("ms")) {
    digits.remove_suffix(2);
    unit = 1;
  } else if (digits.ends_with("s")) {
    digits.remove_suffix(1);
  }
  std::uint64_t n = 0;
  if (!parseNumber(digits, 3600 * 1000, n) || n * unit < 100 || n * unit > 3600 * 1000)
    return fail("expected a duration from 100ms to 3600s, such as 10s or 600ms, got \"" + text +
                "\"");
  return std::chrono::milliseconds(n * unit);
}

// A node's id: letters and digits, at most 16 of them.
static bool validNodeId(std::string_view id) {
  // The ranges are spelled out so that the result doesn't depend on the locale, as isalnum's
  // would, and so that bytes outside ASCII are refused.
  return !id.empty() && id.size() <= 16 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Both ends belong to the range, so "20000-20000" is a single port. As a first port of 0 is
// refused below, {0, 0} comes only from the text "0" and can serve as the mark for ports picked by
// the system.
Result<PortRange> parsePortRange(const std::string& text) {
  if (text == "0") return PortRange{0, 0};  // the system picks each port
  std::size_t dash = text.find('-');
  std::uint64_t first = 0, last = 0;
  std::string_view view(text);
  // The test for a missing dash has to come first: npos + 1 wraps to 0, and the second substr
  // would then take the whole text as the last port.
  if (dash == std::string::npos || !parseNumber(view.substr(0, dash), 65535, first) ||
      !parseNumber(view.substr(dash + 1), 65535, last) || first == 0 || first > last) {
    return fail("expected a port range FIRST-LAST or 0, got \"" + text + "\"");
  }
  return PortRange{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

// A single-valued option given twice keeps its last value, while certificates, keys and address
// ranges add up. A bare word is refused as an unknown option.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  // The lease has a default that isn't empty or zero, so its value can't show whether --lease was
  // given; the cluster checks at the end need to know.
  bool leaseGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Both "--name=value" and "--name value" are accepted. The split is at the first '=', so a
    // value may contain more of them, as a database URI with parameters does. The value is copied
    // out before `name` is cut short.
    if (std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "--help" || name == "-h") {
      // Parsing goes on after --help, so a later bad argument still makes the whole call fail.
      options.help = true;
      continue;
    }
    // An option with a value needs an entry here and a branch in the chain below. Without the
    // entry it is refused as unknown; without the branch its value would be consumed and have no
    // effect.
    static const char* const kWithValue[] = {"--listen",
                                             "--tokens",
                                             "--domain",
                                             "--tcp-ports",
                                             "--udp-ports",
                                             "--udp-idle",
                                             "--max-pending-streams",
                                             "--max-udp-flows",
                                             "--udp-queue",
                                             "--control-queue",
                                             "--head-timeout",
                                             "--stream-wait",
                                             "--stall-limit",
                                             "--tls-cert",
                                             "--tls-key",
                                             "--tls-dir",
                                             "--trusted-proxy",
                                             "--accept-proxy-protocol",
                                             "--drain",
                                             "--state",
                                             "--store",
                                             "--store-password-file",
                                             "--node-id",
                                             "--node-address",
                                             "--cluster-secret-file",
                                             "--lease",
                                             "--metrics",
                                             "--name-ttl",
                                             "--max-names-per-account",
                                             "--max-tunnels-per-account",
                                             "--account-rate",
                                             "--threads"};
    bool known = false;
    for (const char* n : kWithValue) known = known || name == n;
    if (!known) return fail("unknown option " + name + " (see --help)");
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      // The next argument is consumed as the value whatever it looks like, even when it begins
      // with "--".
      value = args[++i];
    }
    if (name == "--listen") {
      if (auto error = parseHostPort(name, value, options.listenHost, options.listenPort))
        return std::unexpected(*error);
    } else if (name == "--metrics") {
      if (auto error = parseHostPort(name, value, options.metricsHost, options.metricsPort))
        return std::unexpected(*error);
    } else if (name == "--state") {
      if (value.empty()) return fail("--state needs a value");
      options.stateFile = value;
    } else if (name == "--store" || name == "--store-password-file") {
      if (value.empty()) return fail(name + " needs a value");
      (name == "--store" ? options.store : options.storePasswordFile) = value;
    } else if (name == "--node-id") {
      if (!validNodeId(value))
        return fail("--node-id: expected letters and digits, at most 16, got \"" + value + "\"");
      options.nodeId = value;
    } else if (name == "--node-address") {
      // The host and port are parsed only to check the form. The text is kept as written, so
      // "localhost" isn't replaced here as it is for --listen.
      std::string host;
      std::uint16_t port = 0;
      if (auto error = parseHostPort(name, value, host, port)) return std::unexpected(*error);
      options.nodeAddress = value;
    } else if (name == "--cluster-secret-file") {
      if (value.empty()) return fail(name + " needs a value");
      options.clusterSecretFile = value;
    } else if (name == "--lease") {
      auto lease = parseLease(value);
      if (!lease) return fail(name + ": " + lease.error().message());
      options.lease = *lease;
      leaseGiven = true;
    } else if (name == "--max-names-per-account" || name == "--max-tunnels-per-account") {
      std::uint64_t n = 0;
      if (!parseNumber(value, 100000, n) || n == 0)
        return fail(name + ": expected a number from 1 to 100000, got \"" + value + "\"");
      (name == "--max-names-per-account" ? options.maxNamesPerAccount
                                         : options.maxTunnelsPerAccount) = n;
    } else if (name == "--account-rate") {
      if (value == "unlimited") {
        // 0 stands for unlimited. It can't come from a number, because parseRate refuses anything
        // below 1000.
        options.accountRate = 0;
      } else {
        auto rate = parseRate(value);
        if (!rate) return fail(name + ": " + rate.error().message() + " (or unlimited)");
        options.accountRate = *rate;
      }
    } else if (name == "--name-ttl") {
      auto ttl = parseDuration(value);
      if (!ttl) return fail(name + ": " + ttl.error().message());
      options.nameTtl = *ttl;
    } else if (name == "--tokens") {
      options.tokensFile = value;
    } else if (name == "--domain") {
      if (value.empty()) return fail("--domain needs a value");
      options.domain = value;
    } else if (name == "--tcp-ports" || name == "--udp-ports") {
      auto range = parsePortRange(value);
      if (!range) return fail(name + ": " + range.error().message());
      (name == "--tcp-ports" ? options.tcpPorts : options.udpPorts) = *range;
    } else if (name == "--max-pending-streams" || name == "--max-udp-flows" ||
               name == "--udp-queue") {
      std::uint64_t n = 0;
      if (!parseNumber(value, 100000, n) || n == 0)
        return fail(name + ": expected a number from 1 to 100000, got \"" + value + "\"");
      (name == "--max-pending-streams" ? options.maxPendingStreams
       : name == "--max-udp-flows"     ? options.maxUdpFlows
                                       : options.udpQueue) = n;
    } else if (name == "--control-queue") {
      // At least what the announcement of a visitor with the longest request head takes.
      std::uint64_t n = 0;
      if (!parseNumber(value, std::uint64_t{1} << 30, n) || n < 32768)
        return fail(name + ": expected bytes from 32768 to 1073741824, got \"" + value + "\"");
      options.controlQueue = n;
    } else if (name == "--udp-idle") {
      std::uint64_t seconds = 0;
      if (!parseNumber(value, 86400, seconds) || seconds == 0)
        return fail("--udp-idle: expected seconds from 1 to 86400, got \"" + value + "\"");
      options.udpIdle = std::chrono::seconds(seconds);
    } else if (name == "--head-timeout" || name == "--stream-wait" || name == "--stall-limit") {
      std::uint64_t seconds = 0;
      if (!parseNumber(value, 3600, seconds) || seconds == 0)
        return fail(name + ": expected seconds from 1 to 3600, got \"" + value + "\"");
      (name == "--head-timeout"  ? options.headTimeout
       : name == "--stream-wait" ? options.streamWait
                                 : options.stallLimit) = std::chrono::seconds(seconds);
    } else if (name == "--drain") {
      std::uint64_t seconds = 0;
      // Unlike the other timeouts, 0 is allowed here: open streams then get no time to finish.
      if (!parseNumber(value, 3600, seconds))
        return fail("--drain: expected seconds from 0 to 3600, got \"" + value + "\"");
      options.drain = std::chrono::seconds(seconds);
    } else if (name == "--threads") {
      std::uint64_t n = 0;
      // 0 is refused because in options.threads it means that no number was given, which the end
      // of this function replaces by the core count.
      if (!parseNumber(value, 1024, n) || n == 0)
        return fail("--threads: expected a number from 1 to 1024, got \"" + value + "\"");
      options.threads = n;
    } else if (name == "--tls-cert" || name == "--tls-key" || name == "--tls-dir") {
      // Certificates and keys go into separate lists that are matched by position, so the order
      // within each list matters.
      if (value.empty()) return fail(name + " needs a value");
      if (name == "--tls-dir")
        options.tlsDir = value;
      else
        (name == "--tls-cert" ? options.tlsCerts : options.tlsKeys).push_back(value);
    } else if (name == "--trusted-proxy" || name == "--accept-proxy-protocol") {
      auto range = parseAddressRange(value);
      if (!range) return fail(name + ": " + range.error().message());
      (name == "--trusted-proxy" ? options.trustedProxies : options.proxyProtocolFrom)
          .push_back(*range);
    }
  }
  if (options.tlsCerts.size() != options.tlsKeys.size())
    return fail("--tls-cert and --tls-key go together, one key for each certificate");
  // Looking at the certificates is enough: the check above has made sure that there are as many
  // keys, so with no certificates there are no keys either.
  if (!options.tlsDir.empty() && !options.tlsCerts.empty())
    return fail("--tls-dir and --tls-cert don't go together");
  if (auto error = checkStoreOptions(options.store, options.storePasswordFile))
    return std::unexpected(*error);
  // A node shares its state, and the names it serves, with the others through the database.
  const std::pair<const char*, bool> clusterOptions[] = {
      {"--node-id", !options.nodeId.empty()},
      {"--node-address", !options.nodeAddress.empty()},
      {"--cluster-secret-file", !options.clusterSecretFile.empty()},
      {"--lease", leaseGiven}};
  // Each of these options needs both --store and --node-id. The store is checked first, so --lease
  // alone is answered with the hint about --store, and --lease with --store but no id with the one
  // about --node-id.
  for (const auto& [option, given] : clusterOptions) {
    if (given && options.store.empty())
      return fail(std::string(option) + " goes with --store (the nodes share its database)");
    if (given && options.nodeId.empty()) return fail(std::string(option) + " goes with --node-id");
  }
  // The loop above covers a secret without an id; this is the reverse case.
  if (!options.nodeId.empty() && options.clusterSecretFile.empty())
    return fail("--node-id needs --cluster-secret-file (the secret the nodes share)");
  if (options.threads == 0) options.threads = usableCores();
  return options;
}

}  // namespace vexlin::server
