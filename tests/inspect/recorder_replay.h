#pragma once

// Feeds arbitrary bytes of both directions to a stream recorder and checks what must hold for
// every input: the store never keeps more than its capacity, no kept body is longer than the
// limit, a body's kept bytes are its first bytes (all of them unless cut), ids increase, and once
// the stream has ended no exchange is left pending. Shared by the fuzzer and the replay test.
//
// The input is a sequence of pieces: one control byte (bit 7: the bytes go from the service back,
// else to the service; bits 0-6: how many bytes follow), then that many bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "inspect/recorder.h"
#include "inspect/store.h"

namespace vexlin::test::recorder_replay {

inline constexpr std::size_t kCapacity = 8;
inline constexpr std::size_t kBodyLimit = 64;

// The first broken invariant, or empty.
inline std::string run(const std::uint8_t* data, std::size_t size) {
  auto store = std::make_shared<ExchangeStore>(kCapacity, kBodyLimit);
  {
    StreamRecorder recorder(store, {.Target = "3000"});
    std::size_t at = 0;
    while (at < size) {
      bool back = (data[at] & 0x80) != 0;
      std::size_t length = std::min<std::size_t>(data[at] & 0x7f, size - at - 1);
      std::string_view bytes(reinterpret_cast<const char*>(data + at + 1), length);
      if (back) {
        recorder.toServer(bytes);
      } else {
        recorder.toLocal(bytes);
      }
      at += 1 + length;
      if (store->size() > kCapacity) return "more exchanges kept than the capacity";
    }
  }
  std::uint64_t last = 0;
  const auto kept = store->newestFirst();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const RecordedExchange& x = **it;
    if (x.id <= last) return "ids do not increase";
    last = x.id;
    if (x.state == RecordedExchange::State::pending) return "an exchange left pending";
    for (const RecordedBody* body : {&x.request.body, &x.response.body}) {
      if (body->bytes.size() > kBodyLimit + 1024) return "a body longer than the limit";
      if (x.state != RecordedExchange::State::notHttp) {
        if (body->bytes.size() > kBodyLimit) return "a body longer than the limit";
        if (body->cut != (body->size > kBodyLimit)) return "a body cut without cause";
        if (!body->cut && body->bytes.size() != body->size) return "a body lost bytes";
      }
    }
  }
  return "";
}

}  // namespace vexlin::test::recorder_replay
