#include "common/bootstrap_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/unprivileged_child.h"

namespace velk::common {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using velk::testing::TempDir;

constexpr const char* kDevice =
    R"({"hostname": "velk-01", "hardware_model": "board-5", "serial_number": "SN-1", "primary_mac": "aa:bb:cc:dd:ee:ff", "supported": true})";
constexpr const char* kWifi =
    R"({"ssid": "home", "hidden": false, "country": "DE", "ip_address": "192.168.1.5", "last_error": null})";
constexpr const char* kUnknownStage =
    "unknown variant `{}`, expected one of `idle`, `receiving`, `connecting`, `connected`, `failed`, "
    "`retry-required`";

// One top-level key per line, so a test knows the line of each key. A part set to none is left out.
struct Parts {
  std::optional<std::string> version = "1";
  std::optional<std::string> device = kDevice;
  std::optional<std::string> provisioning = R"("connected")";
  std::optional<std::string> wifi = kWifi;
  std::optional<std::string> setup_complete = "true";
  std::optional<std::string> created_at_unix = "1700000000";
  std::optional<std::string> updated_at_unix = "1700000100";
  std::vector<std::string> extra_lines;  // complete `"key": value` texts, added after the known keys
};

std::string bootstrap_json(const Parts& p) {
  std::vector<std::string> lines;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value) lines.push_back(std::string("  \"") + key + "\": " + *value);
  };
  add("version", p.version);
  add("device", p.device);
  add("provisioning", p.provisioning);
  add("wifi", p.wifi);
  add("setup_complete", p.setup_complete);
  add("created_at_unix", p.created_at_unix);
  add("updated_at_unix", p.updated_at_unix);
  for (const std::string& line : p.extra_lines) lines.push_back("  " + line);
  std::string out = "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  return out + "}";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string unknown_stage(const std::string& text) { return replace_all(kUnknownStage, "{}", text); }

BootstrapState loaded(const fs::path& path) {
  auto result = load_state(path);
  if (!result) ADD_FAILURE() << "unexpected error: " << result.error().to_string();
  if (result && !*result) ADD_FAILURE() << "unexpected none";
  return result && *result ? **result : BootstrapState{};
}

// --- Files that load -----------------------------------------------------------------------

struct LoadCase {
  std::string label;
  std::string content;
  std::function<void(const BootstrapState&)> check;
};

class LoadStateLoadsTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadStateLoadsTest, GivesTheRecord) {
  TempDir dir;
  const fs::path file = dir.write("bootstrap-state.json", GetParam().content);
  GetParam().check(loaded(file));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadStateLoadsTest,
    ::testing::Values(
        LoadCase{"FullRecord", bootstrap_json({}),
                 [](const BootstrapState& s) {
                   BootstrapState expected;
                   expected.version = 1;
                   expected.device = {"velk-01", "board-5", "SN-1", "aa:bb:cc:dd:ee:ff", true};
                   expected.provisioning = ProvisioningStage::Connected;
                   expected.wifi = {"home", false, "DE", "192.168.1.5", std::nullopt};
                   expected.setup_complete = true;
                   expected.created_at_unix = 1700000000;
                   expected.updated_at_unix = 1700000100;
                   EXPECT_EQ(s, expected);
                 }},
        LoadCase{"ExtraKeySkipped",
                 bootstrap_json({.extra_lines = {R"("notes": {"any": [1, null, "x"]})", R"("more": null)"}}),
                 [](const BootstrapState& s) { EXPECT_EQ(s.device.hostname, "velk-01"); }},
        LoadCase{"DeviceWithoutSerialAndMac",
                 bootstrap_json({.device = R"({"hostname": "h", "hardware_model": "m", "supported": false})"}),
                 [](const BootstrapState& s) {
                   EXPECT_EQ(s.device.serial_number, std::nullopt);
                   EXPECT_EQ(s.device.primary_mac, std::nullopt);
                   EXPECT_FALSE(s.device.supported);
                 }},
        LoadCase{"DeviceWithNullSerialAndMac",
                 bootstrap_json({.device = R"({"hostname": "h", "hardware_model": "m", "serial_number": null,
                   "primary_mac": null, "supported": true})"}),
                 [](const BootstrapState& s) {
                   EXPECT_EQ(s.device.serial_number, std::nullopt);
                   EXPECT_EQ(s.device.primary_mac, std::nullopt);
                 }},
        LoadCase{"WifiWithOnlyHidden", bootstrap_json({.wifi = R"({"hidden": false})"}),
                 [](const BootstrapState& s) { EXPECT_EQ(s.wifi, WifiState{}); }},
        LoadCase{"TextsKeptAsWritten",
                 bootstrap_json({.device = R"({"hostname": " spaced ", "hardware_model": "", "serial_number": "",
                   "supported": true})",
                                 .wifi = R"({"ssid": "", "hidden": true, "ip_address": "\u00e4 "})"}),
                 [](const BootstrapState& s) {
                   EXPECT_EQ(s.device.hostname, " spaced ");
                   EXPECT_EQ(s.device.hardware_model, "");
                   EXPECT_EQ(s.device.serial_number, std::optional<std::string>(""));
                   EXPECT_EQ(s.wifi.ssid, std::optional<std::string>(""));
                   EXPECT_EQ(s.wifi.ip_address, std::optional<std::string>("\xC3\xA4 "));
                   EXPECT_TRUE(s.wifi.hidden);
                 }},
        LoadCase{"RetryRequiredStage", bootstrap_json({.provisioning = R"("retry-required")"}),
                 [](const BootstrapState& s) { EXPECT_EQ(s.provisioning, ProvisioningStage::RetryRequired); }},
        LoadCase{"IdleStage", bootstrap_json({.provisioning = R"("idle")"}),
                 [](const BootstrapState& s) { EXPECT_EQ(s.provisioning, ProvisioningStage::Idle); }},
        LoadCase{"ExtremeNumbers",
                 bootstrap_json({.version = "65535", .created_at_unix = "0",
                                 .updated_at_unix = "18446744073709551615"}),
                 [](const BootstrapState& s) {
                   EXPECT_EQ(s.version, 65535);
                   EXPECT_EQ(s.created_at_unix, 0u);
                   EXPECT_EQ(s.updated_at_unix, 18446744073709551615u);
                 }},
        LoadCase{"SurroundingWhitespace", " \t\r\n" + bootstrap_json({}) + "\n\r\t ",
                 [](const BootstrapState& s) { EXPECT_TRUE(s.setup_complete); }},
        LoadCase{"KeysInAnyOrder",
                 R"({"updated_at_unix": 2, "wifi": {"hidden": true}, "setup_complete": false, "created_at_unix": 1,
                     "provisioning": "failed", "device": {"supported": true, "hardware_model": "m", "hostname": "h"},
                     "version": 3})",
                 [](const BootstrapState& s) {
                   EXPECT_EQ(s.version, 3);
                   EXPECT_EQ(s.provisioning, ProvisioningStage::Failed);
                   EXPECT_FALSE(s.setup_complete);
                 }}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.label; });

// --- Files that fail to parse --------------------------------------------------------------

struct JsonErrorCase {
  std::string label;
  std::string content;
  std::string message_regex;  // the whole JSON error text, position included
};

class LoadStateJsonErrorTest : public ::testing::TestWithParam<JsonErrorCase> {};

TEST_P(LoadStateJsonErrorTest, FailsWithJsonError) {
  TempDir dir;
  const fs::path file = dir.write("bootstrap-state.json", GetParam().content);
  auto result = load_state(file);
  ASSERT_FALSE(result.has_value()) << "loaded unexpectedly";
  EXPECT_EQ(result.error().kind(), DeviceError::Kind::Json);
  EXPECT_THAT(result.error().detail(), MatchesRegex(GetParam().message_regex));
  EXPECT_EQ(result.error().to_string(), "JSON error: " + result.error().detail());
}

// The text as a regular expression that matches it literally.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

const std::string kAnyPosition = " at line [0-9]+ column [0-9]+";

std::string missing_supported_document() {
  return bootstrap_json({.device = R"({"hostname": "h", "hardware_model": "m"})"});
}

// Column of the device object's closing brace on line 3.
std::string missing_supported_position() {
  const std::string line = R"(  "device": {"hostname": "h", "hardware_model": "m"},)";
  return " at line 3 column " + std::to_string(line.find('}') + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadStateJsonErrorTest,
    ::testing::Values(
        JsonErrorCase{"EmptyFile", "", literal("EOF while parsing a value at line 1 column 0")},
        JsonErrorCase{"MissingWifi", bootstrap_json({.wifi = std::nullopt}),
                      literal("missing field `wifi` at line 8 column 1")},
        JsonErrorCase{"MissingSupported", missing_supported_document(),
                      literal("missing field `supported`" + missing_supported_position())},
        JsonErrorCase{"MissingHidden", bootstrap_json({.wifi = R"({"ssid": "x"})"}),
                      literal("missing field `hidden`") + kAnyPosition},
        JsonErrorCase{"FirstMissingInDeclaredOrder", "{}", literal("missing field `version` at line 1 column 2")},
        JsonErrorCase{"ProvisioningNull", bootstrap_json({.provisioning = "null"}), ".*" + kAnyPosition},
        JsonErrorCase{"ProvisioningDone", bootstrap_json({.provisioning = R"("done")"}),
                      literal(unknown_stage("done")) + " at line 4 column [0-9]+"},
        JsonErrorCase{"ProvisioningUnderscore", bootstrap_json({.provisioning = R"("retry_required")"}),
                      literal(unknown_stage("retry_required")) + kAnyPosition},
        JsonErrorCase{"ProvisioningCaseDiffers", bootstrap_json({.provisioning = R"("Idle")"}),
                      literal(unknown_stage("Idle")) + kAnyPosition},
        JsonErrorCase{"DuplicateKey", bootstrap_json({.extra_lines = {R"("version": 2)"}}),
                      literal("duplicate field `version`") + kAnyPosition},
        JsonErrorCase{"DuplicateKeyInDevice",
                      bootstrap_json({.device = R"({"hostname": "a", "hostname": "b", "hardware_model": "m",
                        "supported": true})"}),
                      literal("duplicate field `hostname`") + kAnyPosition},
        JsonErrorCase{"VersionTooLarge", bootstrap_json({.version = "65536"}), ".*" + kAnyPosition},
        JsonErrorCase{"VersionNegative", bootstrap_json({.version = "-1"}), ".*" + kAnyPosition},
        JsonErrorCase{"TimeNotInteger", bootstrap_json({.created_at_unix = "1.5"}), ".*" + kAnyPosition},
        JsonErrorCase{"TimeBeyondU64", bootstrap_json({.updated_at_unix = "18446744073709551616"}),
                      ".*" + kAnyPosition},
        JsonErrorCase{"SetupCompleteAsText", bootstrap_json({.setup_complete = R"("true")"}), ".*" + kAnyPosition},
        JsonErrorCase{"RequiredTextNull",
                      bootstrap_json({.device = R"({"hostname": null, "hardware_model": "m", "supported": true})"}),
                      ".*" + kAnyPosition},
        JsonErrorCase{"OptionalTextWrongType", bootstrap_json({.wifi = R"({"hidden": false, "ssid": 5})"}),
                      ".*" + kAnyPosition},
        JsonErrorCase{"NotAnObject", "[]", ".*" + kAnyPosition},
        JsonErrorCase{"TrailingCharacters", bootstrap_json({}) + "\nx",
                      literal("trailing characters") + kAnyPosition},
        JsonErrorCase{"SecondValue", bootstrap_json({}) + " {}", literal("trailing characters") + kAnyPosition},
        JsonErrorCase{"Truncated", bootstrap_json({}).substr(0, 40), ".*" + kAnyPosition}),
    [](const ::testing::TestParamInfo<JsonErrorCase>& info) { return info.param.label; });

// --- Files that are absent or unreadable ---------------------------------------------------

TEST(LoadStateTest, MissingFileIsNone) {
  TempDir dir;
  auto result = load_state(dir.path() / "bootstrap-state.json");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_FALSE(result->has_value());
}

TEST(LoadStateTest, MissingFolderOnTheWayIsNone) {
  TempDir dir;
  auto result = load_state(dir.path() / "no-such-folder" / "bootstrap-state.json");
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(LoadStateTest, DanglingSymlinkIsNone) {
  TempDir dir;
  const fs::path link = dir.path() / "bootstrap-state.json";
  fs::create_symlink(dir.path() / "gone.json", link);
  auto result = load_state(link);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(LoadStateTest, SymlinkToRecordIsFollowed) {
  TempDir dir;
  dir.write("real.json", bootstrap_json({}));
  const fs::path link = dir.path() / "bootstrap-state.json";
  fs::create_symlink(dir.path() / "real.json", link);
  EXPECT_EQ(loaded(link).device.hostname, "velk-01");
}

TEST(LoadStateTest, DirectoryIsIoError) {
  TempDir dir;
  const fs::path folder = dir.path() / "bootstrap-state.json";
  fs::create_directory(folder);
  auto result = load_state(folder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DeviceError::Kind::Io);
  EXPECT_EQ(result.error().to_string(), "I/O error: Is a directory (os error 21) (path: " + folder.string() + ")");
}

TEST(LoadStateTest, InvalidUtf8IsIoErrorEvenInsideAString) {
  TempDir dir;
  const fs::path file =
      dir.write("bootstrap-state.json", bootstrap_json({.wifi = "{\"hidden\": false, \"ssid\": \"caf\xE9\"}"}));
  auto result = load_state(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DeviceError::Kind::Io);
  EXPECT_THAT(result.error().to_string(), StartsWith("I/O error: "));
}

// Permission checks do not apply to root, so these two check in a child without root's rights.
// A folder on the way that cannot be searched says nothing of the file: not "no setup yet".
TEST(LoadStateTest, UnsearchableFolderOnTheWayIsIoError) {
  TempDir dir;
  const fs::path file = dir.path() / "locked" / "bootstrap-state.json";
  const std::string outcome = velk::testing::run_unprivileged(dir.path(), [&] {
    dir.write("locked/bootstrap-state.json", bootstrap_json({}));
    fs::permissions(dir.path() / "locked", fs::perms::none);
    auto result = load_state(file);
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    if (!result) return result.error().to_string();
    return std::string(result->has_value() ? "a record" : "none");
  });
  EXPECT_EQ(outcome, "I/O error: Permission denied (os error 13) (path: " + file.string() + ")");
}

TEST(LoadStateTest, UnreadableFileIsIoError) {
  TempDir dir;
  const fs::path file = dir.path() / "bootstrap-state.json";
  const std::string outcome = velk::testing::run_unprivileged(dir.path(), [&] {
    dir.write("bootstrap-state.json", bootstrap_json({}), fs::perms::none);
    auto result = load_state(file);
    return result ? std::string("a result") : result.error().to_string();
  });
  EXPECT_EQ(outcome, "I/O error: Permission denied (os error 13) (path: " + file.string() + ")");
}

TEST(LoadStateTest, RereadsTheFileOnEveryCall) {
  TempDir dir;
  const fs::path file = dir.path() / "bootstrap-state.json";
  velk::testing::write_file(file, bootstrap_json({.setup_complete = "false"}));
  EXPECT_FALSE(loaded(file).setup_complete);
  velk::testing::write_file(file, bootstrap_json({.setup_complete = "true"}));
  EXPECT_TRUE(loaded(file).setup_complete);
}

}  // namespace
}  // namespace velk::common
