#pragma once
// The fixture of the application tunnel tests that run the built velk-daemon in loop mode against
// the fake cloud and its tunnel broker, with a project "demo" the cloud lists as app-1, and the
// waits they share.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The routes, `fs` and the time literals the job tests use too.
#include "daemon/apps/application_jobs_daemon_test_support.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/temp_dir.h"

namespace velk::daemon::apps::test {

inline constexpr std::string_view kTelemetry = kTelemetrySent;
inline constexpr std::string_view kStatus = kStatusRoute;

inline constexpr std::string_view kBootstrapState = R"({"version": 1,
    "device": {"hostname": "velk-apps", "hardware_model": "test-board", "serial_number": "A-1", "supported": true},
    "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
    "created_at_unix": 1, "updated_at_unix": 2})";

// True once `ready` holds, looked at every 50 ms; false when `limit` passed first.
inline bool poll_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = foundation::WaitClock::now() + limit;
  while (!ready()) {
    if (foundation::WaitClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ApplicationTunnelsDaemonTest : public ::testing::Test {
 protected:
  ApplicationTunnelsDaemonTest() {
    dir_.write("bootstrap-state.json", kBootstrapState);
    dir_.write("home/.velk_data/Projects/demo/index.html", "served by the daemon");
    cloud::CloudBridgeState state;
    state.device_id = "device-1";
    state.device_credential = cloud_.issue_credential();
    EXPECT_TRUE(cloud::save_cloud_bridge_state(dir_ / "runtime/cloud-bridge-state.json", state));
    cloud_.set_default("GET /api/v1/devices/{}/tunnels",
                       testing::FakeCloudResponse::json(
                           200, R"({"tunnels":[{"tunnelId":"t-1","applicationId":"app-1","publicSlug":"demo",)"
                                R"("visibility":"public","localPort":3000,"projectSlug":"Demo"}]})"));
  }

  void start(testing::DaemonProcess& daemon, std::string tick_seconds = "60") {
    daemon.state_in(dir_.path())
        .env("ONDREL_HOME", (dir_ / "home").string())
        .env("VELK_CLOUD_API_BASE_URL", cloud_.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud_.prototype_access_key())
        .args({"--state-path", (dir_ / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", tick_seconds});
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  }

  // Starts the daemon, ticking every 5 s, against a broker that runs `script`; returns once the
  // tunnel's handshake frame has come in.
  void start_against(testing::DaemonProcess& daemon, testing::BrokerScript script) {
    broker_.script(std::move(script));
    ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
    ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
        << daemon.stdout_so_far();
    ASSERT_TRUE(broker_.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }, 30s));
  }

  // Queues an "unpublish-application" job of app-1, and telemetry answers that announce it.
  void queue_unpublish_job() {
    cloud_.script("POST /api/v1/devices/{}/jobs/claim-next",
                  testing::FakeCloudResponse::json(
                      200, R"({"id":"job-u","deviceId":"device-1","actionKind":"unpublish-application",)"
                           R"("state":"queued","progressPercent":0,"createdAtIso":"a","updatedAtIso":"b",)"
                           R"("summary":"","payload":{"applicationId":"app-1"}})"));
    cloud_.set_default(std::string(kTelemetry),
                       testing::FakeCloudResponse::json(
                           200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                R"("latestHealth":"healthy","queuedJobCount":1,"queuedTurnCount":0})"));
  }

  // Once the daemon has published, relays "GET /" through its live tunnel session (after `skip`).
  std::string fetch_through_live_session(testing::DaemonProcess& daemon, std::size_t skip) {
    if (!daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s)) {
      return "not published";
    }
    std::size_t live = 0;
    const bool upgraded = broker_.wait_for(
        [&](const auto& sessions) {
          for (std::size_t i = skip; i < sessions.size(); ++i) {
            if (!sessions[i].ended) {
              live = i;
              return true;
            }
          }
          return false;
        },
        30s);
    if (!upgraded) return "no live tunnel";
    const std::string frame =
        R"({"type":"http.request","requestId":"r1","method":"GET","path":"/","query":"","headers":{},"bodyLength":0})";
    if (!broker_.send_text(live, frame)) return "tunnel gone";
    std::string body;
    broker_.wait_for(
        [&](const auto& sessions) {
          for (const auto& text : sessions[live].texts()) {
            auto json = nlohmann::json::parse(text, nullptr, false);
            if (json.is_object() && json.value("type", "") == "http.response") {
              body = foundation::base64_decode(json.value("bodyBase64", "")).value_or("");
              return true;
            }
          }
          return false;
        },
        30s);
    return body;
  }

  // The project folder of "app-{i}".
  static std::string project_slug(int i) { return i == 1 ? "demo" : "demo-" + std::to_string(i); }

  // Writes `name`, of `size` bytes, into the folders of "app-1".. "app-{count}".
  void write_in_projects(int count, const std::string& name, std::size_t size) {
    for (int i = 1; i <= count; ++i) {
      dir_.write("home/.velk_data/Projects/" + project_slug(i) + "/" + name, std::string(size, 'b'));
    }
  }

  // How many lines of the daemon's output so far hold one of `events`.
  static std::size_t logged(testing::DaemonProcess& daemon, std::initializer_list<std::string_view> events) {
    const std::string out = daemon.stdout_so_far();
    std::size_t n = 0;
    for (const std::string_view event : events) {
      for (auto at = out.find(event); at != std::string::npos; at = out.find(event, at + 1)) ++n;
    }
    return n;
  }

  // The daemon's warnings and errors so far, a line each.
  static std::string warnings(testing::DaemonProcess& daemon) {
    std::istringstream out(daemon.stdout_so_far());
    std::string lines;
    for (std::string line; std::getline(out, line);) {
      if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  // The cloud lists the applications "app-1".. "app-{count}", served from "demo", "demo-2"..
  void list_applications(int count) {
    std::string items;
    for (int i = 1; i <= count; ++i) {
      const std::string slug = project_slug(i);
      if (!fs::exists(dir_ / "home/.velk_data/Projects" / slug)) {
        dir_.write("home/.velk_data/Projects/" + slug + "/index.html", "served as " + slug);
      }
      items += std::string(i > 1 ? "," : "") + R"({"tunnelId":"t-)" + std::to_string(i) + R"(","applicationId":"app-)" +
               std::to_string(i) + R"(","publicSlug":"p","visibility":"public","localPort":3000,"projectSlug":")" +
               slug + R"("})";
    }
    cloud_.set_default("GET /api/v1/devices/{}/tunnels",
                       testing::FakeCloudResponse::json(200, R"({"tunnels":[)" + items + "]}"));
  }

  // Once `count` applications are published: the port of each local server by its folder's name.
  std::map<std::string, std::uint16_t> local_ports(testing::DaemonProcess& daemon, std::size_t count) {
    static const std::regex kStarted(
        "started local app server .*project_dir=\\S*/([^/ ]+) .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
    std::map<std::string, std::uint16_t> ports;
    for (int i = 0; i < 600; ++i) {
      const std::string out = daemon.stdout_so_far();
      ports.clear();
      for (auto it = std::sregex_iterator(out.begin(), out.end(), kStarted); it != std::sregex_iterator(); ++it) {
        ports[(*it)[1]] = static_cast<std::uint16_t>(std::stoi((*it)[2]));
      }
      std::size_t published = 0;
      for (auto at = out.find("bootstrapped published application tunnel"); at != std::string::npos;
           at = out.find("bootstrapped published application tunnel", at + 1)) {
        ++published;
      }
      if (published >= count && ports.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return ports;
  }

  // The live broker session of `application_id`.
  std::optional<std::size_t> session_of(const std::string& application_id) {
    std::optional<std::size_t> found;
    broker_.wait_for([&](const auto& sessions) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i].ended && sessions[i].upgrade.target.ends_with("applicationId=" + application_id)) found = i;
      }
      return found.has_value();
    });
    return found;
  }

  static std::string request_frame(const std::string& id, const std::string& path) {
    return R"({"type":"http.request","requestId":")" + id + R"(","method":"GET","path":")" + path +
           R"(","query":"","headers":{},"bodyLength":0})";
  }

  // The "http.response" frames session `index` has received, by request id.
  static std::map<std::string, nlohmann::json> responses(const std::vector<testing::BrokerSession>& sessions,
                                                         std::size_t index) {
    std::map<std::string, nlohmann::json> out;
    if (sessions.size() <= index) return out;
    for (const auto& text : sessions[index].texts()) {
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_object() && json.value("type", "") == "http.response") out[json.value("requestId", "")] = json;
    }
    return out;
  }

  // Waits for `count` answers on `session` while they come, each within `gap` of the one before:
  // how many came.
  std::size_t answers_while_they_come(std::size_t session, std::size_t count, std::chrono::seconds gap) {
    std::size_t came = responses(broker_.sessions(), session).size();
    while (came < count &&
           broker_.wait_for([&](const auto& s) { return responses(s, session).size() > came; }, gap)) {
      came = responses(broker_.sessions(), session).size();
    }
    return came;
  }

  // Each answer is recorded as its frame without the body.
  void condense_answer_bodies() {
    broker_.condense_texts([](std::string_view text) {
      const auto body = text.find(R"(,"bodyBase64")");
      return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
    });
  }

  // Starts the daemon and waits until its first tunnel is up and has sent its first frame.
  void start_published(testing::DaemonProcess& daemon) {
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
        << daemon.stdout_so_far();
    ASSERT_TRUE(broker_.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }, 30s));
  }

  // Has the file bridge list the test's folder; the completion's state, "none" when none came in `limit`.
  std::string list_through_file_bridge(std::chrono::seconds limit) {
    testing::script_file_operation(cloud_, testing::list_folder_operation("l-1", dir_.path().string()));
    const auto deadline = foundation::WaitClock::now() + limit;
    while (cloud_.request_count(testing::kFileOperationCompleteRoute) == 0) {
      if (foundation::WaitClock::now() >= deadline) return "none";
      std::this_thread::sleep_for(100ms);
    }
    const auto done = nlohmann::json::parse(cloud_.requests_on(testing::kFileOperationCompleteRoute)[0].body);
    return done.value("state", "");
  }

  testing::TempDir dir_{"velk-apps-daemon"};
  testing::FakeCloud cloud_;
  testing::FakeTunnelBroker& broker_ = cloud_.tunnel_broker();
};

}  // namespace velk::daemon::apps::test
