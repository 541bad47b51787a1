/*
 * Writes recorded exchanges as JSON for the API and the event feed. summary() fills the fields
 * common to list, feed and detail, so the three stay alike, and the detail adds both messages
 * through messageJson(). Whether a body goes out as text or as base64 is decided by isText().
 */
#include "inspect/json.h"

#include <chrono>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace vexlin {
namespace {

std::string boolean(bool value) { return value ? "true" : "false"; }

void summary(JsonObjectWriter& out, const RecordedExchange& exchange) {
  // The wall clock start, not startedSteady, since the page turns it into a time of day.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(exchange.started.time_since_epoch());
  out.raw("id", std::to_string(exchange.id))
      .raw("stream", std::to_string(exchange.stream))
      .raw("time", std::to_string(millis.count()))
      .string("method", exchange.method)
      .string("path", exchange.path)
      .raw("version", std::to_string(exchange.version))
      .raw("status", std::to_string(exchange.status))
      .string("reason", exchange.reason)
      .string("state", stateName(exchange.state))
      .raw("durationUs", std::to_string(exchange.duration.count()))
      .raw("requestSize", std::to_string(exchange.request.body.size))
      .raw("requestCut", boolean(exchange.request.body.cut))
      .raw("responseSize", std::to_string(exchange.response.body.size))
      .raw("responseCut", boolean(exchange.response.body.cut))
      .raw("replayOf", std::to_string(exchange.replayOf))
      .string("error", exchange.error)
      .string("tunnel", exchange.tunnel)
      .string("target", exchange.target);
}

std::string messageJson(const RecordedMessage& message) {
  std::string headers = "[";
  for (const auto& [name, value] : message.headers) {
    // Size 1 is the opening bracket alone, so no comma goes before the first header.
    if (headers.size() > 1) headers += ',';
    headers += '[';
    appendJsonString(headers, name);
    headers += ',';
    appendJsonString(headers, value);
    headers += ']';
  }
  headers += ']';
  JsonObjectWriter out;
  out.raw("headers", headers);
  const RecordedBody& body = message.body;
  std::size_t textLength = 0;
  if (isText(body.bytes, body.cut, &textLength)) {
    // Only whole characters go out; a tail split by the limit is left off, while "size" below
    // still counts the whole body.
    out.string("body", std::string_view(body.bytes).substr(0, textLength));
  } else {
    out.string("bodyBase64", base64Encode(body.bytes));
  }
  out.raw("size", std::to_string(body.size))
      .raw("cut", boolean(body.cut))
      .raw("chunked", boolean(message.chunked));
  return out.finish();
}

}  // namespace

bool isText(const std::string& bytes, bool cut, std::size_t* textLength) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // NUL is valid UTF-8, so it has to be turned away separately.
    if (bytes[i] == '\0') return false;
    std::size_t n = utf8SequenceLength(bytes, i);
    // For example, "aé" cut to the bytes 61 C3 stops at i = 1 with one byte left and a lead byte
    // of at least C2, so it is text of length 1; without cut the same bytes are refused.
    if (n == 0) {
      // A character cut in two by the limit.
      if (cut && bytes.size() - i < 4 && static_cast<unsigned char>(bytes[i]) >= 0xC2) break;
      return false;
    }
    i += n;
  }
  *textLength = i;
  return true;
}

std::string exchangeSummaryJson(const RecordedExchange& exchange) {
  JsonObjectWriter out;
  summary(out, exchange);
  return out.finish();
}

std::string exchangeDetailJson(const RecordedExchange& exchange) {
  JsonObjectWriter out;
  summary(out, exchange);
  out.raw("request", messageJson(exchange.request));
  out.raw("response", messageJson(exchange.response));
  return out.finish();
}

std::string exchangeListJson(const std::vector<std::shared_ptr<const RecordedExchange>>& list) {
  std::string out = "[";
  for (const auto& exchange : list) {
    if (out.size() > 1) out += ',';
    out += exchangeSummaryJson(*exchange);
  }
  out += ']';
  return out;
}

}  // namespace vexlin
