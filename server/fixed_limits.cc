/*
 * Builds a Limits from a comma-separated list, starting from a copy of the base. Counts are parsed
 * in the loop itself, durations by parseDuration once the name has led to a member. The first bad
 * item ends the parse with an error, so the caller gets no half-changed set.
 */
#include "fixed_limits.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace vexlin::server {
namespace {

std::optional<Limits::Duration> parseDuration(std::string_view text) {
  std::size_t unit = text.find_first_not_of("0123456789");
  // Zero means no leading digit, as in "-5s"; npos means no suffix, or empty text.
  if (unit == 0 || unit == std::string_view::npos) return std::nullopt;
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + unit, count);
  // Digits alone can still overflow the 64-bit count.
  if (ec != std::errc() || end != text.data() + unit) return std::nullopt;
  std::string_view suffix = text.substr(unit);
  if (suffix == "ms") return std::chrono::milliseconds(count);
  if (suffix == "s") return std::chrono::seconds(count);
  return std::nullopt;
}

}  // namespace

Result<Limits> parseLimits(std::string_view text, Limits base) {
  Limits limits = base;
  // Items apply in order, so a repeated name keeps its last value.
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // A trailing comma is accepted, as nothing is left to loop on; an empty item before another
    // comma fails as an unknown name.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::size_t equals = item.find('=');
    std::string_view name = item.substr(0, equals);
    // Without "=" the value is empty, which both parsers refuse.
    std::string_view value = equals == std::string_view::npos ? "" : item.substr(equals + 1);
    if (name == "controlMessage" || name == "passwordChecks" || name == "metricsScrapes") {
      std::size_t count = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
      // from_chars stops at the first non-digit: "8x" yields 8, and only the end check refuses it.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return fail("limit " + std::string(name) + ": not a count: \"" + std::string(value) + "\"");
      (name == "controlMessage"   ? limits.controlMessage
       : name == "passwordChecks" ? limits.passwordChecks
                                  : limits.metrics.scrapes) = count;
      continue;
    }
    struct Named {
      std::string_view name;
      Limits::Duration Limits::*member;
    };
    static constexpr Named kDurations[] = {
        {"answer", &Limits::answer},
        {"handshake", &Limits::handshake},
        {"dataCloseAnswer", &Limits::dataCloseAnswer},
        {"openRequest", &Limits::openRequest},
        {"idle", &Limits::idle},
        {"shutdownCloseAnswer", &Limits::shutdownCloseAnswer},
        {"shutdownUnwind", &Limits::shutdownUnwind},
    };
    const Named* found = nullptr;
    for (const Named& named : kDurations)
      if (named.name == name) found = &named;
    Limits::Duration* member = found ? &(limits.*(found->member)) : nullptr;
    // These sit in the nested MetricsLimits, out of reach of the table's pointers to members of
    // Limits.
    if (name == "metricsHead") member = &limits.metrics.head;
    if (name == "metricsAnswer") member = &limits.metrics.answer;
    if (name == "metricsSpacing") member = &limits.metrics.spacing;
    if (!member) return fail("no limit named \"" + std::string(name) + "\"");
    std::optional<Limits::Duration> duration = parseDuration(value);
    if (!duration)
      return fail("limit " + std::string(name) + ": not a duration (like 250ms or 2s): \"" +
                  std::string(value) + "\"");
    *member = *duration;
  }
  return limits;
}

}  // namespace vexlin::server
