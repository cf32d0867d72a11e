#include "daemon/apps/application_tunnels.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "daemon/apps/application_tunnels_test_support.h"
#include "testing/raw_http_client.h"
#include "testing/slow_fuse.h"
#include "tunnel/local_server/static_site.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

const std::string kPublishA =
    R"({"applicationId":"A","tunnelId":"t","publicSlug":"s","localPort":1,"projectSlug":"demo"})";

TEST_F(ApplicationTunnels, PublishServesTheFolderAndUnpublishStopsIt) {
  project("demo", "hello from demo");
  auto done = publish(kPublishA);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->summary, "Application 'A' published on dev; public URL: https://app.example/");
  EXPECT_EQ(fetch_through(0), "hello from demo");
  EXPECT_EQ(broker_.sessions()[0].upgrade.header("X-Velk-Device-Credential"), credential_);

  broker_.script(BrokerScript{.steps = {BrokerStep::await_frames(1), BrokerStep::ack(std::nullopt)}});
  auto again = publish(kPublishA);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->summary, "Application 'A' published on dev; broker handshake accepted.");

  auto stopped = unpublish_application_tunnel(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->summary, "Application 'A' tunnel stopped on dev; the public URL is no longer reachable.");
  EXPECT_TRUE(broker_.wait_for([](const auto& s) { return s.size() == 2 && s[0].ended && s[1].ended; }));
  auto cleared = unpublish_application_tunnel(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->summary, "Application 'A' had no active tunnel on dev; cloud state cleared.");
  EXPECT_EQ(unpublish_application_tunnel(job_with_payload("null"), "dev").error().to_string(),
            "unpublish-application job payload was missing");
}

// Build tools replace a project folder whole; its server finds the folder again on every request,
// the way the jobs do, so the new tree is served from the next request on and a link put in the
// folder's place serves nothing of its target.
TEST_F(ApplicationTunnels, AProjectFolderReplacedWhilePublishedIsServedAnew) {
  project("demo", "first build");
  testing::write_file(home_.root() / "outside/index.html", "OUTSIDE page");
  ASSERT_TRUE(publish(kPublishA));
  std::optional<std::uint16_t> port;
  static const std::regex kAddr("started local app server .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
  for (const auto& line : logs_.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, kAddr)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ASSERT_TRUE(port);
  const auto page = [&] {
    const auto reply = testing::raw_http_exchange(*port, "GET", "/");
    return reply ? reply->body : std::string("no answer");
  };
  EXPECT_EQ(page(), "first build");

  const fs::path folder = home_.projects() / "demo";
  testing::write_file(home_.projects() / "demo.new/index.html", "renamed over");
  fs::rename(folder, home_.projects() / "demo.old");
  fs::rename(home_.projects() / "demo.new", folder);
  fs::remove_all(home_.projects() / "demo.old");
  EXPECT_EQ(page(), "renamed over");

  fs::remove_all(folder);
  EXPECT_EQ(page(), tunnel::placeholder_page());
  testing::write_file(folder / "index.html", "made again");
  EXPECT_EQ(page(), "made again");

  fs::remove_all(folder);
  fs::create_directory_symlink(home_.root() / "outside", folder);
  EXPECT_EQ(page(), tunnel::placeholder_page());
  fs::remove(folder);
  fs::rename(home_.projects(), home_.root() / "projects.moved");
  fs::create_directory_symlink(home_.root() / "outside", home_.projects());
  testing::write_file(home_.root() / "outside/demo/index.html", "OUTSIDE page");
  EXPECT_EQ(page(), tunnel::placeholder_page());
}

TEST_F(ApplicationTunnels, PublishFailuresLeaveTheRegistryAlone) {
  auto missing = publish(kPublishA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "publish-application project directory does not exist: " + (home_.projects() / "demo").string());

  fs::create_symlink("/", home_.projects() / "evil");
  for (const std::string path : {"", "/", "../..", "apps/demo", ".velk_data/Projects/evil"}) {
    auto refused = publish(R"({"applicationId":"A","tunnelId":"t","publicSlug":"s","localPort":1,"projectPath":")" +
                           path + "\"}");
    ASSERT_FALSE(refused) << path;
    if (path.ends_with("evil")) {
      EXPECT_EQ(refused.error().to_string(),
                "refusing to follow the symbolic link at " + (home_.projects() / "evil").string());
    } else {
      EXPECT_TRUE(refused.error().to_string().starts_with("application ")) << refused.error().to_string();
    }
  }

  project("demo");
  broker_.script(BrokerScript{.upgrade_status = 401});
  auto rejected = publish(kPublishA);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().to_string().starts_with("tunnel handshake failed: ")) << rejected.error().to_string();
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 0u);  // no status, so no renewal
  EXPECT_FALSE(published("A"));
  EXPECT_EQ(broker_.session_count(), 1u);
}

TEST_F(ApplicationTunnels, DeleteStopsTheTunnelThenRemovesTheFolder) {
  project("demo");
  ASSERT_TRUE(publish(kPublishA));
  auto deleted = delete_application(job_with_payload(R"({"applicationId":"A","projectSlug":"demo"})"), "dev");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->summary,
            "Application 'A' deleted on dev; project directory " + (home_.projects() / "demo").string() + " removed.");
  EXPECT_TRUE(broker_.wait_for([](const auto& s) { return s.size() == 1 && s[0].ended; }));
  EXPECT_FALSE(fs::exists(home_.projects() / "demo"));

  // The tunnel is stopped before a refusal.
  project("demo");
  ASSERT_TRUE(publish(kPublishA));
  ASSERT_FALSE(delete_application(job_with_payload(R"({"applicationId":"A","projectPath":"/"})"), "dev"));
  EXPECT_FALSE(published("A"));
  ASSERT_TRUE(publish(kPublishA));
  auto neither = delete_application(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().to_string(), "application job payload missing projectSlug or projectPath");
  EXPECT_FALSE(published("A"));
  EXPECT_TRUE(fs::exists(home_.projects() / "demo"));
}

// A project folder that is itself the mount point of a file system whose every stat is held (its
// root's included): the publish and the unpublish jobs ask it nothing and complete while it holds.
TEST_F(ApplicationTunnels, PublishAndUnpublishAskAFileSystemMountedOnTheFolderNothing) {
  std::future<std::string> publishing;  // joined only once the file system is gone
  testing::SlowFuse fuse(home_.projects() / "demo", "getattr");
  ASSERT_TRUE(fuse.mounted()) << fuse.output();
  publishing = std::async(std::launch::async, [&] {
    auto done = publish(kPublishA);
    return done ? done->summary : done.error().to_string();
  });
  ASSERT_EQ(publishing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << fuse.output();
  EXPECT_EQ(publishing.get(), "Application 'A' published on dev; public URL: https://app.example/");
  auto stopped = unpublish_application_tunnel(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->summary, "Application 'A' tunnel stopped on dev; the public URL is no longer reachable.");
}

}  // namespace
}  // namespace velk::daemon::apps
