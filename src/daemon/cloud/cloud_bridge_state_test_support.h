#pragma once
// The state file's path in a scratch folder, for the cloud bridge state tests.

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::cloud::test_support {

using testing::TempDir;

class BridgeStateTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "runtime/cloud-bridge-state.json"; }
  std::filesystem::path corrupt_path() const { return dir_ / "runtime/cloud-bridge-state.json.corrupt"; }
  TempDir dir_;
};

}  // namespace velk::daemon::cloud::test_support
