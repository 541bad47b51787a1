#pragma once

// The server's command line.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "fixed_limits.h"

namespace vexlin::server {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

// Addresses in CIDR notation ("10.0.0.0/8", "2001:db8::/32"); a bare address is a range of one.
struct AddressRange {
  boost::asio::ip::address network;  // its host bits clear
  unsigned prefix = 0;
  // An IPv4-mapped IPv6 address counts as IPv4.
  bool contains(const boost::asio::ip::address& address) const;
};

bool inAnyRange(const std::vector<AddressRange>& ranges, const boost::asio::ip::address& address);

struct Options {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 7080;
  std::string tokensFile;  // empty: VEXLIN_SERVER_TOKENS
  std::string domain = "localhost";
  PortRange tcpPorts{20000, 20099};
  PortRange udpPorts{20000, 20099};
  std::chrono::seconds udpIdle{60};
  // Streams of one tunnel waiting for their data connection at once; more visitors are turned
  // away, so a flood of visitors can't flood the client.
  std::size_t maxPendingStreams = 256;
  std::size_t maxUdpFlows = 1024;  // visitors of one udp tunnel at once
  // Datagrams of one udp visitor waiting for the client; more are dropped.
  std::size_t udpQueue = 256;
  // Bytes of messages (stream announcements with their prefaces) that may wait for one control
  // connection; more visitors are turned away, http ones with 503.
  std::size_t controlQueue = 1 << 20;
  // A visitor's request head must be complete this long after it connects.
  std::chrono::seconds headTimeout{10};
  // A stream's data connection must come this long after the stream is announced.
  std::chrono::seconds streamWait{10};
  // A stream whose visitor has gone still delivers what is on its way to the client; a client
  // that takes none of it this long has its data connection reset.
  std::chrono::seconds stallLimit = kDefaultStallLimit;
  // Certificates: --tls-cert/--tls-key pairs in order, or every pair of --tls-dir; the first
  // serves clients that name no certificate's name.
  std::vector<std::string> tlsCerts;
  std::vector<std::string> tlsKeys;
  std::string tlsDir;
  // Visitors whose X-Forwarded-For and Forwarded chains are extended rather than replaced.
  std::vector<AddressRange> trustedProxies;
  // Connections from these begin with a PROXY protocol header naming the visitor.
  std::vector<AddressRange> proxyProtocolFrom;
  std::chrono::seconds drain{5};  // how long open streams may finish after SIGINT or SIGTERM
  std::string stateFile;          // empty: defaultStatePath(), unless `store` is set
  std::string store;              // a PostgreSQL URI: the state is there, not in a file
  std::string storePasswordFile;  // the password of `store`'s database
  // One node of several that share `store`; empty: the only server, as without `store`.
  std::string nodeId;
  std::string nodeAddress;        // HOST:PORT where the other nodes reach it; empty: --listen's
  std::string clusterSecretFile;  // the secret the nodes share, read at start
  // How long the node's hold on its id lasts unless renewed (every third of it).
  std::chrono::milliseconds lease{10000};
  // Bytes per second each account's streams may relay in each direction, together; 0:
  // unlimited. An account's own rate in the store wins (`account set EMAIL --rate`).
  std::uint64_t accountRate = 0;
  std::size_t maxNamesPerAccount = 10;
  std::size_t maxTunnelsPerAccount = 10;
  std::chrono::seconds nameTtl{30 * 24 * 3600};  // a reservation unused this long lapses
  std::string metricsHost;                       // empty: no metrics listener
  std::uint16_t metricsPort = 0;
  // Event loops: the first takes connections and keeps the registries, the others relay
  // streams. 0 until parsed: one per core the process may run on.
  std::size_t threads = 0;
  bool help = false;
};

// Parses the arguments after the program name.
Result<Options> parseOptions(const std::vector<std::string>& args);

// A duration: a number of seconds, or a number followed by s, m, h or d.
Result<std::chrono::seconds> parseDuration(const std::string& text);

// A lease: a number of seconds, or of milliseconds followed by ms, from 100ms to 1h.
Result<std::chrono::milliseconds> parseLease(const std::string& text);

// "first-last" with 1 <= first <= last <= 65535, or "0" (the range {0, 0}: the system picks).
Result<PortRange> parsePortRange(const std::string& text);

// "ADDRESS/BITS" or a bare address, IPv4 or IPv6.
Result<AddressRange> parseAddressRange(const std::string& text);

// The usage text printed by --help.
const char* usageText();

}  // namespace vexlin::server
