#include "daemon/telemetry/telemetry_records.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::daemon::telemetry {
namespace {

namespace json = common::json;

DeviceTelemetryIngestRequest full_report() {
  DeviceTelemetryIngestRequest r;
  r.cpu_percent = 12;
  r.memory_percent = 40;
  r.disk_percent = 71;
  r.temperature_celsius = -3;
  r.health = "warning";
  r.device_name = "Kitchen \"Pi\"";
  r.firmware_version = "0.1.0";
  r.ondrel_version = "v1.2";
  r.uptime = "3h 4m";
  r.gateway_count = 2;
  r.active_alerts = 1;
  r.local_address = "192.168.1.20";
  r.velk_data_root = ".velk_data";
  r.network_addresses = std::vector<health::DeviceNetworkAddress>{{"eth0", "ethernet", "192.168.1.20"}};
  r.gpio_pins = std::vector<DeviceGpioPinState>{
      {.chip = "gpiochip0", .line = 17, .name = "GPIO17", .direction = "output", .active_low = true, .consumer = "led"},
      {.chip = "gpiochip0", .line = 18, .name = "GPIO18", .direction = "input"}};
  DeviceTelemetryUpdateSummary summary;
  summary.checked_at_unix = 1700000000;
  summary.status = "up-to-date";
  summary.summary = "nothing to do";
  summary.available_update_count = 0;
  summary.signing_key_id = "key-1";
  summary.components = {{"daemon", "0.1.0", std::nullopt, false, "verified"}};
  summary.warnings = {};
  r.latest_update = summary;
  DeviceProviderSyncTelemetry sync;
  sync.providers = {{"openai", {{"base_url", "https://api.example"}}, {"api_key"}, "gpt-x"}};
  sync.selected_provider = "openai";
  r.provider_sync_state = sync;
  r.provider_catalogs =
      std::vector<DeviceProviderCatalogTelemetry>{{"openai", "https://api.example", "saved", std::nullopt, {}}};
  return r;
}

std::string without_whitespace_outside_strings(std::string_view text) {
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inside) {
      out.push_back(c);
      if (c == '\\') out.push_back(text[++i]);
      else if (c == '"') inside = false;
      continue;
    }
    if (c == '"') inside = true;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

TEST(TelemetryRecords, CompactFormIsByteExact) {
  EXPECT_EQ(json::to_compact(full_report()),
            R"({"cpuPercent":12,"memoryPercent":40,"diskPercent":71,"temperatureCelsius":-3,"health":"warning",)"
            R"("deviceName":"Kitchen \"Pi\"","firmwareVersion":"0.1.0","ondrelVersion":"v1.2","uptime":"3h 4m",)"
            R"("gatewayCount":2,"activeAlerts":1,"localAddress":"192.168.1.20","velkDataRoot":".velk_data",)"
            R"("networkAddresses":[{"interfaceName":"eth0","kind":"ethernet","address":"192.168.1.20"}],)"
            R"("gpioPins":[{"chip":"gpiochip0","line":17,"name":"GPIO17","direction":"output","activeLow":true,)"
            R"("consumer":"led"},{"chip":"gpiochip0","line":18,"name":"GPIO18","direction":"input","activeLow":false}],)"
            R"("latestUpdate":{"checkedAtUnix":1700000000,"status":"up-to-date","summary":"nothing to do",)"
            R"("availableUpdateCount":0,"signingKeyId":"key-1","components":[{"component":"daemon",)"
            R"("currentVersion":"0.1.0","latestVersion":null,"available":false,"integrity":"verified"}],)"
            R"("warnings":[]},"providerSyncState":{"providers":[{"kind":"openai","settings":{"base_url":)"
            R"("https://api.example"},"secretFields":["api_key"],"defaultModel":"gpt-x"}],"selectedProvider":"openai"},)"
            R"("providerCatalogs":[{"kind":"openai","endpointLabel":"https://api.example","apiKeyState":"saved",)"
            R"("models":[]}]})");
}

TEST(TelemetryRecords, PrettyFormIsByteExactAndDiffersOnlyInWhitespace) {
  DeviceTelemetryIngestRequest r;
  r.cpu_percent = 1;
  r.health = "healthy";
  r.network_addresses = std::vector<health::DeviceNetworkAddress>{{"wlan0", "wifi", "fd00::1"}};
  DeviceTelemetryUpdateSummary summary;
  summary.status = "failed";
  summary.summary = "s";
  summary.components = {{"ui", std::nullopt, std::nullopt, true, std::nullopt}};
  r.latest_update = summary;
  r.provider_sync_state = DeviceProviderSyncTelemetry{{{"ollama", {}, {}, ""}}, {}, {}, {}};
  EXPECT_EQ(json::to_pretty(r), R"({
  "cpuPercent": 1,
  "memoryPercent": 0,
  "diskPercent": 0,
  "temperatureCelsius": 0,
  "health": "healthy",
  "gatewayCount": null,
  "activeAlerts": null,
  "localAddress": null,
  "networkAddresses": [
    {
      "interfaceName": "wlan0",
      "kind": "wifi",
      "address": "fd00::1"
    }
  ],
  "latestUpdate": {
    "checkedAtUnix": null,
    "status": "failed",
    "summary": "s",
    "availableUpdateCount": 0,
    "components": [
      {
        "component": "ui",
        "currentVersion": null,
        "latestVersion": null,
        "available": true,
        "integrity": null
      }
    ],
    "warnings": []
  },
  "providerSyncState": {
    "providers": [
      {
        "kind": "ollama",
        "settings": {},
        "secretFields": [],
        "defaultModel": ""
      }
    ]
  }
})");
  for (const auto& report : {r, full_report()}) {
    EXPECT_EQ(without_whitespace_outside_strings(json::to_pretty(report)), json::to_compact(report));
  }
}

TEST(TelemetryRecords, ReportWithNothingOptionalHasEightKeys) {
  DeviceTelemetryIngestRequest r;
  r.health = "critical";
  EXPECT_EQ(json::to_compact(r),
            R"({"cpuPercent":0,"memoryPercent":0,"diskPercent":0,"temperatureCelsius":0,"health":"critical",)"
            R"("gatewayCount":null,"activeAlerts":null,"localAddress":null})");
}

TEST(TelemetryRecords, WrittenReportsReadBackEqual) {
  for (const auto& report : {full_report(), DeviceTelemetryIngestRequest{}}) {
    for (const std::string& text : {json::to_pretty(report), json::to_compact(report)}) {
      auto back = json::parse_record<DeviceTelemetryIngestRequest>(text);
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(*back, report);
    }
    auto from_tree = json::from_value<DeviceTelemetryIngestRequest>(json::to_value(report));
    ASSERT_TRUE(from_tree) << from_tree.error().text;
    EXPECT_EQ(*from_tree, report);
  }
}

constexpr std::string_view kMinimal =
    R"("cpuPercent":1,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4)";

std::string report_text(std::string_view extra, std::string_view health = R"(,"health":"healthy")") {
  return "{" + std::string(kMinimal) + std::string(health) + std::string(extra) + "}";
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: reads
};

TEST(TelemetryRecords, StoredReportReaderIsStrictWhereItMatters) {
  const std::vector<ReadCase> cases = {
      {"missing health", report_text("", ""), "missing field `health`"},
      {"missing device name", report_text(""), ""},
      {"unknown key is skipped", report_text(R"(,"futureKey":{"a":[1,2]})"), ""},
      {"duplicate cpu", report_text(R"(,"cpuPercent":5)"), "duplicate field `cpuPercent`"},
      {"fractional cpu", R"({"cpuPercent":12.5,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4,"health":"h"})",
       "invalid"},
      {"cpu beyond i32", R"({"cpuPercent":3000000000,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4,"health":"h"})",
       "invalid"},
      {"null gateway count", report_text(R"(,"gatewayCount":null)"), ""},
      {"null health", report_text("", R"(,"health":null)"), "invalid type: null"},
      {"null section", report_text(R"(,"providerSyncState":null,"gpioPins":null)"), ""},
      {"not an object", "[1]", "expected struct DeviceTelemetryIngestRequest"},
      {"address without address", report_text(R"(,"networkAddresses":[{"interfaceName":"eth0","kind":"ethernet"}])"),
       "missing field `address`"},
      {"pin consumer null", report_text(R"(,"gpioPins":[{"chip":"c","line":1,"name":"n","direction":"input","activeLow":false,"consumer":null}])"),
       ""},
      {"pin line beyond i32", report_text(R"(,"gpioPins":[{"chip":"c","line":2147483648,"name":"n","direction":"input","activeLow":false}])"),
       "invalid"},
      {"secret fields twice",
       report_text(R"(,"providerSyncState":{"providers":[{"kind":"k","settings":{},"secretFields":[],"secretFields":[],"defaultModel":""}]})"),
       "duplicate field `secretFields`"},
      {"sync without applied time", report_text(R"(,"providerSyncState":{"providers":[]})"), ""},
      {"summary with empty lists",
       report_text(R"(,"latestUpdate":{"status":"s","summary":"t","availableUpdateCount":0,"components":[],"warnings":[]})"), ""},
      {"summary without warnings",
       report_text(R"(,"latestUpdate":{"status":"s","summary":"t","availableUpdateCount":0,"components":[]})"),
       "missing field `warnings`"},
      {"negative update count",
       report_text(R"(,"latestUpdate":{"status":"s","summary":"t","availableUpdateCount":-1,"components":[],"warnings":[]})"),
       "invalid"},
      {"component not an object",
       report_text(R"(,"latestUpdate":{"status":"s","summary":"t","availableUpdateCount":0,"components":[1],"warnings":[]})"),
       "expected struct DeviceTelemetryUpdateComponent"},
  };
  for (const auto& c : cases) {
    auto read = json::parse_record<DeviceTelemetryIngestRequest>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().text;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().text.find(c.error), std::string::npos) << c.name << ": " << read.error().text;
    }
  }
  auto no_name = json::parse_record<DeviceTelemetryIngestRequest>(report_text(""));
  ASSERT_TRUE(no_name);
  EXPECT_FALSE(no_name->device_name);
}

TEST(TelemetryRecords, AnswerReaderRequiresAllFiveKeys) {
  const std::string good =
      R"({"deviceId":"d","acceptedAtIso":"2024-01-01T00:00:00Z","latestHealth":"healthy","queuedJobCount":4,"queuedTurnCount":1,"extra":true})";
  auto answer = json::parse_record<DeviceTelemetryIngestResponse>(good);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, (DeviceTelemetryIngestResponse{"d", "2024-01-01T00:00:00Z", "healthy", 4, 1}));

  auto missing = json::parse_record<DeviceTelemetryIngestResponse>(
      R"({"deviceId":"d","latestHealth":"healthy","queuedJobCount":4,"queuedTurnCount":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("missing field `acceptedAtIso`"), std::string::npos);

  auto negative = json::parse_record<DeviceTelemetryIngestResponse>(
      R"({"deviceId":"d","acceptedAtIso":"a","latestHealth":"h","queuedJobCount":-1,"queuedTurnCount":1})");
  EXPECT_FALSE(negative);

  auto wrong = json::parse_record<DeviceTelemetryIngestResponse>("\"text\"");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("expected struct DeviceTelemetryIngestResponse"), std::string::npos);
}

}  // namespace
}  // namespace velk::daemon::telemetry
