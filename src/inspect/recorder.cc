#include "inspect/recorder.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <deque>
#include <optional>

namespace vexlin {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using State = RecordedExchange::State;

// A message head is refused beyond this size, like the loopback servers refuse one.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// Bytes held while they cannot be parsed yet (an unfinished head or chunk line, or what a client
// sent after asking to switch protocols): beyond this the stream is no longer observed.
constexpr std::size_t kHeldLimit = 2 * kHeadLimit;
// Requests sent ahead of their answers that are followed; a client that sends more is no longer
// observed, so that memory stays bounded.
constexpr std::size_t kAwaitingLimit = 128;
// Bytes shown of what did not parse.
constexpr std::size_t kNotHttpPreview = 1024;

// Parses one message, keeping its head as it was sent (fields in their order and spelling) and
// the first bytes of its body, decoded from chunks, without building the parser's own field
// table.
template <bool isRequest>
class MessageParser : public http::basic_parser<isRequest> {
 public:
  explicit MessageParser(std::size_t bodyLimit) : bodyLimit_(bodyLimit) {
    this->header_limit(kHeadLimit);
    this->body_limit(boost::none);
    this->eager(true);
    message.headers.reserve(16);  // one allocation for a usual head, not one per doubling
  }

  http::verb verb = http::verb::unknown;
  std::string method;
  std::string target;
  unsigned status = 0;
  std::string reason;
  unsigned version = 11;
  RecordedMessage message;

 private:
  void on_request_impl(http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version, error_code&) override {
    verb = method;
    this->method.assign(methodText.data(), methodText.size());
    this->target.assign(target.data(), target.size());
    this->version = static_cast<unsigned>(version);
  }
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        error_code&) override {
    status = static_cast<unsigned>(code);
    this->reason.assign(reason.data(), reason.size());
    this->version = static_cast<unsigned>(version);
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    message.headers.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    message.body.append({body.data(), body.size()}, bodyLimit_);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    message.body.append({body.data(), body.size()}, bodyLimit_);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::size_t bodyLimit_;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// A request whose answer is still to come.
struct Awaiting {
  std::shared_ptr<RecordedExchange> exchange;
  bool head = false;     // the answer has no body
  bool connect = false;  // a 2xx answer turns the stream into a tunnel
  bool upgrade = false;  // the client asked to switch protocols
};

}  // namespace

struct StreamRecorder::Impl {
  std::shared_ptr<ExchangeStore> store;
  std::string tunnel;
  std::string target;
  std::uint64_t replayOf = 0;
  std::uint64_t stream = 0;
  bool stopped = false;

  std::optional<RequestParser> request;
  std::string requestHeld;
  std::shared_ptr<RecordedExchange> requestExchange;  // whose request is being parsed
  std::chrono::system_clock::time_point requestWall;
  Clock::time_point requestSteady;
  // After a request that asks to switch protocols, what the client sends next is held until the
  // answer says whether it is HTTP.
  bool paused = false;

  std::optional<ResponseParser> response;
  std::string responseHeld;
  bool responseHead = false;
  std::deque<Awaiting> awaiting;

  // Feeds bytes (after what is held) to the parser made by start, calling step after each put;
  // keeps what the parser could not take yet. False when parsing failed (then stopped).
  template <class Parser, class Start, class Step>
  bool feed(std::optional<Parser>& parser, std::string& held, std::string_view bytes,
            bool isRequest, Start start, Step step) {
    std::string_view data = bytes;
    if (!held.empty()) {
      held.append(bytes);
      data = held;
    }
    while (!data.empty() && !stopped && !(isRequest && paused)) {
      if (!parser && !start(data)) break;
      error_code ec;
      std::size_t used = parser->put(boost::asio::buffer(data.data(), data.size()), ec);
      if (ec && ec != http::error::need_more) {
        // Copied first: what is held goes away with the parsing.
        std::string shown(data.substr(0, kNotHttpPreview));
        notHttp(isRequest, ec.message(), shown);
        return false;
      }
      // The parser may take part of the bytes and still need more.
      data.remove_prefix(used);
      step();
      if (ec || used == 0) break;
    }
    if (stopped) return false;
    // While paused, the bytes after a request to switch protocols are held whole: they are
    // parsed only if the answer refuses the switch.
    std::string rest(data);
    held = std::move(rest);
    if (held.size() > kHeldLimit) {
      stopped = true;
      finishAwaiting(State::noResponse);
    }
    return !stopped;
  }

  bool requestBytes(std::string_view bytes) {
    if (stopped) return false;
    return feed(
        request, requestHeld, bytes, true,
        [this](std::string_view) {
          request.emplace(store->bodyLimit());
          requestWall = std::chrono::system_clock::now();
          requestSteady = Clock::now();
          return true;
        },
        [this] { requestStep(); });
  }

  void requestStep() {
    if (request->is_header_done() && !requestExchange) requestHead();
    if (stopped || !request->is_done()) return;
    requestExchange->request.body = std::move(request->message.body);
    auto exchange = std::move(requestExchange);
    request.reset();
    store->changed(*exchange);
  }

  void requestHead() {
    RecordedExchange exchange;
    exchange.stream = stream;
    exchange.tunnel = tunnel;
    exchange.target = target;
    exchange.replayOf = replayOf;
    exchange.started = requestWall;
    exchange.startedSteady = requestSteady;
    exchange.method = std::move(request->method);
    exchange.path = std::move(request->target);
    exchange.version = request->version;
    exchange.request.headers = std::move(request->message.headers);
    exchange.request.chunked = request->chunked();
    requestExchange = store->add(std::move(exchange));
    bool connect = request->verb == http::verb::connect;
    bool upgrade = request->upgrade();
    awaiting.push_back(
        Awaiting{requestExchange, request->verb == http::verb::head, connect, upgrade});
    if (connect || upgrade) paused = true;
    if (awaiting.size() > kAwaitingLimit) {
      stopped = true;
      finishAwaiting(State::noResponse);
    }
  }

  bool responseBytes(std::string_view bytes) {
    if (stopped) return false;
    return feed(
        response, responseHeld, bytes, false,
        [this](std::string_view data) {
          if (awaiting.empty()) {
            notHttp(false, "a response without a request", data);
            return false;
          }
          response.emplace(store->bodyLimit());
          response->skip(awaiting.front().head);
          responseHead = false;
          return true;
        },
        [this] { responseStep(); });
  }

  void responseStep() {
    if (!response->is_header_done()) return;
    Awaiting& front = awaiting.front();
    unsigned status = response->status;
    if (!responseHead) {
      responseHead = true;
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer (100 Continue): the real one follows.
        response.reset();
        return;
      }
      RecordedExchange& exchange = *front.exchange;
      exchange.status = status;
      exchange.reason = std::move(response->reason);
      exchange.response.headers = std::move(response->message.headers);
      exchange.response.chunked = response->chunked();
      if (status == 101 || (front.connect && status >= 200 && status < 300)) {
        exchange.state = State::upgraded;
        exchange.duration = since(exchange);
        store->changed(exchange);
        awaiting.pop_front();
        stopped = true;
        finishAwaiting(State::noResponse);
        return;
      }
      store->changed(exchange);
    }
    if (!response->is_done()) return;
    completeResponse();
  }

  void completeResponse() {
    Awaiting front = std::move(awaiting.front());
    awaiting.pop_front();
    RecordedExchange& exchange = *front.exchange;
    exchange.response.body = std::move(response->message.body);
    exchange.state = State::complete;
    exchange.duration = since(exchange);
    response.reset();
    store->changed(exchange);
    if (paused && (front.connect || front.upgrade)) {
      // Refused: the client goes on speaking HTTP, and what it sent meanwhile is parsed now.
      paused = false;
      std::string held = std::move(requestHeld);
      requestHeld.clear();
      if (!held.empty()) requestBytes(held);
    }
  }

  static std::chrono::microseconds since(const RecordedExchange& exchange) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                 exchange.startedSteady);
  }

  // The bytes at data did not parse: the exchange they belong to (or a new entry) is marked,
  // and the stream is no longer observed.
  void notHttp(bool isRequest, const std::string& reason, std::string_view data) {
    std::shared_ptr<RecordedExchange> marked =
        isRequest ? requestExchange : (awaiting.empty() ? nullptr : awaiting.front().exchange);
    finishAwaiting(State::noResponse);
    stopped = true;
    if (!marked) {
      RecordedExchange exchange;
      exchange.stream = stream;
      exchange.tunnel = tunnel;
      exchange.target = target;
      exchange.replayOf = replayOf;
      exchange.started = std::chrono::system_clock::now();
      exchange.startedSteady = Clock::now();
      exchange.state = State::notHttp;
      marked = store->add(std::move(exchange));
    }
    marked->state = State::notHttp;
    marked->error = (isRequest ? "request: " : "response: ") + reason;
    RecordedBody& shown = isRequest ? marked->request.body : marked->response.body;
    shown.append(data.substr(0, kNotHttpPreview), kNotHttpPreview);
    marked->duration = since(*marked);
    store->changed(*marked);
  }

  // Marks every request still waiting for its answer.
  void finishAwaiting(State state) {
    for (auto& waiting : awaiting) {
      RecordedExchange& exchange = *waiting.exchange;
      exchange.state = state;
      exchange.duration = since(exchange);
      store->changed(exchange);
    }
    awaiting.clear();
    request.reset();
    response.reset();
    requestHeld.clear();
    responseHeld.clear();
    requestExchange.reset();
  }

  // The stream ended: a response that runs to the end of the stream is complete now.
  void end() {
    if (stopped) return;
    stopped = true;
    if (response && responseHead && !awaiting.empty()) {
      error_code ec;
      response->put_eof(ec);
      if (!ec && response->is_done()) completeResponse();
    } else if (!responseHeld.empty() && !awaiting.empty()) {
      // An answer that never became a complete head: what came was not HTTP.
      std::string shown = responseHeld.substr(0, kNotHttpPreview);
      notHttp(false, "the stream ended inside the response head", shown);
      return;
    }
    finishAwaiting(State::noResponse);
  }
};

StreamRecorder::StreamRecorder(std::shared_ptr<ExchangeStore> store, const Tunnel& tunnel,
                               std::uint64_t replayOf)
    : impl_(std::make_unique<Impl>()) {
  impl_->stream = store->nextStream();
  impl_->store = std::move(store);
  impl_->tunnel = tunnel.Name;
  impl_->target = tunnel.Target;
  impl_->replayOf = replayOf;
}

StreamRecorder::~StreamRecorder() { impl_->end(); }

bool StreamRecorder::toLocal(std::string_view bytes) { return impl_->requestBytes(bytes); }

bool StreamRecorder::toServer(std::string_view bytes) { return impl_->responseBytes(bytes); }

bool StreamRecorder::observing() const { return !impl_->stopped; }

std::size_t StreamRecorder::awaiting() const { return impl_->awaiting.size(); }

void StreamRecorder::abandon(const std::string& error) {
  for (auto& waiting : impl_->awaiting) waiting.exchange->error = error;
  impl_->finishAwaiting(State::failed);
  impl_->stopped = true;
}

}  // namespace vexlin
