#pragma once
// Tests of large answers streamed to the broker: tunnels opened with a broker's pace, a room and a
// folder for their files, and what each broker got.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_tunnel_broker.h"
#include "testing/raw_http_peer.h"
#include "tunnel/room/process_room.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {

using namespace std::chrono_literals;
using RawHttpAnswer = velk::testing::RawHttpAnswer;
using RawHttpPeer = velk::testing::RawHttpPeer;
using BrokerFrame = velk::testing::BrokerFrame;

class StreamedAnswerTest : public TunnelTest {
 protected:
  std::size_t open(velk::testing::BrokerScript script, TunnelTimings timings, std::uint16_t port,
                   std::shared_ptr<ProcessRoom> room = nullptr,
                   std::optional<std::filesystem::path> spill_folder = std::nullopt) {
    broker.script(std::move(script));
    auto c = config(port);
    c.timings = timings;
    c.timings.forwarding.process_room = std::move(room);
    if (spill_folder) c.answer_spill_folder = *spill_folder;
    handles.push_back(start(c));
    return broker.session_count() - 1;
  }

  // The answer to request `id` on `session`, once it came.
  std::optional<nlohmann::json> answer_to(std::size_t session, const std::string& id) {
    std::optional<nlohmann::json> found;
    broker.wait_for([&](const auto& s) {
      for (const auto& text : answers_in(s[session])) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_object() && json.value("requestId", "") == id) {
          found = std::move(json);
          return true;
        }
      }
      return false;
    }, 120s);
    return found;
  }

  // The files this process holds open in the runtime folder that hold anything: the answers'
  // spill files in use (a tunnel keeps a few open, emptied, for its next answers).
  std::size_t spill_files_holding() const {
    std::size_t holding = 0;
    const std::string folder = runtime_folder.path().string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      struct stat st {};
      if (!ec && target.string().starts_with(folder) && ::stat(entry.path().c_str(), &st) == 0 && st.st_size > 0) {
        ++holding;
      }
    }
    return holding;
  }

  // The answers a session got.
  static std::vector<std::string> answers_in(const velk::testing::BrokerSession& session) {
    std::vector<std::string> out;
    for (auto& text : session.texts()) {
      if (text.starts_with(R"({"type":"http.response")")) out.push_back(std::move(text));
    }
    return out;
  }
  std::vector<std::string> answers(std::size_t session) const { return answers_in(broker.sessions()[session]); }

  // The close code the device sent on `session`, once it came; 0 when none came.
  int close_code(std::size_t session) {
    int code = 0;
    broker.wait_for([&](const auto& s) {
      for (const auto& frame : s[session].frames) {
        if (frame.kind != BrokerFrame::Kind::Close || frame.payload.size() < 2) continue;
        code = static_cast<unsigned char>(frame.payload[0]) << 8 | static_cast<unsigned char>(frame.payload[1]);
        return true;
      }
      return false;
    }, 120s);
    return code;
  }

  std::vector<TunnelHandle> handles;
};

}  // namespace velk::tunnel
