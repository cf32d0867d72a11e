// The log filter and line format, through the daemon's own log API.
#include <regex>

#include <gtest/gtest.h>

#include "daemon/foundation/log.h"
#include "testing/log_capture.h"

namespace velk::daemon::core {
namespace {

namespace log = foundation::log;
using log::Level;

class LogFilterTest : public ::testing::Test {
 protected:
  ~LogFilterTest() override { log::set_filter("info"); }

  // Which of one event per level and target get through.
  std::vector<std::string> emitted() {
    capture_.clear();
    for (const char* target : {"velk_daemon", "velk_tunnel::publisher", "velk_tunnel::tunnel_client"}) {
      log::event(Level::Debug, target, "d");
      log::event(Level::Info, target, "i");
      log::event(Level::Warn, target, "w");
    }
    std::vector<std::string> out;
    for (const auto& e : capture_.entries()) {
      out.push_back(e.target + ":" + e.line.substr(e.line.size() - 1));
    }
    return out;
  }

  testing::LogCapture capture_;
};

struct FilterCase {
  std::string name;
  std::string directives;
  bool parses;
  std::vector<std::string> expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.directives << '"'; }

class LogFilterTable : public LogFilterTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LogFilterTable, Filters) {
  EXPECT_EQ(log::set_filter(GetParam().directives), GetParam().parses);
  EXPECT_EQ(emitted(), GetParam().expected);
}

const std::vector<std::string> kInfoEverywhere = {"velk_daemon:i",
                                                  "velk_daemon:w",
                                                  "velk_tunnel::publisher:i",
                                                  "velk_tunnel::publisher:w",
                                                  "velk_tunnel::tunnel_client:i",
                                                  "velk_tunnel::tunnel_client:w"};

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilterTable,
    ::testing::Values(
        FilterCase{.name = "Info", .directives = "info", .parses = true, .expected = kInfoEverywhere},
        FilterCase{.name = "Warn", .directives = "warn", .parses = true,
                   .expected = {"velk_daemon:w", "velk_tunnel::publisher:w", "velk_tunnel::tunnel_client:w"}},
        FilterCase{.name = "WarnInCapitals", .directives = "WARN", .parses = true,
                   .expected = {"velk_daemon:w", "velk_tunnel::publisher:w", "velk_tunnel::tunnel_client:w"}},
        FilterCase{.name = "WarnWithOneTargetAtDebug",
                   .directives = "warn,velk_tunnel::publisher=debug",
                   .parses = true,
                   .expected = {"velk_daemon:w", "velk_tunnel::publisher:d", "velk_tunnel::publisher:i",
                                "velk_tunnel::publisher:w", "velk_tunnel::tunnel_client:w"}},
        // A target prefix covers the targets beneath it; the longest prefix wins.
        FilterCase{.name = "LongestPrefixWins", .directives = "velk_tunnel=off,velk_tunnel::tunnel_client=warn",
                   .parses = true, .expected = {"velk_daemon:i", "velk_daemon:w", "velk_tunnel::tunnel_client:w"}},
        FilterCase{.name = "Error", .directives = "error", .parses = true, .expected = {}},
        FilterCase{.name = "UnknownLevelIsRefused", .directives = "loud", .parses = false, .expected = kInfoEverywhere},
        FilterCase{.name = "TargetWithoutLevelIsRefused", .directives = "velk_daemon=", .parses = false,
                   .expected = kInfoEverywhere},
        FilterCase{.name = "EmptyIsRefused", .directives = "", .parses = false, .expected = kInfoEverywhere}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST_F(LogFilterTest, LineHoldsUtcTimeLevelTargetMessageAndFields) {
  log::warn("failed to sync daemon runtime state to velk Cloud", {{"error", "Message(\"x\")"}, {"n", "3"}});
  log::event(Level::Error, "velk_tunnel::publisher", "gone");
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN velk_daemon: )"
                                                    R"(failed to sync daemon runtime state to velk Cloud )"
                                                    R"(error=Message\("x"\) n=3)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\S+Z ERROR velk_tunnel::publisher: gone)"))) << lines[1];
  EXPECT_EQ(capture_.entries()[1].target, "velk_tunnel::publisher");
}

TEST_F(LogFilterTest, ControlCharactersInFieldValuesCannotStartAnotherLine) {
  log::info("registered device", {{"device_id", "dev-1\n2026-12-13T00:00:00.000000Z  INFO velk_daemon: forged"},
                                  {"note", std::string("a\tb\r\x01\x7f", 7)}});
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[0].find(R"(device_id=dev-1\n2026-12-13T00:00:00.000000Z  INFO velk_daemon: forged)"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"(note=a\tb\r\u{1}\u{7f})"), std::string::npos) << lines[0];
}

TEST_F(LogFilterTest, LongFieldValuesAreCutAfterWholeCharacters) {
  const std::string a1022(1022, 'a'), a1023(1023, 'a'), x1024(1024, 'x');
  struct Case {
    std::string value;
    std::string logged;
  };
  const Case cases[] = {
      {std::string(1 << 20, 'x'), x1024 + "\u2026"},  // a device id of a megabyte
      {x1024, x1024},                                 // at the limit: whole
      {a1023 + "\u00e9b", a1023 + "\u2026"},          // "é" would straddle byte 1024
      {a1022 + "\u20ac", a1022 + "\u2026"},           // so would "€"
      {a1022 + "\u00e9b", a1022 + "\u00e9\u2026"},    // "é" ends at byte 1024
  };
  for (const auto& c : cases) {
    capture_.clear();
    log::info("synced daemon runtime state to velk Cloud", {{"device_id", c.value}, {"n", "1"}});
    const auto lines = capture_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" device_id=" + c.logged + " n=1")) << lines[0].size();
  }
}

}  // namespace
}  // namespace velk::daemon::core
