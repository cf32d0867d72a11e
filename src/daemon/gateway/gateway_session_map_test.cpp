#include "daemon/gateway/gateway_session_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/system_root.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::gateway {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;

class GatewaySessionMapTest : public ::testing::Test {
 protected:
  GatewaySessionMapTest() { clock_.set_unix_seconds(1700000000); }

  fs::path file() const { return root_ / "var/lib/velk-ondrel/runtime/gateway-session-map.json"; }
  void plant(std::string_view text) const { root_.write("var/lib/velk-ondrel/runtime/gateway-session-map.json", text); }
  static std::string outcome(const foundation::Result<GatewaySessionMap>& map) {
    if (!map) return map.error().to_string();
    return common::json::to_compact(*map);
  }

  velk::testing::TempDir root_{"velk-session-map"};
  foundation::ScopedSystemRoot system_root_{root_.path()};
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_clock_{clock_};
  velk::testing::LogCapture logs_;
};

TEST_F(GatewaySessionMapTest, FirstUpdateCreatesTheFolderAndAPrivateFile) {
  ASSERT_FALSE(fs::exists(file().parent_path()));
  ASSERT_TRUE(update_gateway_session_mapping("cloud-1", "20250101_120000_abcdef"));
  EXPECT_EQ(read_file(file()), R"({
  "version": 1,
  "sessions": {
    "cloud-1": {
      "ondrel_session_id": "20250101_120000_abcdef",
      "title": "cloud-1",
      "last_used": "2023-11-14T22:13:20Z",
      "bootstrapped_to_api": false
    }
  }
})");
  EXPECT_EQ(velk::testing::file_mode(file()), 0640u);
  EXPECT_FALSE(fs::exists(file().parent_path() / "gateway-session-map.json.tmp"));
  EXPECT_TRUE(logs_.contains("Updated gateway session mapping to active Ondrel session cloud_session_id=cloud-1 "
                             "ondrel_session_id=20250101_120000_abcdef"));
}

TEST_F(GatewaySessionMapTest, LoadsWhatTheRulesAllow) {
  const std::string entry = R"({"ondrel_session_id":"o","title":"c","last_used":"t"})";
  const std::string loaded_entry =
      R"({"version":1,"sessions":{"c":{"ondrel_session_id":"o","title":"c","last_used":"t",)"
      R"("bootstrapped_to_api":false}}})";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string expected;             // compact map or the error text
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, R"({"version":1,"sessions":{}})"},
      {"sessions missing", R"({"version":1})", R"({"version":1,"sessions":{}})"},
      {"flag missing is false", R"({"version":1,"sessions":{"c":)" + entry + "}}", loaded_entry},
      {"later duplicate id wins",
       R"({"version":1,"sessions":{"c":{"ondrel_session_id":"old","title":"c","last_used":"t"},"c":)" + entry + "}}",
       loaded_entry},
      {"unknown keys kept after the known",
       R"({"extra":1,"version":1,"sessions":{"c":{"more":true,"ondrel_session_id":"o","title":"c","last_used":"t",)"
       R"("bootstrapped_to_api":true}}})",
       R"({"version":1,"sessions":{"c":{"ondrel_session_id":"o","title":"c","last_used":"t",)"
       R"("bootstrapped_to_api":true,"more":true}},"extra":1})"},
      {"whitespace after the value", "{\"version\":1}\n\n  ", R"({"version":1,"sessions":{}})"},
      {"version missing", R"({"sessions":{}})", "JSON error: missing field `version` at line 1 column 15"},
      {"version out of range", R"({"version":70000})",
       "JSON error: invalid value: integer `70000`, expected u16 at line 1 column 16"},
      {"empty file", "", "JSON error: EOF while parsing a value at line 1 column 0"},
      {"title missing", R"({"version":1,"sessions":{"c":{"ondrel_session_id":"o","last_used":"t"}}})",
       "JSON error: missing field `title` at line 1 column 70"},
      {"key twice", R"({"version":1,"version":1})", "JSON error: duplicate field `version` at line 1 column 22"},
      {"null sessions", R"({"version":1,"sessions":null})",
       "JSON error: invalid type: null, expected a map at line 1 column 28"},
      {"not a record", R"("map")",
       "JSON error: invalid type: string \"map\", expected struct GatewaySessionMap at line 1 column 5"},
      {"text after the value", R"({"version":1} x)", "JSON error: trailing characters at line 1 column 15"},
      {"not UTF-8", "{\"version\":1,\"sessions\":{\"\xff\":{}}}", "I/O error: stream did not contain valid UTF-8 (path: {path})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.file) plant(*c.file);
    // Read errors name the file.
    std::string expected = c.expected;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, file().string());
    EXPECT_EQ(outcome(load_gateway_session_map()), expected);
  }
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(outcome(load_gateway_session_map()),
            "I/O error: Is a directory (os error 21) (path: " + file().string() + ")");
  EXPECT_EQ(logs_.text(), "") << "loading logs nothing";
}

TEST_F(GatewaySessionMapTest, UpdateAfterAFailingLoadLeavesTheFileAsItWas) {
  for (const std::string_view text : {R"({"sessions":{}})", R"({"version":70000})", ""}) {
    SCOPED_TRACE(text);
    plant(text);
    EXPECT_FALSE(update_gateway_session_mapping("cloud-1", "o-1"));
    EXPECT_EQ(read_file(file()), text);
  }
  EXPECT_FALSE(fs::exists(file().parent_path() / "gateway-session-map.json.tmp"));
  EXPECT_FALSE(logs_.contains("Updated gateway session mapping"));
}

TEST_F(GatewaySessionMapTest, BlankIdsWriteNothing) {
  for (const auto& [cloud, ondrel] : {std::pair{"  ", "o-1"}, {"cloud-1", ""}, {"cloud-1", " \t"}, {"", ""}}) {
    EXPECT_TRUE(update_gateway_session_mapping(cloud, ondrel));
  }
  EXPECT_FALSE(fs::exists(root_ / "var"));
  EXPECT_EQ(logs_.text(), "");
}

TEST_F(GatewaySessionMapTest, UpdateStoresIdsAsGivenAndReplacesOnlyItsEntry) {
  plant(R"({"version":1,"extra":true,"sessions":{
    "other":{"ondrel_session_id":"o-9","title":"other","last_used":"2020-01-01T00:00:00Z","x":1},
    " c ":{"ondrel_session_id":"old","title":"old","last_used":"2020-01-01T00:00:00Z","bootstrapped_to_api":true,
           "y":2}}})");
  ASSERT_TRUE(update_gateway_session_mapping(" c ", " o-1 "));
  auto map = load_gateway_session_map();
  ASSERT_TRUE(map) << map.error().to_string();
  // The entry pointed at another session is made anew; the others keep what a later build wrote.
  EXPECT_EQ(map->sessions.at(" c "), (OndrelSessionInfo{" o-1 ", " c ", "2023-11-14T22:13:20Z", false, {}}));
  const auto x = common::json::parse_value(R"({"x":1})").value();
  EXPECT_EQ(map->sessions.at("other"), (OndrelSessionInfo{"o-9", "other", "2020-01-01T00:00:00Z", false, x}));
  const std::string text = read_file(file());
  EXPECT_THAT(text, ::testing::HasSubstr("\"version\": 1,"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"extra\": true"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\"y\"")));
  // An entry that still names its session keeps them.
  ASSERT_TRUE(update_gateway_session_mapping("other", "o-9"));
  EXPECT_EQ(load_gateway_session_map()->sessions.at("other").kept, x);
  EXPECT_THAT(read_file(file()), ::testing::HasSubstr("\"x\": 1"));
}

// A map a later build wrote is never rewritten: it is read as far as this build can (an empty map
// where it cannot), said once, and the turns' updates are held in memory, where every load sees them.
TEST_F(GatewaySessionMapTest, ALaterVersionIsKeptAsItIsAndUpdatesAreHeld) {
  struct Case {
    const char* name;
    std::string file;
    std::size_t readable;
  };
  const std::vector<Case> cases = {
      {"readable", R"({"version":2,"extra":true,"sessions":{"other":{"ondrel_session_id":"o-9","title":"other",)"
                   R"("last_used":"t","x":1}}})", 1},
      {"unreadable here", R"({"version":2,"sessions":[{"cloud":"other"}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::forget_state_writes();
    logs_.clear();
    plant(c.file);
    ASSERT_TRUE(update_gateway_session_mapping("c-1", "o-1"));
    ASSERT_TRUE(update_gateway_session_mapping("c-2", "o-2"));
    auto map = load_gateway_session_map();
    ASSERT_TRUE(map) << map.error().to_string();
    EXPECT_EQ(map->sessions.size(), c.readable + 2);
    EXPECT_EQ(map->sessions.at("c-2").ondrel_session_id, "o-2");
    EXPECT_EQ(read_file(file()), c.file);
    EXPECT_EQ(logs_.count("gateway-session-map.json is of version 2, which this build does not know; kept as it is"),
              1u)
        << logs_.text();
  }
  foundation::forget_state_writes();
}

}  // namespace
}  // namespace velk::daemon::gateway
