// Tunnel ports: a range hands out its first free port and keeps a name's port whatever happens;
// the range 0 lets the system pick, and a name whose picked port another program took meanwhile
// gets a new one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/listen.h"
#include "state/names.h"

namespace vexlin::test {
namespace {

using server::PortPool;
using server::PortRange;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class PortPoolTest : public ::testing::Test {
 protected:
  Result<tcp::acceptor> bind(std::uint16_t port) {
    auto bound =
        listenOn(io_.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!bound) return fail("port " + std::to_string(port) + ": " + bound.error().error.message());
    return std::move(*bound);
  }
  Result<tcp::acceptor> bindFor(PortPool& pool, std::optional<std::uint16_t>& namePort) {
    return pool.bindFor(
        namePort, [this](std::uint16_t port) { return bind(port); }, "none free");
  }
  asio::io_context io_;
};

TEST_F(PortPoolTest, TheSystemPicksAndANameKeepsItsPortWhileItIsFree) {
  PortPool pool(PortRange{0, 0});
  EXPECT_TRUE(pool.contains(20000));  // a stored port of any range is the name's
  std::optional<std::uint16_t> named;
  std::uint16_t first = 0;
  {
    auto bound = bindFor(pool, named);
    ASSERT_TRUE(bound) << bound.error().message();
    first = bound->local_endpoint().port();
    EXPECT_NE(0, first);
    EXPECT_EQ(first, named);
    // Another name gets another port while the first is held.
    std::optional<std::uint16_t> other;
    auto second = bindFor(pool, other);
    ASSERT_TRUE(second);
    EXPECT_NE(first, *other);
  }
  // The tunnel ended and opens again: the same port.
  {
    auto again = bindFor(pool, named);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(first, again->local_endpoint().port());
  }
  // Another program holds it now: the system picks a new one, and that is the name's port.
  auto squatter = bind(first);
  ASSERT_TRUE(squatter);
  auto moved = bindFor(pool, named);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_NE(first, moved->local_endpoint().port());
  EXPECT_EQ(moved->local_endpoint().port(), named);
}

TEST_F(PortPoolTest, ARangeKeepsANamesPortEvenWhenItIsTaken) {
  // A port of the system's choosing, held here, is the whole range.
  auto held = bind(0);
  ASSERT_TRUE(held);
  std::uint16_t port = held->local_endpoint().port();
  PortPool pool(PortRange{port, port});
  EXPECT_FALSE(pool.contains(port + 1));
  std::optional<std::uint16_t> named;
  auto none = bindFor(pool, named);
  ASSERT_FALSE(none);
  EXPECT_EQ("none free", none.error().message());
  EXPECT_FALSE(named);

  held->close();
  auto bound = bindFor(pool, named);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(port, named);
  bound->close();
  // Taken by another program: the name's port is refused, not replaced.
  auto squatter = bind(port);
  ASSERT_TRUE(squatter);
  auto refused = bindFor(pool, named);
  ASSERT_FALSE(refused);
  EXPECT_EQ("port " + std::to_string(port) + ": Address already in use", refused.error().message());
  EXPECT_EQ(port, named);
}

}  // namespace
}  // namespace vexlin::test
