// The directory share's reading of a request: the request target, its path cleaned beneath the
// shared root, the Range header and the preconditions. The input is split at line feeds: the
// request target, the file's size, its modification time (decimal seconds), the method, then
// header lines "Name:value". Besides not crashing:
//   - a cleaned path is rooted, holds no "." or ".." element, and cleans to itself;
//   - the name opened beneath the root never climbs out of it;
//   - every satisfiable range lies inside the file;
//   - a Range header is honoured only when the request goes ahead;
//   - an HTTP date read back from its written form is the same second.
#include <string>

#include "fields.h"
#include "local/conditional.h"
#include "local/exchange.h"
#include "local/paths.h"
#include "local/ranges.h"

using vexlin::fuzz::require;

namespace {

// A bounded decimal number: the digits at the front of text, at most 15 of them.
std::int64_t number(std::string_view text) {
  std::int64_t value = 0;
  for (std::size_t i = 0; i < text.size() && i < 15 && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// Whether path is made of plain names only: no empty, "." or ".." element.
bool plainElements(std::string_view path) {
  for (std::string_view element : vexlin::fuzz::split(path, '/'))
    if (element.empty() || element == "." || element == "..") return false;
  return true;
}

void checkPath(std::string_view target) {
  const std::string raw(target);
  require(vexlin::cleanPath(vexlin::cleanPath(raw)) == vexlin::cleanPath(raw),
          "a cleaned path cleans to itself");

  auto request = vexlin::parseRequestTarget(target);
  if (!request) return;
  require(request->path.starts_with('/'), "a request path is rooted");
  const std::string clean = vexlin::cleanPath(request->path);
  require(clean.starts_with('/'), "a cleaned request path is rooted");
  require(clean == "/" || plainElements(std::string_view(clean).substr(1)),
          "a cleaned request path holds only plain names");

  auto relative = vexlin::relativeToRoot(clean);
  if (!relative) {
    require(clean.find('\0') != std::string::npos,
            "only a name with a NUL has no place below the root");
    return;
  }
  require(*relative == "." || (!relative->starts_with('/') && plainElements(*relative)),
          "the name opened beneath the root never leaves it");
}

void checkRanges(std::string_view header, std::int64_t size) {
  auto ranges = vexlin::parseRanges(header, size);
  if (!ranges) {
    require(!vexlin::rangeErrorText(ranges.error()).empty(), "a range error says why");
    return;
  }
  for (const vexlin::ByteRange& range : *ranges) {
    require(range.start >= 0 && range.length > 0 && range.start + range.length <= size,
            "a satisfiable range lies inside the file");
    require(vexlin::contentRange(range, size) ==
                "bytes " + std::to_string(range.start) + "-" +
                    std::to_string(range.start + range.length - 1) + "/" + std::to_string(size),
            "Content-Range names the range's first and last byte");
  }
}

void checkDate(std::string_view text) {
  auto seconds = vexlin::parseHttpDate(text);
  // Years 1 to 9999 have a four-digit written form.
  if (!seconds || *seconds < -62135596800 || *seconds > 253402300799) return;
  auto again = vexlin::parseHttpDate(vexlin::formatHttpDate(*seconds));
  require(again && *again == *seconds, "a written HTTP date reads back as the same second");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = vexlin::fuzz::split(vexlin::fuzz::text(data, size), '\n');
  auto field = [&lines](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };

  checkPath(field(0));
  const std::int64_t fileSize = number(field(1));
  const std::int64_t modifiedSeconds = number(field(2));

  vexlin::HttpRequest request;
  request.target = std::string(field(0));
  request.method = std::string(field(3));
  for (std::size_t i = 4; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(line.substr(colon + 1)));
    checkDate(line.substr(colon + 1));
  }

  if (auto range = request.header("Range")) checkRanges(*range, fileSize);

  const vexlin::ModTime modified =
      modifiedSeconds > 0 ? vexlin::ModTime(modifiedSeconds) : vexlin::ModTime();
  vexlin::PreconditionResult result = vexlin::evaluatePreconditions(request, modified);
  if (result.honourRange) {
    require(result.outcome == vexlin::Precondition::kProceed && request.header("Range"),
            "a Range header is honoured only when the request goes ahead");
  }
  return 0;
}
