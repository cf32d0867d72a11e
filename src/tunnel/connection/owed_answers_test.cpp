// What a tunnel owes a broker that reads nothing: its error answers held as records of a few bytes
// until their turn, their frames then the same as ever, and a bound of what all tunnels owe that
// stops a flooding tunnel's reading only past a floor of its own.
#include <sys/ioctl.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "tunnel/connection/owed_answers.h"
#include "tunnel/room/process_room.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr ErrorAnswer kBusy{503, "velk tunnel: tunnel busy"};
constexpr ErrorAnswer kTimeout{504, "velk tunnel: local app timeout"};

OutgoingFrame error_frame(std::string id, const ErrorAnswer& answer) {
  OutgoingFrame frame{std::move(id), {}};
  frame.error = &answer;
  return frame;
}

// The frames in `bytes`, unmasked: each a final text frame, its payload as sent.
std::vector<std::string> unmasked_frames(const std::string& bytes) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    EXPECT_EQ(head[0], 0x81);
    std::uint64_t size = head[1] & 0x7f;
    std::size_t key_at = at + 2;
    if (size == 126) {
      size = (std::uint64_t{head[2]} << 8) | head[3];
      key_at = at + 4;
    } else if (size == 127) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | head[2 + i];
      key_at = at + 10;
    }
    std::string payload = bytes.substr(key_at + 4, size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= bytes[key_at + i % 4];
    frames.push_back(std::move(payload));
    at = key_at + 4 + size;
  }
  return frames;
}

// Records of ids short and long (their lengths past one and two bytes of a varint) give the frames
// an answer built whole gives, in order, a write's worth at a time; each record's leases go back
// as it is settled, and all once none is left.
TEST(OwedAnswersTest, RecordsGiveTheFramesInOrderAndTheirRoomBack) {
  const auto owed_room = std::make_shared<Budget>(1 << 30);
  const auto all_owe = std::make_shared<Budget>(1 << 30);
  const std::vector<std::pair<std::string, const ErrorAnswer*>> made = {
      {"a", &kBusy}, {std::string(200, 'b'), &kTimeout}, {std::string(20'000, 'c'), &kBusy}, {"\"quoted\\", &kBusy}};
  OwedAnswers answers;
  std::size_t units = 0;
  for (const auto& [id, answer] : made) {
    auto frame = error_frame(id, *answer);
    frame.owed = owed_room->take_anyway(16 + id.size());
    frame.room = all_owe->take_anyway(16 + id.size());
    units += 16 + id.size();
    answers.push(std::move(frame));
  }
  EXPECT_EQ(answers.size(), made.size());
  EXPECT_EQ(answers.owed(), units);
  EXPECT_EQ(owed_room->held(), units);

  MaskKeys keys;
  std::string out;
  // A write's worth: the first two, then the long one alone though it passes it.
  ASSERT_EQ(answers.write_frames(10, 300, keys, out), 2u);
  auto frames = unmasked_frames(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], error_answer_text("a", kBusy));
  EXPECT_EQ(frames[1], error_answer_text(made[1].first, kTimeout));
  answers.settle(2);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(owed_room->held(), units - (16 + 1) - (16 + 200));
  EXPECT_EQ(all_owe->held(), owed_room->held());

  out.clear();
  ASSERT_EQ(answers.write_frames(1, 300, keys, out), 1u);
  frames = unmasked_frames(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], error_answer_text(made[2].first, kBusy));
  const auto json = Json::parse(frames[0]);
  EXPECT_EQ(json["statusCode"], 503);
  EXPECT_EQ(daemon::foundation::base64_decode(json["bodyBase64"].get<std::string>()), "velk tunnel: tunnel busy");
  answers.settle(1);
  out.clear();
  ASSERT_EQ(answers.write_frames(5, 1 << 20, keys, out), 1u);
  EXPECT_EQ(unmasked_frames(out), std::vector<std::string>{error_answer_text(made[3].first, kBusy)});
  answers.settle(1);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(owed_room->held(), 0u);
  EXPECT_EQ(all_owe->held(), 0u);
}

// A flood's refusals cost their ids and a few bytes each, within what they are counted at.
TEST(OwedAnswersTest, ARefusalIsARecordOfAFewBytesBesideItsId) {
  OwedAnswers answers;
  constexpr std::size_t kRecords = 100'000;
  for (std::size_t i = 0; i < kRecords; ++i) answers.push(error_frame("s" + std::to_string(100'000 + i), kBusy));
  const double per_record = static_cast<double>(answers.bytes()) / kRecords;
  RecordProperty("bytes_per_record", std::to_string(per_record));
  EXPECT_LE(per_record, 7.0 + static_cast<double>(kOwedErrorCost));
}

class OwedAnswersTunnelTest : public TunnelTest {
 protected:
  // A local app whose request bodies are read, and a room so small that a POST of 1 MiB waits for
  // it (the tunnel then refuses every request after it at once); the tunnels owe together at most
  // `owed_capacity`.
  void SetUp() override {
    broker.condense_texts([](std::string_view text) {
      const auto body = text.find(R"(,"bodyBase64")");
      return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
    });
  }

  std::size_t open(const std::shared_ptr<ProcessRoom>& room, bool broker_reads) {
    velk::testing::BrokerScript script;
    if (!broker_reads) script.read_limit = 64 * 1024;
    broker.script(script);
    auto c = config(peer.port());
    c.timings.forwarding.process_room = room;
    c.timings.forwarding.send_limit = 300s;
    c.timings.forwarding.request_limit = 300s;
    c.timings.idle_limit = 300s;
    handles.push_back(start(c));
    return broker.session_count() - 1;
  }

  // The POST that waits for room, then `count` requests refused, each with an id of 2,000
  // characters (so each refusal owes some 2 KiB), sent from a thread of their own: a broker that
  // reads nothing blocks in its writes once the tunnel stops reading.
  std::thread flood(std::size_t session, int count, const std::string& prefix) {
    EXPECT_TRUE(broker.send_text(session, request_frame(prefix + "post", "POST", "/upload", "", Json::object(),
                                                        daemon::foundation::base64_encode(std::string(1 << 20, 'u')))));
    EXPECT_TRUE(eventually([&] { return logs.count("tunnel request waits for room") > waits_seen; }));
    waits_seen = logs.count("tunnel request waits for room");
    return std::thread([this, session, count, prefix] {
      for (int i = 0; i < count; ++i) {
        if (!broker.send_text(session, request_frame(id(prefix, i), "GET", "/"))) return;
      }
    });
  }

  static std::string id(const std::string& prefix, int i) {
    return prefix + std::to_string(i) + "-" + std::string(2000, 'x');
  }

  // Every request refused of `session` answered once (the POST still waits for room).
  void expect_each_answered_once(std::size_t session, int count, const std::string& prefix) {
    std::map<std::string, int> answered;
    std::map<int, int> statuses;
    for (const auto& answer : responses(session, count, 120s)) {
      ++answered[answer["requestId"].get<std::string>()];
      ++statuses[answer["statusCode"].get<int>()];
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(answered[id(prefix, i)], 1) << i;
    EXPECT_EQ(statuses, (std::map<int, int>{{503, count}}));
  }

  velk::testing::RawHttpPeer peer;
  std::vector<TunnelHandle> handles;
  std::size_t waits_seen = 0;
};

// A broker that sends while it reads nothing has its requests read whatever it is owed while the
// tunnels together owe little: here some 1.6 MiB of refusals, past the tunnel's own floor. Once it
// reads, every request is answered once.
TEST_F(OwedAnswersTunnelTest, ARefusedBrokerIsReadPastItsFloorWhileTheTunnelsOweLittle) {
  const auto room = std::make_shared<ProcessRoom>(512 * 1024);
  const std::size_t session = open(room, false);
  constexpr int kRequests = 800;
  auto sender = flood(session, kRequests, "a");
  sender.join();
  const int fd = connection_to(cloud.port());
  ASSERT_GE(fd, 0);
  int unread = -1;
  EXPECT_TRUE(eventually([&] { return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0; }, 60s))
      << unread << " bytes unread";
  EXPECT_GT(room->owed_answers()->held(), kOwedAnswersFloor);
  EXPECT_FALSE(logs.contains("tunnel reading held"));
  ASSERT_TRUE(broker.resume_reading(session));
  expect_each_answered_once(session, kRequests, "a");
}

// Past its floor, a tunnel reads no further frame while the tunnels together owe more than they
// may (a room that lets them owe 64 KiB): a flood's refusals stay bounded. Another tunnel owing
// less than its floor reads on meanwhile and is answered. Once the flooding broker reads what it
// is owed, the tunnel reads on, and every request is answered once.
TEST_F(OwedAnswersTunnelTest, PastItsFloorATunnelStopsReadingWhileTheTunnelsOweMoreThanTheyMay) {
  const auto room = std::make_shared<ProcessRoom>(512 * 1024, 64 * 1024);
  const std::size_t flooded = open(room, false);
  constexpr int kRequests = 800;
  auto sender = flood(flooded, kRequests, "a");
  const std::string held = "tunnel reading held while the tunnels owe their brokers more than they may";
  ASSERT_TRUE(eventually([&] { return logs.contains(held); }, 60s));
  // What it owes stays near its floor, one refusal past it at most, while its broker reads nothing.
  EXPECT_LE(room->owed_answers()->held(), kOwedAnswersFloor + kOwedErrorCost + id("a", kRequests).size());
  EXPECT_GT(room->owed_answers()->held(), room->owed_answers()->capacity());

  const std::size_t quiet = open(room, true);
  constexpr int kQuiet = 20;
  auto quiet_sender = flood(quiet, kQuiet, "q");
  quiet_sender.join();
  expect_each_answered_once(quiet, kQuiet, "q");
  // The flooded one still owes no more (the quiet one's last writes may not have completed yet).
  EXPECT_LE(room->owed_answers()->held(),
            kOwedAnswersFloor + (kQuiet + 1) * (kOwedErrorCost + id("a", kRequests).size()));

  ASSERT_TRUE(broker.resume_reading(flooded));
  sender.join();
  expect_each_answered_once(flooded, kRequests, "a");
}

}  // namespace
}  // namespace velk::tunnel
