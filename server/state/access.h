#pragma once

// A name's policy as the server applies it, shared by every loop that serves the name's
// visitors: the first loop replaces it when the policy changes (AccessCell), and a visitor's
// checks read whichever is in force.
//
// Checking a password costs a crypt() by design (milliseconds for bcrypt, tens for yescrypt), so
// a password that passed is remembered, as a keyed digest of the visitor's Authorization value,
// for as long as the policy stays the same: the next requests with it, on the same connection or
// another, cost a lookup. A wrong one is never remembered, and pays the crypt() each time.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "state/policy.h"
#include "state/store.h"

namespace vexlin::server {

class Access {
 public:
  explicit Access(NamePolicy policy);

  const NamePolicy& policy() const { return policy_; }
  bool admits(const boost::asio::ip::address& address) const { return policy_.admits(address); }
  // The visitors of an http tunnel must give a user and password.
  bool asksForPassword() const { return !policy_.basicAuth.empty(); }

  // Whether an Authorization value passed verify() before: no crypt(), cheap on any loop.
  bool verifiedBefore(std::string_view authorization) const;
  // Whether an Authorization value ("Basic BASE64(user:password)", the scheme in any case) names
  // a user with the right password. Slow by design: run it off the event loop. A value that
  // passes is remembered.
  bool verify(std::string_view authorization) const;

 private:
  Digest keyed(std::string_view authorization) const;

  NamePolicy policy_;
  std::string key_;  // random, so that the digests kept mean nothing elsewhere
  mutable std::mutex mutex_;
  mutable std::set<Digest> verified_;
};

class AccessCell;

// The check of each later request on an http visitor's connection from `visitor` (given its
// Authorization value): the policy in force then, which may have changed since the first request,
// admits the address, and the credentials are those the connection proved under `provenUnder`
// (`proven`, empty for none) or a password that passed before. Cheap: no crypt().
std::function<bool(std::string_view authorization)> laterRequestCheck(
    std::shared_ptr<AccessCell> cell, const boost::asio::ip::address& visitor,
    std::shared_ptr<const Access> provenUnder, std::string proven);

// The Access in force for one name; none when its policy is empty.
class AccessCell {
 public:
  std::shared_ptr<const Access> get() const { return current_.load(std::memory_order_acquire); }
  void set(std::shared_ptr<const Access> access) {
    current_.store(std::move(access), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const Access>> current_;
};

}  // namespace vexlin::server
