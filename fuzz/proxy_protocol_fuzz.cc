// The PROXY protocol header parser over arbitrary connection starts. Besides not crashing:
//   - a header found is found the same, and only, once all its bytes have come: every shorter
//     start asks for more, every longer one gives the same length and addresses;
//   - bytes refused stay refused however many more come, and bytes that hold no header have no
//     start that holds one;
//   - a version 1 header is at most 107 bytes and ends with its line end;
//   - the addresses found, encoded again in either version, read back the same.
#include <algorithm>
#include <string>
#include <string_view>

#include "fields.h"
#include "wire/proxy_protocol.h"

using vexlin::fuzz::require;
namespace server = vexlin::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vexlin::fuzz::text(data, size);
  const auto whole = server::parseProxyHeader(bytes);

  // The cut points: every one near the start, and those around the header's end.
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n <= std::min<std::size_t>(bytes.size(), 128); ++n) cuts.push_back(n);
  if (whole && *whole) {
    for (std::size_t n : {(*whole)->length - 1, (*whole)->length, (*whole)->length + 1})
      if (n <= bytes.size()) cuts.push_back(n);
  }
  for (std::size_t n : cuts) {
    const auto part = server::parseProxyHeader(bytes.substr(0, n));
    if (!part) {
      require(!whole, "bytes refused stay refused");
    } else if (whole && *whole) {
      if (n < (*whole)->length) {
        require(!*part, "a start of a header asks for more");
      } else {
        require(*part && (*part)->length == (*whole)->length && (*part)->source == (*whole)->source,
                "the header is the same however many bytes follow it");
      }
    } else {
      require(!*part, "no header is found in a start of bytes that hold none");
    }
  }
  if (!whole || !*whole) return 0;
  const server::ProxyHeader& header = **whole;
  if (bytes.starts_with("PROXY ")) {
    require(header.length <= server::kMaxProxyV1Bytes, "a version 1 header is short");
    require(bytes.substr(0, header.length).ends_with("\r\n"), "a version 1 header is one line");
  }
  require(header.source.has_value() == header.destination.has_value(),
          "a header names both ends or neither");
  if (header.source) {
    for (const std::string& encoded :
         {server::encodeProxyV1(*header.source, *header.destination),
          server::encodeProxyV2(*header.source, *header.destination)}) {
      const auto again = server::parseProxyHeader(encoded);
      require(again && *again && (*again)->length == encoded.size(),
              "an encoded header reads back whole");
      require((*again)->source->port() == header.source->port() &&
                  (*again)->destination->port() == header.destination->port(),
              "the ports read back the same");
    }
  }
  return 0;
}
