// The outbox's part of the support bundle: what is pending and when it is retried, and an outbox
// that was moved aside.
#include "daemon/outbox/outbox.h"

#include <chrono>

#include <gtest/gtest.h>

#include "daemon/outbox/outbox_test_support.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox {
namespace {

using namespace test_support;
namespace json = common::json;

TEST_F(OutboxTest, SupportSummaryCases) {
  json::Value summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(json::dump_compact(summary),
            R"({"newestQueuedAtUnix":null,"newestRetryNotBeforeUnix":null,"note":"Cloud replay outbox has not been )"
            R"(written yet.","oldestQueuedAtUnix":null,"oldestRetryNotBeforeUnix":null,"path":")" +
                path().string() + R"(","pendingEntryCount":0,"pendingKinds":[],"present":false,"retryingEntryCount":0})");

  ASSERT_TRUE(save_cloud_outbox(path(), CloudOutbox{}));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["present"], true);
  EXPECT_EQ(summary["note"], "Cloud replay outbox is empty.");

  queue(chunk("d", "t", 0, kNow - 100));
  clock_.advance(std::chrono::seconds(10));
  queue(telemetry("d", kNow - 50));
  queue(job_status("d", "j", kNow - 70));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["pendingEntryCount"], 3);
  EXPECT_EQ(json::dump_compact(summary["pendingKinds"]), R"(["gateway-turn-chunk","job-status","telemetry"])");
  EXPECT_EQ(summary["oldestQueuedAtUnix"], kNow - 100);
  EXPECT_EQ(summary["newestQueuedAtUnix"], kNow - 50);
  EXPECT_EQ(summary["retryingEntryCount"], 3);
  EXPECT_EQ(summary["oldestRetryNotBeforeUnix"], kNow + 30);
  EXPECT_EQ(summary["newestRetryNotBeforeUnix"], kNow + 40);
  EXPECT_TRUE(summary["note"].is_null());

  // Records due in the past are not counted.
  clock_.advance(std::chrono::seconds(35));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["retryingEntryCount"], 0);
  EXPECT_TRUE(summary["oldestRetryNotBeforeUnix"].is_null());
  EXPECT_EQ(summary["pendingEntryCount"], 3);
}

TEST_F(OutboxTest, SupportSummaryReportsAnOutboxMovedAside) {
  dir_.write("runtime/cloud-outbox.json", R"({"version": 1, "entries": [{"kind": "mail"}]})");
  json::Value summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["present"], true);
  EXPECT_EQ(summary["pendingEntryCount"], 0);
  EXPECT_EQ(summary["note"],
            "Unable to read cloud replay outbox: JSON error: unknown variant `<redacted>`, expected one of "
            "`telemetry`, `job-status`, `support-bundle`, `gateway-turn-chunk`, `gateway-turn-complete` at line 1 "
            "column 42; moved it aside to " + corrupt_path().string() + " and started a fresh outbox.");
  EXPECT_TRUE(std::filesystem::exists(corrupt_path()));

  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["present"], false);
  EXPECT_EQ(summary["note"], "Cloud replay outbox has not been written yet. An unreadable earlier outbox was moved "
                             "aside to " + corrupt_path().string() + ".");
  queue(telemetry("d"));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["note"], "An unreadable earlier outbox was moved aside to " + corrupt_path().string() + ".");
}

}  // namespace
}  // namespace velk::daemon::outbox
