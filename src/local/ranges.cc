/*
 * Reads a Range header into clipped start and length pairs and lays out the multipart body that
 * sends several of them. Parsing tells a malformed header from one whose ranges miss the
 * representation, because the two lead to different answers. The multipart body is a list of
 * pieces made on request from the stored ranges: text for a part's header, plus an offset and
 * length that refer to the file. Parsing and body must be given the same size, since offsets and
 * Content-Range lines are both based on it.
 */
#include "local/ranges.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>

#include "base/text.h"

namespace vexlin {
namespace {

// A non-negative decimal number made of digits only.
std::optional<std::int64_t> parseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" is caught by the end test. A
  // number beyond 64 bits comes back as an error instead of wrapping, and "-5" parses but is
  // refused as negative.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

// With size 1000, "bytes=0-99,-200,2000-" gives {0, 100} and {800, 200}, the third member being
// dropped. Ranges that overlap or repeat are kept as they came; limiting their total is left to
// the caller.
std::expected<std::vector<ByteRange>, RangeError> parseRanges(std::string_view header,
                                                              std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::kInvalid);
  std::vector<ByteRange> ranges;
  bool droppedBeyondEnd = false;
  std::string_view rest = header.substr(kUnit.size());
  for (;;) {
    std::size_t comma = rest.find(',');
    // Without a comma the count is npos and substr takes the whole rest.
    std::string_view member = trimSpace(rest.substr(0, comma));
    // Empty members are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!member.empty()) {
      std::size_t dash = member.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      std::string_view first = trimSpace(member.substr(0, dash));
      std::string_view last = trimSpace(member.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last n bytes.
        auto suffix = parseCount(last);
        if (!suffix) return std::unexpected(RangeError::kInvalid);
        // The last zero bytes select nothing, like a range past the end.
        if (*suffix == 0 || size == 0) {
          droppedBeyondEnd = true;
        } else {
          // A suffix longer than the representation selects all of it: "-5000" of 1000 bytes gives
          // {0, 1000}.
          std::int64_t length = std::min(*suffix, size);
          ranges.push_back({size - length, length});
        }
      } else {
        auto start = parseCount(first);
        if (!start) return std::unexpected(RangeError::kInvalid);
        if (*start >= size) {
          // Past the end: dropped whatever its last position says.
          droppedBeyondEnd = true;
        } else {
          // Positions are inclusive, so an open "900-" of 1000 bytes ends at 999 and has length
          // 100.
          std::int64_t end = size - 1;
          if (!last.empty()) {
            auto parsed = parseCount(last);
            if (!parsed || *parsed < *start) return std::unexpected(RangeError::kInvalid);
            // Clipping before the length is computed also keeps the "+ 1" below from overflowing
            // on a huge last position.
            end = std::min(*parsed, size - 1);
          }
          ranges.push_back({*start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One range that fits is enough for success. A header with nothing but empty members dropped no
  // range and returns an empty vector.
  if (droppedBeyondEnd && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

std::string_view rangeErrorText(RangeError error) {
  return error == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

// The last position is inclusive: {800, 200} of 1000 gives "bytes 800-999/1000". A length of zero
// would put the last position before the first.
std::string contentRange(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string randomBoundary() {
  unsigned char bytes[30];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
    // filled.
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < sizeof bytes) {
    std::random_device device;
    // The fallback refills the whole array, including bytes getrandom had already delivered.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  return lowerHex(bytes, sizeof bytes);
}

namespace {

class MultipartPieces final : public PieceSource {
 public:
  MultipartPieces(std::vector<ByteRange> ranges, std::string contentType, std::int64_t size,
                  std::string boundary)
      : ranges_(std::move(ranges)),
        contentType_(std::move(contentType)),
        size_(size),
        boundary_(std::move(boundary)) {}

  // One piece per range and one more for the closing delimiter.
  std::size_t count() const override { return ranges_.size() + 1; }

  // Builds the piece anew from unchanged members, so the same index gives the same piece again.
  // The index must be below count().
  BodyPiece at(std::size_t index) const override {
    BodyPiece piece;
    if (index == ranges_.size()) {
      piece.bytes.append("\r\n--").append(boundary_).append("--\r\n");
      return piece;
    }
    // The line break ahead of a delimiter belongs to the delimiter and not to the previous part's
    // data; the first delimiter has no part before it.
    if (index > 0) piece.bytes = "\r\n";
    piece.bytes.append("--").append(boundary_).append("\r\n");
    piece.bytes.append("Content-Range: ")
        .append(contentRange(ranges_[index], size_))
        .append("\r\n");
    piece.bytes.append("Content-Type: ").append(contentType_).append("\r\n\r\n");
    // The piece names the file's bytes by position and does not hold them, so a large range costs
    // no memory here.
    piece.fileOffset = ranges_[index].start;
    piece.fileLength = ranges_[index].length;
    return piece;
  }

 private:
  std::vector<ByteRange> ranges_;
  std::string contentType_;
  std::int64_t size_;
  // Must be the boundary announced in the response's Content-Type, or the client cannot find the
  // parts.
  std::string boundary_;
};

}  // namespace

std::shared_ptr<const PieceSource> multipartPieces(std::vector<ByteRange> ranges,
                                                   std::string contentType, std::int64_t size,
                                                   std::string boundary) {
  return std::make_shared<MultipartPieces>(std::move(ranges), std::move(contentType), size,
                                           std::move(boundary));
}

}  // namespace vexlin
