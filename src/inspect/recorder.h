#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "inspect/store.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// Records the HTTP/1.1 exchanges of one stream from its bytes, as they pass: requests from the
// bytes given to the local service, responses from the bytes it sends back, paired in order
// (keep-alive and pipelining), chunked bodies decoded, each exchange in the store as soon as its
// request head is complete. After a switch of protocols (101, or a successful CONNECT) the stream
// is left alone; bytes that do not parse mark the stream "not HTTP" and end the observing. The
// end of the stream (the destructor) completes a response that runs to the end of the stream and
// marks the requests left unanswered.
class StreamRecorder : public StreamObserver {
 public:
  // The tunnel's name and its local target (kept for replays) go with every exchange. replayOf > 0
  // marks every exchange as a replay of that one.
  StreamRecorder(std::shared_ptr<ExchangeStore> store, const Tunnel& tunnel,
                 std::uint64_t replayOf = 0);
  ~StreamRecorder() override;

  bool toLocal(std::string_view bytes) override;
  bool toServer(std::string_view bytes) override;

  // False once nothing more is observed (not HTTP, upgraded, or ended).
  bool observing() const;
  // Requests whose response is not complete yet.
  std::size_t awaiting() const;
  // Ends observing: the requests still waiting for their answers are marked failed, with error.
  void abandon(const std::string& error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlin
