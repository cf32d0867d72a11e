#pragma once
// Fixture pieces shared by the gateway tests: the fake agent CLI, its working folder, the fixed
// system paths moved into a scratch folder, and debug-level log capture.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/file_reader.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/system_root.h"
#include "testing/fake_bin.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::gateway::test_support {

class GatewayCliTest : public ::testing::Test {
 protected:
  GatewayCliTest() {
    env_.set("VELK_ONDREL_CHAT_WORKDIR", workdir_.path().string());
    foundation::log::set_filter("debug");
  }
  ~GatewayCliTest() override { foundation::log::set_filter("info"); }

  std::filesystem::path cli() const { return ondrel_.path(); }
  std::filesystem::path runtime_dir() const { return root_ / "var/lib/velk-ondrel/runtime"; }
  std::filesystem::path map_file() const { return runtime_dir() / "gateway-session-map.json"; }
  std::vector<std::string> cli_lines() const { return bin_.call_lines("ondrel"); }

  velk::testing::TempDir root_{"velk-gateway-root"};
  foundation::ScopedSystemRoot system_root_{root_.path()};
  velk::testing::TempDir workdir_{"velk-ondrel-workdir"};
  velk::testing::ScopedEnv env_;
  velk::testing::FakeBin bin_;
  velk::testing::FakeOndrel ondrel_ = bin_.ondrel();
  velk::testing::LogCapture logs_;
};

// Whether the process has ended (gone, or a zombie nobody has reaped yet), waiting up to `limit`
// for the kill to land.
inline bool process_ended(int pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto stat = velk::common::read_utf8_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->empty()) return true;
    const std::string_view text = *stat;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velk::daemon::gateway::test_support
