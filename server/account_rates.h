#pragma once

// The rate of each account: the operator's --account-rate, or the account's own as the store
// holds it (`account set EMAIL --rate`). Each account that opens a tunnel gets its meter (its
// buckets and byte counts, metrics.h); a change of the store reaches the meters at once, and
// with them every stream of the account on every loop. Used on the first loop only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics.h"
#include "state/store.h"

namespace vexlin::server {

class AccountRates {
 public:
  // `defaultRate` in bytes per second, 0 for unlimited.
  explicit AccountRates(std::uint64_t defaultRate) : default_(defaultRate) {}

  // The meter of an account, made with its rate at its first tunnel.
  std::shared_ptr<AccountMeter> meter(std::int64_t id, const std::string& email);

  // The accounts as the store holds them now. Gives a line for the log per account whose rate
  // changed while it has a meter.
  std::vector<std::string> apply(const std::vector<StoredAccount>& accounts);

  // The rate of an account in bytes per second, 0 for unlimited.
  std::uint64_t rateOf(std::int64_t id) const;

  // Each meter with its account's rate, in the order of the accounts' ids.
  void snapshot(std::vector<MetricsSnapshot::Account>& out) const;

 private:
  std::uint64_t default_;
  std::map<std::int64_t, std::uint64_t> own_;  // by account id: those not on the default
  std::map<std::int64_t, std::shared_ptr<AccountMeter>> meters_;
};

}  // namespace vexlin::server
