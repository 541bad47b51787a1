/*
 * Converts between HTTP date text and Unix seconds, and decides from a request's headers whether
 * it proceeds, is not modified or fails, and whether its Range applies. Date text passes through
 * three parsers built on a shared cursor, whose fields are range-checked before they become a day
 * count; formatting runs the inverse calendar arithmetic. The precondition code treats empty
 * headers as absent and compares parsed dates with the modification time. No state is kept between
 * calls.
 */
#include "local/conditional.h"

#include <array>
#include <cstdio>

#include "base/text.h"

namespace vexlin {
namespace {

// Indexed from Sunday as 0. The formatter passes data() to %s, so entries here and in kMonths must
// stay null-terminated literals.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count towards the previous year, which puts the leap day at the end of
  // the computed year.
  year -= month <= 2;
  // The offset of 399 makes the division round down: year -1 gives era -1 and yearOfEra 399.
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Months count from March as 0, and (153 * m + 2) / 5 is the days before month m: 31 for April,
  // 61 for May.
  unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of daysFromCivil, with the same eras and March-based years.
Civil civilFromDays(std::int64_t days) {
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing by 365. On an era's last day, 146096 - 100
  // + 4 - 1 = 145999, which gives year 399 and not 400.
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned mp = (5 * dayOfYear + 2) / 153;
  unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February get back the year that the March-based count took from them.
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

bool isLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; toSeconds checks that first.
unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kLengths[month - 1];
}

// A cursor over a date text that consumes fixed pieces.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Consumes nothing on a mismatch, which lets oneOf try one name after another.
  bool literal(std::string_view piece) {
    if (!text_.starts_with(piece)) return false;
    text_.remove_prefix(piece.size());
    return true;
  }

  // Exactly `digits` decimal digits.
  std::optional<int> number(std::size_t digits) {
    if (text_.size() < digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = text_[i];
      if (c < '0' || c > '9') return std::nullopt;
      // Callers ask for at most four digits, so the value cannot overflow an int.
      value = value * 10 + (c - '0');
    }
    text_.remove_prefix(digits);
    return value;
  }

  // Gives the zero-based index of the first name that matches, so callers add 1 for a month.
  template <std::size_t N>
  std::optional<unsigned> oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }

  bool done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// toSeconds dereferences all three fields unchecked, so a Clock may go there only after readClock
// returned true.
struct Clock {
  std::optional<int> hour, minute, second;
};

bool readClock(Reader& in, Clock& clock) {
  clock.hour = in.number(2);
  if (!clock.hour || !in.literal(":")) return false;
  clock.minute = in.number(2);
  if (!clock.minute || !in.literal(":")) return false;
  clock.second = in.number(2);
  return clock.second.has_value();
}

std::optional<std::int64_t> toSeconds(std::int64_t year, unsigned month, int day,
                                      const Clock& clock) {
  // The month is tested before daysInMonth uses it as an index, and day < 1 before the cast to
  // unsigned.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month)) {
    return std::nullopt;
  }
  if (*clock.hour > 23 || *clock.minute > 59 || *clock.second > 59) return std::nullopt;
  // For 06 Nov 1994 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + *clock.hour * 3600 +
         *clock.minute * 60 + *clock.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseImfFixdate(std::string_view text) {
  Reader in(text);
  Clock clock;
  // The weekday must be a known name but is not compared with the date.
  if (!in.oneOf(kDays) || !in.literal(", ")) return std::nullopt;
  auto day = in.number(2);
  if (!day || !in.literal(" ")) return std::nullopt;
  auto month = in.oneOf(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  auto year = in.number(4);
  if (!year || !in.literal(" ") || !readClock(in, clock) || !in.literal(" GMT") || !in.done()) {
    return std::nullopt;
  }
  return toSeconds(*year, *month + 1, *day, clock);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 69 on is in the 1900s.
std::optional<std::int64_t> parseRfc850(std::string_view text) {
  Reader in(text);
  Clock clock;
  if (!in.oneOf(kLongDays) || !in.literal(", ")) return std::nullopt;
  auto day = in.number(2);
  if (!day || !in.literal("-")) return std::nullopt;
  auto month = in.oneOf(kMonths);
  if (!month || !in.literal("-")) return std::nullopt;
  auto year = in.number(2);
  if (!year || !in.literal(" ") || !readClock(in, clock) || !in.literal(" GMT") || !in.done()) {
    return std::nullopt;
  }
  // 94 becomes 1994 and 68 becomes 2068.
  return toSeconds(*year + (*year >= 69 ? 1900 : 2000), *month + 1, *day, clock);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parseAsctime(std::string_view text) {
  Reader in(text);
  Clock clock;
  if (!in.oneOf(kDays) || !in.literal(" ")) return std::nullopt;
  auto month = in.oneOf(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  std::optional<int> day;
  // A second space pads a one-digit day, as in "Nov  6"; otherwise two digits are required.
  if (in.literal(" ")) {
    day = in.number(1);
  } else {
    day = in.number(2);
  }
  if (!day || !in.literal(" ") || !readClock(in, clock) || !in.literal(" ")) return std::nullopt;
  auto year = in.number(4);
  if (!year || !in.done()) return std::nullopt;
  return toSeconds(*year, *month + 1, *day, clock);
}

// Skips one entity tag ("xyzzy" or W/"xyzzy") at the start of text; false when there is none.
bool skipEntityTag(std::string_view& text) {
  std::size_t start = text.starts_with("W/") ? 2 : 0;
  // The length check covers both quotes and must precede the index into text.
  if (text.size() < start + 2 || text[start] != '"') return false;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    // Spaces, control characters and DEL end the scan as malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return false;
}

// Whether a list of entity tags holds "*", the one member that matches a representation without
// an entity tag. Scanning stops at the first malformed member.
bool listHoldsStar(std::string_view list) {
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) return false;
    // Empty members are skipped, so ", ,*" still reaches the star.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // Only an unquoted star counts; "*" in quotes is skipped as an ordinary tag.
    if (list.front() == '*') return true;
    if (!skipEntityTag(list)) return false;
  }
}

bool isGetOrHead(const HttpRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// A non-empty header value, as the empty value counts as absent.
std::optional<std::string_view> present(const HttpRequest& request, std::string_view name) {
  // The returned view points into the request's headers and is valid only while they are
  // unchanged.
  auto value = request.header(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secondOfDay = unixSeconds % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 becomes day -1, second
  // 86399, that is 23:59:59 on 1969-12-31.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  Civil date = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  std::int64_t weekday = ((days % 7) + 7 + 4) % 7;
  char text[64];
  std::snprintf(
      text, sizeof text, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT",
      kDays[static_cast<std::size_t>(weekday)].data(), date.day, kMonths[date.month - 1].data(),
      static_cast<long long>(date.year), static_cast<long long>(secondOfDay / 3600),
      static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
  return text;
}

// Each attempt starts its own Reader on the full text, so a failed one leaves nothing behind.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  if (auto seconds = parseImfFixdate(text)) return seconds;
  if (auto seconds = parseRfc850(text)) return seconds;
  return parseAsctime(text);
}

bool notModifiedSince(const HttpRequest& request, ModTime modified) {
  if (!isGetOrHead(request) || !modified) return false;
  auto header = present(request, "If-Modified-Since");
  if (!header) return false;
  auto since = parseHttpDate(*header);
  // Equal times count as not modified; an unreadable date gives false, as if the header were
  // absent.
  return since && *modified <= *since;
}

PreconditionResult evaluatePreconditions(const HttpRequest& request, ModTime modified) {
  PreconditionResult result;
  // A present If-Match hides If-Unmodified-Since, even when it passes.
  if (auto ifMatch = present(request, "If-Match")) {
    if (!listHoldsStar(*ifMatch)) {
      result.outcome = Precondition::kFailed;
      return result;
    }
  } else if (auto ifUnmodified = present(request, "If-Unmodified-Since");
             ifUnmodified && modified) {
    auto since = parseHttpDate(*ifUnmodified);
    // An unreadable date or an equal time lets the request go on.
    if (since && *modified > *since) {
      result.outcome = Precondition::kFailed;
      return result;
    }
  }
  // A present If-None-Match without a star also keeps If-Modified-Since from being looked at.
  if (auto ifNoneMatch = present(request, "If-None-Match")) {
    if (listHoldsStar(*ifNoneMatch)) {
      result.outcome = isGetOrHead(request) ? Precondition::kNotModified : Precondition::kFailed;
      return result;
    }
  } else if (notModifiedSince(request, modified)) {
    result.outcome = Precondition::kNotModified;
    return result;
  }
  if (!present(request, "Range")) return result;
  auto ifRange = present(request, "If-Range");
  if (!ifRange) {
    result.honourRange = true;
    return result;
  }
  auto date = parseHttpDate(*ifRange);
  // An entity tag does not parse as a date, so it leaves the Range unapplied.
  result.honourRange = date && modified && *date == *modified;
  return result;
}

}  // namespace vexlin
