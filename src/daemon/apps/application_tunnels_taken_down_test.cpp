// The syncs against what the latest job on an application left: after an unpublish or a delete the
// application stays down while listings still name it, until one leaves it out.
#include <gtest/gtest.h>

#include "daemon/apps/application_job_claim.h"
#include "daemon/apps/application_tunnels_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

reports::CloudRemoteJob job_on_a(std::string id, std::string kind) {
  auto job = job_with_payload(R"({"applicationId":"A","projectSlug":"demo"})");
  job.id = std::move(id);
  job.action_kind = std::move(kind);
  return job;
}

constexpr std::string_view kStillListed =
    "skipping bootstrap of published tunnel; the application was unpublished or deleted and the cloud still lists it";

// A cloud's listing may name an application a while after the cloud accepted the report of the job
// that took it down (a store read from lagging replicas). After an unpublish or a delete the
// syncs leave it down while listings name it, saying so once, until a listing leaves it out; one
// that names it again after that publishes it. After the other kinds a listing publishes it at once.
TEST_F(ApplicationTunnels, AnApplicationAJobTookDownStaysDownUntilAListingLeavesItOut) {
  project("demo");
  const std::string named = R"({"tunnels":[)" + item("A", "demo") + "]}";
  const struct {
    const char* kind;
    bool down;
  } cases[] = {{"unpublish-application", true},
               {"delete-application", true},
               {"publish-application", false},
               {"materialize-application-placeholder", false}};
  for (const auto& c : cases) {
    const std::size_t said = logs_.count(kStillListed);
    {
      auto claim = ApplicationJobClaim::take(job_on_a("job-1", c.kind));
      ASSERT_TRUE(claim) << c.kind;
    }  // its report accepted at once
    list(named);
    republish();
    EXPECT_EQ(published("A"), !c.down) << c.kind;
    if (c.down) {
      list(named);
      republish();
      EXPECT_FALSE(published("A")) << c.kind;
      EXPECT_EQ(logs_.count(kStillListed), said + 1) << c.kind << logs_.text();
      list(R"({"tunnels":[]})");
      republish();
      list(named);
      republish();
      EXPECT_TRUE(published("A")) << c.kind;
    }
    (void)application_publisher().unpublish_sync("A");
  }
}

// A recorded unpublish (a run before a restart claimed it) whose report the outbox then delivers
// leaves its application down as one this run claimed does; a job the cloud sends for it (a
// placeholder here) gives it back to the syncs at once.
TEST_F(ApplicationTunnels, ARecordedUnpublishKeepsItsApplicationDownUntilAJobForItComes) {
  project("demo");
  const std::string named = R"({"tunnels":[)" + item("A", "demo") + "]}";
  ApplicationJobClaim::hold_recorded("A", job_on_a("job-u", "unpublish-application"));
  list(named);
  republish();
  EXPECT_FALSE(published("A"));  // its report waits
  ApplicationJobClaim::report_settled("A", "job-u");
  list(named);
  republish();
  EXPECT_FALSE(published("A")) << logs_.text();
  {
    auto claim = ApplicationJobClaim::take(job_on_a("job-m", "materialize-application-placeholder"));
    ASSERT_TRUE(claim);
  }
  list(named);
  republish();
  EXPECT_TRUE(published("A")) << logs_.text();
}

// What the latest job on the application left decides: a publish that takes it over while an
// unpublish's report waits hands it back to the syncs live, so a listing naming it publishes it.
TEST_F(ApplicationTunnels, APublishOverAWaitingUnpublishHandsTheApplicationBackLive) {
  project("demo");
  ApplicationJobClaim::hold_recorded("A", job_on_a("job-u", "unpublish-application"));
  {
    auto claim = ApplicationJobClaim::take(job_on_a("job-p", "publish-application"));
    ASSERT_TRUE(claim);
  }
  ApplicationJobClaim::report_settled("A", "job-u");
  list(R"({"tunnels":[)" + item("A", "demo") + "]}");
  republish();
  EXPECT_TRUE(published("A")) << logs_.text();
}

// A listing asked before the hand-back tells nothing of it, even one that leaves the application
// out: the application stays down until a listing asked after the hand-back leaves it out.
TEST_F(ApplicationTunnels, AListingAskedBeforeTheHandBackDoesNotGiveTheApplicationBack) {
  project("demo");
  ApplicationJobClaim::hold_recorded("A", job_on_a("job-u", "unpublish-application"));
  list(R"({"tunnels":[]})");
  cloud_.on_request([](const testing::FakeCloudRequest& request) {
    if (request.route == kTunnelsRoute) ApplicationJobClaim::report_settled("A", "job-u");
  });
  republish();
  cloud_.on_request(nullptr);
  const std::string named = R"({"tunnels":[)" + item("A", "demo") + "]}";
  list(named);
  republish();
  EXPECT_FALSE(published("A")) << logs_.text();
  list(R"({"tunnels":[]})");
  republish();
  list(named);
  republish();
  EXPECT_TRUE(published("A")) << logs_.text();
}

}  // namespace
}  // namespace velk::daemon::apps
