// Shows g++ 12's double destruction of temporaries inside a co_await expression, so that the
// workaround used across the code (build such values in a named local first) can be retired once
// the compiler in use no longer does it. Build and run:
//
//   g++ -std=c++20 -O2 docs/gcc12-coroutine-temporaries.cc -o /tmp/repro -lpthread && /tmp/repro
//
// Each line says whether the case destroyed an object more often than it made one; the exit
// status is 1 when any case did. With g++ 12.2 (Debian 12) the lambda case does.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

namespace asio = boost::asio;

int live = 0;  // objects made minus objects destroyed
bool miscompiled = false;

struct Counted {
  int id;
  explicit Counted(int i) : id(i) { ++live; }
  Counted(const Counted& o) : id(o.id) { ++live; }
  Counted(Counted&& o) noexcept : id(o.id) { ++live; }
  ~Counted() { --live; }
};

struct Aggregate {
  Counted value;
  int extra;
};

asio::awaitable<int> byValue(Counted c) { co_return c.id; }
asio::awaitable<int> byAggregate(Aggregate a) { co_return a.value.id; }
template <class F>
asio::awaitable<int> byFunction(F f) {
  co_return f();
}

void report(const char* what, int before) {
  bool wrong = live != before;
  miscompiled = miscompiled || wrong;
  std::printf("%-52s %s (objects alive %d -> %d)\n", what, wrong ? "MISCOMPILED" : "ok", before,
              live);
}

asio::awaitable<void> cases() {
  Counted kept(1);
  bool yes = true;

  int before = live;
  co_await byFunction([kept] { return kept.id; });
  report("lambda made inside the co_await", before);

  before = live;
  co_await byAggregate(Aggregate{Counted(2), 3});
  report("braced aggregate made inside the co_await", before);

  before = live;
  co_await byValue(yes ? Counted(4) : kept);
  report("?: result made inside the co_await", before);

  before = live;
  if (yes && co_await byValue(kept) > 0) {
  }
  report("co_await in a condition, copy argument", before);

  before = live;
  {
    auto named = [kept] { return kept.id; };
    co_await byFunction(std::move(named));
  }
  report("the workaround: lambda built in a local first", before);

  before = live;
  {
    Aggregate named{Counted(5), 6};
    co_await byAggregate(std::move(named));
  }
  report("the workaround: aggregate built in a local first", before);
}

int main() {
  asio::io_context io;
  asio::co_spawn(io, cases(), asio::detached);
  io.run();
  return miscompiled ? 1 : 0;
}
