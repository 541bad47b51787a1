// What a name's policy costs a request (bench/README.md, "Policy benchmark"): the address check
// against an allow list of 3 ranges, the check of each later request of a kept-alive visitor (the
// policy in force, the address, a password that passed before), the exchange follower's own work
// on a request head with and without that check, and the crypt() that the first request with a
// password pays, for bcrypt at cost 5 and yescrypt at its default cost.
//   vexlin_policy_bench [ROUNDS]
#include <crypt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "state/access.h"
#include "wire/exchange_follower.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vexlin::server;

// Nanoseconds per call of fn over `rounds` calls.
template <class Fn>
double perCall(std::size_t rounds, Fn fn) {
  auto start = Clock::now();
  for (std::size_t i = 0; i < rounds; ++i) fn(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(rounds);
}

std::string hashOf(const char* password, const char* prefix, unsigned long cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting)) std::abort();
  const char* hashed = crypt_rn(password, setting, &data, sizeof data);
  if (!hashed) std::abort();
  return hashed;
}

volatile bool sink;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  NamePolicy lists{.allow = {parseAddressRange("10.0.0.0/8").value(),
                             parseAddressRange("192.168.0.0/16").value(),
                             parseAddressRange("2001:db8::/32").value()}};
  const auto inLast = boost::asio::ip::make_address("2001:db8::7");  // the last range tried
  const auto outside = boost::asio::ip::make_address("203.0.113.9");
  double admitIn = perCall(rounds, [&](std::size_t) { sink = lists.admits(inLast); });
  double admitOut = perCall(rounds, [&](std::size_t) { sink = lists.admits(outside); });

  // A kept-alive visitor's later request: what the follower's admit check does.
  const std::string password = "correct horse";
  NamePolicy withAuth = lists;
  withAuth.basicAuth = {{"alice", hashOf(password.c_str(), "$2b$", 5)}};
  auto cell = std::make_shared<AccessCell>();
  cell->set(std::make_shared<const Access>(withAuth));
  const std::string credentials = "Basic " + vexlin::base64Encode("alice:" + password);
  const auto visitor = boost::asio::ip::make_address("10.1.2.3");
  // The connection proved the credentials with its first request; a new connection (or a
  // request with other credentials) finds them among those remembered.
  auto admit = laterRequestCheck(cell, visitor, cell->get(), credentials);
  auto admitNew = laterRequestCheck(cell, visitor, cell->get(), "");

  auto firstStart = Clock::now();
  bool good = cell->get()->verify(credentials);
  double bcryptFirst = std::chrono::duration<double, std::micro>(Clock::now() - firstStart).count();
  if (!good) std::abort();
  double laterCheck = perCall(rounds, [&](std::size_t) { sink = admit(credentials); });
  double rememberedCheck = perCall(rounds, [&](std::size_t) { sink = admitNew(credentials); });

  // The follower on a typical request head, without and with the check.
  const std::string head =
      "GET /index.html HTTP/1.1\r\nHost: web.example.com\r\nUser-Agent: bench/1.0\r\n"
      "Accept: */*\r\nAuthorization: " +
      credentials + "\r\n\r\n";
  const std::size_t followerRounds = rounds / 10;
  auto follow = [&](bool checked) {
    return perCall(followerRounds, [&](std::size_t) {
      ExchangeFollower follower("web.example.com");
      if (checked) follower.admitWith(admit);
      sink = follower.fromVisitor(head).deliver == head.size();
    });
  };
  double followPlain = follow(false);
  double followChecked = follow(true);

  // The crypt() of a first request (or of every wrong password).
  const std::size_t cryptRounds = 20;
  Access bcrypt(withAuth);
  double bcryptVerify = perCall(cryptRounds, [&](std::size_t) {
    sink = bcrypt.verify("Basic " + vexlin::base64Encode("alice:wrong"));
  });
  NamePolicy yes = lists;
  yes.basicAuth = {{"alice", hashOf(password.c_str(), "$y$", 0)}};
  Access yescrypt(yes);
  double yescryptVerify = perCall(cryptRounds, [&](std::size_t) {
    sink = yescrypt.verify("Basic " + vexlin::base64Encode("alice:wrong"));
  });

  std::printf("allow list of 3 ranges, address in the last: %8.1f ns\n", admitIn);
  std::printf("allow list of 3 ranges, address in none:     %8.1f ns\n", admitOut);
  std::printf("later request's check, credentials of the connection: %8.1f ns\n", laterCheck);
  std::printf("later request's check, credentials remembered:        %8.1f ns\n", rememberedCheck);
  std::printf("follower on one request head: %8.1f ns plain, %8.1f ns with the check (x%.2f)\n",
              followPlain, followChecked, followChecked / followPlain);
  std::printf(
      "first request's crypt(): bcrypt cost 5 %8.0f us (first call %.0f us), "
      "yescrypt default %8.0f us\n",
      bcryptVerify / 1000, bcryptFirst, yescryptVerify / 1000);
  std::printf("crypt() against a remembered password: bcrypt x%.0f, yescrypt x%.0f\n",
              bcryptVerify / rememberedCheck, yescryptVerify / rememberedCheck);
  return 0;
}
