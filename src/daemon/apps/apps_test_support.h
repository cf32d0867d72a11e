#pragma once
// A scratch agent home for the application tests ("ONDREL_HOME" and the system root both point
// into one temp folder) and jobs built from JSON text.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/foundation/system_root.h"
#include "daemon/reports/job_records.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::apps::test {

class ScratchHome {
 public:
  ScratchHome() : system_root_(dir_.path() / "system") {
    env_.set("ONDREL_HOME", home().string());
    std::filesystem::create_directories(home());
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path projects() const { return home() / ".velk_data" / "Projects"; }
  std::filesystem::path agents() const { return home() / ".velk_data" / "Agents"; }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_{"velk-apps"};
  testing::ScopedEnv env_;
  foundation::ScopedSystemRoot system_root_;
};

inline reports::CloudRemoteJob job_with_payload(std::string_view payload_json,
                                                std::string updated_at = "2026-03-01T10:00:00Z") {
  reports::CloudRemoteJob job;
  job.id = "job-1";
  job.updated_at_iso = std::move(updated_at);
  auto value = common::json::parse_value(payload_json);
  if (value) job.payload = std::move(*value);
  return job;
}

}  // namespace velk::daemon::apps::test
