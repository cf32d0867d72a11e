// Each component's installer against a scratch folder: what it installs, the services it
// restarts or reloads, and how it puts the old files back when a step fails.
#include "daemon/updates/component_installers.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "daemon/foundation/file_copy.h"
#include "daemon/updates/component_installers_test_support.h"
#include "provisioner/provisioner_paths.h"
#include "testing/fake_bin.h"
#include "testing/file_tree.h"
#include "testing/tarball_writer.h"

namespace velk::daemon::updates {
namespace {

using namespace test_support;
using testing::TarEntry;

std::string error_of(const foundation::Result<std::string>& result) { return result ? "<ok: " + *result + ">" : result.error().to_string(); }

TEST_F(Installers, BleServiceThatDoesNotComeBackGetsItsOldProgramBack) {
  const auto target = program("usr/local/bin/velk-ble", "velk-ble 2.0.0");
  fs::permissions(target, fs::perms(0700));
  const std::string old_bytes = dir_.read("usr/local/bin/velk-ble");
  auto ok = apply_managed_service_update(context_, component("velk-ble", "2.1.0"), script("velk-ble 2.1.0"), target,
                                         "velk-ondrel-ble.service");
  EXPECT_EQ(error_of(ok), "<ok: velk-ble 2.1.0>");
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{"reset-failed velk-ondrel-ble.service", "restart velk-ondrel-ble.service",
                                                         "is-active velk-ondrel-ble.service"}));
  EXPECT_EQ(names_with(dir_ / "usr/local/bin", "velk-update").size(), 0u);
  ASSERT_EQ(names_with(context_.backup_dir, "velk-ble-").size(), 1u);

  const std::string installed = dir_.read("usr/local/bin/velk-ble");
  fail_once({"restart", "velk-ondrel-ble.service"}, "Job for velk-ondrel-ble.service failed.");
  auto failed = apply_managed_service_update(context_, component("velk-ble", "2.2.0"), script("velk-ble 2.2.0"), target,
                                             "velk-ondrel-ble.service");
  EXPECT_EQ(error_of(failed), "Job for velk-ondrel-ble.service failed.; restored previous binary from backup");
  EXPECT_EQ(dir_.read("usr/local/bin/velk-ble"), installed);
  EXPECT_EQ(testing::file_mode(target), 0755u);
  EXPECT_EQ(systemctl_calls().size(), 3u + 2u + 3u);  // the failed restart, then the second one
  EXPECT_EQ(bin_.systemctl().active_state("velk-ondrel-ble.service"), "active");
  (void)old_bytes;
}

TEST_F(Installers, DaemonArtifactOfAnotherVersionIsRefusedBeforeAnythingChanges) {
  const auto target = program("bin/velk-daemon", "velk-daemon 0.1.0");
  auto failed = apply_runtime_daemon_update(context_, component("velk-daemon", "0.2.0"), script("velk-daemon 0.3.0"), target);
  EXPECT_EQ(error_of(failed),
            "downloaded artifact for component 'velk-daemon' reported version 'velk-daemon 0.3.0' but the manifest expected '0.2.0'");
  EXPECT_EQ(dir_.read("bin/velk-daemon"), script("velk-daemon 0.1.0"));
  EXPECT_TRUE(names_with(dir_ / "bin", "velk-update").empty());
  EXPECT_FALSE(fs::exists(context_.backup_dir));
  EXPECT_TRUE(bin_.call_lines("systemd-run").empty());
}

TEST_F(Installers, DaemonUpdateSchedulesTheHandoffOrRestoresTheOldProgram) {
  const auto target = program("bin/velk-daemon", "velk-daemon 0.1.0");
  auto ok = apply_runtime_daemon_update(context_, component("velk-daemon", "0.2.0"), script("velk-daemon 0.2.0"), target);
  EXPECT_EQ(error_of(ok), "<ok: velk-daemon 0.2.0>");
  const auto calls = bin_.calls("systemd-run");
  ASSERT_EQ(calls.size(), 1u);
  const auto backups = names_with(context_.backup_dir, "velk-daemon-");
  ASSERT_EQ(backups.size(), 1u);
  const auto& args = calls[0].args;
  ASSERT_EQ(args.size(), 16u);
  EXPECT_TRUE(args[1].starts_with("velk-ondrel-update-handoff-velk-ondrel-daemon-")) << args[1];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--collect", "--service-type=oneshot", "--on-active", "3s", target.string(),
                                      "--service-update-handoff", "--systemctl-bin", context_.systemctl_bin,
                                      "--service-update-handoff-unit", "velk-ondrel-daemon.service",
                                      "--service-update-handoff-target", target.string(), "--service-update-handoff-backup",
                                      (context_.backup_dir / backups[0]).string()}));
  EXPECT_EQ(dir_.read((context_.backup_dir / backups[0]).lexically_relative(dir_.path())), script("velk-daemon 0.1.0"));

  bin_.systemd_run().on_prefix({"--unit"}).stderr("Failed to start transient timer unit: Access denied").exit(1);
  auto failed = apply_runtime_daemon_update(context_, component("velk-daemon", "0.3.0"), script("velk-daemon 0.3.0"), target);
  EXPECT_EQ(error_of(failed), "Failed to start transient timer unit: Access denied; restored previous runtime daemon binary from backup");
  EXPECT_EQ(dir_.read("bin/velk-daemon"), script("velk-daemon 0.2.0"));
}

TEST_F(Installers, MissingTargetLeavesTheStagedFileBesideIt) {
  auto failed = apply_local_discovery_helper_update(context_, component("configure-local-discovery", "1.0.0"),
                                                    script("configure-local-discovery 1.0.0"), dir_ / "sbin/helper.sh");
  EXPECT_EQ(error_of(failed), fmt::format("cannot update configure-local-discovery because {} does not exist",
                                          (dir_ / "sbin/helper.sh").string()));
  EXPECT_EQ(names_with(dir_ / "sbin", "helper.velk-update-").size(), 1u);
}

TEST_F(Installers, OndrelCandidatesAreSearchedInOrder) {
  const auto setup = dir_ / "setup";
  auto none = find_managed_ondrel_binary(setup);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "managed Ondrel runtime binary is unavailable; rerun provisioning before apply-updates");
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup);
  fs::create_directories(paths.runtime_local_bin_dir() / "ondrel");  // a folder is no candidate
  const auto place = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
  };
  place(paths.runtime_install_dir() / "ondrel");
  EXPECT_EQ(*find_managed_ondrel_binary(setup), paths.runtime_install_dir() / "ondrel");
  place(paths.runtime_install_dir() / "venv/bin/ondrel");
  EXPECT_EQ(*find_managed_ondrel_binary(setup), paths.runtime_install_dir() / "venv/bin/ondrel");
  fs::remove(paths.runtime_local_bin_dir() / "ondrel");
  place(paths.runtime_local_bin_dir() / "ondrel");
  EXPECT_EQ(*find_managed_ondrel_binary(setup), paths.runtime_local_bin_dir() / "ondrel");
}

std::string setup_ui_tarball(std::string version, bool with_site) {
  std::vector<TarEntry> entries{
      TarEntry::file("velk-artifact.json", fmt::format(R"({{"component": "setup-ui", "version": "{}"}})", version)),
      TarEntry::file("browser/index.html", "new index " + version), TarEntry::file("browser/app.js", "new app " + version)};
  if (with_site) entries.push_back(TarEntry::file("nginx/velk-ondrel-setup-ui.conf", "server { listen 80; }\n"));
  return testing::make_tarball(entries);
}

TEST_F(Installers, SetupUiReloadFailureRestoresTheRootAndKeepsANewSiteFile) {
  dir_.write("www/browser/index.html", "old index");
  dir_.write("www/browser/old.css", "old css");
  const auto before = testing::tree_contents(dir_ / "www/browser");
  const auto site = dir_ / "nginx/sites/velk-ondrel-setup-ui.conf";
  fs::create_directories(site.parent_path());
  fail_once({"reload", "nginx.service"}, "nginx: configuration file test failed");
  auto failed = apply_setup_ui_update(context_, component("setup-ui", "3.0.0"), setup_ui_tarball("3.0.0", true), dir_ / "www/browser", site);
  EXPECT_EQ(error_of(failed), "nginx: configuration file test failed; restored previous setup UI bundle from backup");
  EXPECT_EQ(testing::tree_contents(dir_ / "www/browser"), before);
  EXPECT_TRUE(fs::exists(site));
  EXPECT_EQ(names_with(context_.backup_dir, "-staged").size(), 1u) << "the failed staging folder stays";

  auto ok = apply_setup_ui_update(context_, component("setup-ui", "3.0.1"), setup_ui_tarball("3.0.1", true), dir_ / "www/browser", site);
  EXPECT_EQ(error_of(ok), "<ok: velk-ondrel-setup-ui 3.0.1>");
  const auto after = testing::tree_contents(dir_ / "www/browser");
  EXPECT_EQ(after.at("index.html"), "new index 3.0.1");
  EXPECT_EQ(after.count("old.css"), 0u);
  EXPECT_EQ(after.count("velk-artifact.json"), 1u);
  EXPECT_EQ(testing::file_mode(site), 0644u);
}

TEST_F(Installers, SetupUiCopyFailureIsRolledBackFromTheBackup) {
  dir_.write("www/browser/index.html", "old index");
  dir_.write("www/browser/app.js", "old app");
  const auto site = dir_.write("nginx/velk-ondrel-setup-ui.conf", "old site\n");
  const auto before = testing::tree_contents(dir_ / "www/browser");
  foundation::ScopedCopyFault fault([&](const fs::path& target) { return target == dir_ / "www/.browser.velk-new/app.js"; });
  auto failed = apply_setup_ui_update(context_, component("setup-ui", "3.0.0"), setup_ui_tarball("3.0.0", true), dir_ / "www/browser", site);
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(error_of(failed), "I/O error: No space left on device (os error 28); restored previous setup UI bundle from backup");
  EXPECT_EQ(testing::tree_contents(dir_ / "www/browser"), before);
  EXPECT_EQ(dir_.read("nginx/velk-ondrel-setup-ui.conf"), "old site\n");
  for (const auto& call : systemctl_calls()) EXPECT_EQ(call.find("reload"), std::string::npos) << call;
}

TEST_F(Installers, NginxSiteOntoADeviceWithoutOneIsDeletedWhenTheReloadFails) {
  const auto site = dir_ / "etc/nginx/velk-ondrel-setup-ui.conf";
  const auto tarball = testing::make_tarball(
      {TarEntry::file("velk-artifact.json", R"({"component": "setup-ui-nginx-config", "version": "1.1.0"})"),
       TarEntry::file("nginx/velk-ondrel-setup-ui.conf", "server {}\n")});
  fail_once({"reload", "nginx.service"}, "reload refused");
  auto failed = apply_setup_ui_nginx_config_update(context_, component("setup-ui-nginx-config", "1.1.0"), tarball, site);
  EXPECT_EQ(error_of(failed), "reload refused; restored previous setup UI Nginx config from backup");
  EXPECT_FALSE(fs::exists(site));
  EXPECT_FALSE(fs::exists(dir_ / "etc/nginx/velk-ondrel-setup-ui-nginx-config.json"));

  auto ok = apply_setup_ui_nginx_config_update(context_, component("setup-ui-nginx-config", "1.1.0"), tarball, site);
  EXPECT_EQ(error_of(ok), "<ok: velk-ondrel-setup-ui-nginx-config 1.1.0>");
  EXPECT_EQ(dir_.read("etc/nginx/velk-ondrel-setup-ui.conf"), "server {}\n");
  EXPECT_EQ(testing::file_mode(dir_ / "etc/nginx/velk-ondrel-setup-ui-nginx-config.json"), 0644u);
}

// A rollback puts the old files back and then needs the service again; when that fails too,
// the text says both what failed and what the rollback could not bring back.
TEST_F(Installers, ARollbackWhoseServiceStaysDownSaysSo) {
  struct Case {
    std::string name;
    std::vector<std::string> failing;  // the systemctl call that fails twice
    std::function<foundation::Result<std::string>()> install;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {.name = "managed Ondrel runtime",
       .failing = {"restart", "velk-ondrel-gateway.service"},
       .install =
           [&] {
             const auto target = program("setup/runtime/ondrel/bin/ondrel", "ondrel 1.0.0");
             return apply_managed_ondrel_update(context_, component("ondrel", "1.1.0"), script("ondrel 1.1.0"), target);
           },
       .expected =
           "first failure; restored previous managed Ondrel runtime but failed to restart velk-ondrel-gateway.service "
           "during rollback: second failure"},
      {.name = "setup UI bundle",
       .failing = {"reload", "nginx.service"},
       .install =
           [&] {
             dir_.write("www/browser/index.html", "old index");
             return apply_setup_ui_update(context_, component("setup-ui", "3.0.0"), setup_ui_tarball("3.0.0", false),
                                          dir_ / "www/browser", dir_ / "nginx/velk-ondrel-setup-ui.conf");
           },
       .expected =
           "first failure; restored previous setup UI bundle but failed to reload nginx.service during rollback: "
           "second failure"},
      {.name = "managed service units",
       .failing = {"restart", "velk-ondrel-ble.service"},
       .install =
           [&] {
             std::vector<TarEntry> entries{
                 TarEntry::file("velk-artifact.json", R"({"component": "device-service-units", "version": "4.0.0"})")};
             for (const auto* unit :
                  {"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}) {
               dir_.write(fmt::format("units/{}", unit), "[Unit]\nDescription=old\n");
               entries.push_back(TarEntry::file(fmt::format("systemd/{}", unit), "[Unit]\nDescription=new\n"));
             }
             return apply_managed_service_unit_update(context_, component("device-service-units", "4.0.0"),
                                                      testing::make_tarball(entries), dir_ / "units");
           },
       .expected =
           "first failure; restored previous managed service units but failed to recover active services during "
           "rollback: second failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The newest rule answers first; each answers once.
    fail_once(c.failing, "second failure");
    fail_once(c.failing, "first failure");
    EXPECT_EQ(error_of(c.install()), c.expected);
  }
}

class UnitInstall : public Installers {
 protected:
  UnitInstall() {
    for (const auto* unit : {"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}) {
      dir_.write(fmt::format("units/{}", unit), fmt::format("[Unit]\nDescription=old {}\n", unit));
    }
  }
  std::string tarball() const {
    std::vector<TarEntry> entries{TarEntry::file("velk-artifact.json", R"({"component": "device-service-units", "version": "4.0.0"})")};
    for (const auto* unit : {"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}) {
      entries.push_back(TarEntry::file(fmt::format("systemd/{}", unit), fmt::format("[Unit]\nDescription=new {}\n", unit)));
    }
    return testing::make_tarball(entries);
  }
  foundation::Result<std::string> install() {
    return apply_managed_service_unit_update(context_, component("device-service-units", "4.0.0"), tarball(), dir_ / "units");
  }
};

TEST_F(UnitInstall, InstallsFourFilesThenReloadsRestartsAndSchedulesTheDaemonRestart) {
  EXPECT_EQ(error_of(install()), "<ok: velk-ondrel-managed-units 4.0.0>");
  const auto files = testing::tree_contents(dir_ / "units");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files.at("velk-ondrel-ble.service"), "[Unit]\nDescription=new velk-ondrel-ble.service\n");
  EXPECT_EQ(files.at("velk-ondrel-managed-units.json"), R"({"component": "device-service-units", "version": "4.0.0"})");
  for (const auto& [name, bytes] : files) EXPECT_EQ(testing::file_mode(dir_ / "units" / name), 0644u) << name;
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::string>{"daemon-reload", "reset-failed velk-ondrel-local-api.service", "restart velk-ondrel-local-api.service",
                                      "is-active velk-ondrel-local-api.service", "reset-failed velk-ondrel-ble.service",
                                      "restart velk-ondrel-ble.service", "is-active velk-ondrel-ble.service"}));
  EXPECT_EQ(restarts_scheduled_, 1);
  EXPECT_TRUE(names_with(context_.backup_dir, "-staged").empty());
}

TEST_F(UnitInstall, FailedRestartPutsTheOldUnitsBack) {
  const auto before = testing::tree_contents(dir_ / "units");
  fail_once({"restart", "velk-ondrel-ble.service"}, "Job for velk-ondrel-ble.service failed.");
  EXPECT_EQ(error_of(install()), "Job for velk-ondrel-ble.service failed.; restored previous managed service units from backup");
  EXPECT_EQ(testing::tree_contents(dir_ / "units"), before);
  EXPECT_EQ(restarts_scheduled_, 0);
  EXPECT_EQ(bin_.systemctl().daemon_reloads(), 2);
}

TEST_F(UnitInstall, CopyFailureOfTheThirdUnitIsRolledBack) {
  const auto before = testing::tree_contents(dir_ / "units");
  foundation::ScopedCopyFault fault([&](const fs::path& target) { return target == dir_ / "units/velk-ondrel-ble.service"; });
  EXPECT_EQ(error_of(install()), "I/O error: No space left on device (os error 28); restored previous managed service units from backup");
  EXPECT_EQ(testing::tree_contents(dir_ / "units"), before);
  EXPECT_TRUE(systemctl_calls().empty());
}

}  // namespace
}  // namespace velk::daemon::updates
