/*
 * Hands out one shared meter per account id and keeps both of its directions at the rate rateOf
 * gives: the account's own from the last apply, else the default. apply first rebuilds the table
 * of own rates and then goes through the meters, so existing meters and those made later follow
 * the same table.
 */
#include "account_rates.h"

namespace vexlin::server {

std::shared_ptr<AccountMeter> AccountRates::meter(std::int64_t id, const std::string& email) {
  auto& meter = meters_[id];
  if (!meter) {
    meter = std::make_shared<AccountMeter>(email);
    const std::uint64_t rate = rateOf(id);
    meter->toClient.setRate(rate);
    meter->toVisitor.setRate(rate);
  }
  return meter;
}

std::vector<std::string> AccountRates::apply(const std::vector<StoredAccount>& accounts) {
  // Rebuilt rather than merged, so an account that lost its own rate falls back to the default.
  own_.clear();
  for (const StoredAccount& a : accounts) {
    if (a.rate) own_[a.id] = static_cast<std::uint64_t>(*a.rate);
  }
  std::vector<std::string> changed;
  for (auto& [id, meter] : meters_) {
    const std::uint64_t rate = rateOf(id);
    // Both directions get the same rate here, so comparing one is enough.
    if (meter->toClient.rate() == rate) continue;
    meter->toClient.setRate(rate);
    meter->toVisitor.setRate(rate);
    changed.push_back("account " + meter->email + ": rate " +
                      (rate == 0 ? std::string("unlimited") : rateText(rate)) + " each way");
  }
  return changed;
}

std::uint64_t AccountRates::rateOf(std::int64_t id) const {
  auto it = own_.find(id);
  return it != own_.end() ? it->second : default_;
}

void AccountRates::snapshot(std::vector<MetricsSnapshot::Account>& out) const {
  out.reserve(out.size() + meters_.size());
  for (const auto& [id, meter] : meters_) {
    out.push_back(MetricsSnapshot::Account{
        meter->email, meter->bytesToClient.get(), meter->bytesToVisitor.get(),
        meter->toClient.rate(), meter->droppedToClient.get(), meter->droppedToVisitor.get()});
  }
}

}  // namespace vexlin::server
