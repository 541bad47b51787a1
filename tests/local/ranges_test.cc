/*
 * Checks the pieces of a byte-range answer: parsing the Range header against a file size,
 * formatting Content-Range, drawing a multipart boundary and framing several ranges as one body.
 * parseRanges yields either a list of ByteRange or a RangeError, and the same start and length
 * pairs then feed contentRange and multipartPieces. The multipart test passes a fixed boundary so
 * that its expected bytes can be spelled out.
 */
#include "local/ranges.h"

#include <gtest/gtest.h>

namespace vexlin {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(ParseRanges, AcceptedForms) {
  struct Case {
    const char* header;
    std::int64_t size;
    // Each pair is start and length, not first and last: "bytes=2-5" gives {2, 4} because 5 - 2 +
    // 1 = 4. Ends are clipped to the size, so "5-100" of 10 bytes gives {5, 5}, and "-3" starts at
    // 10 - 3 = 7. Order and duplicates are kept, and empty members are skipped, so "bytes="
    // succeeds with an empty list.
    Ranges expected;
  } cases[] = {
      {"bytes=0-0", 10, {{0, 1}}},
      {"bytes=0-", 10, {{0, 10}}},
      {"bytes=2-5", 10, {{2, 4}}},
      {"bytes=5-100", 10, {{5, 5}}},
      {"bytes=-3", 10, {{7, 3}}},
      {"bytes=-30", 10, {{0, 10}}},
      {"bytes= 0-1 , 4-4,", 10, {{0, 2}, {4, 1}}},
      {"bytes=8-,0-0", 10, {{8, 2}, {0, 1}}},
      {"bytes=0-0,20-30", 10, {{0, 1}}},  // a member past the end is dropped
      {"bytes=", 10, {}},
      {"bytes=0-9,0-9", 10, {{0, 10}, {0, 10}}},
  };
  for (const Case& c : cases) {
    auto ranges = parseRanges(c.header, c.size);
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(ranges) << c.header;
    EXPECT_EQ(c.expected, *ranges) << c.header;
  }
}

// kInvalid means the header can't be read; kNoOverlap means it can, but selects no byte of the
// file. One malformed member spoils the whole header, as in "0-1,x", whereas a member past the end
// is merely dropped if another one fits. The twenty-digit start doesn't fit in 64 bits and must be
// refused, not wrapped.
TEST(ParseRanges, Refusals) {
  struct Case {
    const char* header;
    std::int64_t size;
    RangeError error;
  } cases[] = {
      {"items=0-1", 10, RangeError::kInvalid},
      {"bytes 0-1", 10, RangeError::kInvalid},
      {"bytes=5", 10, RangeError::kInvalid},
      {"bytes=5-2", 10, RangeError::kInvalid},
      {"bytes=a-2", 10, RangeError::kInvalid},
      {"bytes=-", 10, RangeError::kInvalid},
      {"bytes=--3", 10, RangeError::kInvalid},
      {"bytes=1--3", 10, RangeError::kInvalid},
      {"bytes=0-1,x", 10, RangeError::kInvalid},
      {"bytes=99999999999999999999-", 10, RangeError::kInvalid},
      {"bytes=20-", 10, RangeError::kNoOverlap},
      {"bytes=10-10", 10, RangeError::kNoOverlap},
      {"bytes=20-5", 10, RangeError::kNoOverlap},  // past the end before its last position counts
      {"bytes=-0", 10, RangeError::kNoOverlap},
      {"bytes=0-0", 0, RangeError::kNoOverlap},
      {"bytes=-5", 0, RangeError::kNoOverlap},
  };
  for (const Case& c : cases) {
    auto ranges = parseRanges(c.header, c.size);
    ASSERT_FALSE(ranges) << c.header;
    EXPECT_EQ(c.error, ranges.error()) << c.header;
  }
  EXPECT_EQ("invalid range", rangeErrorText(RangeError::kInvalid));
  EXPECT_EQ("invalid range: failed to overlap", rangeErrorText(RangeError::kNoOverlap));
}

TEST(ParseRanges, ThousandsOfMembers) {
  std::string header = "bytes=";
  // Builds "0-0,1-1," and so on; the trailing comma adds no member, so exactly 5000 ranges come
  // back, with neighbours left unmerged.
  for (int i = 0; i < 5000; ++i) header += std::to_string(i) + "-" + std::to_string(i) + ",";
  auto ranges = parseRanges(header, 100000);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(5000u, ranges->size());
  EXPECT_EQ((ByteRange{4999, 1}), ranges->back());
}

TEST(ContentRange, FirstLastAndSize) {
  EXPECT_EQ("bytes 0-0/10", contentRange({0, 1}, 10));
  // The last position is inclusive: 7 + 3 - 1 = 9.
  EXPECT_EQ("bytes 7-9/10", contentRange({7, 3}, 10));
}

TEST(RandomBoundary, FreshHexEachTime) {
  std::string a = randomBoundary();
  std::string b = randomBoundary();
  EXPECT_EQ(60u, a.size());
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef"));
  EXPECT_NE(a, b);
}

// A piece is literal bytes followed by a slice of the file. Two ranges need three pieces, the last
// being the closing delimiter with no file data.
TEST(MultipartPieces, FramesEachRangeAndCountsTheWireLength) {
  HttpResponse response;
  response.pieces = multipartPieces({{0, 1}, {5, 3}}, "text/plain; charset=utf-8", 10, "XYZ");
  ASSERT_EQ(3u, response.pieceCount());
  std::vector<BodyPiece> pieces;
  BodyPiece scratch;
  for (std::size_t i = 0; i < response.pieceCount(); ++i) {
    pieces.push_back(response.pieceAt(i, scratch));
  }
  EXPECT_EQ(
      "--XYZ\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
      pieces[0].bytes);
  EXPECT_EQ(0, pieces[0].fileOffset);
  EXPECT_EQ(1, pieces[0].fileLength);
  // The leading CRLF ends the previous range's data, which is why the first piece has none.
  EXPECT_EQ(
      "\r\n--XYZ\r\nContent-Range: bytes 5-7/10\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\n",
      pieces[1].bytes);
  EXPECT_EQ(5, pieces[1].fileOffset);
  EXPECT_EQ(3, pieces[1].fileLength);
  EXPECT_EQ("\r\n--XYZ--\r\n", pieces[2].bytes);
  EXPECT_EQ(0, pieces[2].fileLength);
  // The 4 is the file data itself, 1 + 3 bytes, on top of the framing.
  EXPECT_EQ(static_cast<std::int64_t>(pieces[0].bytes.size() + pieces[1].bytes.size() +
                                      pieces[2].bytes.size()) +
                4,
            response.bodyLength());
}

}  // namespace
}  // namespace vexlin
