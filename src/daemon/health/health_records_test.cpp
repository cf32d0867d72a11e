#include "daemon/health/health_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_record_impl.h"

namespace velk::daemon::health {
namespace {

namespace json = common::json;

RuntimeHealthSnapshot full_snapshot() {
  RuntimeHealthSnapshot s;
  s.generated_at_unix = 1700000000;
  s.overall = RuntimeOverall::Degraded;
  s.bootstrap = {true, common::ProvisioningStage::RetryRequired, false, 90};
  s.services.push_back({"velk-ondrel-ble.service", "BLE onboarding", false, true, "inactive", "enabled", false,
                        "BLE onboarding reported 'inactive'."});
  s.resources = {0.42, 4000, 399, "/var/lib/velk-ondrel", 100, 50, {"memory available is below 10%"}};
  s.network = {"eth0", "up", "127.0.0.1:9", NetworkReachability{false, "TCP connect failed: \"x\"\t\x01"}, {}};
  s.runtime_artifacts.phase3_state_present = true;
  s.runtime_artifacts.ondrel_version = "v1";
  s.runtime_artifacts.install_executed_at_unix = std::numeric_limits<std::uint64_t>::max();
  s.remediation_hints = {"hint one", "hint two"};
  return s;
}

TEST(HealthRecords, PrettyTextKeepsDeclaredOrderAndReadsBack) {
  const RuntimeHealthSnapshot s = full_snapshot();
  const std::string text = json::to_pretty(s);
  const char* keys[] = {"\"version\"", "\"generated_at_unix\"", "\"overall\"", "\"bootstrap\"", "\"services\"",
                        "\"resources\"", "\"network\"", "\"runtime_artifacts\"", "\"remediation_hints\""};
  std::size_t last = 0;
  for (const char* key : keys) {
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(text.find("\"overall\": \"degraded\""), std::string::npos);
  EXPECT_NE(text.find("\"provisioning\": \"retry-required\""), std::string::npos);
  EXPECT_NE(text.find("\"load_average_1m\": 0.42"), std::string::npos);
  EXPECT_NE(text.find("\"install_success\": null"), std::string::npos);
  EXPECT_NE(text.find(R"(TCP connect failed: \"x\"\t\u0001)"), std::string::npos);
  EXPECT_NE(text.find("\"install_executed_at_unix\": 18446744073709551615"), std::string::npos);

  auto back = json::parse_record<RuntimeHealthSnapshot>(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
}

TEST(HealthRecords, EmptyListsAndAbsentValuesAreWrittenNotLeftOut) {
  RuntimeHealthSnapshot s;
  s.bootstrap.state_present = false;
  const std::string text = json::to_pretty(s);
  EXPECT_NE(text.find("\"services\": []"), std::string::npos);
  EXPECT_NE(text.find("\"remediation_hints\": []"), std::string::npos);
  EXPECT_NE(text.find("\"reachability\": null"), std::string::npos);
  EXPECT_NE(text.find("\"setup_complete\": null"), std::string::npos);
  EXPECT_NE(text.find("\"warnings\": []"), std::string::npos);
  auto back = json::parse_record<RuntimeHealthSnapshot>(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
}

TEST(HealthRecords, LoadAverageForms) {
  ResourceSnapshot r;
  r.load_average_1m = 1.0;
  EXPECT_NE(json::to_pretty(r).find("\"load_average_1m\": 1.0,"), std::string::npos);
  r.load_average_1m = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(json::to_pretty(r).find("\"load_average_1m\": null,"), std::string::npos);
  auto back = json::parse_record<ResourceSnapshot>(json::to_pretty(r));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->load_average_1m);

  RuntimeHealthSnapshot s;
  s.resources.load_average_1m = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_tree(s)["resources"]["load_average_1m"].is_null());
}

TEST(HealthRecords, TreeKeysAreSortedAndReadBack) {
  const RuntimeHealthSnapshot s = full_snapshot();
  const json::Value tree = to_tree(s);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bootstrap", "generated_at_unix", "network", "overall",
                                            "remediation_hints", "resources", "runtime_artifacts", "services",
                                            "version"}));
  keys.clear();
  for (const auto& [key, value] : tree["services"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_state", "auto_recover", "detail", "enabled_state", "label", "ok",
                                            "required", "unit"}));
  EXPECT_TRUE(tree["generated_at_unix"].is_number_unsigned());
  auto back = json::parse_record<RuntimeHealthSnapshot>(json::dump_pretty(tree));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
}

// A valid record text with one member replaced or added.
std::string snapshot_with(std::string_view key, std::string_view value) {
  json::Ordered tree = json::to_ordered(RuntimeHealthSnapshot{});
  json::Ordered replaced = json::Ordered::object();
  for (auto& [k, v] : tree.items()) {
    if (k == key) continue;
    replaced[k] = v;
  }
  std::string text = json::dump_compact(replaced);
  if (!key.empty()) text = "{\"" + std::string(key) + "\":" + std::string(value) + "," + text.substr(1);
  return text;
}

TEST(HealthRecords, ReaderRejectsWhatTheRecordCannotHold) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: the read succeeds
  };
  const std::string service_base =
      R"({"unit":"u","label":"l","required":true,"active_state":"a","enabled_state":"e","ok":true,"detail":"d")";
  const Case cases[] = {
      {snapshot_with("version", "3"), ""},
      {snapshot_with("version", "70000"), "70000"},
      {snapshot_with("version", "2.0"), "2.0"},
      {snapshot_with("version", "\"2\""), "invalid type"},
      {snapshot_with("generated_at_unix", "-1"), "-1"},
      {snapshot_with("overall", "\"Healthy\""),
       "unknown variant `Healthy`, expected one of `healthy`, `degraded`, `critical`"},
      {snapshot_with("services", "[]").insert(1, R"("services":[],)"), "duplicate field `services`"},
      {snapshot_with("version", R"({"a":[1,{"b":[2]}]})"), "invalid type"},
      {snapshot_with("extra", R"({"a":[1,{"b":[2]}]})"), ""},
      {"[]", "struct RuntimeHealthSnapshot"},
      {snapshot_with("services", "[" + service_base + "}]"), ""},
      {snapshot_with("services", "[" + service_base + R"(,"auto_recover":null}])"), "invalid type: null"},
      {snapshot_with("services", R"([{"unit":"u"}])"), "missing field `label`"},
      {snapshot_with("services", "[7]"), "struct ServiceHealth"},
  };
  for (const Case& c : cases) {
    auto read = json::parse_record<RuntimeHealthSnapshot>(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(read) << c.text << " -> " << read.error().text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().text.find(c.error_part), std::string::npos) << c.text << " -> " << read.error().text;
    }
  }
}

TEST(HealthRecords, CapitalisedKeyIsSkippedAndReportedMissing) {
  json::Ordered tree = json::to_ordered(RuntimeHealthSnapshot{});
  json::Ordered renamed = json::Ordered::object();
  for (auto& [k, v] : tree.items()) renamed[k == "version" ? "Version" : k] = v;
  auto read = json::parse_record<RuntimeHealthSnapshot>(json::dump_compact(renamed));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text.find("missing field `version`"), std::string::npos) << read.error().text;
}

TEST(HealthRecords, ServiceWithoutAutoRecoverReadsFalse) {
  auto read = json::parse_record<ServiceHealth>(
      R"({"unit":"u","label":"l","required":true,"active_state":"a","enabled_state":"e","ok":true,"detail":"d"})");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE(read->auto_recover);
}

TEST(HealthSections, ReadRules) {
  struct Case {
    std::string_view record;
    std::string text;
    std::string error_part;  // empty: the read succeeds
  };
  const std::string six_flags =
      R"("phase3_state_present":true,"install_plan_present":true,"install_receipt_present":true,)"
      R"("install_verification_present":true,"provider_validation_present":true)";
  const Case cases[] = {
      {"network", "{}", ""},
      {"network", R"({"warnings":null})", "invalid type: null"},
      {"network", R"({"reachability":null})", ""},
      {"network", R"({"reachability":{}})", "missing field `ok`"},
      {"network", R"({"link_state":"up","link_state":"up"})", "duplicate field `link_state`"},
      {"network", R"({"extra":{"a":[1,2]},"Warnings":3})", ""},
      {"resources", R"({"disk_mount":"/"})", "missing field `warnings`"},
      {"resources", R"({})", "missing field `disk_mount`"},
      {"resources", R"({"disk_mount":"/","Warnings":[]})", "missing field `warnings`"},
      {"resources", R"({"disk_mount":"/","warnings":null})", "invalid type: null"},
      {"resources", R"({"disk_mount":"/","warnings":[],"memory_total_kib":1.5})", "1.5"},
      {"resources", R"({"disk_mount":"/","warnings":[],"memory_total_kib":-1})", "-1"},
      {"resources", R"({"disk_mount":"/","warnings":[],"load_average_1m":2})", ""},
      {"bootstrap", R"({"state_present":false})", ""},
      {"bootstrap", R"({"state_present":true,"provisioning":"retry-required"})", ""},
      {"bootstrap", R"({"state_present":true,"provisioning":"Retry-Required"})", "unknown variant `Retry-Required`"},
      {"artifacts", "{" + six_flags + "}", "missing field `gateway_validation_present`"},
      {"artifacts", "{" + six_flags + R"(,"gateway_validation_present":false})", ""},
      {"artifacts", "{" + six_flags + R"(,"gateway_validation_present":false,"warnings":null})", "invalid type: null"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> error;
    if (c.record == "network") {
      if (auto r = json::parse_record<NetworkSnapshot>(c.text); !r) error = r.error().text;
    } else if (c.record == "resources") {
      auto r = json::parse_record<ResourceSnapshot>(c.text);
      if (!r) error = r.error().text;
      else if (c.text.find("load_average_1m") != std::string::npos) {
        EXPECT_EQ(r->load_average_1m, 2.0);
      }
    } else if (c.record == "bootstrap") {
      auto r = json::parse_record<BootstrapRuntimeSnapshot>(c.text);
      if (!r) error = r.error().text;
      else if (c.text.find("retry") != std::string::npos) {
        EXPECT_EQ(r->provisioning, common::ProvisioningStage::RetryRequired);
      } else {
        EXPECT_EQ(*r, BootstrapRuntimeSnapshot{});
      }
    } else {
      auto r = json::parse_record<RuntimeArtifactsSnapshot>(c.text);
      if (!r) error = r.error().text;
      else {
        EXPECT_TRUE(r->warnings.empty() && !r->ondrel_version && !r->install_success);
      }
    }
    if (c.error_part.empty()) {
      EXPECT_FALSE(error) << c.text << " -> " << *error;
    } else {
      ASSERT_TRUE(error) << c.text;
      EXPECT_NE(error->find(c.error_part), std::string::npos) << c.text << " -> " << *error;
    }
  }
}

}  // namespace
}  // namespace velk::daemon::health
