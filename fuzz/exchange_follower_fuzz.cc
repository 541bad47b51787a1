// The follower of HTTP/1 exchanges on a visitor connection of an http tunnel (whose host is
// a.x), over arbitrary bytes. The input is "VISITOR\x01CLIENT"; each part is cut at its \x02
// bytes into the pieces that arrive one by one (the \x02 bytes removed). Besides not crashing:
//   - what goes on is never more than what came, and once a request is held back for another
//     route nothing more goes on;
//   - what is held back after "read more" (an unfinished head, chunk line or trailer) stays
//     within the head limit;
//   - how much goes on, and what is said of the rest, does not depend on how the bytes were cut
//     up: the visitor's bytes before any answer, then the answers, then the visitor's again;
//   - whether the exchanges are settled or switched does not depend on it either.
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "wire/exchange_follower.h"
#include "wire/http_head.h"

using vexlin::fuzz::require;
namespace server = vexlin::server;
using Next = server::ExchangeFollower::Next;

namespace {

struct Run {
  std::string delivered;
  Next next = Next::Read;
  bool settled = false;
  bool switched = false;
};

// Feeds the visitor's pieces, then the client's, then asks about the visitor's bytes held.
Run follow(const std::vector<std::string_view>& visitor,
           const std::vector<std::string_view>& client) {
  server::ExchangeFollower follower("a.x");
  Run run;
  std::string held;
  bool rerouted = false;
  auto offer = [&] {
    server::ExchangeFollower::Step step = follower.fromVisitor(held);
    require(step.deliver <= held.size(), "what goes on is never more than what came");
    require(!rerouted || step.deliver == 0, "nothing goes on after a request is held back");
    rerouted = rerouted || step.next == Next::Reroute;
    run.delivered.append(held, 0, step.deliver);
    held.erase(0, step.deliver);
    run.next = step.next;
    if (step.next == Next::Read && !follower.switched()) {
      require(held.size() <= server::kMaxHeadBytes,
              "what is held to read more (an unfinished head, chunk line or trailer) stays "
              "within the limit");
    }
  };
  for (std::string_view piece : visitor) {
    held.append(piece);
    offer();
  }
  for (std::string_view piece : client) follower.fromClient(piece);
  offer();
  run.settled = follower.settled();
  run.switched = follower.switched();
  return run;
}

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = vexlin::fuzz::fields(vexlin::fuzz::text(data, size), '\x01', 2);
  std::vector<std::string_view> visitor = vexlin::fuzz::split(parts[0], '\x02');
  std::vector<std::string_view> client = vexlin::fuzz::split(parts[1], '\x02');
  const Run cut = follow(visitor, client);
  const std::string visitorWhole = joined(visitor);
  const std::string clientWhole = joined(client);
  const Run whole = follow({visitorWhole}, {clientWhole});
  require(cut.delivered == whole.delivered, "what goes on does not depend on the cuts");
  require(cut.next == whole.next, "what is said of the rest does not depend on the cuts");
  require(cut.settled == whole.settled && cut.switched == whole.switched,
          "the state of the exchanges does not depend on the cuts");
  return 0;
}
