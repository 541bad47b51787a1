// A node's copy of where the cluster's tunnels are: a name's route replaced or removed takes its
// old ports with it, and a port held under one name is not lost when another name's route
// goes.
#include <gtest/gtest.h>

#include "cluster/routes.h"

namespace vexlin::server {
namespace {

LiveRoute route(const std::string& name, const std::string& node,
                std::optional<std::uint16_t> tcp = {}, std::optional<std::uint16_t> udp = {}) {
  return LiveRoute{LiveClaim{name, 1,
                             tcp   ? "tcp"
                             : udp ? "udp"
                                   : "http",
                             tcp, udp},
                   node, node + ":7080"};
}

TEST(RouteTableTest, NamesAndPortsFollowEachChange) {
  RouteTable table;
  table.put("db", route("db", "a", 20001));
  table.put("dns", route("dns", "a", std::nullopt, 20001));
  EXPECT_EQ("db", table.nameOnPort("tcp", 20001));
  EXPECT_EQ("dns", table.nameOnPort("udp", 20001));

  // Taken over elsewhere with another port: the old port is free.
  table.put("db", route("db", "b", 20002));
  EXPECT_EQ("b", table.find("db")->node);
  EXPECT_EQ("b:7080", table.find("db")->address);
  EXPECT_FALSE(table.nameOnPort("tcp", 20001));
  EXPECT_EQ("db", table.nameOnPort("tcp", 20002));

  // The port passed to another name before the news of the first name's end came.
  table.put("api", route("api", "a", 20002));
  table.put("db", std::nullopt);
  EXPECT_EQ(nullptr, table.find("db"));
  EXPECT_EQ("api", table.nameOnPort("tcp", 20002));

  table.replaceAll({route("web", "c")});
  EXPECT_EQ(1u, table.size());
  EXPECT_EQ("c", table.find("web")->node);
  EXPECT_FALSE(table.nameOnPort("tcp", 20002));
  EXPECT_FALSE(table.nameOnPort("udp", 20001));
}

}  // namespace
}  // namespace vexlin::server
