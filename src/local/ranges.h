#pragma once

// Byte ranges of a Range header and the multipart/byteranges body that carries several.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local/exchange.h"

namespace vexlin {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;  // always > 0

  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kInvalid,    // "invalid range"
  kNoOverlap,  // "invalid range: failed to overlap"
};

// The ranges of a Range header value over a representation of `size` bytes, in the order given,
// each clipped to the size. Ranges that start at or after the end are dropped; kNoOverlap when
// that leaves none. An empty member list ("bytes=") gives no ranges.
std::expected<std::vector<ByteRange>, RangeError> parseRanges(std::string_view header,
                                                              std::int64_t size);

// The message of a range error.
std::string_view rangeErrorText(RangeError error);

// "bytes first-last/size"
std::string contentRange(const ByteRange& range, std::int64_t size);

// A fresh random multipart boundary (60 hexadecimal digits).
std::string randomBoundary();

// The body pieces of a multipart/byteranges answer: for each range a part with its own
// Content-Range and the given Content-Type, the bytes taken from the response's file, and the
// closing delimiter. Each part's header is made when the part is sent, so that the answer holds
// no more than its ranges.
std::shared_ptr<const PieceSource> multipartPieces(std::vector<ByteRange> ranges,
                                                   std::string contentType, std::int64_t size,
                                                   std::string boundary);

}  // namespace vexlin
