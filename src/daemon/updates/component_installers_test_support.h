#pragma once
// A scratch folder with a fake systemctl and systemd-run, and the installer context that uses
// them, for the component installer tests.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/updates/component_installers.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::updates::test_support {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

inline std::string script(std::string_view version_line) { return fmt::format("#!/bin/sh\necho '{}'\n", version_line); }

// Names in a folder that contain `part`.
inline std::vector<std::string> names_with(const fs::path& folder, std::string_view part) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename().string());
  }
  return out;
}

inline UpdateManifestComponent component(std::string name, std::string version) {
  return {std::move(name), std::move(version), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

class Installers : public ::testing::Test {
 protected:
  Installers() {
    bin_.systemctl().set_active_units(
        {"velk-ondrel-ble.service", "velk-ondrel-local-api.service", "velk-ondrel-gateway.service", "nginx.service"});
    bin_.systemd_run();
    context_.systemctl_bin = bin_.program_path("systemctl").string();
    context_.systemd_run_bin = bin_.program_path("systemd-run").string();
    context_.backup_dir = dir_ / "update-backups";
    context_.version_time_limit = 20s;
    context_.schedule_daemon_restart = [this] {
      ++restarts_scheduled_;
      return foundation::Status{};
    };
  }
  fs::path program(const std::string& relative, std::string_view version_line) {
    auto path = dir_.write(relative, script(version_line));
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  // A systemctl call fails once with this text.
  void fail_once(std::vector<std::string> args, std::string text) {
    bin_.systemctl().program().on(std::move(args)).stderr(std::move(text)).exit(1).times(1);
  }
  std::vector<std::string> systemctl_calls() const { return bin_.call_lines("systemctl"); }

  TempDir dir_;
  testing::FakeBin bin_;
  InstallerContext context_;
  int restarts_scheduled_ = 0;
};

}  // namespace velk::daemon::updates::test_support
