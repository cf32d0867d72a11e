#include "testing/fake_tunnel_listing.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace velk::testing {

void FakeTunnelListing::set_lag(std::chrono::milliseconds lag, std::size_t stale_listings) {
  lag_ = lag;
  stale_listings_ = stale_listings;
}

void FakeTunnelListing::list(std::string application_id, std::string project_slug) {
  change(std::move(application_id), std::move(project_slug));
}

void FakeTunnelListing::unlist(std::string application_id) { change(std::move(application_id), std::nullopt); }

void FakeTunnelListing::unlist_on_accepted_report(std::string job_id, std::string application_id) {
  unlisted_by_report_.insert_or_assign(std::move(job_id), std::move(application_id));
}

void FakeTunnelListing::accepted_report(const std::string& job_id) {
  const auto found = unlisted_by_report_.find(job_id);
  if (found == unlisted_by_report_.end()) return;
  unlist(found->second);
  unlisted_by_report_.erase(found);
}

void FakeTunnelListing::change(std::string application_id, std::optional<std::string> project_slug) {
  pending_.push_back({Clock::now() + lag_, stale_listings_, std::move(application_id), std::move(project_slug)});
}

std::string FakeTunnelListing::answer() {
  const auto now = Clock::now();
  while (!pending_.empty() && pending_.front().shows_at <= now && pending_.front().listings_left == 0) {
    Change& next = pending_.front();
    std::erase_if(shown_, [&](const auto& item) { return item.first == next.application_id; });
    if (next.project_slug) shown_.emplace_back(std::move(next.application_id), std::move(*next.project_slug));
    pending_.pop_front();
  }
  for (auto& waiting : pending_) {
    if (waiting.listings_left > 0) --waiting.listings_left;
  }
  nlohmann::json items = nlohmann::json::array();
  FakeTunnelListingAnswer listing{now, {}};
  for (const auto& [id, slug] : shown_) {
    items.push_back({{"tunnelId", "t-" + id},
                     {"applicationId", id},
                     {"publicSlug", id},
                     {"visibility", "public"},
                     {"localPort", 3000},
                     {"projectSlug", slug}});
    listing.applications.push_back(id);
  }
  answered_.push_back(std::move(listing));
  return nlohmann::json{{"tunnels", items}}.dump();
}

}  // namespace velk::testing
