#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlin {

// Bytes of a body kept for display: the first `limit` of them, and how many there were.
struct RecordedBody {
  std::string bytes;
  std::uint64_t size = 0;  // the whole body, decoded from chunks
  bool cut = false;        // bytes holds only the first part

  // Keeps what fits under limit and counts the rest.
  void append(std::string_view more, std::size_t limit);
};

// One message head and its body as they went through a stream.
struct RecordedMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  RecordedBody body;
  bool chunked = false;  // sent with Transfer-Encoding: chunked (the body is kept decoded)
};

// One request and its answer, as the inspector shows them.
struct RecordedExchange {
  // What became of the exchange.
  enum class State { pending, complete, upgraded, noResponse, notHttp, failed };

  std::uint64_t id = 0;      // given by the store, increasing
  std::uint64_t stream = 0;  // exchanges of one connection share it
  std::string tunnel;        // the tunnel's name as the client knows it; empty when it has none
  std::string target;        // the tunnel's local target, which a replay is sent to
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point startedSteady;
  std::chrono::microseconds duration{0};  // first request byte to last response byte

  std::string method;     // empty when the stream was not HTTP
  std::string path;       // the request target as sent
  unsigned version = 11;  // 10 or 11
  RecordedMessage request;
  unsigned status = 0;  // 0 until a response head has come
  std::string reason;
  RecordedMessage response;

  State state = State::pending;
  std::uint64_t replayOf = 0;  // > 0: sent again by the inspector from that exchange
  std::string error;           // why a replay failed, or what was not HTTP
  bool stored = false;         // still held by the store (dropped ones are no longer shown)
};

const char* stateName(RecordedExchange::State state);

}  // namespace vexlin
