// A file system whose lookups take seconds, mounted inside one application's project folder:
// while that application's requests wait on it, another application's pages still answer at once,
// through its tunnel and straight from its local server.

#include <sys/mount.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/daemon_process.h"
#include "testing/raw_http_client.h"
#include "testing/temp_dir.h"
#include "tunnel/local_app_server.h"
#include "tunnel/tunnel_test_support.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSlow = 3s;         // each slow step of the slow file system
constexpr auto kPromptly = 1000ms;  // what the other application's answers may take

// testing/slow_fuse_main.cpp mounted at `mountpoint` for the test's life. At the end it is killed,
// which fails every request still waiting on it at once, and unmounted lazily, whatever happened.
class SlowFuse {
 public:
  // `slow`: "lookup" or "open", the step that takes `delay`.
  SlowFuse(const fs::path& mountpoint, std::chrono::milliseconds delay, const std::string& slow)
      : mountpoint_(mountpoint), process_(fs::path(VELK_TESTING_BIN_DIR) / "slow-fuse") {
    fs::create_directories(mountpoint);
    process_.args({mountpoint.string(), std::to_string(delay.count()), slow});
    process_.start();
    mounted_ = process_.wait_for_output("mounted", 20s);
  }
  ~SlowFuse() {
    (void)process_.stop(SIGKILL, 1s);
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  std::string output() const { return process_.stdout_so_far() + process_.stderr_so_far(); }
  // Waits until `count` slow steps have started.
  bool wait_for_slow_steps(std::size_t count) {
    return process_.wait_until(
        [count](const std::string& out, const std::string&) {
          std::size_t seen = 0;
          for (auto at = out.find("slow "); at != std::string::npos; at = out.find("slow ", at + 1)) ++seen;
          return seen >= count;
        },
        20s);
  }

 private:
  fs::path mountpoint_;
  velk::testing::DaemonProcess process_;
  bool mounted_ = false;
};

struct SlowCase {
  const char* name;
  const char* slow;        // the slow step: "lookup" or "open"
  const char* mounted_at;  // in the slow application's project folder ("": the folder itself)
  const char* target;      // what its requests ask for
  int requests;
};

class SlowFileSystemTest : public TunnelTest, public ::testing::WithParamInterface<SlowCase> {
 protected:
  fs::path slow_project() const { return temp.path() / "slow"; }
  fs::path other_project() const { return temp.path() / "other"; }

  LocalAppServerHandle serve(const fs::path& project) {
    auto server = start_local_app_server(runtime, project, 0);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    return std::move(*server);
  }

  // The body of the answer to a GET of `path` through the tunnel, and how long it took; none when
  // no answer came within 20 s.
  std::optional<std::pair<std::string, std::chrono::milliseconds>> through_tunnel(const std::string& path,
                                                                                  const std::string& id) {
    const auto start = std::chrono::steady_clock::now();
    if (!broker.send_text(0, request_frame(id, "GET", path))) return std::nullopt;
    std::optional<std::string> body;
    broker.wait_for([&](const auto& s) {
      for (const auto& text : s[0].texts()) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object() || json.value("requestId", "") != id) continue;
        body = daemon::foundation::base64_decode(json.value("bodyBase64", "")).value_or("<bad base64>");
        return true;
      }
      return false;
    });
    if (!body) return std::nullopt;
    return std::pair{*body, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  // The body of a GET of `target` straight from the local server at `port`, and how long it took.
  static std::pair<std::string, std::chrono::milliseconds> direct(std::uint16_t port, const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = velk::testing::raw_http_exchange(port, "GET", target);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return {reply ? reply->body : "<no answer>", took};
  }

  velk::testing::TempDir temp;
  // Joined after the slow file system has gone, when their answers come at once.
  std::vector<std::jthread> slow_clients;
  std::optional<SlowFuse> fuse;
};

TEST_P(SlowFileSystemTest, AnotherApplicationAnswersPromptlyWhileOneWaitsOnItsFileSystem) {
  const auto& c = GetParam();
  fs::create_directories(slow_project());
  temp.write("other/index.html", "<p>other</p>");
  temp.write("other/app.js", "other app");
  fuse.emplace(slow_project() / c.mounted_at, std::chrono::duration_cast<std::chrono::milliseconds>(kSlow), c.slow);
  if (!fuse->mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuse->output();

  auto slow = serve(slow_project());
  auto other = serve(other_project());
  auto tunnel = start(config(other.port()));

  // Once through, the slow project's names are all in the kernel's caches where it lets them be.
  const bool warm = std::string(c.slow) == "open";
  if (warm) (void)velk::testing::raw_http_exchange(slow.port(), "GET", c.target);
  for (int i = 0; i < c.requests; ++i) {
    slow_clients.emplace_back([port = slow.port(), target = std::string(c.target)] {
      (void)velk::testing::raw_http_exchange(port, "GET", target);
    });
  }
  // The slow application's requests are stuck in the file system before the other's are sent.
  ASSERT_TRUE(fuse->wait_for_slow_steps(warm ? 3 : 2)) << fuse->output();

  for (const char* target : {"/", "/app.js"}) {
    const auto [body, took] = direct(other.port(), target);
    EXPECT_EQ(body, std::string(target) == "/" ? "<p>other</p>" : "other app") << target;
    EXPECT_LT(took, kPromptly) << "straight from the local server: " << target;
  }
  const auto index = through_tunnel("/", "index");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->first, "<p>other</p>");
  EXPECT_LT(index->second, kPromptly) << "through the tunnel: /";
  const auto file = through_tunnel("/app.js", "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->first, "other app");
  EXPECT_LT(file->second, kPromptly) << "through the tunnel: /app.js";

}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowFileSystemTest,
    ::testing::Values(
        // Files below a slow folder: their lookups must not hold the workers that run every
        // application's connections.
        SlowCase{"FilesInASlowFolder", "lookup", "slow", "/slow/app.js", 16},
        // The index page of a project whose "frontend/dist" is slow: its index resolution must not
        // hold every blocking thread.
        SlowCase{"IndexResolutionInASlowFolder", "lookup", "frontend/dist", "/", 8},
        // A project on a file system whose lookups are all cached but whose opens ask its server
        // (as FUSE and NFS do): the workers must not open its files.
        SlowCase{"OpensOfAProjectOnASlowFileSystem", "open", "", "/app.js", 16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::tunnel
