#include "daemon/updates/apply_updates.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/unit_holds.h"
#include "daemon/updates/artifact_checks.h"
#include "daemon/updates/update_history.h"
#include "testing/fake_bin.h"
#include "testing/file_tree.h"
#include "testing/fake_update_server.h"
#include "testing/process_ca.h"
#include "testing/tarball_writer.h"
#include "testing/temp_dir.h"
#include "testing/update_signing.h"

namespace velk::daemon::updates {
namespace {

using namespace std::chrono_literals;
using testing::TarEntry;
using testing::TempDir;
namespace fs = std::filesystem;

// A program artifact that leaves a mark when it is run at all.
std::string program(std::string_view version_line, const fs::path& mark) {
  return fmt::format("#!/bin/sh\ntouch '{}'\necho '{}'\n", mark.string(), version_line);
}

class Apply : public ::testing::Test {
 protected:
  Apply() {
    const auto script = [this](const std::string& rel, std::string_view line) {
      fs::permissions(dir_.write(rel, fmt::format("#!/bin/sh\necho '{}'\n", line)), fs::perms(0755));
    };
    script("dev/bin/velk-daemon", "velk-daemon 0.1.0");
    script("dev/bin/velk-ble", "velk-ble 2.0.0");
    script("dev/bin/velk-local-api", "velk-local-api 1.0.0");
    dir_.write("dev/www/browser/index.html", "old index");
    fs::create_directories(dir_ / "dev/nginx");
    bin_.systemctl().set_active_units(
        {"velk-ondrel-ble.service", "velk-ondrel-local-api.service", "velk-ondrel-gateway.service", "nginx.service"});
    bin_.systemd_run();
    inputs_.systemctl_bin = bin_.program_path("systemctl").string();
    inputs_.systemd_run_bin = bin_.program_path("systemd-run").string();
    inputs_.paths.daemon_binary = dir_ / "dev/bin/velk-daemon";
    inputs_.paths.ble_binary = dir_ / "dev/bin/velk-ble";
    inputs_.paths.local_api_binary = dir_ / "dev/bin/velk-local-api";
    inputs_.paths.local_discovery_helper = dir_ / "dev/sbin/configure_local_discovery.sh";
    inputs_.paths.setup_ui_root = dir_ / "dev/www/browser";
    inputs_.paths.setup_ui_nginx_config = dir_ / "dev/nginx/velk-ondrel-setup-ui.conf";
    inputs_.paths.managed_unit_dir = dir_ / "dev/units";
    inputs_.paths.version_time_limit = 20s;
    inputs_.update_status_path = dir_ / "runtime/update-status.json";
    inputs_.manifest_source = server_.https_url("/manifest.json");
    inputs_.trust_key_path = dir_.write("trust.pub", testing::trust_key_file_text(key_.public_key));
    inputs_.update_timeout = 10s;
    inputs_.setup_root = dir_ / "setup";
    inputs_.device_name = "dev";
    inputs_.schedule_daemon_restart = [] { return foundation::Status{}; };
  }

  // Serves the artifact and gives its manifest entry, signed with the test key.
  std::string entry(const std::string& name, const std::string& version, const std::string& bytes,
                    std::optional<std::string> sha = std::nullopt, std::optional<std::string> signature = std::nullopt) {
    const std::string path = "/artifacts/" + name;
    server_.serve(path, {200, bytes, {}});
    return fmt::format(R"({{"component": "{}", "latestVersion": "{}", "artifactUrl": "{}", "sha256": "{}", "artifactSignature": "{}"}})",
                       name, version, server_.https_url(path), sha.value_or(sha256_hex(bytes)),
                       signature.value_or(foundation::base64_encode(testing::ed25519_sign(key_, bytes))));
  }
  void publish(const std::vector<std::string>& entries, bool signed_manifest = true) {
    std::string joined;
    for (const auto& e : entries) joined += (joined.empty() ? "" : ", ") + e;
    const std::string manifest = R"({"schemaVersion": 1, "components": [)" + joined + "]}";
    server_.serve("/manifest.json", {200, signed_manifest ? testing::signed_manifest_envelope(key_, manifest) : manifest, {}});
  }
  std::string setup_ui_tarball(const std::string& version, std::vector<TarEntry> extra = {}) {
    std::vector<TarEntry> entries{
        TarEntry::file("velk-artifact.json", fmt::format(R"({{"component": "setup-ui", "version": "{}"}})", version)),
        TarEntry::directory("browser/"), TarEntry::file("browser/index.html", "new index"),
        TarEntry::file("nginx/velk-ondrel-setup-ui.conf", "server { listen 8080; }\n")};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return testing::make_tarball(entries);
  }
  UpdateStatus saved_status() const { return **load_update_status(inputs_.update_status_path); }
  UpdateHistory history() const { return *parse_update_history(dir_.read("runtime/update-history.json")); }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "runtime/update-backups")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "runtime/update-backups")) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  UpdateApplyOutcome run() {
    auto outcome = apply_available_updates(inputs_);
    EXPECT_TRUE(outcome) << outcome.error().to_string();
    return outcome ? *outcome : UpdateApplyOutcome{};
  }

  TempDir dir_;
  testing::FakeUpdateServer server_{testing::process_test_ca()};
  testing::Ed25519KeyPair key_ = testing::make_ed25519_key_pair();
  testing::FakeBin bin_;
  ApplyUpdatesInputs inputs_;
  fs::path mark_ = dir_ / "downloaded-program-ran";
};

TEST_F(Apply, FullRoadInstallsBothKnownComponentsInOrder) {
  publish({entry("velk-ble", "2.1.0", "#!/bin/sh\necho 'velk-ble 2.1.0'\n"), entry("setup-ui", "3.0.0", setup_ui_tarball("3.0.0")),
           entry("mystery-widget", "9.9.9", "anything")});
  EXPECT_EQ(run(), (UpdateApplyOutcome{"succeeded", "Applied 2 updates on dev."}));

  const auto status = saved_status();
  EXPECT_EQ(status.status, "current");
  EXPECT_EQ(status.note, "Applied 2 supported updates on dev.");
  ASSERT_EQ(status.components.size(), 3u);
  EXPECT_EQ(status.components[0].current_version, "velk-ble 2.1.0");
  EXPECT_FALSE(status.components[0].available);
  EXPECT_EQ(status.components[1].current_version, "velk-ondrel-setup-ui 3.0.0");
  EXPECT_FALSE(status.components[1].available);
  EXPECT_FALSE(status.components[2].available);

  const auto h = history();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].action, "apply-updates");
  EXPECT_EQ(h.entries[0].state, "succeeded");
  EXPECT_EQ(h.entries[0].summary, "Applied 2 updates on dev.");
  EXPECT_EQ(h.entries[0].target_components, (std::vector<std::string>{"velk-ble", "setup-ui"}));
  EXPECT_EQ(h.entries[0].applied_components, (std::vector<std::string>{"velk-ble", "setup-ui"}));
  EXPECT_TRUE(h.entries[0].unsupported_components.empty());
  EXPECT_FALSE(h.entries[0].rollback_performed);

  EXPECT_EQ(bin_.call_lines("systemctl"),
            (std::vector<std::string>{"reset-failed velk-ondrel-ble.service", "restart velk-ondrel-ble.service",
                                      "is-active velk-ondrel-ble.service", "reload nginx.service", "is-active nginx.service"}));
  EXPECT_EQ(dir_.read("dev/bin/velk-ble"), "#!/bin/sh\necho 'velk-ble 2.1.0'\n");
  EXPECT_EQ(testing::file_mode(dir_ / "dev/bin/velk-ble"), 0755u);
  EXPECT_EQ(dir_.read("dev/www/browser/index.html"), "new index");
  EXPECT_EQ(dir_.read("dev/nginx/velk-ondrel-setup-ui.conf"), "server { listen 8080; }\n");
  EXPECT_EQ(testing::file_mode(dir_ / "dev/nginx/velk-ondrel-setup-ui.conf"), 0644u);
  const auto names = backups();
  ASSERT_EQ(names.size(), 2u) << "the staging folder of the setup UI is gone";
  EXPECT_TRUE(names[0].starts_with("setup-ui-") && names[0].ends_with("-backup")) << names[0];
  EXPECT_TRUE(names[1].starts_with("velk-ble-") && names[1].ends_with("-backup")) << names[1];
  EXPECT_EQ(server_.request_count("/artifacts/mystery-widget"), 0);
}

TEST_F(Apply, UnconfiguredAndManifestErrorRecordTheirOutcome) {
  inputs_.manifest_source = "  ";
  EXPECT_EQ(run(), (UpdateApplyOutcome{"failed", "Cannot apply updates on dev without a configured manifest."}));
  auto status = saved_status();
  EXPECT_EQ(status.status, "unconfigured");
  EXPECT_EQ(status.manifest_source, std::nullopt);
  EXPECT_EQ(status.note, "Set VELK_ONDREL_UPDATE_MANIFEST_SOURCE to an HTTPS URL or local JSON file.");
  EXPECT_EQ(history().entries.back().state, "unconfigured");

  // A long missing path: the detail is cut to 200 characters.
  inputs_.manifest_source = server_.https_url("/" + std::string(300, 'm') + ".json");
  const auto outcome = run();
  EXPECT_EQ(outcome.state, "failed");
  status = saved_status();
  EXPECT_EQ(status.status, "error");
  EXPECT_EQ(status.manifest_trust, "error");
  EXPECT_TRUE(status.summary.starts_with("failed to fetch update manifest from https://")) << status.summary;
  EXPECT_TRUE(status.summary.ends_with("...")) << status.summary;
  EXPECT_EQ(status.warnings, std::vector<std::string>{status.summary});
  EXPECT_EQ(status.note, "The last apply-updates attempt failed before any install step ran.");
  EXPECT_EQ(outcome.summary, "Apply updates failed on dev: " + status.summary);
  EXPECT_EQ(history().entries.back().state, "failed");
  EXPECT_TRUE(backups().empty());
}

TEST_F(Apply, NothingNewerIsANoOpThatFetchesNothing) {
  // The same version, and a validly signed manifest that advertises an older one.
  for (const auto* version : {"2.0.0", "1.9.0"}) {
    publish({entry("velk-ble", version, program(fmt::format("velk-ble {}", version), mark_))});
    EXPECT_EQ(run(), (UpdateApplyOutcome{"succeeded", "No updates are currently available for dev."})) << version;
    EXPECT_EQ(history().entries.back().state, "no-op");
  }
  EXPECT_EQ(server_.request_count("/artifacts/velk-ble"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "runtime/update-backups"));
  EXPECT_EQ(dir_.read("dev/bin/velk-ble"), "#!/bin/sh\necho 'velk-ble 2.0.0'\n");
}

TEST_F(Apply, WithoutATrustKeyNothingIsFetchedOrInstalled) {
  inputs_.trust_key_path.reset();
  const auto before = testing::tree_contents(dir_ / "dev");
  const std::string summary =
      "Apply updates failed on dev: the update manifest is not verified with a configured trust key; nothing was installed.";
  for (const bool signed_manifest : {false, true}) {
    publish({entry("velk-ble", "2.1.0", program("velk-ble 2.1.0", mark_))}, signed_manifest);
    EXPECT_EQ(run(), (UpdateApplyOutcome{"failed", summary}));
    const auto entry = history().entries.back();
    EXPECT_EQ(entry.state, "failed");
    EXPECT_EQ(entry.target_components, std::vector<std::string>{"velk-ble"});
    EXPECT_TRUE(entry.applied_components.empty());
    EXPECT_FALSE(entry.rollback_performed);
    EXPECT_EQ(entry.note, "Updates are applied only from a manifest verified with the key in VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH.");
    EXPECT_EQ(saved_status().note, entry.note);
  }
  // An unsigned manifest with nothing available is untrusted too, not a no-op.
  publish({entry("velk-ble", "2.0.0", "x")}, false);
  EXPECT_EQ(run(), (UpdateApplyOutcome{"failed", summary}));
  EXPECT_TRUE(history().entries.back().target_components.empty());

  EXPECT_EQ(server_.request_count("/artifacts/velk-ble"), 0);
  EXPECT_EQ(server_.request_count("/manifest.json"), 3);
  EXPECT_EQ(testing::tree_contents(dir_ / "dev"), before);
  EXPECT_FALSE(fs::exists(dir_ / "runtime/update-backups"));
  EXPECT_FALSE(fs::exists(mark_));
}

TEST_F(Apply, AFailingComponentStopsTheRunAndKeepsTheFirstInstalled) {
  publish({entry("velk-ble", "2.1.0", "#!/bin/sh\necho 'velk-ble 2.1.0'\n"),
           entry("velk-local-api", "1.1.0", "#!/bin/sh\necho 'velk-local-api 1.2.0'\n"),
           entry("setup-ui", "3.0.0", setup_ui_tarball("3.0.0"))});
  const auto outcome = run();
  const std::string error =
      "downloaded artifact for component 'velk-local-api' reported version 'velk-local-api 1.2.0' but the manifest expected '1.1.0'";
  EXPECT_EQ(outcome, (UpdateApplyOutcome{"failed", "Apply updates failed on dev: " + error}));
  EXPECT_EQ(dir_.read("dev/bin/velk-ble"), "#!/bin/sh\necho 'velk-ble 2.1.0'\n");
  const auto status = saved_status();
  EXPECT_EQ(status.components[0].current_version, "velk-ble 2.0.0") << "the pre-apply view";
  EXPECT_TRUE(status.components[0].available);
  const auto entry = history().entries.back();
  EXPECT_EQ(entry.target_components, (std::vector<std::string>{"velk-ble", "velk-local-api", "setup-ui"}));
  EXPECT_EQ(entry.applied_components, std::vector<std::string>{"velk-ble"});
  EXPECT_EQ(entry.note, "Update apply stopped while processing 'velk-local-api'.");
  EXPECT_FALSE(entry.rollback_performed);
  EXPECT_EQ(server_.request_count("/artifacts/setup-ui"), 0);
}

// The history records a rollback only when one ran, whatever words an artifact puts in the error.
TEST_F(Apply, AnErrorThatOnlyQuotesRollbackWordsIsNoRollback) {
  publish({entry("velk-ble", "2.1.0", "#!/bin/sh\necho 'restored previous binary from backup 2.1.0'\n")});
  EXPECT_EQ(run(), (UpdateApplyOutcome{"failed", "Apply updates failed on dev: downloaded artifact for component 'velk-ble' reported "
                                                 "unexpected identity 'restored previous binary from backup 2.1.0'"}));
  EXPECT_FALSE(history().entries.back().rollback_performed);
  EXPECT_EQ(dir_.read("dev/bin/velk-ble"), "#!/bin/sh\necho 'velk-ble 2.0.0'\n");
}

TEST_F(Apply, ARolledBackComponentIsRecordedAsSuch) {
  bin_.systemctl().program().on({"restart", "velk-ondrel-ble.service"}).stderr("Job for velk-ondrel-ble.service failed.").exit(1).times(1);
  publish({entry("velk-ble", "2.1.0", "#!/bin/sh\necho 'velk-ble 2.1.0'\n")});
  EXPECT_EQ(run(), (UpdateApplyOutcome{"failed", "Apply updates failed on dev: Job for velk-ondrel-ble.service failed.; restored "
                                                 "previous binary from backup"}));
  const auto entry = history().entries.back();
  EXPECT_TRUE(entry.rollback_performed);
  EXPECT_TRUE(entry.applied_components.empty());
  EXPECT_EQ(dir_.read("dev/bin/velk-ble"), "#!/bin/sh\necho 'velk-ble 2.0.0'\n");
  EXPECT_EQ(testing::file_mode(dir_ / "dev/bin/velk-ble"), 0755u);
}

// While an installer stops, replaces and restarts its units, the tick's recovery finds each held
// by that update and leaves it; the units are the recovery's again once the installer is done.
TEST_F(Apply, EachInstallerHoldsItsUnitsAgainstTheRecoveryWhileItRuns) {
  struct Step {
    std::string component;
    std::vector<std::string> held_call;  // the installer's systemctl call the test holds
    std::string unit;
    std::string other_unit;  // not this installer's: the recovery may take it
  };
  const std::vector<Step> steps = {
      {"velk-ble", {"restart", "velk-ondrel-ble.service"}, "velk-ondrel-ble.service", "nginx.service"},
      {"setup-ui", {"reload", "nginx.service"}, "nginx.service", "velk-ondrel-ble.service"},
  };
  for (const auto& step : steps) {
    bin_.systemctl().program().on(step.held_call).wait_for_file(dir_ / ("release-" + step.component)).exit(0);
  }
  publish({entry("velk-ble", "2.1.0", "#!/bin/sh\necho 'velk-ble 2.1.0'\n"), entry("setup-ui", "3.0.0", setup_ui_tarball("3.0.0"))});
  UpdateApplyOutcome outcome;
  std::thread job([&] { outcome = run(); });
  const auto called = [&](const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
    for (int i = 0; i < 1200; ++i) {
      if (std::ranges::count(bin_.call_lines("systemctl"), line) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.component);
    if (called(step.held_call)) {
      const auto turn = foundation::RecoveryTurn::take(step.unit);
      EXPECT_FALSE(turn.has_value()) << "the recovery took " << step.unit << " from its installer";
      if (!turn) {
        EXPECT_EQ(turn.error().holder, "an update of " + step.component);
      }
      EXPECT_TRUE(foundation::RecoveryTurn::take(step.other_unit).has_value());
    } else {
      ADD_FAILURE() << "the installer never called systemctl " << step.held_call.front();
    }
    dir_.write("release-" + step.component, "");
  }
  job.join();
  EXPECT_EQ(outcome, (UpdateApplyOutcome{"succeeded", "Applied 2 updates on dev."}));
  for (const auto& step : steps) EXPECT_TRUE(foundation::RecoveryTurn::take(step.unit).has_value()) << step.unit;
}

TEST_F(Apply, DaemonUpdateSchedulesTheHandoff) {
  publish({entry("velk-daemon", "0.2.0", "#!/bin/sh\necho 'velk-daemon 0.2.0'\n")});
  EXPECT_EQ(run(), (UpdateApplyOutcome{"succeeded", "Applied 1 update on dev; runtime daemon restart handoff scheduled."}));
  EXPECT_EQ(saved_status().note, "Applied 1 supported update on dev; a delayed runtime daemon restart handoff is scheduled.");
  const auto calls = bin_.calls("systemd-run");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 16u);
  EXPECT_EQ(calls[0].args[6], inputs_.paths.daemon_binary.string());
  EXPECT_EQ(calls[0].args[15], (dir_ / "runtime/update-backups" / backups().at(0)).string());
}

TEST_F(Apply, RefusedArtifactsInstallNothingAndRunNothing) {
  const auto before = testing::tree_contents(dir_ / "dev");
  const auto other = testing::make_ed25519_key_pair();
  const std::string ble = program("velk-ble 2.1.0", mark_);
  struct Case {
    std::string name;
    std::string entry;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"wrong sha256", entry("velk-ble", "2.1.0", ble, std::string(64, 'a')), "update artifact sha256 mismatch: expected aaaa"},
      {"signed by another key", entry("velk-ble", "2.1.0", ble, std::nullopt, foundation::base64_encode(testing::ed25519_sign(other, ble))),
       "artifact signature verification failed for component 'velk-ble': "},
      {"tar escape", entry("setup-ui", "3.0.0", setup_ui_tarball("3.0.0", {TarEntry::file("../../escaped", "x")})),
       "I/O error: update artifact entry '../../escaped' refused: name has a '..' component"},
  };
  for (const auto& c : cases) {
    publish({c.entry});
    const auto outcome = run();
    EXPECT_EQ(outcome.state, "failed") << c.name;
    EXPECT_TRUE(outcome.summary.starts_with("Apply updates failed on dev: " + c.error_start)) << c.name << ": " << outcome.summary;
    EXPECT_EQ(testing::tree_contents(dir_ / "dev"), before) << c.name;
    for (const auto& name : backups()) EXPECT_FALSE(name.ends_with("-backup")) << c.name << ": " << name;
    EXPECT_FALSE(fs::exists(mark_)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_FALSE(fs::exists(dir_ / "runtime/escaped"));
}

TEST_F(Apply, EachArtifactIsFetchedOnce) {
  const std::string good = "#!/bin/sh\necho 'velk-ble 2.1.0'\n";
  publish({entry("velk-ble", "2.1.0", good)});
  server_.serve("/artifacts/velk-ble", {200, program("velk-ble 2.1.0", mark_), {}});
  server_.serve_once("/artifacts/velk-ble", {200, good, {}});
  EXPECT_EQ(run().state, "succeeded");
  EXPECT_EQ(server_.request_count("/artifacts/velk-ble"), 1);
  EXPECT_EQ(dir_.read("dev/bin/velk-ble"), good);
  EXPECT_FALSE(fs::exists(mark_));
}

TEST(ApplyTexts, AppliedAndUnsupportedOutcomes) {
  struct Case {
    std::size_t count;
    bool daemon;
    std::vector<std::string> unsupported;
    AppliedRunTexts texts;
  };
  const std::vector<Case> cases = {
      {.count = 2,
       .daemon = true,
       .unsupported = {"a", "b"},
       .texts = {"Applied 2 supported updates on dev; a delayed runtime daemon restart handoff is scheduled and "
                 "unsupported advertised "
                 "components remain: a, b.",
                 "Applied 2 supported updates on dev; runtime daemon restart handoff scheduled and unsupported "
                 "components were skipped: a, b."}},
      {.count = 1,
       .daemon = true,
       .texts = {"Applied 1 supported update on dev; a delayed runtime daemon restart handoff is scheduled.",
                 "Applied 1 update on dev; runtime daemon restart handoff scheduled."}},
      {.count = 1,
       .daemon = false,
       .unsupported = {"x"},
       .texts = {"Applied 1 supported update on dev; unsupported advertised components remain: x.",
                 "Applied 1 supported update on dev; skipped unsupported components: x."}},
      {.count = 3, .daemon = false, .texts = {"Applied 3 supported updates on dev.", "Applied 3 updates on dev."}},
  };
  for (const auto& c : cases) EXPECT_EQ(applied_run_texts(c.count, c.daemon, c.unsupported, "dev"), c.texts) << c.count << c.daemon;
  EXPECT_EQ(unsupported_only_texts({"widget", "gadget"}, "dev"),
            (AppliedRunTexts{"Available updates are currently unsupported by the daemon apply path: widget, gadget.",
                             "Apply updates failed on dev: Available updates are currently unsupported by the daemon apply path: "
                             "widget, gadget."}));
}

}  // namespace
}  // namespace velk::daemon::updates
