// The shell bridge in process against the fake cloud: a session's output, its two streams apart
// and split characters replaced, posted in turn across sessions and in order within one, with a
// chatty shell or a slow cloud still letting commands through.
#include "daemon/bridges/shell_bridge.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/shell_bridge_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/shell_fixtures.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

// A shell that writes without pause keeps its queue full; each pass posts its output for about a
// second only, so commands are claimed between its chunks.
TEST_F(ShellBridgeTest, AChattyShellLetsCommandsThrough) {
  without_script();
  const std::string marker = "chatty-" + std::to_string(::getpid());
  table_->device_id = "device-1";
  ASSERT_TRUE(start_browser_shell_session(table_->sessions, "y", shells_.shell("yes", "exec /usr/bin/yes " + marker),
                                          std::nullopt, std::nullopt, table_->start_blocking));
  const auto queued = [&] { return table_->sessions.at("y")->output().queued_chunks(); };
  const std::size_t full = kShellOutputQueueBytes / kShellReadBytes;
  for (int i = 0; i < 3000 && queued() < full; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(queued(), full);
  const auto running = testing::processes_with_argument(marker);
  ASSERT_EQ(running.size(), 1u);
  const pid_t yes = running[0];
  queue(command("y", "close"));
  queue(command("b", "start", {{"shell", shells_.shell("cat", "exec /bin/cat")}}));

  std::atomic<bool> done{false};
  std::thread passes([&] {
    pass();
    pass();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const bool in_time = done;
  if (!in_time) ::kill(yes, SIGKILL);  // lets the stuck pass drain and end
  passes.join();
  ASSERT_TRUE(in_time) << "two passes did not end while the shell was writing";
  EXPECT_EQ(states_of("y").back(), state("closed", "Browser shell session closed by velk Cloud."));
  EXPECT_EQ(states_of("b"), std::vector<Json>{state("active", "Browser shell session connected.")});
  EXPECT_TRUE(testing::process_gone(yes));
  EXPECT_EQ(table_->sessions.size(), 1u);
  EXPECT_TRUE(table_->sessions.contains("b"));
}

TEST_F(ShellBridgeTest, DirectShellsSendStandardErrorApartAndSplitCharactersAsReplacements) {
  without_script();
  run(command("d", "start", {{"shell", shells_.shell("both", "echo out\necho err >&2\nexec /bin/sleep 1000")}}));
  ASSERT_TRUE(pass_until([&] { return output_has("d", "err\n") && output_has("d", "out\n"); }));
  EXPECT_EQ(output_of("d", "stdout"), "out\n");
  EXPECT_EQ(output_of("d", "stderr"), "err\n");

  run(command("u", "start", {{"shell", shells_.split_utf8()}}));
  ASSERT_TRUE(pass_until([&] { return states_of("u").size() == 2; }));
  EXPECT_EQ(output_of("u"), "\xEF\xBF\xBD\xEF\xBF\xBD\n");  // one U+FFFD per read, never the euro sign
}

TEST_F(ShellBridgeTest, FlushGoesInIdOrderAndAFailedPostLeavesTheRestQueued) {
  // Each shell prints its letter and swallows the size line; what it copies next is typed below only
  // once the letter is queued, so each session queues exactly two chunks whatever the load.
  const auto start = [&](const std::string& id, const std::string& text) {
    ASSERT_TRUE(start_browser_shell_session(table_->sessions, id,
                                            shells_.shell("print-" + id, "printf '" + text + "'\nread -r _\nexec /bin/cat"),
                                            std::nullopt, std::nullopt, table_->start_blocking));
  };
  table_->device_id = "device-1";
  // Not the pass's time under test here: every queued chunk is posted on a busy host too.
  table_->pass_post_time = 60s;
  start("b", "B");
  start("a", "A");
  const auto queued = [&](const char* id) { return table_->sessions.at(id)->output().queued_chunks(); };
  const auto wait_until_queued = [&](std::size_t chunks) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((queued("a") < chunks || queued("b") < chunks) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_until_queued(1);
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(write_browser_shell_input(table_->sessions.at(id)->input_fd(), std::string(id) + "2\n"));
  }
  wait_until_queued(2);
  ASSERT_EQ(queued("a"), 2u);
  ASSERT_EQ(queued("b"), 2u);

  cloud_.script("POST /api/v1/devices/device-1/shell-sessions/b/chunks", FakeCloudResponse::json(500, "{}"));
  pass();
  std::vector<std::string> order;
  for (const auto& p : posted(kShellChunkRoute)) order.push_back(p.path.substr(p.path.rfind("sessions/") + 9, 1));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b"}));  // b stopped at its failed post
  EXPECT_EQ(queued("b"), 1u);
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: failed to stream browser shell output to velk Cloud"));
  pass();
  EXPECT_EQ(output_of("a"), "Aa2\n");
  // The chunk whose post failed is not sent again; the one left queued goes out next.
  EXPECT_EQ(output_of("b"), "Bb2\n");
  EXPECT_EQ(posted(kShellChunkRoute).size(), 4u);
}

// Over a cloud that takes 700 ms per chunk post, a pass has time for about two posts: every
// session still gets its turn before any gets a second one, each pass starting after the session
// where the last one ran out of time, and each session's chunks go out in order.
TEST_F(ShellBridgeTest, ASlowCloudServesEverySessionInTurn) {
  auto slow = FakeCloudResponse::json(200, "{}");
  slow.delay_before_headers = 700ms;
  cloud_.set_default(std::string(kShellChunkRoute), slow);
  table_->device_id = "device-1";
  const std::vector<std::string> ids = {"c", "a", "b"};
  for (const auto& id : ids) {
    const std::string shell = shells_.shell("turn-" + id, "printf '" + id + "1'\nread -r _\nexec /bin/cat");
    ASSERT_TRUE(start_browser_shell_session(table_->sessions, id, shell, std::nullopt, std::nullopt,
                                            table_->start_blocking));
  }
  const auto queued = [&](const std::string& id) { return table_->sessions.at(id)->output().queued_chunks(); };
  const auto wait_until_queued = [&](std::size_t chunks) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::ranges::any_of(ids, [&](const auto& id) { return queued(id) < chunks; }) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_until_queued(1);
  for (const auto& id : ids) ASSERT_TRUE(write_browser_shell_input(table_->sessions.at(id)->input_fd(), id + "2\n"));
  wait_until_queued(2);
  for (const auto& id : ids) ASSERT_EQ(queued(id), 2u) << id;

  for (int i = 0; i < 10 && posted(kShellChunkRoute).size() < 6; ++i) pass();
  std::vector<std::string> order;
  for (const auto& p : posted(kShellChunkRoute)) order.push_back(p.body["content"].get<std::string>().substr(0, 2));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}));
}

}  // namespace
}  // namespace velk::daemon::bridges
