// Large answers through the tunnel, in the clear and over TLS, while the broker pings or closes:
// pongs and the close's answer come between whole frames, and every answer arrives intact.
#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/test_ca.h"
#include "testing/tls_front.h"
#include "tunnel/publisher_test_support.h"

namespace velk::tunnel {
namespace {

using velk::testing::BrokerFrame;
using namespace std::chrono_literals;

// Many large answers at once while the broker pings the device every few milliseconds or closes
// the connection: the device's pongs and its close answer come between whole frames, never inside
// one, so every frame the broker reads keeps WebSocket's framing and every answer is intact.
class LargeAnswersTest : public PublisherTest {
 protected:
  static constexpr std::size_t kRequests = 16;

  LargeAnswersTest() {
    // Sizes round to no, one and two Base64 pads; random bytes show a shifted or spliced body.
    const std::size_t sizes[] = {1024 * 1024 + 1, 2 * 1024 * 1024 + 2, 3 * 1024 * 1024, 4 * 1024 * 1024 - 1};
    std::mt19937 random(7);
    auto files = std::make_shared<std::vector<std::string>>();
    for (std::size_t f = 0; f < std::size(sizes); ++f) {
      std::string bytes(sizes[f], '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      project.write("blob" + std::to_string(f) + ".bin", bytes);
      files->push_back(std::move(bytes));
    }
    files_ = files;
    // Each large answer is kept as its head and what its body was: whole, or how it differs.
    // The broker's readers may outlive the fixture's own members, so the files go with them.
    broker.condense_texts([files](std::string_view text) { return condense(*files, text); });
  }

  static std::string id(std::size_t i) { return "big" + std::to_string(i); }

  void pings_during_large_answers_get_their_pongs_between_whole_frames();
  void a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel();

  std::string base_url_;  // the cloud's own without one

  // Publishes and asks for every answer at once.
  void publish_and_request() {
    auto c = config();
    if (!base_url_.empty()) c.cloud_api_base_url = base_url_;
    ASSERT_TRUE(manager.publish_sync(std::move(c), project.path()));
    for (std::size_t i = 0; i < kRequests; ++i) {
      const auto path = "/blob" + std::to_string(i % files_->size()) + ".bin";
      ASSERT_TRUE(broker.send_text(0, request_frame(id(i), "GET", path)));
    }
  }

  // The condensed answers among `texts`, by request id.
  static std::map<std::string, nlohmann::json> answers(const std::vector<std::string>& texts) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& text : texts) {
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_object() && json.value("type", "") == "http.response") out[json.value("requestId", "")] = json;
    }
    return out;
  }

  // Every answer of `found` is a 200 whose body is its file, byte for byte.
  void expect_whole(const std::map<std::string, nlohmann::json>& found) const {
    for (std::size_t i = 0; i < kRequests; ++i) {
      const auto it = found.find(id(i));
      if (it == found.end()) continue;
      EXPECT_EQ(it->second.value("statusCode", 0), 200) << id(i);
      EXPECT_EQ(it->second.value("body", ""), "whole") << id(i);
    }
  }

 private:
  static std::string condense(const std::vector<std::string>& files, std::string_view text) {
    const std::string_view key = R"(,"bodyBase64":")";
    const auto at = text.find(key);
    if (at == std::string_view::npos || !text.ends_with("\"}")) return std::string(text);
    auto head = nlohmann::json::parse(std::string(text.substr(0, at)) + "}", nullptr, false);
    if (!head.is_object()) return "unreadable answer head";
    std::size_t index = kRequests;
    for (std::size_t i = 0; i < kRequests; ++i) index = id(i) == head.value("requestId", "") ? i : index;
    if (index == kRequests) return std::string(text);  // not one of the large answers
    const auto body = daemon::foundation::base64_decode(text.substr(at + key.size(), text.size() - at - key.size() - 2));
    if (!body) {
      head["body"] = "bad base64";
    } else {
      head["body"] = *body == files[index % files.size()] ? "whole" : "differs: " + std::to_string(body->size()) + " bytes";
    }
    return head.dump();
  }

  std::shared_ptr<const std::vector<std::string>> files_;
};

// The same over TLS: a TLS front (which sends close_notify when it closes) before the broker.
class LargeAnswersOverTlsTest : public LargeAnswersTest {
 protected:
  LargeAnswersOverTlsTest() {
    const auto server = ca_.issue_server_certificate("localhost", {"localhost"}, {"127.0.0.1"});
    front_.emplace(server.certificate, server.key, cloud.port());
    env_.set("SSL_CERT_FILE", ca_.certificate_path().string()).unset("SSL_CERT_DIR");
    base_url_ = "https://localhost:" + std::to_string(front_->port());
  }

  velk::testing::TempDir ca_dir_;
  velk::testing::TestCa ca_{ca_dir_.path()};
  std::optional<velk::testing::TlsFront> front_;
  velk::testing::ScopedEnv env_;
};

TEST_F(LargeAnswersTest, PingsDuringLargeAnswersGetTheirPongsBetweenWholeFrames) {
  pings_during_large_answers_get_their_pongs_between_whole_frames();
}

TEST_F(LargeAnswersOverTlsTest, PingsDuringLargeAnswersGetTheirPongsBetweenWholeFrames) {
  pings_during_large_answers_get_their_pongs_between_whole_frames();
}

TEST_F(LargeAnswersTest, ACloseDuringLargeAnswersIsAnsweredAfterWholeFramesAndEndsTheTunnel) {
  a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel();
}

TEST_F(LargeAnswersOverTlsTest, ACloseDuringLargeAnswersIsAnsweredAfterWholeFramesAndEndsTheTunnel) {
  a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel();
}

void LargeAnswersTest::pings_during_large_answers_get_their_pongs_between_whole_frames() {
  ASSERT_NO_FATAL_FAILURE(publish_and_request());
  // A ping every 2 ms until every answer is in; the waits pace the pings.
  std::vector<std::string> pings;
  const auto all_answered = [](const auto& s) { return answers(s[0].texts()).size() == kRequests; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pings.push_back("ping-" + std::to_string(pings.size()));
    ASSERT_TRUE(broker.send_ping(0, pings.back())) << logs.text();
    if (broker.wait_for(all_answered, 2ms)) break;
  }
  ASSERT_GT(pings.size(), 10u);
  const auto pongs = [](const velk::testing::BrokerSession& session) {
    std::vector<std::string> out;
    for (const auto& f : session.frames) {
      if (f.kind == BrokerFrame::Kind::Pong) out.push_back(f.payload);
    }
    return out;
  };
  EXPECT_TRUE(broker.wait_for([&](const auto& s) { return pongs(s[0]).size() >= pings.size() || s[0].ended; }))
      << logs.text();

  const auto session = broker.sessions()[0];
  EXPECT_EQ(session.frame_error, std::nullopt);
  EXPECT_EQ(pongs(session), pings);
  const auto found = answers(session.texts());
  EXPECT_EQ(found.size(), kRequests);
  expect_whole(found);
  // Still up: nothing ended it, and it still answers.
  EXPECT_FALSE(session.ended);
  EXPECT_EQ(broker.session_count(), 1u);
  EXPECT_FALSE(logs.contains("forcing reconnect")) << logs.text();
  EXPECT_FALSE(logs.contains("tunnel read error")) << logs.text();
  EXPECT_EQ(fetch_through(0, "/hello.txt", "after"), "hello from the folder");
}

void LargeAnswersTest::a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel() {
  ASSERT_NO_FATAL_FAILURE(publish_and_request());
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return answers(s[0].texts()).size() >= 2; }, 60s)) << logs.text();
  ASSERT_TRUE(broker.send_close(0));
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 30s)) << logs.text();

  const auto session = broker.sessions()[0];
  EXPECT_EQ(session.frame_error, std::nullopt);
  ASSERT_FALSE(session.frames.empty());
  EXPECT_EQ(session.frames.back().kind, BrokerFrame::Kind::Close);
  // The close cut the answers short, and those before it are whole.
  const auto found = answers(session.texts());
  EXPECT_GE(found.size(), 2u);
  EXPECT_LT(found.size(), kRequests);
  expect_whole(found);
  for (const auto& text : session.texts()) {
    EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_object()) << text.substr(0, 200);
  }
  // The tunnel ended as for any close of the peer, and the supervisor put a new one in its place.
  EXPECT_TRUE(eventually([&] { return logs.contains("tunnel WebSocket closed by peer application_id=app-1"); }))
      << logs.text();
  EXPECT_FALSE(logs.contains("tunnel read error")) << logs.text();
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s.size() == 2 && !s[1].frames.empty(); }, 30s)) << logs.text();
  // A request before the new tunnel has its acknowledgement would be dropped as its first frame.
  ASSERT_TRUE(eventually([&] {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.find("handshake sent; pumping tunnel frames") != std::string::npos;
           }) >= 2;
  })) << logs.text();
  EXPECT_EQ(fetch_through(1, "/hello.txt", "after"), "hello from the folder");
  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
}

}  // namespace
}  // namespace velk::tunnel
