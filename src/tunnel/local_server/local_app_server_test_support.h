#pragma once
// Tests of the local app server: a project folder one level down in a temp folder, a server on it
// started in this process, and requests made to it on a raw socket.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/raw_http_client.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel::local_server_test_support {

namespace fs = std::filesystem;
using velk::testing::raw_http_exchange;
using velk::testing::RawHttpReply;
using velk::testing::TempDir;

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

class LocalAppServerTest : public ::testing::Test {
 protected:
  // The project folder sits one level down, so that files "beside" it are still in the temp dir.
  fs::path project() const { return temp / "project"; }
  void write(const fs::path& relative, std::string_view content) const { temp.write(fs::path("project") / relative, content); }

  LocalAppServerHandle start() {
    fs::create_directories(project());
    auto server = start_local_app_server(runtime, project(), 0);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    return std::move(*server);
  }

  // A server with short limits, so that the tests of the limits wait fractions of a second.
  LocalAppServerHandle start_limited(std::size_t connections = 4,
                                     std::chrono::milliseconds head = std::chrono::milliseconds(300)) {
    fs::create_directories(project());
    LocalAppServerLimits limits;
    limits.request_head = head;
    limits.idle = std::chrono::milliseconds(500);
    limits.connections = connections;
    auto server = start_local_app_server(runtime, served_folder_at(project()), 0, limits);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    return std::move(*server);
  }

  RawHttpReply get(std::uint16_t port, std::string_view target, std::string_view method = "GET") const {
    auto reply = raw_http_exchange(port, method, target);
    EXPECT_TRUE(reply.has_value()) << target;
    return reply ? std::move(*reply) : RawHttpReply{};
  }

  TempDir temp;
  velk::testing::LogCapture logs;
  TunnelRuntime runtime{2, "velk-tunnel-test"};
};

}  // namespace velk::tunnel::local_server_test_support
