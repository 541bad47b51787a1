/*
 * Checks HTTP date conversion and the evaluation of conditional request headers without touching a
 * file. The date tests pin literal pairs of seconds and text. The precondition tests build a
 * request in memory, pass it in with a modification time and compare the outcome and the range
 * flag. Because the header dates there are made with formatHttpDate, a fault in date formatting
 * also shows up as precondition failures.
 */
#include <gtest/gtest.h>

#include "local/conditional.h"

namespace vexlin {
namespace {

// The precondition tests use this as the file's modification time, and the header dates lie at it
// or one second to either side.
constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdate) {
  // The pairs sit at edges: the second before the epoch, a leap day in a century year, and the
  // last second that a four-digit year can hold.
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {kNov6, "Sun, 06 Nov 1994 08:49:37 GMT"},        {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},    {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, formatHttpDate(c.seconds)) << c.seconds;
    EXPECT_EQ(c.seconds, parseHttpDate(c.text)) << c.text;
  }
}

// The two-digit years cover both centuries: 94 is read as 1994 and 10 as 2010. In the form without
// a comma a one-digit day is padded with a space, so Nov 6 and Nov 10 are both tried.
TEST(HttpDate, ParsesTheThreeFormsAndRefusesOthers) {
  EXPECT_EQ(kNov6, parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_EQ(kNov6, parseHttpDate("Sun Nov  6 08:49:37 1994"));
  EXPECT_EQ(kNov6 + 86400 * 4, parseHttpDate("Thu Nov 10 08:49:37 1994"));
  EXPECT_EQ(1262304000, parseHttpDate("Friday, 01-Jan-10 00:00:00 GMT"));
  // Each text is off in one respect, such as a one-digit day, a trailing space, hour 24, minute 60
  // or a day that February lacks. Parsing must therefore match the whole text and check ranges.
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "784111777"}) {
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
  }
}

HttpRequest requestWith(std::string method,
                        std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = "/f";
  request.headers = std::move(headers);
  return request;
}

TEST(Preconditions, EvaluatedInOrder) {
  // One second is the smallest step an HTTP date can express, so these three values test the
  // comparisons exactly at their boundary.
  const std::string same = formatHttpDate(kNov6);
  const std::string earlier = formatHttpDate(kNov6 - 1);
  const std::string later = formatHttpDate(kNov6 + 1);
  using P = Precondition;
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    P outcome;
    // Whether a Range header is still to be obeyed. It is false when there is no Range, and also
    // when If-Range names a tag or a date other than the file's. Even a later date does not count
    // as a match.
    bool range;
  } cases[] = {
      {"no conditions", "GET", {}, P::kProceed, false},
      {"If-Match star", "GET", {{"If-Match", "*"}}, P::kProceed, false},
      {"If-Match tag then star", "GET", {{"If-Match", "\"a\", *"}}, P::kProceed, false},
      {"If-Match tag", "GET", {{"If-Match", "\"a\""}}, P::kFailed, false},
      {"If-Match wins over If-Unmodified-Since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}},
       P::kProceed,
       false},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", earlier}}, P::kFailed, false},
      {"If-Unmodified-Since same", "GET", {{"If-Unmodified-Since", same}}, P::kProceed, false},
      {"If-Unmodified-Since unparsable",
       "GET",
       {{"If-Unmodified-Since", "soon"}},
       P::kProceed,
       false},
      {"failed If-Match before If-None-Match",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       P::kFailed,
       false},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, P::kNotModified, false},
      {"If-None-Match star HEAD", "HEAD", {{"If-None-Match", "*"}}, P::kNotModified, false},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, P::kFailed, false},
      {"If-None-Match tag", "GET", {{"If-None-Match", "W/\"a\", \"b\""}}, P::kProceed, false},
      {"If-None-Match present hides If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", later}},
       P::kProceed,
       false},
      {"If-Modified-Since same", "GET", {{"If-Modified-Since", same}}, P::kNotModified, false},
      {"If-Modified-Since later", "HEAD", {{"If-Modified-Since", later}}, P::kNotModified, false},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlier}}, P::kProceed, false},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", same}}, P::kProceed, false},
      {"Range", "GET", {{"Range", "bytes=0-0"}}, P::kProceed, true},
      {"If-Range same date",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", same}},
       P::kProceed,
       true},
      {"If-Range other date",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", later}},
       P::kProceed,
       false},
      {"If-Range entity tag",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"a\""}},
       P::kProceed,
       false},
      {"Range with If-Modified-Since earlier",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Modified-Since", earlier}},
       P::kProceed,
       true},
  };
  for (const Case& c : cases) {
    // With no entity tag to compare, a named tag in If-Match fails and one in If-None-Match
    // proceeds, while a star matches in both.
    PreconditionResult result = evaluatePreconditions(requestWith(c.method, c.headers), kNov6);
    EXPECT_EQ(c.outcome, result.outcome) << c.name;
    EXPECT_EQ(c.range, result.honourRange) << c.name;
  }
}

TEST(Preconditions, UnknownModificationTimeIgnoresDates) {
  std::string date = formatHttpDate(kNov6);
  auto request = requestWith("GET", {{"If-Unmodified-Since", date}, {"If-Modified-Since", date}});
  EXPECT_EQ(Precondition::kProceed, evaluatePreconditions(request, std::nullopt).outcome);
  EXPECT_FALSE(notModifiedSince(request, std::nullopt));
  // The same request with a known time gives true, which shows that the false above comes from the
  // missing time and not from the header.
  EXPECT_TRUE(notModifiedSince(request, kNov6));
}

}  // namespace
}  // namespace vexlin
