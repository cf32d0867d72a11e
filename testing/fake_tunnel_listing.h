#pragma once
// The fake cloud's list of a device's active tunnels, read as a store with read replicas serves
// it: each change shows only once a lag has passed since it was made and a number of listings
// were answered after it, in the order the changes were made. Not locked: the fake cloud holds
// its own lock around every call.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::testing {

struct FakeTunnelListingAnswer {
  std::chrono::steady_clock::time_point at;
  std::vector<std::string> applications;  // the ids listed, in the order they were listed
};

class FakeTunnelListing {
 public:
  using Clock = std::chrono::steady_clock;

  // For the changes made from now on.
  void set_lag(std::chrono::milliseconds lag, std::size_t stale_listings);
  void list(std::string application_id, std::string project_slug);
  void unlist(std::string application_id);
  // Unlists the application once a report of `job_id` is accepted (accepted_report).
  void unlist_on_accepted_report(std::string job_id, std::string application_id);
  void accepted_report(const std::string& job_id);

  // The body of one listing answered now ({"tunnels": [...]}); it counts toward the changes' stale
  // listings.
  std::string answer();
  const std::vector<FakeTunnelListingAnswer>& answered() const { return answered_; }

 private:
  struct Change {
    Clock::time_point shows_at;
    std::size_t listings_left = 0;
    std::string application_id;
    std::optional<std::string> project_slug;  // none: unlisted
  };
  void change(std::string application_id, std::optional<std::string> project_slug);

  std::chrono::milliseconds lag_{0};
  std::size_t stale_listings_ = 0;
  std::deque<Change> pending_;
  std::vector<std::pair<std::string, std::string>> shown_;  // application id, project slug
  std::map<std::string, std::string> unlisted_by_report_;   // job id -> application id
  std::vector<FakeTunnelListingAnswer> answered_;
};

}  // namespace velk::testing
