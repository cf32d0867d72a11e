// File systems that hold their lookups or opens until the test releases them, mounted inside some
// applications' project folders: while those applications' requests are held, the other
// applications' pages are answered, through their tunnels and straight from their local servers.
// Only then are the slow file systems released, and the held requests answered in turn.

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_client.h"
#include "testing/slow_fuse.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any set-up on a busy machine; an answer that needs a held step never comes
// within it, however long it is.
constexpr auto kAnswered = 30s;

using velk::testing::SlowFuse;

class SlowFileSystemTest : public TunnelTest {
 protected:
  LocalAppServerHandle serve(const fs::path& project) {
    auto server = start_local_app_server(runtime, project, 0);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    return std::move(*server);
  }

  // A tunnel for the server at `port`; its session index at the broker.
  std::size_t tunnel_to(std::uint16_t port, const std::string& application_id) {
    auto c = config(port);
    c.application_id = application_id;
    tunnels.push_back(start(std::move(c)));
    return tunnels.size() - 1;
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // The answer to request `id` on tunnel session `session`, once it came; none when none came in time.
  std::optional<Answer> answer_to(std::size_t session, const std::string& id) {
    std::optional<Answer> answer;
    broker.wait_for(
        [&](const auto& s) {
          for (const auto& frame : s[session].frames) {
            if (frame.kind != velk::testing::BrokerFrame::Kind::Text) continue;
            auto json = nlohmann::json::parse(frame.payload, nullptr, false);
            if (!json.is_object() || json.value("requestId", "") != id) continue;
            answer = Answer{json.value("statusCode", 0),
                            daemon::foundation::base64_decode(json.value("bodyBase64", "")).value_or("<bad base64>")};
            return true;
          }
          return false;
        },
        kAnswered);
    return answer;
  }

  // The body of the answer to a GET of `path` through tunnel session `session`; none when no
  // answer came.
  std::optional<std::string> through_tunnel(std::size_t session, const std::string& path, const std::string& id) {
    if (!broker.send_text(session, request_frame(id, "GET", path))) return std::nullopt;
    auto answer = answer_to(session, id);
    if (!answer) return std::nullopt;
    return std::move(answer->body);
  }

  // A GET of `target` straight from the local server at `port`, on a thread of its own: a server
  // that never answers holds only that thread, until the slow file systems are gone.
  std::shared_future<std::string> direct(std::uint16_t port, const std::string& target) {
    auto answer = std::async(std::launch::async, [port, target] {
                    auto reply = velk::testing::raw_http_exchange(port, "GET", target);
                    return reply ? reply->body : std::string("<no answer>");
                  }).share();
    probes.push_back(answer);
    return answer;
  }

  // The other applications' pages, each answered while the slow file systems still hold theirs.
  // One plain project, whose "/" and files a worker answers from the caches; one whose pages lie
  // in frontend/dist/X/browser, which takes a listing, so that its "/" and files need a blocking
  // thread each time.
  void expect_others_answered(const std::string& round) {
    struct Probe {
      std::uint16_t port;
      std::size_t session;
      std::string target;
      std::string body;
    };
    const std::vector<Probe> probes_now = {
        {plain->port(), plain_session, "/", "<p>plain</p>"},
        {plain->port(), plain_session, "/app.js", "plain app"},
        {listed->port(), listed_session, "/", "<p>listed</p>"},
        {listed->port(), listed_session, "/main.js", "listed main"},
    };
    std::vector<std::shared_future<std::string>> answers;
    for (const auto& probe : probes_now) answers.push_back(direct(probe.port, probe.target));
    for (std::size_t i = 0; i < probes_now.size(); ++i) {
      const auto& probe = probes_now[i];
      ASSERT_EQ(answers[i].wait_for(kAnswered), std::future_status::ready)
          << round << ": straight from the local server: " << probe.target << " on port " << probe.port;
      EXPECT_EQ(answers[i].get(), probe.body) << round << ": " << probe.target;
      const auto tunnelled =
          through_tunnel(probe.session, probe.target, round + "-" + std::to_string(i));
      ASSERT_TRUE(tunnelled.has_value()) << round << ": through the tunnel: " << probe.target;
      EXPECT_EQ(*tunnelled, probe.body) << round << ": through the tunnel: " << probe.target;
    }
  }

  // The project served at `port` lies on `fuse`, its "/app.js" among the held opens: once its
  // names are learned with the opens released, every open is held, and eight requests each on a
  // connection of its own (spread over the workers as they are accepted) wait. The other
  // applications are answered meanwhile.
  void expect_held_opens_hold_no_worker(std::uint16_t port, SlowFuse& fuse, const std::string& round) {
    ASSERT_TRUE(fuse.release()) << fuse.output();
    auto warm = direct(port, "/app.js");
    ASSERT_EQ(warm.wait_for(kAnswered), std::future_status::ready);
    ASSERT_EQ(warm.get(), "slow app");
    ASSERT_TRUE(fuse.hold()) << fuse.output();
    constexpr int kRequests = 8;
    for (int i = 0; i < kRequests; ++i) slow_client(port, "/app.js", "slow app");
    ASSERT_TRUE(fuse.wait_for_held(2)) << fuse.output();

    expect_others_answered(round);

    EXPECT_EQ(slow_answered, 0u) << "slow requests answered before the file system let them go";
    fuse.release();
    for (auto& client : slow_clients) client.join();
  }

  void serve_others() {
    temp.write("plain/index.html", "<p>plain</p>");
    temp.write("plain/app.js", "plain app");
    temp.write("listed/frontend/dist/site/browser/index.html", "<p>listed</p>");
    temp.write("listed/frontend/dist/site/browser/main.js", "listed main");
    plain.emplace(serve(temp.path() / "plain"));
    listed.emplace(serve(temp.path() / "listed"));
    plain_session = tunnel_to(plain->port(), "app-plain");
    listed_session = tunnel_to(listed->port(), "app-listed");
  }

  velk::testing::TempDir temp;
  std::optional<LocalAppServerHandle> plain, listed;
  std::size_t plain_session = 0, listed_session = 0;
  std::vector<TunnelHandle> tunnels;
  std::vector<LocalAppServerHandle> slow_servers;
  // A GET of `target` from the local server at `port` that a slow file system holds, on a thread of
  // its own, joined after the slow file systems are released or gone, when its answer comes at once.
  void slow_client(std::uint16_t port, const std::string& target, const std::string& body) {
    slow_clients.emplace_back([this, port, target, body] {
      auto reply = velk::testing::raw_http_exchange(port, "GET", target);
      ++slow_answered;
      EXPECT_EQ(reply ? reply->body : "<no answer>", body) << "once released";
    });
  }

  // The slow requests answered so far, in any way: none while their file systems still hold them.
  std::atomic<std::size_t> slow_answered{0};
  std::vector<std::jthread> slow_clients;
  std::vector<std::shared_future<std::string>> probes;
  std::vector<std::unique_ptr<SlowFuse>> fuses;
};

struct SlowCase {
  const char* name;
  const char* slow;        // the held step: "lookup" or "open"
  const char* mounted_at;  // in each slow application's project folder ("": the folder itself)
  const char* target;      // what its requests ask for
  const char* body;        // and get once released
  int requests;            // for each slow application
  int slow_applications;
};

class HeldApplicationsTest : public SlowFileSystemTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(HeldApplicationsTest, TheOtherApplicationsAreAnsweredWhileTheyAreHeld) {
  const auto& c = GetParam();
  serve_others();
  const bool opens = std::string(c.slow) == "open";
  std::vector<std::uint16_t> slow_ports;
  for (int a = 0; a < c.slow_applications; ++a) {
    const fs::path project = temp.path() / ("slow-" + std::to_string(a));
    fs::create_directories(project);
    fuses.push_back(std::make_unique<SlowFuse>(project / c.mounted_at, c.slow));
    if (!fuses.back()->mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuses.back()->output();
    slow_servers.push_back(serve(project));
    slow_ports.push_back(slow_servers.back().port());
    if (opens) {
      // Once through, released: the names are cached and the mount known, so only opens wait.
      ASSERT_TRUE(fuses.back()->release()) << fuses.back()->output();
      auto warm = direct(slow_ports.back(), c.target);
      ASSERT_EQ(warm.wait_for(kAnswered), std::future_status::ready);
      ASSERT_EQ(warm.get(), c.body);
      ASSERT_TRUE(fuses.back()->hold()) << fuses.back()->output();
    }
  }
  // Every slow request is handed to the blocking threads and held there, or waits for room.
  const std::size_t slow_requests = static_cast<std::size_t>(c.requests * c.slow_applications);
  for (const auto port : slow_ports) {
    for (int i = 0; i < c.requests; ++i) slow_client(port, c.target, c.body);
  }
  for (auto& fuse : fuses) ASSERT_TRUE(fuse->wait_for_held(1)) << fuse->output();
  ASSERT_TRUE(eventually([&] {
    const auto load = runtime.blocking_load();
    return load.running + load.waiting >= slow_requests;
  }));

  expect_others_answered("held");

  // All of that while every slow application was still held: none of its requests answered, each
  // still on a blocking thread or waiting for one.
  EXPECT_EQ(slow_answered, 0u) << "slow requests answered before their file systems let them go";
  EXPECT_GE(runtime.blocking_load().running + runtime.blocking_load().waiting, slow_requests);
  for (auto& fuse : fuses) fuse->release();
  for (auto& client : slow_clients) client.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldApplicationsTest,
    ::testing::Values(
        // The index page of projects whose "frontend/dist" is slow: their index resolution must
        // not take every blocking thread.
        SlowCase{"IndexResolutionOfTwo", "lookup", "frontend/dist", "/", "<p>slow index</p>", 8, 2},
        SlowCase{"IndexResolutionOfThree", "lookup", "frontend/dist", "/", "<p>slow index</p>", 8, 3},
        // Files below a slow folder: their lookups must hold neither the workers that run every
        // application's connections nor every blocking thread.
        SlowCase{"FilesInASlowFolderOfTwo", "lookup", "slow", "/slow/app.js", "slow app", 16, 2},
        SlowCase{"FilesInASlowFolderOfThree", "lookup", "slow", "/slow/app.js", "slow app", 16, 3},
        // Projects on a file system whose lookups are all cached but whose opens ask its server
        // (as FUSE and NFS do): the workers must not open their files.
        SlowCase{"OpensOfProjectsOnASlowFileSystemOfTwo", "open", "", "/app.js", "slow app", 16, 2},
        SlowCase{"OpensOfProjectsOnASlowFileSystemOfThree", "open", "", "/app.js", "slow app", 16, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A project served from a memory file system, learned as one whose opens never wait, is
// unmounted, and a file system whose opens are held is mounted in its place (it may well get the
// same mount id and device). Its files must then go to the blocking threads: the workers, which
// run every application's connections, hold none of its opens.
TEST_F(SlowFileSystemTest, AFileSystemMountedWhereAServedOneWasHoldsNoWorker) {
  serve_others();
  const fs::path project = temp.path() / "remounted";
  fs::create_directories(project);
  if (::mount("velk-test", project.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  bool memory_mounted = true;
  // Unmounted at once where it can be, so that its mount id and device are free for the next.
  const auto unmount_memory = [&] {
    if (memory_mounted && ::umount2(project.c_str(), 0) != 0) ::umount2(project.c_str(), MNT_DETACH);
    memory_mounted = false;
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{unmount_memory};
  velk::testing::write_file(project / "app.js", "memory app");
  auto server = serve(project);
  // The first answer learns the mount; the later ones are answered on the workers.
  for (int i = 0; i < 3; ++i) {
    auto answer = direct(server.port(), "/app.js");
    ASSERT_EQ(answer.wait_for(kAnswered), std::future_status::ready);
    ASSERT_EQ(answer.get(), "memory app");
  }

  unmount_memory();
  fuses.push_back(std::make_unique<SlowFuse>(project, "open"));
  if (!fuses.back()->mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuses.back()->output();
  expect_held_opens_hold_no_worker(server.port(), *fuses.back(), "remounted");
}

// A project on an overlay whose top lower layer is a file system with held opens: the overlay's
// opens open that layer's files, so they wait as long. The workers, which run every
// application's connections, must hold none of them.
TEST_F(SlowFileSystemTest, AnOverlayOverAHeldFileSystemHoldsNoWorker) {
  serve_others();
  const fs::path memory = temp.path() / "memory";
  const fs::path project = temp.path() / "overlay";
  fs::create_directories(memory);
  fs::create_directories(project);
  if (::mount("velk-test", memory.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  struct AtEnd {
    fs::path overlay, memory;
    ~AtEnd() {
      ::umount2(overlay.c_str(), MNT_DETACH);
      ::umount2(memory.c_str(), MNT_DETACH);
    }
  } at_end{project, memory};
  fs::create_directories(memory / "lower");
  fuses.push_back(std::make_unique<SlowFuse>(temp.path() / "fuse", "open"));
  if (!fuses.back()->mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuses.back()->output();
  const std::string options = "lowerdir=" + (temp.path() / "fuse").string() + ":" + (memory / "lower").string();
  if (::mount("velk-test", project.c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "an overlay over FUSE cannot be mounted here: " << std::strerror(errno);
  }
  auto server = serve(project);
  expect_held_opens_hold_no_worker(server.port(), *fuses.back(), "overlay");
}

}  // namespace
}  // namespace velk::tunnel

namespace velk::tunnel {
namespace {

// A project whose large file lies part on a slow device: reads past its first 400 KiB are held.
// Its answer's message must not begin before the body is whole, for no other answer of the tunnel
// could go while it is held: the index page asked after it on the same tunnel is answered while
// the file is still held, and once released the file comes whole. Held past the local limit, the
// file is answered 502 alone, and the tunnel serves on (no close with 1011).
TEST_F(SlowFileSystemTest, AFileHeldPartWayHoldsUpOnlyItsOwnAnswer) {
  struct Case {
    const char* name;
    bool past_limit;
  };
  for (const Case c : {Case{"released", false}, Case{"held past the local limit", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path project = temp.path() / (c.past_limit ? "past-limit" : "released");
    fs::create_directories(project);
    fuses.push_back(std::make_unique<SlowFuse>(project, "read"));
    SlowFuse& fuse = *fuses.back();
    if (!fuse.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuse.output();
    slow_servers.push_back(serve(project));
    auto tunnel = config(slow_servers.back().port());
    tunnel.application_id = std::string("app-") + (c.past_limit ? "past-limit" : "released");
    // The held read passes any limit; the index page's own reads are the local server's, not held.
    if (c.past_limit) tunnel.timings.forwarding.request_limit = std::chrono::seconds(5);
    tunnels.push_back(start(std::move(tunnel)));
    const std::size_t session = broker.session_count() - 1;
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].frames.size() >= 1; }));

    ASSERT_TRUE(broker.send_text(session, request_frame("file", "GET", "/big.bin")));
    ASSERT_TRUE(fuse.wait_for_held(1)) << fuse.output();
    if (c.past_limit) {
      const auto file = answer_to(session, "file");
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->status, 502);
      EXPECT_EQ(file->body, "velk tunnel: failed to read local response");
    }
    const auto index = through_tunnel(session, "/", "index");
    ASSERT_TRUE(index.has_value()) << "the index page waited behind the held file";
    EXPECT_EQ(*index, "<p>slow site</p>");
    if (!c.past_limit) {
      const auto early = broker.sessions()[session].texts();
      const auto is_file = [](const std::string& t) { return t.find(R"("requestId":"file")") != std::string::npos; };
      EXPECT_EQ(std::count_if(early.begin(), early.end(), is_file), 0) << "the file was answered before its release";
      ASSERT_TRUE(fuse.release()) << fuse.output();
      const auto file = answer_to(session, "file");
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->status, 200);
      std::string expected(1024 * 1024, '\0');
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 23);
      EXPECT_TRUE(file->body == expected) << file->body.size() << " bytes";
    }
    const auto sessions = broker.sessions();
    EXPECT_FALSE(sessions[session].ended);
    for (const auto& frame : sessions[session].frames) EXPECT_NE(frame.kind, velk::testing::BrokerFrame::Kind::Close);
    EXPECT_FALSE(logs.contains("failing the tunnel connection"));
  }
}

}  // namespace
}  // namespace velk::tunnel
