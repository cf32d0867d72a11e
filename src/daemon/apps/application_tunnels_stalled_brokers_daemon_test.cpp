// The built velk-daemon against brokers that read slowly or nothing while many large answers,
// large requests and floods of small ones come in: what the tunnels hold, and the daemon's memory
// and descriptors with it, stays bounded, every request is answered once the broker reads, and a
// quiet application and the file bridge still work.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/half_sent_clients.h"
#include "testing/sanitizer_memory.h"
#include "testing/status_peak.h"

#include "daemon/apps/application_tunnels_daemon_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

// The growth of a plain build's daemon under floods of refusals owed to brokers that read nothing
// (RefusalsOwedToBrokersThatReadNothingStayBounded).
constexpr double kRefusalFloodGrowthMiB = 200;

// 300 requests at once for a file at the relay cap while the broker reads nothing: what the
// tunnel holds of the answers stays bounded, and the daemon's memory with it.
TEST_F(ApplicationTunnelsDaemonTest, ManyLargeAnswersToABrokerThatDoesNotReadStayBounded) {
  dir_.write("home/.velk_data/Projects/demo/big.bin", std::string(8'000'000, 'b'));
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  broker_.script(stalled);
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon));
  ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
      << daemon.stdout_so_far();
  ASSERT_TRUE(broker_.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }, 30s));
  const double before = testing::process_status_kib(daemon.pid(), "VmRSS");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(broker_.send_text(0, request_frame("big" + std::to_string(i), "/big.bin")));
  double peak = before;
  for (int i = 0; i < 80; ++i) {
    peak = std::max(peak, testing::process_status_kib(daemon.pid(), "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "daemon VmRSS %.0f KiB before, peak %.0f KiB under the load\n", before, peak);
  EXPECT_LT(peak - before, 256.0 * 1024 * testing::kSanitizerMemoryScale + testing::kSanitizerMemoryKib);
}

// The same load with the broker reading slowly: every request is answered, none refused by the
// local server's cap on its connections.
TEST_F(ApplicationTunnelsDaemonTest, ManyAnswersToASlowBrokerAllArrive) {
  dir_.write("home/.velk_data/Projects/demo/mid.bin", std::string(1024 * 1024, 'm'));
  testing::BrokerScript slow;
  slow.read_rate = 64 * 1024 * 1024;
  broker_.script(slow);
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start_published(daemon));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(broker_.send_text(0, request_frame("mid" + std::to_string(i), "/mid.bin")));
  // The answers come at the pace the host gives the daemon and the broker (some 300 MB of frames):
  // waited for while they still come; answers stopping short of all fails.
  EXPECT_EQ(answers_while_they_come(0, 300, 30s), 300u);
  std::map<int, int> statuses;
  for (const auto& [id, json] : responses(broker_.sessions(), 0)) ++statuses[json.value("statusCode", 0)];
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 300}}));
}


// Large requests that come in behind a stalled broker, their size in the part the case names.
struct LargeRequests {
  const char* name;
  int count;
  std::string (*frame)(const std::string& id);
};

class LargeRequestsDaemonTest : public ApplicationTunnelsDaemonTest,
                                public ::testing::WithParamInterface<LargeRequests> {};

// While the broker reads nothing, 80 GETs of 8 MB fill the tunnel's forwarding places, and large
// requests come in behind them (by their body, a header or the query): what the tunnel holds of
// the requests stays bounded, and the daemon's memory with it. Once the broker reads again, every
// request is answered exactly once.
TEST_P(LargeRequestsDaemonTest, BehindAStalledBrokerStayBoundedAndAreEachAnsweredOnce) {
  const LargeRequests& c = GetParam();
  dir_.write("home/.velk_data/Projects/demo/big.bin", std::string(8'000'000, 'b'));
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  stalled.stall_for = 20s;
  broker_.script(stalled);
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start_published(daemon));

  testing::StatusPeak rss(daemon.pid(), "VmRSS");
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(broker_.send_text(0, request_frame("get" + std::to_string(i), "/big.bin"))) << daemon.stdout_so_far();
  }
  for (int i = 0; i < c.count; ++i) {
    ASSERT_TRUE(broker_.send_text(0, c.frame("large" + std::to_string(i)))) << daemon.stdout_so_far();
  }
  const std::size_t total = 80 + static_cast<std::size_t>(c.count);
  // Waited for while answers still come (the host's pace decides how fast: a sanitizer build streams
  // 640 MB of frames slowly); a minute with none, past the broker's stall, fails.
  EXPECT_EQ(answers_while_they_come(0, total, 60s), total) << daemon.stdout_so_far();
  rss.stop();
  const double before = rss.before();
  const double peak = rss.peak();
  std::fprintf(stderr, "%s: daemon VmRSS %.0f KiB before, peak %.0f KiB under the load\n", c.name, before, peak);
  EXPECT_LT(peak - before, 256.0 * 1024 * testing::kSanitizerMemoryScale + testing::kSanitizerMemoryKib);

  std::map<std::string, int> answers;
  std::map<int, int> statuses;
  for (const auto& text : broker_.sessions()[0].texts()) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || json.value("type", "") != "http.response") continue;
    ++answers[json.value("requestId", "")];
    ++statuses[json.value("statusCode", 0)];
  }
  EXPECT_EQ(answers.size(), total);
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
  std::string shown;
  for (const auto& [status, count] : statuses) shown += std::to_string(status) + ":" + std::to_string(count) + " ";
  std::fprintf(stderr, "statuses %s\n", shown.c_str());
}

constexpr std::size_t k40MiB = 40 * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeRequestsDaemonTest,
    ::testing::Values(
        LargeRequests{"PostsOf40MiB", 20,
                      [](const std::string& id) {
                        static const std::string body = foundation::base64_encode(std::string(k40MiB, 'p'));
                        return R"({"type":"http.request","requestId":")" + id +
                               R"(","method":"POST","path":"/upload","query":"","headers":{},"bodyBase64":")" + body +
                               R"(","bodyLength":0})";
                      }},
        LargeRequests{"GetsWithA40MiBHeader", 12,
                      [](const std::string& id) {
                        return R"({"type":"http.request","requestId":")" + id +
                               R"(","method":"GET","path":"/","query":"","headers":{"x-large":[")" +
                               std::string(k40MiB, 'h') + R"("]},"bodyLength":0})";
                      }},
        LargeRequests{"GetsWithA40MiBQuery", 12,
                      [](const std::string& id) {
                        return R"({"type":"http.request","requestId":")" + id +
                               R"(","method":"GET","path":"/","query":"q=)" + std::string(k40MiB, 'y') +
                               R"(","headers":{},"bodyLength":0})";
                      }}),
    [](const ::testing::TestParamInfo<LargeRequests>& info) { return std::string(info.param.name); });

// Four applications whose brokers read (next to) nothing, each sent 80 GETs of 1 MB (their places and
// streams held) and then 50,000 small GETs, which the tunnels hold (the room's parts) or refuse at
// once as they read on. What the tunnels owe is a record of each refusal's id and a few bytes, so
// every request of the floods is read (a refusal a built frame, the reading stopped after some
// 35,000 a tunnel) while the daemon's growth stays within its bound (106 MiB measured), and a quiet
// application is still answered. Once one of the brokers reads, every request it sent is answered
// once.
TEST_F(ApplicationTunnelsDaemonTest, RefusalsOwedToBrokersThatReadNothingStayBounded) {
  constexpr int kFlooded = 4;
  constexpr int kSmall = 50'000;
  list_applications(kFlooded + 1);
  write_in_projects(kFlooded, "big.bin", 1'000'000);
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  // A sanitizer build reads the floods for longer than the tunnels' send limit (60 s), which ends a
  // tunnel whose broker took nothing of a write for that long: the brokers take 128 KiB every 20 s,
  // a few thousand of the 200,000 frames owed, so that the floods are read whatever the build's pace.
  stalled.trickle_every = 20s;
  broker_.set_default_script(stalled);
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_EQ(local_ports(daemon, kFlooded + 1).size(), static_cast<std::size_t>(kFlooded + 1)) << daemon.stdout_so_far();
  std::vector<std::size_t> flooded;
  for (int i = 1; i <= kFlooded; ++i) {
    const auto session = session_of("app-" + std::to_string(i));
    ASSERT_TRUE(session) << i;
    flooded.push_back(*session);
  }
  const auto quiet = session_of("app-" + std::to_string(kFlooded + 1));
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(broker_.resume_reading(*quiet));

  testing::StatusPeak rss(daemon.pid(), "RssAnon");
  std::atomic<int> floods_sent{0};
  std::atomic<std::size_t> frames_sent{0};
  std::vector<std::thread> senders;
  for (const std::size_t session : flooded) {
    senders.emplace_back([&, session] {
      for (int n = 0; n < 80 + kSmall; ++n) {
        const std::string frame = n < 80 ? request_frame("big" + std::to_string(n), "/big.bin")
                                         : request_frame("s" + std::to_string(n - 80), "/index.html");
        if (!broker_.send_text(session, frame)) return;
        ++frames_sent;
      }
      ++floods_sent;
    });
  }
  // A failed assertion below ends the test with the senders stopped, not the process: those a held
  // reading blocks end with the daemon's connections.
  struct JoinAtEnd {
    std::vector<std::thread>& senders;
    testing::DaemonProcess& daemon;
    ~JoinAtEnd() {
      daemon.stop();
      for (auto& sender : senders) {
        if (sender.joinable()) sender.join();
      }
    }
  } join_at_end{senders, daemon};
  // While the floods go (until sent, or until the tunnels' reading holds them: for 15 s no frame
  // sent and nothing more taken from the brokers' sockets, as a sender blocked in a full socket
  // wakes only once much of it drained), the quiet application is asked each half second.
  int asked = 0;
  std::size_t sent_before = 0;
  std::size_t unsent_before = SIZE_MAX;
  auto last_progress = foundation::WaitClock::now();
  while (floods_sent < kFlooded && foundation::WaitClock::now() - last_progress < 15s) {
    const std::string id = "quiet" + std::to_string(asked++);
    ASSERT_TRUE(broker_.send_text(*quiet, request_frame(id, "/")));
    EXPECT_TRUE(broker_.wait_for([&](const auto& s) { return responses(s, *quiet).contains(id); }, 30s)) << id;
    std::size_t unsent = 0;
    for (const std::size_t session : flooded) unsent += broker_.unsent(session).value_or(0);
    if (frames_sent.load() != sent_before || unsent < unsent_before) last_progress = foundation::WaitClock::now();
    sent_before = frames_sent.load();
    unsent_before = unsent;
    std::this_thread::sleep_for(500ms);
  }
  rss.stop();
  const double before = rss.before();
  const double growth_mib = (rss.peak() - before) / 1024;
  std::fprintf(stderr,
               "daemon RssAnon %.0f KiB before, growth %.1f MiB under the floods, %.1f MiB at their end (%d of %d "
               "sent, %zu frames)\n",
               before, growth_mib, (testing::process_status_kib(daemon.pid(), "RssAnon") - before) / 1024,
               floods_sent.load(), kFlooded, frames_sent.load());
  EXPECT_LT(growth_mib, kRefusalFloodGrowthMiB * testing::kSanitizerMemoryScale + testing::kSanitizerMemoryKib / 1024);
  EXPECT_EQ(floods_sent.load(), kFlooded) << "the reading stopped after " << frames_sent.load() << " requests; "
                                          << warnings(daemon);

  // Counted cheaply while they come, then read once.
  ASSERT_TRUE(broker_.resume_reading(flooded[0]));
  std::size_t looked = 0;
  std::size_t answers = 0;
  broker_.wait_for(
      [&](const auto& s) {
        const auto& frames = s[flooded[0]].frames;
        for (; looked < frames.size(); ++looked) answers += frames[looked].payload.starts_with(R"({"type":"http.response")");
        return answers >= static_cast<std::size_t>(kSmall + 80);
      },
      300s);
  std::map<std::string, int> answered;
  for (const auto& text : broker_.sessions()[flooded[0]].texts()) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object() && json.value("type", "") == "http.response") ++answered[json.value("requestId", "")];
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kSmall + 80));
  EXPECT_EQ(std::count_if(answered.begin(), answered.end(), [](const auto& a) { return a.second != 1; }), 0);
}

// At an open-file limit of 1,024 (soft and hard), fourteen applications whose brokers read
// nothing get 64 GETs of 2 MiB each: the forwarding connections of all tunnels together stay
// within their share of the limit, nothing fails for want of a descriptor, and meanwhile a quiet
// fifteenth application answers through its tunnel and a file-bridge write goes through.
TEST_F(ApplicationTunnelsDaemonTest, FourteenStalledTunnelsLeaveDescriptorsForAQuietOneAndTheFileBridge) {
  list_applications(15);
  write_in_projects(15, "big.bin", 2 * 1024 * 1024);
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  for (int i = 0; i < 14; ++i) broker_.script(stalled);  // the fifteenth tunnel's broker reads
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  daemon.open_file_limit(1024);
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_EQ(local_ports(daemon, 15).size(), 15u) << daemon.stdout_so_far();
  ASSERT_TRUE(broker_.wait_for([](const auto& s) {
    return s.size() >= 15 && std::all_of(s.begin(), s.begin() + 15, [](const auto& one) { return !one.frames.empty(); });
  }, 30s));
  for (std::size_t s = 0; s < 14; ++s) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(broker_.send_text(s, request_frame("big" + std::to_string(i), "/big.bin")));
  }
  // The stalled tunnels have read what the process's room lets each hold (its part and one draw
  // on the pool) and hold forwarding connections with answers that wait for room.
  const auto proxied = [&] { return logged(daemon, {"proxied tunnel request to local app"}); };
  for (int i = 0; i < 1200 && proxied() < 84; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(proxied(), 84u) << daemon.stdout_so_far().substr(0, 20000);
  const auto held = testing::process_descriptors(daemon.pid());

  ASSERT_TRUE(broker_.send_text(14, request_frame("quiet", "/")));
  EXPECT_TRUE(broker_.wait_for([](const auto& s) { return responses(s, 14).contains("quiet"); }, 60s));
  const auto quiet = responses(broker_.sessions(), 14);
  EXPECT_EQ(quiet.contains("quiet") ? quiet.at("quiet").value("statusCode", 0) : 0, 200);
  // Answered while the stalled tunnels still held their places: none of theirs has timed out yet.
  EXPECT_EQ(logged(daemon, {"local app fetch timed out"}), 0u);

  testing::FakeFileOperation write;
  write.operation_id = "w-1";
  write.operation = "write_file";
  write.mode = "full";
  write.path = (dir_ / "written.txt").string();
  write.contents_base64 = foundation::base64_encode("written under load");
  testing::script_file_operation(cloud_, write);
  for (int i = 0; i < 600 && cloud_.request_count(testing::kFileOperationCompleteRoute) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(cloud_.request_count(testing::kFileOperationCompleteRoute), 1u);
  const auto done = nlohmann::json::parse(cloud_.requests_on(testing::kFileOperationCompleteRoute)[0].body);
  EXPECT_EQ(done.value("state", ""), "succeeded") << done.dump();
  EXPECT_EQ(dir_.read("written.txt"), "written under load");

  // Every request is accounted for once the brokers read again (a stalled tunnel reads no request
  // past its room): its head proxied, its fetch failed, or its wait for a place (or for room) over
  // at the send limit.
  for (std::size_t s = 0; s < 14; ++s) broker_.resume_reading(s);
  const auto accounted = [&] {
    return logged(daemon, {"proxied tunnel request to local app", "local app fetch failed", "local app fetch timed out"});
  };
  for (int i = 0; i < 3000 && accounted() < 14 * 64; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(accounted(), 14u * 64) << daemon.stdout_so_far().substr(0, 20000);

  const auto run = daemon.stop();
  std::size_t exhausted = 0;
  for (const std::string* text : {&run.out, &run.err}) {
    for (auto at = text->find("Too many open files"); at != std::string::npos;
         at = text->find("Too many open files", at + 1)) {
      ++exhausted;
    }
  }
  std::fprintf(stderr, "descriptors under the load: %zu (%zu sockets); \"Too many open files\" %zu times\n", held.total,
               held.sockets, exhausted);
  EXPECT_EQ(exhausted, 0u);
}

}  // namespace
}  // namespace velk::daemon::apps
