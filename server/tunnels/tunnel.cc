/*
 * Holds the messages waiting for a tunnel's client: announcements and other texts join one outbox,
 * which next() empties in order, while queued_ keeps the bytes still waiting.
 */
#include "tunnels/tunnel.h"

#include <algorithm>

#include "net/messages.h"

namespace vexlin::server {

bool LiveTunnel::roomFor(std::size_t prefaceBytes) const {
  // Zero means no limit. With maxQueued 1000 and 900 queued, frame and preface may take 100
  // together. queue() doesn't check this, so callers ask first.
  return maxQueued == 0 || queued_ + kStreamMessageFrame + prefaceBytes <= maxQueued;
}

void LiveTunnel::announce(std::string_view id, std::string_view preface) {
  queue(Outgoing{streamMessage(id, preface), std::string(id)});
}

void LiveTunnel::withdraw(std::string_view id) {
  auto it = std::find_if(outbox_.begin(), outbox_.end(),
                         [id](const Outgoing& message) { return message.streamId == id; });
  if (it == outbox_.end()) return;  // on its way to the client already
  queued_ -= it->text.size();
  outbox_.erase(it);
}

void LiveTunnel::send(std::string text) { queue(Outgoing{std::move(text), {}}); }

void LiveTunnel::queue(Outgoing message) {
  queued_ += message.text.size();
  outbox_.push_back(std::move(message));
  notifier_.notify();
}

Task<std::optional<std::string>> LiveTunnel::next() {
  // The scope's cancellation wakes the wait.
  auto wake = scope.onCancel([this] { notifier_.notify(); });
  while (outbox_.empty() && !scope.cancelled()) co_await notifier_.wait();
  // Cancellation wins over a filled outbox: messages still queued are not handed out.
  if (scope.cancelled()) co_return std::nullopt;
  std::string text = std::move(outbox_.front().text);
  outbox_.pop_front();
  queued_ -= text.size();
  co_return text;
}

}  // namespace vexlin::server
