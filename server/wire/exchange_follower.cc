#include "wire/exchange_follower.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "wire/http_head.h"
#include "wire/request_checks.h"

namespace vexlin::server {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Bytes of a request body held back while they cannot be parsed yet (an unfinished chunk line
// or trailer): beyond this the exchanges are no longer followed.
constexpr std::size_t kMaxHeld = kMaxHeadBytes;

// Finds where a message ends; keeps nothing of it but what routing needs.
template <bool isRequest>
class FramingParser : public http::basic_parser<isRequest> {
 public:
  FramingParser() {
    this->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    this->body_limit(boost::none);
    this->eager(true);
  }

  http::verb verb = http::verb::unknown;
  unsigned status = 0;
  std::string host;
  std::string authorization;
  int authorizations = 0;

 private:
  void on_request_impl(http::verb method, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {
    verb = method;
  }
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field field, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    if (field == http::field::host) host.assign(value.data(), value.size());
    if (field == http::field::authorization) {
      authorization.assign(value.data(), value.size());
      ++authorizations;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// A request that went on and whose answer has not ended.
struct Awaited {
  bool head = false;     // its answer has no body
  bool connect = false;  // a 2xx answer makes the connection a tunnel
  bool upgrade = false;  // it asked to switch protocols
};

enum class Outcome { NeedMore, Done, Failed };

// Puts bytes into the parser until it needs more, has the whole message or fails; `used` is
// how many it took.
template <class Parser>
Outcome putAll(Parser& parser, std::string_view data, std::size_t& used) {
  used = 0;
  while (used < data.size()) {
    error_code ec;
    std::size_t n = parser.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) return Outcome::Failed;
    if (parser.is_done()) return Outcome::Done;
    if (n == 0) break;
  }
  return parser.is_done() ? Outcome::Done : Outcome::NeedMore;
}

}  // namespace

struct ExchangeFollower::Impl {
  std::string host;
  Admit admit;
  std::optional<Forwarding> forwarding;
  // The heads that went on in the last step, where they lie in its bytes (with a Forwarding).
  std::vector<std::pair<std::size_t, std::size_t>> heads;
  std::size_t delivered = 0;
  bool switched = false;
  bool rerouting = false;

  // The visitor's side.
  std::optional<FramingParser<true>> request;  // within a request's body
  bool waiting = false;                        // for the answer to a switch of protocols

  // The client's side.
  std::deque<Awaited> awaited;
  std::optional<FramingParser<false>> response;
  std::string responseHeld;
  bool responseHeadSeen = false;
  bool lost = false;     // the answers no longer parse: where one ends is unknown
  bool closing = false;  // an answer ends with the connection, or says so

  // A whole head starts at `head`: true when it may go on in this stream.
  bool accept(std::string_view head) {
    if (headFault(head)) return false;
    request.emplace();
    std::size_t used = 0;
    Outcome outcome = putAll(*request, head, used);
    if (outcome == Outcome::Failed || !request->is_header_done() ||
        hostWithoutPort(request->host) != host ||
        (admit && !admit(request->authorizations == 1 ? std::string_view(request->authorization)
                                                      : std::string_view()))) {
      request.reset();
      return false;
    }
    awaited.push_back(Awaited{request->verb == http::verb::head,
                              request->verb == http::verb::connect, request->upgrade()});
    if (outcome == Outcome::Done) requestEnded();
    return true;
  }

  void requestEnded() {
    const Awaited& last = awaited.back();
    waiting = last.connect || last.upgrade;
    request.reset();
  }

  Step fromVisitor(std::string_view bytes) {
    heads.clear();
    Step step = follow(bytes);
    delivered = step.deliver;
    step.rewrite = !heads.empty();
    return step;
  }

  Step follow(std::string_view bytes) {
    std::size_t pos = 0;
    for (;;) {
      // A request held back stays held back, whatever the answers before it turn out to be.
      if (rerouting) return {pos, Next::Reroute};
      if (switched) return {bytes.size(), Next::Read};
      if (waiting) return {pos, Next::Wait};
      if (pos == bytes.size()) return {pos, Next::Read};
      std::string_view rest = bytes.substr(pos);
      if (!request) {
        std::size_t length = headLength(rest);
        if (length == 0) {
          // Refused (too large, or a bare line feed) as soon as that is known.
          if (rest.size() >= kMaxHeadBytes || bareLineFeed(rest)) rerouting = true;
          if (!rerouting) return {pos, Next::Read};
          continue;
        }
        if (!accept(rest.substr(0, length))) {
          rerouting = true;
          continue;
        }
        if (forwarding) heads.emplace_back(pos, length);
        pos += length;
        continue;
      }
      // Within the body: what the parser took goes on; an unfinished chunk line or trailer stays
      // with the caller until more has come, so that where a fault lies does not depend on how
      // the bytes arrived.
      std::size_t used = 0;
      Outcome outcome = putAll(*request, rest, used);
      pos += used;
      if (outcome == Outcome::Failed) {
        rerouting = true;  // what follows cannot be told apart: nothing more goes on
        continue;
      }
      if (outcome == Outcome::Done) {
        requestEnded();
        continue;
      }
      if (bytes.size() - pos > kMaxHeld) {
        request.reset();
        rerouting = true;
        continue;
      }
      return {pos, Next::Read};
    }
  }

  void fromClient(std::string_view bytes) {
    if (switched || lost) return;
    std::string joined;
    std::string_view data = bytes;
    if (!responseHeld.empty()) {
      joined = std::move(responseHeld);
      joined.append(bytes);
      data = joined;
    }
    responseHeld.clear();
    while (!data.empty()) {
      if (!response) {
        if (awaited.empty()) {
          lost = true;  // an answer to no request
          return;
        }
        response.emplace();
        response->skip(awaited.front().head);
        responseHeadSeen = false;
      }
      std::size_t used = 0;
      Outcome outcome = putAll(*response, data, used);
      data.remove_prefix(used);
      if (outcome == Outcome::Failed) {
        lost = true;
        return;
      }
      if (response->is_header_done() && !responseHeadSeen) {
        responseHeadSeen = true;
        if (!responseHead()) return;
        if (!response) continue;  // an interim answer: the real one follows
      }
      if (outcome == Outcome::NeedMore) break;
      responseEnded();
    }
    responseHeld = std::string(data);
    if (responseHeld.size() > kMaxHeld) lost = true;
  }

  // False when nothing more is followed.
  bool responseHead() {
    const Awaited& front = awaited.front();
    unsigned status = response->status;
    if (status == 101 || (front.connect && status >= 200 && status < 300)) {
      switched = true;
      waiting = false;
      return false;
    }
    if (status >= 100 && status < 200) {
      response.reset();
      return true;
    }
    if (!response->keep_alive() || response->need_eof()) closing = true;
    return true;
  }

  void responseEnded() {
    Awaited front = awaited.front();
    awaited.pop_front();
    response.reset();
    // A switch that was refused: the visitor goes on speaking HTTP.
    if ((front.connect || front.upgrade) && awaited.empty()) waiting = false;
  }
};

ExchangeFollower::ExchangeFollower(std::string host, std::optional<Forwarding> forwarding)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->forwarding = std::move(forwarding);
}
ExchangeFollower::~ExchangeFollower() = default;
ExchangeFollower::ExchangeFollower(ExchangeFollower&&) noexcept = default;
ExchangeFollower& ExchangeFollower::operator=(ExchangeFollower&&) noexcept = default;

void ExchangeFollower::admitWith(Admit admit) { impl_->admit = std::move(admit); }

ExchangeFollower::Step ExchangeFollower::fromVisitor(std::string_view bytes) {
  return impl_->fromVisitor(bytes);
}

void ExchangeFollower::forwarded(std::string_view bytes, std::string& out) const {
  const Impl& f = *impl_;
  std::size_t copied = 0;
  for (auto [at, length] : f.heads) {
    out.append(bytes.substr(copied, at - copied));
    appendForwardedHead(bytes.substr(at, length), *f.forwarding, out);
    copied = at + length;
  }
  out.append(bytes.substr(copied, f.delivered - copied));
}

void ExchangeFollower::fromClient(std::string_view bytes) { impl_->fromClient(bytes); }

bool ExchangeFollower::settled() const {
  const Impl& f = *impl_;
  return !f.switched && !f.lost && !f.closing && f.awaited.empty() && !f.response &&
         f.responseHeld.empty();
}

bool ExchangeFollower::switched() const { return impl_->switched; }

}  // namespace vexlin::server
