/*
 * Queues a tunnel's control messages: announce() and send() append to the outbox and wake next(),
 * which hands them out one at a time, oldest first.
 */
#include "tunnel.h"

#include "base/json_writer.h"

namespace vexlin::server {

void LiveTunnel::announce(std::string_view id, std::string_view preface) {
  JsonObjectWriter message;
  message.string("op", "stream").string("id", id);
  if (!preface.empty()) message.string("preface", preface);
  send(message.finish());
}

void LiveTunnel::send(std::string text) {
  outbox_.push_back(std::move(text));
  notifier_.notify();
}

Task<std::optional<std::string>> LiveTunnel::next() {
  // The scope's cancellation wakes the wait.
  auto wake = scope.onCancel([this] { notifier_.notify(); });
  while (outbox_.empty() && !scope.cancelled()) co_await notifier_.wait();
  // Tested before the queue is read, so messages still queued at cancellation are never handed
  // out.
  if (scope.cancelled()) co_return std::nullopt;
  std::string text = std::move(outbox_.front());
  outbox_.pop_front();
  co_return text;
}

}  // namespace vexlin::server
